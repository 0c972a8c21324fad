#include "shell/settingsfile.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVariant>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/mainwindow.h"

SettingsStore::SettingsStore(const QString& fileName) : file(fileName)
{
}

SettingsStore::~SettingsStore()
{
    write();
}

namespace {

// The lines QSettings writes for these keys: one per key, one per group, a blank one between
// two groups. Texts and keys are written escaped, so none of them holds a line break.
qint64 linesFor(const QStringList& keys)
{
    QSet<QStringRef> groups;
    for (const QString& key : keys) {
        const int slash = key.indexOf(QLatin1Char('/'));
        groups.insert(slash < 0 ? QStringRef() : key.leftRef(slash));
    }
    return keys.isEmpty() ? 0 : keys.size() + 2 * groups.size() - 1;
}

qint64 linesIn(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    qint64 lines = 0;
    char buffer[65536];
    for (qint64 got; (got = file.read(buffer, sizeof buffer)) > 0;)
        lines += std::count(buffer, buffer + got, '\n');
    return lines;
}

// The file a name stands for, to tell a file renamed over it from the one that was there.
bool identify(const QByteArray& name, dev_t* device, ino_t* node)
{
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return false;
    *device = info.st_dev;
    *node = info.st_ino;
    return true;
}

} // namespace

bool SettingsStore::write()
{
    if (written)
        return writeOk;
    written = true;
    const QString path = QFileInfo(file.fileName()).absoluteFilePath();
    const QByteArray name = QFile::encodeName(path);
    dev_t device = 0;
    ino_t node = 0;
    const bool existed = identify(name, &device, &node);
    // QSettings writes a new file and renames it over the old one, but the file library misses a
    // write that a full disk cuts short in the file's last block and puts the cut file in place as
    // if whole. So the earlier file stays reachable under a second name until the new one is seen
    // to be whole.
    const QByteArray earlier = name + ".previous-" + QByteArray::number(qint64(::getpid()));
    ::unlink(earlier.constData());
    const bool kept = existed && ::link(name.constData(), earlier.constData()) == 0;

    // An error met while reading stays the settings' status: only a clean one tells of the write.
    const bool statusTells = file.status() == QSettings::NoError;
    file.sync();
    dev_t nowDevice = 0;
    ino_t nowNode = 0;
    const bool exists = identify(name, &nowDevice, &nowNode);
    const bool replaced = exists && (!existed || nowDevice != device || nowNode != node);
    if (replaced) {
        writeOk = linesIn(path) == linesFor(file.allKeys());
        if (!writeOk && kept)
            ::rename(earlier.constData(), name.constData());
        else if (!writeOk)
            ::unlink(name.constData()); // none before it: a cut file would read as settings
    } else {
        // Not replaced: nothing had changed, or the write failed and left the file alone.
        writeOk = statusTells && file.status() == QSettings::NoError;
    }
    if (kept)
        ::unlink(earlier.constData());

    if (!writeOk)
        qWarning("The settings could not be written to %s; the earlier file is kept as it was.",
                 qPrintable(QDir::toNativeSeparators(path)));
    return writeOk;
}

PageSettings::PageSettings(QWidget* parent)
{
    for (QObject* up = parent; up && !store; up = up->parent()) {
        if (auto* window = qobject_cast<MainWindow*>(up))
            store = window->settingsStore();
    }
    if (!store)
        store = std::make_shared<SettingsStore>();
}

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
