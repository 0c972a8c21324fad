#ifndef NOTIFICATION_H
#define NOTIFICATION_H

#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"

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

    // The form; raisers read its boxes and the spin box directly.
    Ui_notification* ui;

private:
    QString configFile;
};

template <> struct PageSlotOf<notification> { static constexpr PageSlot value = PageSlot::Notification; };

#endif // NOTIFICATION_H
