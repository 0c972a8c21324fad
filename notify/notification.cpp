/*
 * Loads and stores the Notification page's switches, popup timeout and popup position, and answers
 * whether a popup may be raised. Settings go through the shared switch table under the group
 * "notify". The constructor reads them once, after the form is built. The destructor writes them
 * back only when the page's settings take writes. popupsAllowed finds the page from a window and
 * checks the master box and the event's own box. The position lives in Notify, so the place a
 * popup was dragged to is what gets saved.
 */
#include "notify/notification.h"

#include <QPoint>
#include <QVariant>

#include <limits>

#include "notify/notify.h"
#include "shell/settingsfile.h"
#include "ui_notification.h"

namespace {
// The group "notify"; the boxes not named here are stored nowhere.
const char* const group = "notify";
const char* const timeoutKey = "notify_timeout";
const char* const xKey = "notify_x";
const char* const yKey = "notify_y";

// Built fresh from the form on each call, so loading and saving walk the same keys and boxes in
// the same pairing.
SwitchTable storedSwitches(Ui_notification* ui)
{
    return {
        {"notify_enabled", ui->notifications_checkBox},
        {"notify_download_start", ui->notifyDownloadStart_checkBox},
        {"notify_download_error", ui->notifyDownloadError_checkBox},
        {"notify_download_finish", ui->notifyDownloadComplete_checkBox},
    };
}
} // namespace

// A stored unsigned number; anything else (negative, not a number, missing) reads as 0.
static qulonglong storedUnsigned(const QVariant& value)
{
    bool ok = false;
    // Going through text accepts stored strings as well as numbers: " 15 " reads as 15, while "-3"
    // or "abc" fail the conversion and give 0.
    const qulonglong number = value.toString().trimmed().toULongLong(&ok);
    return ok ? number : 0;
}

// A coordinate too large for the point would come back negative; it reads as 0 instead.
static int storedCoordinate(const QVariant& value)
{
    const qulonglong number = storedUnsigned(value);
    // Example: 3000000000 exceeds 2147483647 and reads as 0, while 800 reads as 800.
    return number > qulonglong(std::numeric_limits<int>::max()) ? 0 : int(number);
}

notification::notification(QWidget* parent)
    : QWidget(parent),
      ui(nullptr),
      configFile(configFileName),
      pageSettings(parent)
{
    // The form must exist before loadSettings, which writes into its widgets.
    ui = new Ui_notification;
    ui->setupUi(this);
    loadSettings();
}

notification::~notification()
{
    if (pageSettings.takesWrites())
        saveSettings();
    delete ui;
}

notification* notification::popupsAllowed(const MainWindow* window, PopupEvent event)
{
    notification* page = findPage<notification>(window);
    if (!page)
        return nullptr;
    // Indexed by the PopupEvent value. Any sits at 0 with no box, so for it only the master switch
    // counts. DownloadStart, the ninth value, picks index 8 and the download-start box.
    QCheckBox* Ui_notification::*boxes[] = {
        nullptr,
        &Ui_notification::notifyMixedContent_checkBox,
        &Ui_notification::notifyTrackerBlockerAdded_checkBox,
        &Ui_notification::notifyTrackerBlockerRemoved_checkBox,
        &Ui_notification::notifyProxyFetchStart_checkBox,
        &Ui_notification::notifyProxyFetchComplete_checkBox,
        &Ui_notification::notifyProxyImportComplete_checkBox,
        &Ui_notification::notifyProxyExportComplete_checkBox,
        &Ui_notification::notifyDownloadStart_checkBox,
        &Ui_notification::notifyDownloadComplete_checkBox,
        &Ui_notification::notifyDownloadError_checkBox,
    };
    static_assert(sizeof(boxes) / sizeof(boxes[0]) == size_t(PopupEvent::DownloadError) + 1,
                  "one box per event, in the order of PopupEvent");
    QCheckBox* Ui_notification::*eventBox = boxes[size_t(event)];
    if (!page->ui->notifications_checkBox->isChecked() || (eventBox && !(page->ui->*eventBox)->isChecked()))
        return nullptr;
    return page;
}

int notification::popupTimeout() const
{
    return ui->notifyTimeout_spinBox->value();
}

bool notification::showsPopupCountdown() const
{
    return ui->showNotifyTimeout_checkBox->isChecked();
}

void notification::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    readSwitches(settings, storedSwitches(ui));
    // Compared before narrowing, so a huge value shows as the maximum rather than wrapping.
    const qulonglong timeout = storedUnsigned(settings.value(timeoutKey));
    // Example: if the spin box's maximum were 60, a stored 1000 would show as 60, and a missing
    // key as 0.
    ui->notifyTimeout_spinBox->setValue(int(qMin(timeout, qulonglong(ui->notifyTimeout_spinBox->maximum()))));

    QPoint position(0, 0);
    // Each coordinate is read only when present, and an absent one keeps 0. Notify gets the point
    // even when both are missing, so an earlier position is always replaced.
    if (settings.contains(xKey))
        position.setX(storedCoordinate(settings.value(xKey)));
    if (settings.contains(yKey))
        position.setY(storedCoordinate(settings.value(yKey)));
    Notify::setPosition(position);
    settings.endGroup();
}

void notification::saveSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    writeSwitches(settings, storedSwitches(ui));
    settings.setValue(timeoutKey, ui->notifyTimeout_spinBox->value());
    // The saved position is Notify's shared one, which dragging any popup updates, not the value
    // loaded here.
    settings.setValue(xKey, Notify::position().x());
    settings.setValue(yKey, Notify::position().y());
    settings.endGroup();
}
