#ifndef RULEFILE_H
#define RULEFILE_H

#include <QString>
#include <QStringList>

#include <functional>

class QFile;
class QIODevice;

// Plain-text lists, one entry per line: rule files and the like.
namespace RuleFile {

// Longer lines (up to their first NUL, leading white space not counted) are no entries: they
// are skipped, so that memory stays bounded whatever the file holds.
inline constexpr int maxLineBytes = 1 << 20;

// Each line trimmed of white space, decoded as UTF-8 up to its first NUL; empty lines skipped.
// Read a piece at a time, so a file of any size (over 2 GiB too) is read in bounded memory.
void forEachLine(QIODevice& device, const std::function<void(const QString&)>& take);
QStringList readLines(QIODevice& device);
// Opens a regular file for reading; false when it cannot be opened or is no regular file.
bool openRegular(const QString& path, QFile* file);
// False when the file cannot be opened or is not a regular file.
bool read(const QString& path, QStringList* lines);

// Every non-empty entry as UTF-8 followed by CR LF, through a temporary file that replaces
// the target only once the whole write succeeded; in place where the folder takes no new file
// but the target may be written. False when nothing was written.
bool write(const QString& path, const QStringList& lines);

} // namespace RuleFile

#endif // RULEFILE_H
