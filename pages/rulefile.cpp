#include "pages/rulefile.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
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

// One line as it is read piece by piece: leading white space skipped, trailing white space held
// back until more text follows it, cut at its first NUL. Only the text that is kept counts toward
// the limit, so neither a line end's CR nor trailing blanks push a line over it.
class LineBuilder {
public:
    LineBuilder(const std::function<void(const QString&)>& take, int maxBytes) : m_take(take), m_max(maxBytes) {}

    void add(const char* p, const char* end)
    {
        if (m_cut || m_tooLong)
            return;
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', size_t(end - p)));
        const char* stop = nul ? nul : end;
        if (m_line.isEmpty()) {
            while (p < stop && isBlank(*p))
                ++p;
        }
        const char* last = stop;
        while (last > p && isBlank(last[-1]))
            --last;
        if (last > p) {
            if (!fits(last - p))
                return;
            m_line.append(m_blanks);
            m_line.append(p, int(last - p));
            m_blanks.clear();
            m_blankCount = 0;
        }
        if (!m_line.isEmpty())
            holdBlanks(last, stop);
        if (nul) {
            // What follows the NUL is not read, and the blanks before it stay, as a C string ends.
            if (!m_line.isEmpty() && !fits(0))
                return;
            m_line.append(m_blanks);
            m_cut = true;
        }
    }

    void end()
    {
        if (m_tooLong)
            ++m_skipped;
        else if (!m_line.isEmpty())
            m_take(QString::fromUtf8(m_line.constData(), m_line.size()));
        m_line.clear();
        m_blanks.clear();
        m_blankCount = 0;
        m_cut = false;
        m_tooLong = false;
    }

    qint64 skipped() const { return m_skipped; }

private:
    // Whether the held blanks and `more` bytes still fit; if not, the line is skipped.
    bool fits(qint64 more)
    {
        if (qint64(m_line.size()) + m_blankCount + more <= m_max)
            return true;
        m_tooLong = true;
        m_line.clear();
        m_blanks.clear();
        return false;
    }

    // Kept only while they could still fit: past that, any text after them makes the line too long.
    void holdBlanks(const char* p, const char* end)
    {
        m_blankCount += end - p;
        if (qint64(m_line.size()) + m_blankCount <= m_max)
            m_blanks.append(p, int(end - p));
    }

    const std::function<void(const QString&)>& m_take;
    const int m_max;
    QByteArray m_line;
    QByteArray m_blanks;
    qint64 m_blankCount = 0;
    bool m_cut = false; // at a NUL
    bool m_tooLong = false;
    qint64 m_skipped = 0;
};

constexpr qint64 readPieceBytes = 1 << 16;

const char* find(const char* p, const char* end, char c)
{
    const char* found = static_cast<const char*>(std::memchr(p, c, size_t(end - p)));
    return found ? found : end;
}

} // namespace

qint64 forEachLine(QIODevice& device, const std::function<void(const QString&)>& take, int maxBytes)
{
    LineBuilder line(take, maxBytes);
    QByteArray piece(int(readPieceBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(piece.data(), readPieceBytes);
        if (n <= 0)
            break;
        const char* p = piece.constData();
        const char* const end = p + n;
        // The next LF and the next CR, each looked for again only once passed.
        const char* lf = find(p, end, '\n');
        const char* cr = find(p, end, '\r');
        for (;;) {
            const char* stop = std::min(lf, cr);
            line.add(p, stop);
            if (stop == end)
                break;
            // CR LF ends one line and an empty one, which is no entry.
            line.end();
            p = stop + 1;
            if (lf < p)
                lf = find(p, end, '\n');
            if (cr < p)
                cr = find(p, end, '\r');
        }
    }
    line.end();
    return line.skipped();
}

QStringList readLines(QIODevice& device, qint64* skipped)
{
    QStringList lines;
    const qint64 left = forEachLine(device, [&lines](const QString& line) { lines << line; });
    if (skipped)
        *skipped = left;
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

bool read(const QString& path, QStringList* lines, qint64* skipped)
{
    QFile file;
    if (!openRegular(path, &file))
        return false;
    *lines = readLines(file, skipped);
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
