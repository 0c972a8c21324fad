/*
 * Works out the disk cache's own folder inside the chosen one. It then checks with POSIX calls
 * whether a cache can keep files there, returning the system's error text for the first failure,
 * or an empty string when there is none.
 */
#include "pages/cachefolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString diskCacheFolder(const QString& chosen)
{
    if (chosen.isEmpty())
        return chosen;
    // Example: "/home/u/c" becomes "/home/u/c/brindlewick-disk-cache".
    return QDir(chosen).filePath(QStringLiteral("brindlewick-disk-cache"));
}

QString cacheFolderProblem(const QString& folder, bool writing)
{
    if (folder.isEmpty())
        return QStringLiteral("no folder is set");
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    struct stat info;
    if (::stat(path.constData(), &info) != 0) {
        // The cache makes its folder itself; where that cannot be done, the last step says why.
        if (!writing || errno != ENOENT)
            return qt_error_string(errno);
        if (!QDir().mkpath(QFile::decodeName(path))) {
            ::mkdir(path.constData(), 0700);
            return qt_error_string(errno);
        }
        if (::stat(path.constData(), &info) != 0)
            return qt_error_string(errno);
    }
    if (!S_ISDIR(info.st_mode))
        return qt_error_string(ENOTDIR);
    if (!writing)
        return ::access(path.constData(), R_OK | X_OK) == 0 ? QString() : qt_error_string(errno);

    QByteArray probe = path + "/.probe-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return qt_error_string(errno);
    // As much as a small cached reply; a full disk fails it.
    const QByteArray bytes(4096, '\0');
    const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
    // A short write without an error is counted as a full disk.
    const int error = written < 0 ? errno : written < bytes.size() ? ENOSPC : 0;
    ::close(fd);
    ::unlink(probe.constData());
    return error == 0 ? QString() : qt_error_string(error);
}
