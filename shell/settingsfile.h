#ifndef SETTINGSFILE_H
#define SETTINGSFILE_H

#include <QSettings>
#include <QString>

// The settings file, read and written in the working directory.
inline const char* const configFileName = "config.ini";

// The settings file opened in INI format. Every page opens its group through this one class.
class SettingsFile : public QSettings
{
public:
    explicit SettingsFile(const QString& fileName = QString::fromLatin1(configFileName))
        : QSettings(fileName, QSettings::IniFormat)
    {
    }
};

// A stored switch. "true", "1", "yes" and "on" read as on, "false", "0", "no" and "off" as off (in
// any letter case); a missing key or any other value reads as the switch's first-start value.
bool readSwitch(const QSettings& settings, const QString& key, bool firstStart = false);

#endif // SETTINGSFILE_H
