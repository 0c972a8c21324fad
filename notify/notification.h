#ifndef NOTIFICATION_H
#define NOTIFICATION_H

#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class MainWindow;
class QCheckBox;
class Ui_notification;

// The events that have a box of their own on the Notification page; Any stands for every other
// popup, which only the master switch gates.
enum class PopupEvent {
    Any,
    MixedContent,
    TrackerBlockerAdded,
    TrackerBlockerRemoved,
    ProxyFetchStart,
    ProxyFetchComplete,
    ProxyImportComplete,
    ProxyExportComplete,
    DownloadStart,
    DownloadComplete,
    DownloadError,
};

// The Notification page: the master switch, the timeout and the event boxes that every raiser
// of a popup reads at the moment it raises one.
class notification : public QWidget
{
    Q_OBJECT

public:
    explicit notification(QWidget* parent = nullptr);
    ~notification() override;

    void loadSettings();
    void saveSettings();

    // The page while popups of this event are on: its master switch and the event's own box are
    // checked. Null otherwise, also without the page: the raiser then shows nothing.
    static notification* popupsAllowed(const MainWindow* window, PopupEvent event = PopupEvent::Any);

    // Read at the moment a popup is raised.
    int popupTimeout() const;
    bool showsPopupCountdown() const;

    // The form; only the page itself and tests reach into it.
    Ui_notification* ui;

private:
    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
};

template <> struct PageSlotOf<notification> { static constexpr PageSlot value = PageSlot::Notification; };

#endif // NOTIFICATION_H
