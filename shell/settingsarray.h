#ifndef SETTINGSARRAY_H
#define SETTINGSARRAY_H

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>

// The 0-based indices, in order, of the entries of a stored settings array (read in the array's
// parent group, before beginReadArray) that hold at least one of `keys`. A stored size larger than
// what the file holds costs nothing: only entries that exist are visited.
QList<int> storedArrayEntries(QSettings& settings, const QString& array, const QStringList& keys);

#endif // SETTINGSARRAY_H
