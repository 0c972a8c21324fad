#include "pages/rulefile.h"

#include <QFile>
#include <QSaveFile>

namespace RuleFile {

QStringList readLines(QIODevice& device)
{
    QStringList lines;
    while (!device.atEnd()) {
        const QByteArray raw = device.readLine().trimmed();
        // Up to the first NUL, as a C string would end.
        const QString line = QString::fromUtf8(raw.constData(), qstrnlen(raw.constData(), raw.size()));
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

bool read(const QString& path, QStringList* lines)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    *lines = readLines(file);
    return true;
}

bool write(const QString& path, const QStringList& lines)
{
    if (path.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QString& line : lines) {
        if (!line.isEmpty())
            file.write(line.toUtf8() + "\r\n");
    }
    return file.commit();
}

} // namespace RuleFile
