#ifndef WORKER_H
#define WORKER_H

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "proxy/geoipcountry.h"

class QNetworkAccessManager;
class QNetworkReply;

// Checks a list of HTTP proxies on a thread of its own: through each proxy a plain and an
// encrypted request to the test page and one to the proxy judge; when a proxy's three answers
// are in, its latency and country are added and its row is reported. Serves one run.
class Worker : public QObject
{
    Q_OBJECT

public:
    // Outside services, reached only through the proxy under test.
    static const QString testHost;
    static const QString judgeHost;

    // Entries of the form host:port; every entry gets its own network access manager.
    explicit Worker(const QStringList& proxies);

public slots:
    // Sends every request, then runs until all proxies are reported or the run is aborted.
    void doWork();
    void slot_finished();
    void slot_encrypted();
    void slot_anonymous();
    void slot_abortConnections();

signals:
    // Host, port, HTTP result, latency in ms, country, HTTPS result, anonymity result.
    void dataReady(QStringList data, QColor color);
    void allProxiesFinished();
    void abortConnections();
    void finished();

private:
    enum class Kind { Http, Https, Anonymity };
    void handleReply(Kind kind);
    void completeRow(const QString& key, const QString& host, quint16 port);

    QList<QNetworkAccessManager*> managers;
    QHash<QString, QStringList> httpResults;
    QHash<QString, QStringList> httpsResults;
    QHash<QString, QStringList> anonymityResults;
    CountryDatabase geoip;
    int checkedCount = 0;
    // Rows completed while aborting reach nobody: they skip the up-to-a-second latency probe.
    bool aborting = false;
};

#endif  // WORKER_H
