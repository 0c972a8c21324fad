#include "worker.h"

#include <QEventLoop>
#include <QPointer>
#include <QRegularExpression>

#include "proxy/latencyprobe.h"
#include "proxy/proxyexchange.h"
#include "widgets/colors.h"

const QString Worker::testHost = QStringLiteral("en.wikipedia.org");
const QString Worker::judgeHost = QStringLiteral("www.proxyjudge.info");

namespace {

std::atomic<int> proxyDeadlineMs{Worker::defaultProxyDeadlineMs};
std::atomic<int> firstByteLimitMs{Worker::defaultFirstByteMs};
std::atomic<int> windowProxies{Worker::defaultWindow};

// Proxies being checked by every checker of the process.
std::atomic<int> processSlots{0};

bool takeSlot(int budget)
{
    int live = processSlots.load();
    while (live < budget) {
        if (processSlots.compare_exchange_weak(live, live + 1))
            return true;
    }
    return false;
}

// While the process's window is used up, by a run whose abort has not run yet.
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

void Worker::setFirstByteMs(int ms)
{
    firstByteLimitMs = ms > 0 ? ms : defaultFirstByteMs;
}

int Worker::window()
{
    return windowProxies;
}

void Worker::setWindow(int proxies)
{
    windowProxies = proxies > 0 ? proxies : defaultWindow;
}

// The country database is opened by the run, on the check thread: never on the GUI thread.
Worker::Worker(const QStringList& proxies)
    : windowSize(windowProxies),
      deadlineMs(proxyDeadlineMs),
      firstByteMs(firstByteLimitMs),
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
    geoip = openCountryDatabase();
    QEventLoop loop;
    bool ended = false;
    connect(this, &Worker::allProxiesFinished, &loop, [&] {
        ended = true;
        loop.quit();
    });
    // A check of nothing is over at once.
    if (entries.isEmpty())
        emit allProxiesFinished();
    else
        fillWindow();
    if (!ended)
        loop.exec();

    // However the loop ended, nothing starts any more.
    stop->store(true);
    budgetRetry.stop();
    const QList<int> left = active.keys();
    for (int index : left) {
        abortEntry(index);
        if (EchoProbe* probe = probes.value(index))
            probe->cancel();
        // Rows the aborts did not complete (none, as every exchange finishes when aborted).
        if (active.contains(index)) {
            delete active.take(index).holder;
            releaseSlot();
        }
    }
    replyEntries.clear();
    geoip.reset();
    emit finished();
}

void Worker::fillWindow()
{
    while (!stopping() && liveSlots < windowSize && nextEntry < entries.size()) {
        if (!takeSlot(windowSize)) {
            budgetRetry.start();
            return;
        }
        ++liveSlots;
        startEntry(nextEntry++);
    }
}

void Worker::releaseSlot()
{
    --liveSlots;
    --processSlots;
    // Not from inside the exchange that completed the row: its socket is still on the stack.
    QMetaObject::invokeMethod(this, &Worker::fillWindow, Qt::QueuedConnection);
}

void Worker::startEntry(int index)
{
    const Entry& entry = entries.at(index);
    auto* holder = new QObject(this);
    Active& checking = active[index];
    checking.holder = holder;

    struct Target {
        const char* scheme;
        const QString* host;
        const char* path;
        ProxyExchange::Method method;
        void (Worker::*slot)();
    };
    static const Target targets[] = {
        {"http://", &testHost, "/wiki/Main_Page", ProxyExchange::Method::Head, &Worker::slot_finished},
        {"https://", &testHost, "/wiki/Main_Page", ProxyExchange::Method::Head, &Worker::slot_encrypted},
        {"http://", &judgeHost, "/proxy/azenv.php", ProxyExchange::Method::Get, &Worker::slot_anonymous},
    };
    for (const Target& target : targets) {
        auto* exchange = new ProxyExchange(entry.host, entry.port, target.method,
                                           QLatin1String(target.scheme) + *target.host + QLatin1String(target.path),
                                           firstByteMs, holder);
        checking.exchanges.append(exchange);
        replyEntries.insert(exchange, index);
        connect(exchange, &ProxyExchange::finished, this, target.slot);
        connect(this, &Worker::abortConnections, exchange, &ProxyExchange::abort);
    }
    // Goes with the holder when the proxy is done.
    auto* deadline = new QTimer(holder);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, index] { abortEntry(index); });
    deadline->start(deadlineMs);

    // Started once all three are known. A socket may fail inside its start, and the row may
    // then complete here: `checking` is not touched again.
    QList<QPointer<ProxyExchange>> starting;
    for (ProxyExchange* exchange : qAsConst(checking.exchanges))
        starting.append(exchange);
    for (const QPointer<ProxyExchange>& exchange : qAsConst(starting)) {
        if (exchange && !exchange->isFinished())
            exchange->start();
    }
}

void Worker::abortEntry(int index)
{
    // Each abort finishes its exchange at once, and the last one completes the row.
    QList<QPointer<ProxyExchange>> exchanges;
    for (ProxyExchange* exchange : active.value(index).exchanges)
        exchanges.append(exchange);
    for (const QPointer<ProxyExchange>& exchange : qAsConst(exchanges)) {
        if (exchange)
            exchange->abort();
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
    auto* exchange = qobject_cast<ProxyExchange*>(sender());
    // One answer per exchange.
    const auto found = exchange ? replyEntries.constFind(exchange) : replyEntries.constEnd();
    if (found == replyEntries.constEnd())
        return;
    const int index = found.value();
    replyEntries.erase(found);
    active[index].exchanges.removeOne(exchange);
    disconnect(exchange, nullptr, this, nullptr);
    disconnect(this, nullptr, exchange, nullptr);

    const Entry& entry = entries.at(index);
    const int status = exchange->status();
    const bool success = !exchange->hasError() && status == 200;
    const QString statusText = QString::number(status) + QLatin1Char(' ') + exchange->reasonPhrase();

    QString text;
    if (status < 100) {
        text = exchange->errorString();
    } else if (kind == Kind::Http) {
        text = statusText;
    } else if (kind == Kind::Https) {
        text = status == 200 ? QStringLiteral("Yes") : statusText;
    } else {
        // A judge page beyond its bound is cut off and left unread.
        const QString body = success ? QString::fromUtf8(exchange->body()) : QString();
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
    // Rows completed while aborting reach nobody: they skip the probe.
    if (stopping()) {
        emitRow(index, QString());
        return;
    }
    // The probe waits on the loop, so the other proxies' answers and probes go on meanwhile.
    auto* probe = new EchoProbe(active.value(index).holder);
    probes.insert(index, probe);
    connect(probe, &EchoProbe::done, this, [this, index](bool answered, quint32 roundTripMs) {
        probes.remove(index);
        emitRow(index, answered ? QString::number(roundTripMs) : QString());
    });
    probe->start(entries.at(index).host);
}

void Worker::emitRow(int index, const QString& latency)
{
    const Entry& entry = entries.at(index);
    const QString httpText = httpResults.take(index).value(1);
    const QString httpsText = httpsResults.take(index).value(1);
    const QString anonymityText = anonymityResults.take(index).value(1);
    const QString country = countryName(geoip.get(), entry.host);

    const bool good = httpText.startsWith(QLatin1String("200 OK")) && httpsText == QLatin1String("Yes")
        && (anonymityText == QLatin1String("High-anonymous") || anonymityText == QLatin1String("Anonymous"));

    emit dataReady({entry.host, QString::number(entry.port), httpText, latency, country, httpsText, anonymityText},
                   good ? greenColor : redColor);

    // The exchange or probe that completed the row is still on the stack: its holder goes later.
    active.take(index).holder->deleteLater();
    releaseSlot();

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
    // Probes still waiting give up: their rows go out without a latency.
    QList<QPointer<EchoProbe>> waiting;
    for (EchoProbe* probe : qAsConst(probes))
        waiting.append(probe);
    for (const QPointer<EchoProbe>& probe : qAsConst(waiting)) {
        if (probe)
            probe->cancel();
    }
    emit allProxiesFinished();
}
