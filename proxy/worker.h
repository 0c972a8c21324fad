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

class EchoProbe;
class ProxyExchange;

// Checks a list of HTTP proxies on a thread of its own: through each proxy a plain and an
// encrypted request to the test page and one to the proxy judge; when a proxy's three answers
// are in, its latency and country are added and its row is reported. Serves one run.
//
// Every request is a bounded exchange on the check thread itself (no thread of its own): an
// answer's status line and headers, its body, the wait for its first byte and each proxy's whole
// check have limits. Only a window of proxies is checked at a time, the next one starting as one
// completes; so a run costs the same descriptors whatever the length of its list.
class Worker : public QObject
{
    Q_OBJECT

public:
    // Outside services, reached only through the proxy under test.
    static const QString testHost;
    static const QString judgeHost;

    // Proxies of one run checked at the same time, three sockets each. Wide enough that a list
    // of mostly silent proxies, each waiting out its first-byte limit, goes through in about a
    // minute per thousand; narrow enough to leave most of a desktop's 1,024 descriptors alone.
    static constexpr int defaultWindow = 192;
    // The window of checkers made from now on, also the number of proxies all checkers of the
    // process may check together (a stopped run frees its share as its abort runs).
    static int window();
    // Tests only (both sides of their loopback proxies live in one process); 0 restores.
    static void setWindow(int proxies);

    // How long one proxy's three requests may take before they are aborted: a proxy that
    // trickles its answers still gets its row.
    static constexpr int defaultProxyDeadlineMs = 60000;
    // How long an answer's first byte may take, from the start of the request (connecting
    // included): a proxy that takes connections and never answers gets its row then.
    static constexpr int defaultFirstByteMs = 10000;
    // Tests only; apply to checkers made afterwards. 0 or less restores the default.
    static void setProxyDeadlineMs(int ms);
    static void setFirstByteMs(int ms);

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
    // A proxy being checked: the parent of its exchanges and deadline, and the exchanges still
    // outstanding.
    struct Active {
        QObject* holder = nullptr;
        QList<ProxyExchange*> exchanges;
    };

    bool stopping() const;
    void fillWindow();
    void startEntry(int index);
    void abortEntry(int index);
    void handleReply(Kind kind);
    // Once a proxy's three answers are in: its latency probe, then its row.
    void completeRow(int index);
    void emitRow(int index, const QString& latency);
    // Gives the proxy's place in the window back.
    void releaseSlot();

    QVector<Entry> entries;
    int nextEntry = 0;
    QHash<int, Active> active;
    // Proxies of this checker in the window.
    int liveSlots = 0;
    int windowSize;
    QHash<ProxyExchange*, int> replyEntries;
    QHash<int, EchoProbe*> probes;
    QHash<int, QStringList> httpResults;
    QHash<int, QStringList> httpsResults;
    QHash<int, QStringList> anonymityResults;
    CountryDatabase geoip;
    int checkedCount = 0;
    int deadlineMs = defaultProxyDeadlineMs;
    int firstByteMs = defaultFirstByteMs;
    bool aborting = false;
    StopRequest stop;
    // Tries again to start proxies when the process's window was used up. A child, so it
    // moves to the check thread with the checker: it is started and stopped there.
    QTimer budgetRetry{this};
};

#endif  // WORKER_H
