#ifndef TABDISKCACHE_H
#define TABDISKCACHE_H

#include <QNetworkDiskCache>
#include <QSet>
#include <QString>

class QUrl;

// A tab's disk cache. It keeps nothing that came from a host whose certificate the user forgave
// in this tab: a copy would later be served, in any tab (all share one folder), without the
// question and under the lock, since a reply from the cache carries no certificate errors.
class TabDiskCache : public QNetworkDiskCache
{
    Q_OBJECT

public:
    explicit TabDiskCache(QObject* parent = nullptr);

    // The tab's https connections to the host and port of `url` carry a forgiven
    // certificate: no reply from there is kept until forgetForgiven().
    void forgive(const QUrl& url);
    // The tab let go of those connections: the next one to any of the origins is checked again.
    void forgetForgiven();

    QIODevice* prepare(const QNetworkCacheMetaData& metaData) override;

private:
    static QString originOf(const QUrl& url);

    // One entry per Yes the user gave, emptied when the tab leaves the page.
    QSet<QString> forgivenOrigins;
};

#endif // TABDISKCACHE_H
