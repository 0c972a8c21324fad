#include "shell/settingsfile.h"

#include <QAbstractButton>
#include <QVariant>

bool readSwitch(const QSettings& settings, const QString& key, bool firstStart)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return firstStart;
    if (value.type() == QVariant::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes") ||
        text == QLatin1String("on"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no") ||
        text == QLatin1String("off"))
        return false;
    return firstStart;
}

void readSwitches(const QSettings& settings, const SwitchTable& switches)
{
    for (const SwitchKey& entry : switches)
        entry.box->setChecked(readSwitch(settings, QLatin1String(entry.key)));
}

void writeSwitches(QSettings& settings, const SwitchTable& switches)
{
    for (const SwitchKey& entry : switches)
        settings.setValue(QLatin1String(entry.key), entry.box->isChecked());
}
