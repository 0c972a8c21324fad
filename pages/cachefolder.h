#ifndef CACHEFOLDER_H
#define CACHEFOLDER_H

#include <QString>

// The folder the tabs' disk caches use inside the folder the Cache page names. Clearing and
// expiry delete every "*.d" below the cache's folder, so the cache keeps to one of its own and
// never touches the user's files. An empty choice stays empty (no disk cache storage).
QString diskCacheFolder(const QString& chosen);

// Why a disk cache cannot keep its files in `folder` (the cache's own), or an empty text when it
// can: the folder is made when missing, then a small file is written into it and removed again
// (`writing`), or it is only looked into (a cache read from only). A disk cache fails without a word.
QString cacheFolderProblem(const QString& folder, bool writing);

#endif // CACHEFOLDER_H
