#include "notify/notification.h"

#include <QPoint>
#include <QSettings>
#include <QVariant>

#include <limits>

#include "notify/notify.h"
#include "ui_notification.h"

// A stored unsigned number; anything else (negative, not a number, missing) reads as 0.
static qulonglong storedUnsigned(const QVariant& value)
{
    bool ok = false;
    const qulonglong number = value.toString().trimmed().toULongLong(&ok);
    return ok ? number : 0;
}

// A coordinate too large for the point would come back negative; it reads as 0 instead.
static int storedCoordinate(const QVariant& value)
{
    const qulonglong number = storedUnsigned(value);
    return number > qulonglong(std::numeric_limits<int>::max()) ? 0 : int(number);
}

notification::notification(QWidget* parent)
    : QWidget(parent),
      ui(nullptr),
      configFile("config.ini")
{
    ui = new Ui_notification;
    ui->setupUi(this);
    loadSettings();
}

notification::~notification()
{
    saveSettings();
    delete ui;
}

notification* notification::popupsAllowed(const MainWindow* window, QCheckBox* Ui_notification::*eventBox)
{
    notification* page = findPage<notification>(window);
    if (!page || !page->ui->notifications_checkBox->isChecked())
        return nullptr;
    if (eventBox && !(page->ui->*eventBox)->isChecked())
        return nullptr;
    return page;
}

void notification::loadSettings()
{
    QSettings settings(configFile, QSettings::IniFormat);
    settings.beginGroup("notify");
    ui->notifications_checkBox->setChecked(settings.value("notify_enabled").toBool());
    // Compared before narrowing, so a huge value shows as the maximum rather than wrapping.
    const qulonglong timeout = storedUnsigned(settings.value("notify_timeout"));
    ui->notifyTimeout_spinBox->setValue(int(qMin(timeout, qulonglong(ui->notifyTimeout_spinBox->maximum()))));
    ui->notifyDownloadStart_checkBox->setChecked(settings.value("notify_download_start").toBool());
    ui->notifyDownloadError_checkBox->setChecked(settings.value("notify_download_error").toBool());
    ui->notifyDownloadComplete_checkBox->setChecked(settings.value("notify_download_finish").toBool());

    QPoint position(0, 0);
    if (settings.contains("notify_x"))
        position.setX(storedCoordinate(settings.value("notify_x")));
    if (settings.contains("notify_y"))
        position.setY(storedCoordinate(settings.value("notify_y")));
    Notify::setPosition(position);
    settings.endGroup();
}

void notification::saveSettings()
{
    QSettings settings(configFile, QSettings::IniFormat);
    settings.beginGroup("notify");
    settings.setValue("notify_enabled", ui->notifications_checkBox->isChecked());
    settings.setValue("notify_timeout", ui->notifyTimeout_spinBox->value());
    settings.setValue("notify_download_start", ui->notifyDownloadStart_checkBox->isChecked());
    settings.setValue("notify_download_error", ui->notifyDownloadError_checkBox->isChecked());
    settings.setValue("notify_download_finish", ui->notifyDownloadComplete_checkBox->isChecked());
    settings.setValue("notify_x", Notify::position().x());
    settings.setValue("notify_y", Notify::position().y());
    settings.endGroup();
}
