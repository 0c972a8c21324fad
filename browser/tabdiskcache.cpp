#include "browser/tabdiskcache.h"

#include <QUrl>

TabDiskCache::TabDiskCache(QObject* parent) : QNetworkDiskCache(parent) {}

QString TabDiskCache::originOf(const QUrl& url)
{
    // The network library keeps one connection per scheme, host and port.
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    return url.scheme() + QLatin1String("://") + url.host(QUrl::FullyEncoded) + QLatin1Char(':') +
           QString::number(url.port(defaultPort));
}

void TabDiskCache::forgive(const QUrl& url)
{
    forgivenOrigins.insert(originOf(url));
}

void TabDiskCache::forgetForgiven()
{
    forgivenOrigins.clear();
}

// Asked once the reply's headers are in, long after its certificate was answered; updating a
// stored entry's headers asks here too.
QIODevice* TabDiskCache::prepare(const QNetworkCacheMetaData& metaData)
{
    if (!forgivenOrigins.isEmpty() && forgivenOrigins.contains(originOf(metaData.url())))
        return nullptr;
    return QNetworkDiskCache::prepare(metaData);
}
