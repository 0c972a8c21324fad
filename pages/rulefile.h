#ifndef RULEFILE_H
#define RULEFILE_H

#include <QString>
#include <QStringList>

class QIODevice;

// Plain-text lists, one entry per line: rule files and the like.
namespace RuleFile {

// Each line trimmed of white space, decoded as UTF-8 up to its first NUL; empty lines skipped.
QStringList readLines(QIODevice& device);
// False when the file cannot be opened or is not a regular file.
bool read(const QString& path, QStringList* lines);

// Every non-empty entry as UTF-8 followed by CR LF, through a temporary file that replaces
// the target only once the whole write succeeded; in place where the folder takes no new file
// but the target may be written. False when nothing was written.
bool write(const QString& path, const QStringList& lines);

} // namespace RuleFile

#endif // RULEFILE_H
