#ifndef NOTIFICATION_H
#define NOTIFICATION_H

#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"

class MainWindow;
class QCheckBox;
class Ui_notification;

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

    // The page while popups are on: its master switch and, when one is named, the event's own
    // box are checked. Null otherwise, also without the page: the raiser then shows nothing.
    static notification* popupsAllowed(const MainWindow* window, QCheckBox* Ui_notification::*eventBox = nullptr);

    // The form; raisers read its boxes and the spin box directly.
    Ui_notification* ui;

private:
    QString configFile;
};

template <> struct PageSlotOf<notification> { static constexpr PageSlot value = PageSlot::Notification; };

#endif // NOTIFICATION_H
