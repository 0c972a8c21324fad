#ifndef PAGELOOKUP_H
#define PAGELOOKUP_H

#include <QScrollArea>

class MainWindow;

// The settings pages, each found in its own scroll area of the main window.
enum class PageSlot { General, TrackerBlocker, CookieControl, Proxy, Encryption, Cache, Downloads, Notification };
constexpr size_t pageSlotCount = size_t(PageSlot::Notification) + 1;

// Each page class declares which scroll area holds it, next to its own declaration:
//   template <> struct PageSlotOf<general> { static constexpr PageSlot value = PageSlot::General; };
template <class Page> struct PageSlotOf;

// Defined in mainwindow.cpp: the scroll area for a slot, or null once it is gone (or without a window).
QScrollArea* pageScrollArea(const MainWindow* mainWindow, PageSlot slot);

// The page of class Page as it stands in the main window right now, or null when the window,
// its scroll area or the page is missing. Callers skip their step on null; nobody keeps the result.
template <class Page> Page* findPage(const MainWindow* mainWindow)
{
    QScrollArea* area = pageScrollArea(mainWindow, PageSlotOf<Page>::value);
    return area ? qobject_cast<Page*>(area->widget()) : nullptr;
}

#endif // PAGELOOKUP_H
