#include "pages/rulefile.h"

#include <QFile>
#include <QSaveFile>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RuleFile {

namespace {

inline bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

QStringList readLines(QIODevice& device)
{
    // Read whole and cut in place: a rules file can hold tens of thousands of lines.
    const QByteArray all = device.readAll();
    QStringList lines;
    const char* p = all.constData();
    const char* const end = p + all.size();
    while (p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* first = p;
        const char* last = newline ? newline : end;
        while (first < last && isBlank(*first))
            ++first;
        while (last > first && isBlank(last[-1]))
            --last;
        // Up to the first NUL, as a C string would end.
        const int length = int(qstrnlen(first, uint(last - first)));
        if (length > 0)
            lines << QString::fromUtf8(first, length);
        p = newline ? newline + 1 : end;
    }
    return lines;
}

bool read(const QString& path, QStringList* lines)
{
    if (path.isEmpty())
        return false;
    // Opened without waiting and checked before reading: a named pipe would block the open
    // forever, and a device such as /dev/zero never ends.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    *lines = readLines(file);
    return true;
}

bool write(const QString& path, const QStringList& lines)
{
    if (path.isEmpty())
        return false;
    QSaveFile file(path);
    // Where the folder takes no new file but the file itself may be written, it is written in
    // place; every other failure still leaves the old file as it was.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QString& line : lines) {
        if (!line.isEmpty())
            file.write(line.toUtf8() + "\r\n");
    }
    return file.commit();
}

} // namespace RuleFile
