#ifndef RULEFILE_H
#define RULEFILE_H

#include <QString>
#include <QStringList>

#include <functional>

class QFile;
class QIODevice;

// Plain-text lists, one entry per line: rule files and the like.
namespace RuleFile {

// Lines whose text (trimmed, up to its first NUL) is longer are no entries: they are skipped and
// counted, so that memory stays bounded whatever the file holds.
inline constexpr int maxLineBytes = 1 << 20;

// Each line (ended by LF, CR or CR LF) trimmed of white space, decoded as UTF-8 up to its first
// NUL; empty lines skipped. Read a piece at a time, so a file of any size (over 2 GiB too) is read
// in bounded memory. Returns the number of lines skipped for being longer than `maxBytes`.
qint64 forEachLine(QIODevice& device, const std::function<void(const QString&)>& take, int maxBytes = maxLineBytes);
QStringList readLines(QIODevice& device, qint64* skipped = nullptr);
// Opens a regular file for reading; false when it cannot be opened or is no regular file.
bool openRegular(const QString& path, QFile* file);
// False when the file cannot be opened or is not a regular file.
bool read(const QString& path, QStringList* lines, qint64* skipped = nullptr);

// Every non-empty entry as UTF-8 followed by CR LF, through a temporary file that replaces
// the target only once the whole write succeeded; in place where the folder takes no new file
// but the target may be written. False when nothing was written.
bool write(const QString& path, const QStringList& lines);

} // namespace RuleFile

#endif // RULEFILE_H
