#pragma once

#include <QDir>
#include <QDirIterator>
#include <QList>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

// The files below a directory, in every subfolder.
inline int filesBelow(const QString& dir)
{
    int count = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// The sizes of the files below `dir` that this process holds open, unnamed temporary files
// (which never show in a folder listing) included.
inline QList<qint64> openFileSizesBelow(const QString& dir)
{
    QList<qint64> sizes;
    const QByteArray prefix = QDir(dir).canonicalPath().toLocal8Bit() + '/';
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        const QByteArray link = "/proc/self/fd/" + fd.toLatin1();
        char target[4096];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0 || !QByteArray(target, int(n)).startsWith(prefix))
            continue;
        struct stat info;
        if (::stat(link.constData(), &info) == 0 && S_ISREG(info.st_mode))
            sizes << qint64(info.st_size);
    }
    return sizes;
}

// Some descriptor of the process is open on a file whose path ends in `suffix`.
inline bool holdsOpen(const QString& suffix)
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& fd : descriptors.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (fd.symLinkTarget().endsWith(suffix))
            return true;
    }
    return false;
}
