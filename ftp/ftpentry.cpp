#include "ftp/ftpentry.h"

#include <QList>
#include <QTextCodec>

namespace {

// Names come as UTF-8 from most servers; bytes that are not UTF-8 are read as Latin-1.
QString decodeName(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars || state.remainingChars ? QString::fromLatin1(bytes) : text;
}

bool isDigits(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool isMonth(const QByteArray& word)
{
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const QByteArray lower = word.toLower();
    for (const char* month : months) {
        if (lower == month)
            return true;
    }
    return false;
}

// Splits off `count` whitespace-separated fields; `rest` keeps what follows the last one with its
// inner spaces, as names may hold spaces.
QList<QByteArray> fields(const QByteArray& line, int count, QByteArray* rest)
{
    QList<QByteArray> out;
    int i = 0;
    const int n = line.size();
    while (out.size() < count) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        const int start = i;
        while (i < n && line[i] != ' ' && line[i] != '\t')
            ++i;
        out << line.mid(start, i - start);
    }
    if (i < n && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    *rest = line.mid(i);
    return out;
}

// drwxr-xr-x 2 owner group 4096 Jan  1 12:00 name  (the group column may be missing)
bool parseUnix(const QByteArray& line, FtpEntry* entry)
{
    const char type = line.isEmpty() ? 0 : line[0];
    if (type != 'd' && type != '-' && type != 'l' && type != 'b' && type != 'c' && type != 'p' && type != 's')
        return false;
    // Find the date by its month, then take the size just before it.
    for (int month = 3; month <= 5; ++month) {
        QByteArray rest;
        const QList<QByteArray> f = fields(line, month + 3, &rest);
        if (f.size() < month + 3 || !isMonth(f[month]) || !isDigits(f[month - 1]) || !isDigits(f[month + 1]))
            continue;
        if (f[0].size() < 10 || rest.isEmpty())
            continue;
        // Blanks inside a name are kept, but not the one that pads the date column.
        QByteArray name = rest;
        if (type == 'l') {
            const int arrow = name.indexOf(" -> ");
            if (arrow > 0)
                name.truncate(arrow);
        }
        if (name.isEmpty())
            return false;
        bool ok = false;
        const qint64 size = f[month - 1].toLongLong(&ok);
        if (!ok)
            return false;
        entry->setName(decodeName(name));
        entry->setSize(size);
        if (type == 'd')
            entry->setDir();
        else if (type == '-')
            entry->setFile();
        else if (type == 'l')
            entry->setSymLink();
        return true;
    }
    return false;
}

// 01-31-20  12:00PM       <DIR>          name
// 01-31-2020  09:15AM            1234 name
bool parseDos(const QByteArray& line, FtpEntry* entry)
{
    QByteArray rest;
    const QList<QByteArray> f = fields(line, 3, &rest);
    if (f.size() < 3 || rest.isEmpty())
        return false;
    const QList<QByteArray> date = f[0].split('-');
    if (date.size() != 3 || !isDigits(date[0]) || !isDigits(date[1]) || !isDigits(date[2]))
        return false;
    const QByteArray time = f[1].toUpper();
    if (!time.contains(':') || !(time.endsWith("AM") || time.endsWith("PM") || isDigits(time.left(2))))
        return false;
    if (f[2].toUpper() == "<DIR>") {
        entry->setDir();
        entry->setSize(0);
    } else {
        bool ok = false;
        const qint64 size = f[2].toLongLong(&ok);
        if (!ok || size < 0)
            return false;
        entry->setFile();
        entry->setSize(size);
    }
    // The name column is padded to the right of the size.
    int start = 0;
    while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t'))
        ++start;
    if (start == rest.size())
        return false;
    entry->setName(decodeName(rest.mid(start)));
    return true;
}

} // namespace

bool FtpEntry::parse(const QByteArray& rawLine, FtpEntry* entry)
{
    QByteArray line = rawLine;
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    FtpEntry parsed;
    if (!parseUnix(line, &parsed) && !parseDos(line, &parsed))
        return false;
    *entry = parsed;
    return true;
}
