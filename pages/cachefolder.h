#ifndef CACHEFOLDER_H
#define CACHEFOLDER_H

#include <QString>

// The folder the tabs' disk caches use inside the folder the Cache page names. Clearing and
// expiry delete every "*.d" below the cache's folder, so the cache keeps to one of its own and
// never touches the user's files. An empty choice stays empty (no disk cache storage).
QString diskCacheFolder(const QString& chosen);

#endif // CACHEFOLDER_H
