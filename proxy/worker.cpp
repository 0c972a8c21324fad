#include "worker.h"

#include <QEventLoop>
#include <QPointer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include "proxy/latencyprobe.h"
#include "widgets/colors.h"

const QString Worker::testHost = QStringLiteral("en.wikipedia.org");
const QString Worker::judgeHost = QStringLiteral("www.proxyjudge.info");

namespace {

// A judge page is a few lines; a proxy that keeps sending is cut off rather than buffered.
constexpr qint64 maxJudgeBodyBytes = 1 << 20;

std::atomic<int> proxyDeadlineMs{Worker::defaultProxyDeadlineMs};

// Managers alive in every checker of the process.
std::atomic<int> processManagers{0};

bool takeManagerSlot()
{
    int live = processManagers.load();
    while (live < Worker::managerBudget) {
        if (processManagers.compare_exchange_weak(live, live + 1))
            return true;
    }
    return false;
}

// While the shared budget is used up, by runs that are winding down after Stop.
constexpr int budgetRetryMs = 10;

QString anonymityVerdict(const QString& body, const QString& proxyHost)
{
    static const QRegularExpression remoteAddress(QStringLiteral("REMOTE_ADDR = (.*)"));
    static const QRegularExpression forwarding(QStringLiteral(
        "X-Forwarded-For|HTTP_FORWARDED|HTTP_X_FORWARDED_FOR|HTTP_X_PROXY_ID|HTTP_VIA|CLIENT_IP|HTTP_FROM"));
    QString verdict = QStringLiteral("No");
    const QRegularExpressionMatch seen = remoteAddress.match(body);
    if (seen.hasMatch() && seen.captured(1) == proxyHost)
        verdict = QStringLiteral("High-anonymous");
    if (forwarding.match(body).hasMatch())
        verdict = QStringLiteral("Anonymous");
    return verdict;
}

}  // namespace

void Worker::setProxyDeadlineMs(int ms)
{
    proxyDeadlineMs = ms > 0 ? ms : defaultProxyDeadlineMs;
}

Worker::Worker(const QStringList& proxies)
    : geoip(openCountryDatabase()),
      deadlineMs(proxyDeadlineMs),
      stop(std::make_shared<std::atomic<bool>>(false))
{
    entries.reserve(proxies.size());
    for (const QString& entry : proxies) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts, Qt::CaseSensitive);
        // toUShort gives 0 for text that is no port number, out-of-range numbers included.
        entries.append({parts.value(0), parts.size() > 1 ? parts.at(1).toUShort() : quint16(0)});
    }
    budgetRetry.setSingleShot(true);
    budgetRetry.setInterval(budgetRetryMs);
    connect(&budgetRetry, &QTimer::timeout, this, &Worker::fillWindow);
}

Worker::~Worker() = default;

bool Worker::stopping() const
{
    return aborting || stop->load();
}

void Worker::doWork()
{
    checkedCount = 0;
    QEventLoop loop;
    connect(this, &Worker::allProxiesFinished, &loop, &QEventLoop::quit);
    fillWindow();
    loop.exec();

    // However the loop ended, nothing starts any more.
    stop->store(true);
    budgetRetry.stop();
    // Let the managers (each with a thread of its own) go here rather than while the thread
    // finishes, which the GUI thread waits for when it deletes the thread object. Managers of
    // finished proxies that are still waiting for their deferred delete go too.
    active.clear();
    replyEntries.clear();
    qDeleteAll(findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly));
    emit finished();
}

void Worker::fillWindow()
{
    while (!stopping() && liveManagers < window && nextEntry < entries.size()) {
        if (!takeManagerSlot()) {
            budgetRetry.start();
            return;
        }
        startEntry(nextEntry++);
    }
}

void Worker::startEntry(int index)
{
    const Entry& entry = entries.at(index);
    auto* manager = new QNetworkAccessManager(this);
    ++liveManagers;
    // Whenever it goes, also with the checker.
    connect(manager, &QObject::destroyed, [] { --processManagers; });
    // The next proxy starts once this one's manager, and with it its thread, is gone: queued,
    // since the thread ends only after the manager's destroyed().
    connect(manager, &QObject::destroyed, this, [this] {
        --liveManagers;
        QMetaObject::invokeMethod(this, &Worker::fillWindow, Qt::QueuedConnection);
    });
    manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, entry.host, entry.port));
    Active& checking = active[index];
    checking.manager = manager;

    struct Target {
        const char* scheme;
        const QString* host;
        const char* path;
        bool head;
        void (Worker::*slot)();
    };
    static const Target targets[] = {
        {"http://", &testHost, "/wiki/Main_Page", true, &Worker::slot_finished},
        {"https://", &testHost, "/wiki/Main_Page", true, &Worker::slot_encrypted},
        {"http://", &judgeHost, "/proxy/azenv.php", false, &Worker::slot_anonymous},
    };
    for (const Target& target : targets) {
        QNetworkRequest request(QUrl(QLatin1String(target.scheme) + *target.host + QLatin1String(target.path)));
        request.setPriority(QNetworkRequest::HighPriority);
        QNetworkReply* reply = target.head ? manager->head(request) : manager->get(request);
        checking.replies.append(reply);
        replyEntries.insert(reply, index);
        connect(reply, &QNetworkReply::finished, this, target.slot);
        connect(this, &Worker::abortConnections, reply, &QNetworkReply::abort);
        if (!target.head) {
            connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
                if (received > maxJudgeBodyBytes)
                    reply->abort();
            });
        }
    }

    // Goes with the manager when the proxy is done.
    auto* deadline = new QTimer(manager);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, index] { abortEntry(index); });
    deadline->start(deadlineMs);
}

void Worker::abortEntry(int index)
{
    // Each abort finishes its reply at once, and the last one completes the row.
    QList<QPointer<QNetworkReply>> replies;
    for (QNetworkReply* reply : active.value(index).replies)
        replies.append(reply);
    for (const QPointer<QNetworkReply>& reply : qAsConst(replies)) {
        if (reply)
            reply->abort();
    }
}

void Worker::slot_finished()
{
    handleReply(Kind::Http);
}

void Worker::slot_encrypted()
{
    handleReply(Kind::Https);
}

void Worker::slot_anonymous()
{
    handleReply(Kind::Anonymity);
}

void Worker::handleReply(Kind kind)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // One answer per reply, even if the network library were to report it twice.
    const auto found = reply ? replyEntries.constFind(reply) : replyEntries.constEnd();
    if (found == replyEntries.constEnd())
        return;
    const int index = found.value();
    replyEntries.erase(found);
    active[index].replies.removeOne(reply);
    reply->deleteLater();
    disconnect(reply, nullptr, this, nullptr);
    disconnect(this, nullptr, reply, nullptr);

    const Entry& entry = entries.at(index);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool success = reply->error() == QNetworkReply::NoError && status == 200;
    const QString statusText = QString::number(status) + QLatin1Char(' ')
        + reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    QString text;
    if (status < 100) {
        text = reply->errorString();
    } else if (kind == Kind::Http) {
        text = statusText;
    } else if (kind == Kind::Https) {
        text = status == 200 ? QStringLiteral("Yes") : statusText;
    } else {
        // A page that came in whole before the cut-off could act is left unread just the same.
        const bool readable = success && reply->bytesAvailable() <= maxJudgeBodyBytes;
        const QString body = readable ? QString::fromUtf8(reply->readAll()) : QString();
        text = anonymityVerdict(body, entry.host);
    }

    const QStringList result{success ? QStringLiteral("1") : QStringLiteral("0"), text};
    QHash<int, QStringList>& table =
        kind == Kind::Http ? httpResults : kind == Kind::Https ? httpsResults : anonymityResults;
    table.insert(index, result);

    if (httpResults.contains(index) && httpsResults.contains(index) && anonymityResults.contains(index))
        completeRow(index);
}

void Worker::completeRow(int index)
{
    const Entry& entry = entries.at(index);
    const QString httpText = httpResults.take(index).value(1);
    const QString httpsText = httpsResults.take(index).value(1);
    const QString anonymityText = anonymityResults.take(index).value(1);

    QString latency;
    if (!stopping()) {
        if (const std::optional<quint32> roundTrip = pingHost(entry.host, stop.get()))
            latency = QString::number(*roundTrip);
    }
    const QString country = countryName(geoip.get(), entry.host);

    const bool good = httpText.startsWith(QLatin1String("200 OK")) && httpsText == QLatin1String("Yes")
        && (anonymityText == QLatin1String("High-anonymous") || anonymityText == QLatin1String("Anonymous"));

    emit dataReady({entry.host, QString::number(entry.port), httpText, latency, country, httpsText, anonymityText},
                   good ? greenColor : redColor);

    // The reply that completed the row is still on the stack: its manager goes later.
    active.take(index).manager->deleteLater();

    ++checkedCount;
    if (!aborting && checkedCount >= entries.size())
        emit allProxiesFinished();
}

void Worker::slot_abortConnections()
{
    checkedCount = entries.size();
    aborting = true;
    stop->store(true);
    budgetRetry.stop();
    emit abortConnections();
    emit allProxiesFinished();
}
