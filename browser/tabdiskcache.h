#ifndef TABDISKCACHE_H
#define TABDISKCACHE_H

#include <QNetworkDiskCache>
#include <QSet>
#include <QString>

class QUrl;

// The disk cache of one of a tab's managers. It keeps nothing that came from a host whose
// certificate the user forgave on that manager's connections: a copy would later be served, in
// any tab (all share one folder), without the question and under the lock, since a reply from
// the cache carries no certificate errors. The tab's next manager has a cache of its own.
class TabDiskCache : public QNetworkDiskCache
{
    Q_OBJECT

public:
    explicit TabDiskCache(QObject* parent = nullptr);

    // The manager's https connections to the host and port of `url` carry a forgiven
    // certificate: no reply from there is kept, for as long as the manager lives.
    void forgive(const QUrl& url);

    QIODevice* prepare(const QNetworkCacheMetaData& metaData) override;

private:
    static QString originOf(const QUrl& url);

    // One entry per Yes the user gave on the manager's connections.
    QSet<QString> forgivenOrigins;
};

#endif // TABDISKCACHE_H
