/*
 * Runs the list-source script under python3 as a child process and talks to it through its
 * standard input and output, one compact JSON object per line each way. start() must come first:
 * it waits for the script's "ready <port>" line, and url() builds the loopback address from that
 * port. Each setter and stats query goes through command(), which writes one request line and
 * blocks until one reply line comes back, the child stops or two minutes pass.
 */
#include "listsourcepeer.h"

#include <QDeadlineTimer>
#include <QJsonDocument>

ListSourcePeer::ListSourcePeer()
{
    // Only stdout is read here; the child's stderr goes straight to the test's own stderr, so
    // diagnostics never get mixed into the ready and reply lines.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

ListSourcePeer::~ListSourcePeer()
{
    if (process.state() != QProcess::NotRunning) {
        // Killed and then waited for, so that QProcess is not destroyed while its child still
        // runs.
        process.kill();
        process.waitForFinished(5000);
    }
}

bool ListSourcePeer::start(int timeoutMs)
{
    process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(LISTSOURCES_SCRIPT)});
    if (!process.waitForStarted(timeoutMs)) {
        error = process.errorString();
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    // Lines other than the ready line are skipped; for "ready 43211", mid(6) gives "43211" and
    // port 43211, while an unparsable number gives 0 and so a failed start.
    while (!deadline.hasExpired()) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("ready ")) {
                port = quint16(line.mid(6).toUInt());
                return port != 0;
            }
        }
        // A child that exited without a ready line ends the wait at once instead of at the
        // deadline.
        if (process.state() == QProcess::NotRunning)
            break;
        // At least 1 ms, so a spent deadline never hands waitForReadyRead 0 or a negative value,
        // which it would take as no wait or no limit.
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    error = QStringLiteral("no ready line");
    return false;
}

QUrl ListSourcePeer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

QJsonObject ListSourcePeer::command(const QJsonObject& request)
{
    // Compact JSON keeps the request on a single line, and the newline ends it for the script.
    process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    process.waitForBytesWritten(60000);
    QDeadlineTimer deadline(120000);
    while (!process.canReadLine() && process.state() == QProcess::Running && !deadline.hasExpired())
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    // With no full line in time, the text does not parse and an empty object comes back, so the
    // stats getters then return 0 or an empty string.
    return QJsonDocument::fromJson(process.readLine()).object();
}

void ListSourcePeer::setPage(const QByteArray& target, const QByteArray& body, int delayMs, bool gzip)
{
    command({{"cmd", "page"},
             {"target", QString::fromLatin1(target)},
             {"body", QString::fromLatin1(body.toBase64())},
             {"delayMs", delayMs},
             {"gzip", gzip}});
}

void ListSourcePeer::setEndless(const QByteArray& target)
{
    command({{"cmd", "endless"}, {"target", QString::fromLatin1(target)}});
}

void ListSourcePeer::setStalled(const QByteArray& target)
{
    command({{"cmd", "stalled"}, {"target", QString::fromLatin1(target)}});
}

void ListSourcePeer::setSilent(const QByteArray& target)
{
    command({{"cmd", "silent"}, {"target", QString::fromLatin1(target)}});
}

void ListSourcePeer::setRedirect(const QByteArray& target, const QByteArray& location)
{
    command({{"cmd", "redirect"}, {"target", QString::fromLatin1(target)}, {"location", QString::fromLatin1(location)}});
}

void ListSourcePeer::setBomb(const QByteArray& target, qint64 bytes)
{
    // JSON numbers are doubles, exact for byte counts up to 2^53.
    command({{"cmd", "bomb"}, {"target", QString::fromLatin1(target)}, {"bytes", double(bytes)}});
}

void ListSourcePeer::clear()
{
    command({{"cmd", "clear"}});
}

qint64 ListSourcePeer::streamed()
{
    // Each stats getter asks for a fresh "stats" reply and picks one field from it.
    return qint64(command({{"cmd", "stats"}}).value("streamed").toDouble());
}

int ListSourcePeer::requests(const QByteArray& target)
{
    return command({{"cmd", "stats"}}).value("requests").toObject().value(QString::fromLatin1(target)).toInt();
}

QString ListSourcePeer::acceptEncoding(const QByteArray& target)
{
    return command({{"cmd", "stats"}}).value("acceptEncoding").toObject().value(QString::fromLatin1(target)).toString();
}
