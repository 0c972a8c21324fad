#pragma once

#include <QDir>
#include <QDirIterator>
#include <QString>

// The files below a directory, in every subfolder.
inline int filesBelow(const QString& dir)
{
    int count = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}
