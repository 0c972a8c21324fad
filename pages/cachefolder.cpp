#include "pages/cachefolder.h"

#include <QDir>

QString diskCacheFolder(const QString& chosen)
{
    if (chosen.isEmpty())
        return chosen;
    return QDir(chosen).filePath(QStringLiteral("brindlewick-disk-cache"));
}
