/*
 * Builds and tracks the views each browser tab gets on the settings pages, one view per tab in
 * each page's stack, at the tab's index. table() pairs every stack with the function that builds a
 * new tab's view for it. Stacks are found through findPage on each call, so a page that is gone
 * drops out of the next step. addTab, removeTab and moveTab apply the same index change to every
 * present stack that the tab widget sees, and inStep checks that the counts still match.
 */
#include "shell/pertabviews.h"

#include <QHeaderView>
#include <QStackedWidget>
#include <QTextEdit>

#include "browser/browser.h"
#include "browser/mywebpage.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "filter/mynetworkaccessmanager.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "shell/mainwindow.h"
#include "ui_mainwindow.h"
#include "widgets/mytreewidget.h"

namespace {

QWidget* blockedTrackersView(Browser* tab, MainWindow*)
{
    auto* view = new MyTreeWidget;
    view->setSortingEnabled(true);
    // Columns open 200 pixels wide and cannot be dragged below 100.
    view->header()->setDefaultSectionSize(200);
    view->header()->setMinimumSectionSize(100);
    view->setMinimumHeight(200);
    view->setHeaderLabels({QStringLiteral("URL"), QStringLiteral("Blocked by rule")});
    // The tab's, not its manager's: a tab lets go of a manager and goes on with another.
    QObject::connect(tab, &Browser::trackerBlocked, view, &MyTreeWidget::updateTrackersBlocked);
    QObject::connect(tab, &Browser::clearTrackerList, view, &QTreeWidget::clear);
    return view;
}

QWidget* cookieLogView(Browser* tab, MainWindow* window)
{
    auto* view = new MyTreeWidget;
    view->setSortingEnabled(true);
    view->header()->setSortIndicatorShown(true);
    view->setMinimumHeight(200);
    view->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Action"), QStringLiteral("Domain"),
                           QStringLiteral("Path"), QStringLiteral("Name=Value"), QStringLiteral("Expiration time"),
                           QStringLiteral("Secure"), QStringLiteral("HttpOnly")});
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Column 0 is Time, so the log opens oldest first.
    view->sortByColumn(0, Qt::AscendingOrder);
    QObject::connect(tab, &Browser::clearCookieList, view, &QTreeWidget::clear);
    MyCookieJar* jar = tab->cookieJar();
    QObject::connect(jar, &MyCookieJar::cookieUpdated, view, &MyTreeWidget::updateCookieList);
    // The page's clear-all reaches the tab's jar once: made with the log, which exists with the page.
    if (Cookie* cookiePage = findPage<Cookie>(window))
        QObject::connect(cookiePage, &Cookie::ClearAllCookies, jar, &MyCookieJar::deleteAllCookies);
    return view;
}

QWidget* allowedCookiesView(Browser* tab, MainWindow*)
{
    auto* view = new MyTreeWidget;
    view->setSortingEnabled(true);
    view->header()->setSortIndicatorShown(true);
    view->setMinimumHeight(200);
    view->setHeaderLabels({QStringLiteral("Domain"), QStringLiteral("Path"), QStringLiteral("Name=Value")});
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->sortByColumn(0, Qt::AscendingOrder);
    // This view has no clear signal; the jar's list signal is its only input.
    QObject::connect(tab->cookieJar(), &MyCookieJar::updateAllCookiesList, view,
                     &MyTreeWidget::updateAllowedCookieList);
    return view;
}

QWidget* blockedContentView(Browser* tab, MainWindow*)
{
    auto* view = new MyTreeWidget;
    view->setSortingEnabled(true);
    view->header()->setSortIndicatorShown(true);
    view->setHeaderLabels({QStringLiteral("Blocked Content URLs")});
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QObject::connect(tab, &Browser::clearMixedContentBlockingList, view, &QTreeWidget::clear);
    // Only the one column is set, so the view shows the URL that halfEncryptedURLFound sends.
    QObject::connect(tab, &Browser::halfEncryptedURLFound, view, &MyTreeWidget::halfEncryptedSlotFound);
    return view;
}

QWidget* cipherDetailsView(Browser* tab, MainWindow* window)
{
    // This row only has a stack when the Encryption page exists, so this factory runs only then
    // and window is non-null. addTab later adds the view to this same stack.
    auto* view = new QTextEdit(window->ui->cipherDetails_stackedWidget);
    // Each signal replaces the whole text rather than appending to it.
    QObject::connect(tab, &Browser::cipherDetailsChanged, view, &QTextEdit::setHtml);
    QFont font(QStringLiteral("Courier"), 10);
    font.setFixedPitch(true);
    font.setKerning(false);
    // The Monospace hint picks a fixed-width font where Courier is not installed.
    font.setStyleHint(QFont::Monospace);
    view->setFont(font);
    view->setWordWrapMode(QTextOption::NoWrap);
    view->setAcceptRichText(true);
    return view;
}

// The stack a page's accessor gives, or null without the page.
template <class Page> QStackedWidget* stackOf(MainWindow* window, QStackedWidget* (Page::*stack)() const)
{
    // This yields null both when the page is missing and when the accessor returns null; either
    // way, addTab and stacks() skip the row.
    Page* page = findPage<Page>(window);
    return page ? (page->*stack)() : nullptr;
}

} // namespace

PerTabViews::PerTabViews(MainWindow* window, QTabWidget* tabs) : window(window), tabs(tabs)
{
}

// Every per-tab stack, in the order its views are made for a new tab.
std::vector<PerTabViews::Stack> PerTabViews::table() const
{
    // The cipher report belongs with the Encryption page: without that page no tab has one.
    QStackedWidget* cipherDetails = findPage<encryption>(window) ? window->ui->cipherDetails_stackedWidget : nullptr;
    // Views are built in this row order. A row whose stack is null keeps its factory but is
    // skipped.
    return {
        {stackOf(window, &trackerblocker::blockedTrackersStack), blockedTrackersView},
        {stackOf(window, &Cookie::cookieListStack), cookieLogView},
        {stackOf(window, &Cookie::allowedCookiesStack), allowedCookiesView},
        {stackOf(window, &encryption::blockedContentStack), blockedContentView},
        {cipherDetails, cipherDetailsView},
    };
}

QList<QStackedWidget*> PerTabViews::stacks() const
{
    // This is rebuilt from table() on every call, so callers never hold a stack whose page has
    // since gone.
    QList<QStackedWidget*> present;
    for (const Stack& row : table()) {
        if (row.stack)
            present << row.stack;
    }
    return present;
}

int PerTabViews::addTab(Browser* tab)
{
    // The QPointer reads null once the tab widget is destroyed; -1 then means no tab was added.
    if (!tabs)
        return -1;
    // The views go in first, so each stack already has a view at the new index when the tab widget
    // takes the tab. With 2 tabs, each stack gets its view at index 2, and tabs->addTab returns 2.
    for (const Stack& row : table()) {
        if (row.stack)
            row.stack->addWidget(row.makeView(tab, window));
    }
    const int index = tabs->addTab(tab, QString());
    Q_ASSERT_X(inStep(), "PerTabViews::addTab", "a per-tab stack is out of step with the tabs");
    return index;
}

void PerTabViews::removeTab(int index)
{
    if (!tabs)
        return;
    // The tab is fetched before the tab widget forgets it. A null widget, from an out-of-range
    // index, skips deletion.
    if (QWidget* tab = tabs->widget(index)) {
        // A tab whose page's script waits in a dialog goes once that script is off the stack.
        auto* browser = qobject_cast<Browser*>(tab);
        if (auto* page = browser ? qobject_cast<MyWebPage*>(browser->page()) : nullptr)
            page->deleteTabWhenIdle(tab);
        else
            tab->deleteLater();
    }
    for (QStackedWidget* stack : stacks()) {
        // A stack with no view at this index is left alone.
        if (QWidget* view = stack->widget(index)) {
            stack->removeWidget(view);
            view->deleteLater();
        }
    }
    // The tab leaves the tab widget last, after the views are gone, so the counts match again for
    // the check.
    tabs->removeTab(index);
    Q_ASSERT_X(inStep(), "PerTabViews::removeTab", "a per-tab stack is out of step with the tabs");
}

void PerTabViews::moveTab(int fromIndex, int toIndex)
{
    // The tab widget itself is not touched; only the views follow. With views A,B,C and a move
    // from 0 to 2, removing A leaves B,C, and inserting at 2 gives B,C,A.
    for (QStackedWidget* stack : stacks()) {
        QWidget* view = stack->widget(fromIndex);
        if (!view)
            continue;
        stack->removeWidget(view);
        stack->insertWidget(toIndex, view);
    }
    Q_ASSERT_X(inStep(), "PerTabViews::moveTab", "a per-tab stack is out of step with the tabs");
}

void PerTabViews::showTab(int index)
{
    for (QStackedWidget* stack : stacks())
        stack->setCurrentIndex(index);
}

bool PerTabViews::inStep() const
{
    // Without a tab widget there is nothing to compare against.
    if (!tabs)
        return true;
    for (QStackedWidget* stack : stacks()) {
        if (stack->count() != tabs->count())
            return false;
    }
    return true;
}
