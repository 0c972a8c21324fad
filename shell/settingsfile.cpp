#include "shell/settingsfile.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QVariant>

#include <QLockFile>
#include <QRegularExpression>
#include <QVector>

#include <algorithm>
#include <cerrno>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/mainwindow.h"

namespace {

QByteArray nativeName(const QString& path)
{
    return QFile::encodeName(path);
}

// Copies `from` to `to` whole, with the mode, owner and times of `from`. False, with nothing left
// at `to`, when any write falls short.
bool copyFile(const QString& from, const QString& to)
{
    const int in = ::open(nativeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        ::close(in);
        return false;
    }
    const int out = ::open(nativeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    off_t copied = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok)
            break;
        copied += got;
    }
    ok = ok && copied == info.st_size;
    if (ok) {
        // The file keeps its owner and mode when the side file is renamed over it.
        if (::geteuid() == 0)
            (void)::fchown(out, info.st_uid, info.st_gid);
        (void)::fchmod(out, info.st_mode & 07777);
        // The same times as the file: a settings object of this process that read the file sees
        // the side file as unchanged.
        const timespec times[2] = {info.st_atim, info.st_mtim};
        (void)::futimens(out, times);
    }
    ::close(in);
    ok = ::close(out) == 0 && ok;
    if (!ok)
        ::unlink(nativeName(to).constData());
    return ok;
}

bool isUserReadOnly(const QString& path)
{
    struct stat info {};
    if (::stat(nativeName(path).constData(), &info) != 0)
        return false; // none yet: it will be made
    // Root may write any file: a file without any write permission was made read-only on purpose.
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(nativeName(path).constData(), W_OK) != 0;
}

void syncFolderOf(const QString& path)
{
    const int folder = ::open(nativeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    ::fsync(folder);
    ::close(folder);
}

bool fileSynced(const QString& path)
{
    const int fd = ::open(nativeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fdatasync(fd) == 0 || errno == EINVAL; // a file system without sync
    ::close(fd);
    return ok;
}

// Two values that stand for the same text in the file.
bool sameValue(const QVariant& meant, const QVariant& read)
{
    if (meant == read)
        return true;
    // A switch written as a boolean reads back as its word, a number as its digits.
    if (read.type() == QVariant::String && meant.canConvert<QString>() && meant.type() != QVariant::StringList)
        return meant.toString() == read.toString();
    // An empty list is written as no value at all.
    if (meant.type() == QVariant::StringList && meant.toStringList().isEmpty())
        return !read.isValid() || read.toStringList().isEmpty();
    return false;
}

struct KeysAndValues {
    QStringList keys;
    QVector<QVariant> values;
    bool ok = true;
};

KeysAndValues everyKeyAndValue(QSettings& settings)
{
    KeysAndValues all;
    all.ok = settings.status() == QSettings::NoError;
    all.keys = settings.allKeys();
    all.values.reserve(all.keys.size());
    for (const QString& key : qAsConst(all.keys))
        all.values.append(settings.value(key));
    return all;
}

// The side file holds every key and value of `meant`, and nothing else.
bool holdsEverything(const QString& side, QSettings& meant)
{
    // Read under a name of its own: settings objects of one process that name the same file share
    // what they read, so one on the side file's name would answer from the memory of `meant`.
    const int fd = ::open(nativeName(side).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A long file takes seconds to read back: it is read on a thread of its own while the values
    // meant are gathered here.
    const QString alias = QStringLiteral("/proc/self/fd/%1").arg(fd);
    std::future<KeysAndValues> reading = std::async(std::launch::async, [alias] {
        QSettings read(alias, QSettings::IniFormat);
        return everyKeyAndValue(read);
    });
    KeysAndValues wanted = everyKeyAndValue(meant);
    KeysAndValues found = reading.get();
    if (!found.ok || wanted.keys.size() != found.keys.size())
        return false;
    if (wanted.keys != found.keys) {
        // Both come in the order of one implementation: a difference is a missing or an extra key.
        return false;
    }
    for (int i = 0; i < wanted.values.size(); ++i) {
        if (!sameValue(wanted.values.at(i), found.values.at(i)))
            return false;
    }
    return true;
}

// What an interrupted write left beside the file: the side file, the lock QSettings holds while
// it writes it, the temporary QSettings writes it through where the file system cannot make an
// anonymous one, and the copies an earlier version of the browser kept.
void removeStaleSideFiles(const QString& target, const QString& side)
{
    const QFileInfo sideInfo(side);
    QDir folder = sideInfo.absoluteDir();
    bool writeCut = false;
    if (QFile::exists(side + QStringLiteral(".lock"))) {
        QLockFile lock(side + QStringLiteral(".lock"));
        // A lock whose process is gone is taken over; a live writer keeps its files.
        if (!lock.tryLock(0))
            return;
        writeCut = true;
        lock.unlock();
    }
    QFile::remove(side);
    const QString name = sideInfo.fileName();
    if (writeCut) {
        static const QRegularExpression temporary(QStringLiteral("^[A-Za-z0-9]{6}$"));
        for (const QString& entry : folder.entryList({name + QStringLiteral(".*")}, QDir::Files | QDir::Hidden)) {
            if (temporary.match(entry.mid(name.size() + 1)).hasMatch())
                folder.remove(entry);
        }
    }
    static const QRegularExpression previous(QStringLiteral("^previous-[0-9]+$"));
    const QString targetName = QFileInfo(target).fileName();
    for (const QString& entry : folder.entryList({targetName + QStringLiteral(".previous-*")}, QDir::Files | QDir::Hidden)) {
        if (previous.match(entry.mid(targetName.size() + 1)).hasMatch())
            folder.remove(entry);
    }
}

} // namespace

QString SettingsStore::fileNamed(const QString& fileName)
{
    QString path = QFileInfo(fileName).absoluteFilePath();
    // A loop of links ends the walk where it is: writing fails there and says so.
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(path);
        if (!info.isSymLink())
            break;
        const QByteArray name = nativeName(path);
        QByteArray to(4096, Qt::Uninitialized);
        const ssize_t length = ::readlink(name.constData(), to.data(), size_t(to.size()));
        if (length <= 0 || length >= to.size())
            break;
        to.truncate(int(length));
        const QString next = QFile::decodeName(to);
        path = QDir::cleanPath(QDir::isAbsolutePath(next) ? next : info.absolutePath() + QLatin1Char('/') + next);
    }
    return path;
}

SettingsStore::SettingsStore(const QString& fileName)
    : shownName(QFileInfo(fileName).absoluteFilePath()), target(fileNamed(fileName)), side(sideFileOf(target))
{
    removeStaleSideFiles(target, side);
    // QSettings reads its file whole when made, under the name it writes: the side file's. So the
    // file is read as a copy under that name, which goes at once; nothing lies beside the file
    // while the browser runs.
    if (QFile::exists(target) && !copyFile(target, side)) {
        // No room for a copy: a link reads the file all the same; nothing is written then.
        readsTarget = true;
        QFile::link(target, side);
    }
    file = std::make_unique<SettingsFile>(side);
    QFile::remove(side);
}

SettingsStore::~SettingsStore()
{
    write();
    // Changes that were not written are written by the settings object as it goes, to the side
    // file, which then goes too.
    file.reset();
    if (!writeOk)
        QFile::remove(side);
}

bool SettingsStore::replaceTarget()
{
    if (readsTarget || isUserReadOnly(target))
        return false;
    // The file again under the side file's name, as it was read: QSettings writes what it read
    // and what changed, and merges a file changed since as it would merge its own.
    if (QFile::exists(target) && !copyFile(target, side))
        return false;
    // The status tells little (an error met while reading a section stays it): the file read
    // back tells whether the write is whole.
    file->sync();
    if (!QFile::exists(side))
        return !QFile::exists(target); // nothing to write, and no file to hold it
    // QSettings puts a file in place as whole when a full disk cut the end of it short: only a
    // file that holds every key and value replaces the earlier one.
    if (!fileSynced(side) || !holdsEverything(side, *file))
        return false;
    if (::rename(nativeName(side).constData(), nativeName(target).constData()) != 0)
        return false;
    syncFolderOf(target);
    return true;
}

bool SettingsStore::write()
{
    if (written)
        return writeOk;
    written = true;
    writeOk = replaceTarget();
    if (!writeOk) {
        QFile::remove(side);
        const QString shown = target == shownName ? QDir::toNativeSeparators(shownName)
                                                  : QStringLiteral("%1 (%2)").arg(QDir::toNativeSeparators(shownName),
                                                                                  QDir::toNativeSeparators(target));
        qWarning("The settings could not be written to %s; the earlier file is kept as it was.", qPrintable(shown));
    }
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
