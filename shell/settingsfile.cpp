#include "shell/settingsfile.h"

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
