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

// One line as it is read piece by piece: leading white space skipped, cut at its first NUL.
class LineBuilder {
public:
    explicit LineBuilder(const std::function<void(const QString&)>& take) : m_take(take) {}

    void add(const char* p, const char* end)
    {
        if (m_closed)
            return;
        if (m_line.isEmpty()) {
            while (p < end && isBlank(*p))
                ++p;
        }
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', size_t(end - p)));
        const char* stop = nul ? nul : end;
        if (m_line.size() + (stop - p) > maxLineBytes) {
            m_line.clear();
            m_closed = true;
            return;
        }
        m_line.append(p, int(stop - p));
        if (nul) {
            // What follows the NUL is not read, and the blanks before it stay, as a C string ends.
            m_closed = true;
            m_cut = true;
        }
    }

    void end()
    {
        int length = m_line.size();
        if (!m_cut) {
            while (length > 0 && isBlank(m_line.at(length - 1)))
                --length;
        }
        if (length > 0)
            m_take(QString::fromUtf8(m_line.constData(), length));
        m_line.clear();
        m_closed = false;
        m_cut = false;
    }

private:
    const std::function<void(const QString&)>& m_take;
    QByteArray m_line;
    bool m_closed = false;  // cut at a NUL, or too long
    bool m_cut = false;
};

constexpr qint64 readPieceBytes = 1 << 16;

} // namespace

void forEachLine(QIODevice& device, const std::function<void(const QString&)>& take)
{
    LineBuilder line(take);
    QByteArray piece(int(readPieceBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(piece.data(), readPieceBytes);
        if (n <= 0)
            break;
        const char* p = piece.constData();
        const char* const end = p + n;
        while (p < end) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            line.add(p, newline ? newline : end);
            if (!newline)
                break;
            line.end();
            p = newline + 1;
        }
    }
    line.end();
}

QStringList readLines(QIODevice& device)
{
    QStringList lines;
    forEachLine(device, [&lines](const QString& line) { lines << line; });
    return lines;
}

bool openRegular(const QString& path, QFile* file)
{
    if (path.isEmpty())
        return false;
    // Opened without waiting and checked before reading: a named pipe would block the open
    // forever, and a device such as /dev/zero never ends.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool read(const QString& path, QStringList* lines)
{
    QFile file;
    if (!openRegular(path, &file))
        return false;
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
