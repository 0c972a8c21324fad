#ifndef SETTINGSFILE_H
#define SETTINGSFILE_H

#include <QSettings>
#include <QString>

#include <memory>
#include <vector>

class QAbstractButton;
class QWidget;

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

// The settings file as one main window and its pages keep it: read from disk once, when made, and
// written back whole once, by write(). Rewriting a long file costs a read, a parse and a sync each
// time, so the pages write their groups into this copy and the window writes it out at quit.
//
// Where the name is a symbolic link, the file it names is the one read, written and kept, and the
// link stays as it is. write() has QSettings write a side file of a fixed name beside that file
// (the name and ".new"), reads it back, and only when it holds every key and value renames it
// over the file. A side file that a killed quit left behind is removed when the next store is made.
class SettingsStore
{
public:
    explicit SettingsStore(const QString& fileName = QString::fromLatin1(configFileName));
    // Written out now when write() was not called.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    QSettings& settings() { return *file; }
    // Replaces the file atomically, once; later calls do nothing. A write that fails, or a file
    // that its user made read-only, leaves the earlier file as it was and says so on stderr.
    bool write();
    bool isWritten() const { return written; }

    // The file a name stands for once every symbolic link on the way is followed; the name itself
    // when it is no link, made absolute.
    static QString fileNamed(const QString& fileName);
    static QString sideFileOf(const QString& target) { return target + QStringLiteral(".new"); }

private:
    bool replaceTarget();

    QString shownName; // as the user knows it, for the stderr line
    QString target;
    QString side;
    std::unique_ptr<QSettings> file;
    bool readsTarget = false; // no copy of the file could be made: nothing is written
    bool written = false;
    bool writeOk = false;
};

// Where a settings page keeps its group: the copy of the main window it is built in, or, for a
// page used without one, a copy of its own, written out when the page goes.
class PageSettings
{
public:
    explicit PageSettings(QWidget* parent);

    QSettings& operator*() const { return store->settings(); }
    QSettings* operator->() const { return &store->settings(); }
    // False once the file has been written: the window wrote every page's group at quit, and a
    // second write of the same would only cost the time again.
    bool takesWrites() const { return !store->isWritten(); }

private:
    std::shared_ptr<SettingsStore> store;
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
