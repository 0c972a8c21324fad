#include "browser/tabdiskcache.h"

#include <QUrl>

#include "filter/mynetworkaccessmanager.h"

TabDiskCache::TabDiskCache(QObject* parent) : QNetworkDiskCache(parent) {}

// Only https connections carry a certificate; their key is the one the tab's manager refuses by.
QString TabDiskCache::originOf(const QUrl& url)
{
    if (url.scheme() != QLatin1String("https"))
        return QString();
    return MyNetworkAccessManager::endpoint(url);
}

void TabDiskCache::forgive(const QUrl& url)
{
    const QString origin = originOf(url);
    if (!origin.isEmpty())
        forgivenOrigins.insert(origin);
}

// Asked once the reply's headers are in, long after its certificate was answered; updating a
// stored entry's headers asks here too.
QIODevice* TabDiskCache::prepare(const QNetworkCacheMetaData& metaData)
{
    if (!forgivenOrigins.isEmpty() && forgivenOrigins.contains(originOf(metaData.url())))
        return nullptr;
    return QNetworkDiskCache::prepare(metaData);
}
