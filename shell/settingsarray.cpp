/*
 * Finds the entries of a stored QSettings array that exist and hold at least one of the given
 * keys, and returns them as sorted 0-based indices.
 */
#include "shell/settingsarray.h"

#include <algorithm>

QList<int> storedArrayEntries(QSettings& settings, const QString& array, const QStringList& keys)
{
    const int size = settings.value(array + QStringLiteral("/size")).toInt();
    settings.beginGroup(array);
    const QStringList groups = settings.childGroups();
    QList<int> indices;
    for (const QString& group : groups) {
        bool number = false;
        const int n = group.toInt(&number);
        // Only a group named exactly by a number from 1 to the stored size counts. With size 4,
        // "03", "0" and "5" are skipped, and "3" gives index 2.
        if (!number || n < 1 || n > size || group != QString::number(n))
            continue;
        const bool holdsKey = std::any_of(keys.begin(), keys.end(), [&](const QString& key) {
            return settings.contains(group + QLatin1Char('/') + key);
        });
        if (holdsKey)
            indices << n - 1;
    }
    settings.endGroup();
    // childGroups order is not numeric ("10" can come before "2"), hence the sort.
    std::sort(indices.begin(), indices.end());
    return indices;
}
