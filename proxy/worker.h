#ifndef WORKER_H
#define WORKER_H

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <memory>

#include "proxy/geoipcountry.h"

class QNetworkAccessManager;
class QNetworkReply;

// Checks a list of HTTP proxies on a thread of its own: through each proxy a plain and an
// encrypted request to the test page and one to the proxy judge; when a proxy's three answers
// are in, its latency and country are added and its row is reported. Serves one run.
//
// Only a window of proxies is checked at a time, each through a network access manager of its
// own (one thread and a few descriptors each), the next one starting as one completes; so a run
// costs the same threads and descriptors whatever the length of its list.
class Worker : public QObject
{
    Q_OBJECT

public:
    // Outside services, reached only through the proxy under test.
    static const QString testHost;
    static const QString judgeHost;

    // Proxies of one run checked at the same time.
    static constexpr int window = 32;
    // Managers alive in all checkers together, runs still winding down after Stop included.
    static constexpr int managerBudget = 2 * window;
    // How long one proxy's three requests may take before they are aborted: a proxy that keeps
    // sending (endless header lines, an endless status line) or never answers still gets its row.
    static constexpr int defaultProxyDeadlineMs = 60000;
    // Tests only; applies to checkers made afterwards. 0 or less restores the default.
    static void setProxyDeadlineMs(int ms);

    // Set from any thread to stop the run at once: no proxy starts any more and a latency probe
    // that is waiting gives up. The queued abort then ends the run.
    using StopRequest = std::shared_ptr<std::atomic<bool>>;

    // Entries of the form host:port; each is checked and reported on its own, also where two
    // entries name the same proxy.
    explicit Worker(const QStringList& proxies);
    ~Worker() override;

    StopRequest stopRequest() const { return stop; }

public slots:
    // Starts the window, then runs until all proxies are reported or the run is aborted.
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
    struct Entry {
        QString host;
        quint16 port = 0;
    };
    // A proxy being checked: its manager and the replies still outstanding.
    struct Active {
        QNetworkAccessManager* manager = nullptr;
        QList<QNetworkReply*> replies;
    };

    bool stopping() const;
    void fillWindow();
    void startEntry(int index);
    void abortEntry(int index);
    void handleReply(Kind kind);
    void completeRow(int index);

    QVector<Entry> entries;
    int nextEntry = 0;
    QHash<int, Active> active;
    // This checker's managers, those of finished proxies not yet deleted included.
    int liveManagers = 0;
    QHash<QNetworkReply*, int> replyEntries;
    QHash<int, QStringList> httpResults;
    QHash<int, QStringList> httpsResults;
    QHash<int, QStringList> anonymityResults;
    CountryDatabase geoip;
    int checkedCount = 0;
    int deadlineMs = defaultProxyDeadlineMs;
    // Rows completed while aborting reach nobody: they skip the up-to-a-second latency probe.
    bool aborting = false;
    StopRequest stop;
    // Tries again to start proxies when the shared manager budget was used up. A child, so it
    // moves to the check thread with the checker: it is started and stopped there.
    QTimer budgetRetry{this};
};

#endif  // WORKER_H
