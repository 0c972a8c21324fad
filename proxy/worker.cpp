#include "worker.h"

#include <QEventLoop>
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

QString proxyKey(const QNetworkProxy& proxy)
{
    return proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
}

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

Worker::Worker(const QStringList& proxies)
    : geoip(openCountryDatabase())
{
    for (const QString& entry : proxies) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts, Qt::CaseSensitive);
        // toUShort gives 0 for text that is no port number, out-of-range numbers included.
        const quint16 port = parts.size() > 1 ? parts.at(1).toUShort() : 0;
        auto* manager = new QNetworkAccessManager(this);
        manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, parts.value(0), port));
        managers.append(manager);
    }
}

void Worker::doWork()
{
    checkedCount = 0;
    QEventLoop loop;
    connect(this, &Worker::allProxiesFinished, &loop, &QEventLoop::quit);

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
    for (QNetworkAccessManager* manager : qAsConst(managers)) {
        for (const Target& target : targets) {
            QNetworkRequest request(QUrl(QLatin1String(target.scheme) + *target.host + QLatin1String(target.path)));
            request.setPriority(QNetworkRequest::HighPriority);
            QNetworkReply* reply = target.head ? manager->head(request) : manager->get(request);
            connect(reply, &QNetworkReply::finished, this, target.slot);
            connect(this, &Worker::abortConnections, reply, &QNetworkReply::abort);
            if (!target.head) {
                connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
                    if (received > maxJudgeBodyBytes)
                        reply->abort();
                });
            }
        }
    }

    loop.exec();
    // Let the managers (each with a thread of its own) go here rather than while the thread
    // finishes, which the GUI thread waits for when it deletes the thread object.
    qDeleteAll(managers);
    managers.clear();
    emit finished();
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
    if (!reply)
        return;
    reply->deleteLater();
    // One answer per reply, even if the network library were to report it twice.
    disconnect(reply, nullptr, this, nullptr);
    disconnect(this, nullptr, reply, nullptr);

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkProxy proxy = reply->manager()->proxy();
    const QString key = proxyKey(proxy);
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
        text = anonymityVerdict(body, proxy.hostName());
    }

    const QStringList entry{success ? QStringLiteral("1") : QStringLiteral("0"), text};
    QHash<QString, QStringList>& table =
        kind == Kind::Http ? httpResults : kind == Kind::Https ? httpsResults : anonymityResults;
    table.insert(key, entry);

    if (httpResults.contains(key) && httpsResults.contains(key) && anonymityResults.contains(key))
        completeRow(key, proxy.hostName(), proxy.port());
}

void Worker::completeRow(const QString& key, const QString& host, quint16 port)
{
    const QString httpText = httpResults.value(key).value(1);
    const QString httpsText = httpsResults.value(key).value(1);
    const QString anonymityText = anonymityResults.value(key).value(1);

    QString latency;
    if (!aborting) {
        if (const std::optional<quint32> roundTrip = pingHost(host))
            latency = QString::number(*roundTrip);
    }
    const QString country = countryName(geoip.get(), host);

    const bool good = httpText.startsWith(QLatin1String("200 OK")) && httpsText == QLatin1String("Yes")
        && (anonymityText == QLatin1String("High-anonymous") || anonymityText == QLatin1String("Anonymous"));

    emit dataReady({host, QString::number(port), httpText, latency, country, httpsText, anonymityText},
                   good ? greenColor : redColor);

    ++checkedCount;
    if (checkedCount >= managers.size())
        emit allProxiesFinished();
}

void Worker::slot_abortConnections()
{
    checkedCount = managers.size();
    aborting = true;
    emit abortConnections();
    emit allProxiesFinished();
}
