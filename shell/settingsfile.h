#ifndef SETTINGSFILE_H
#define SETTINGSFILE_H

#include <QSettings>
#include <QString>

#include <vector>

class QAbstractButton;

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

// A page's stored switch and the box that shows it; a page lists its switches in one table,
// which both reading and writing walk, so the two cannot name different keys.
struct SwitchKey {
    const char* key;
    QAbstractButton* box;
};
using SwitchTable = std::vector<SwitchKey>;

// Sets every box from its key (first start: off), in table order.
void readSwitches(const QSettings& settings, const SwitchTable& switches);
// Writes every box's checked state under its key, in table order.
void writeSwitches(QSettings& settings, const SwitchTable& switches);

#endif // SETTINGSFILE_H
