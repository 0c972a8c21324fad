/*
 * Starts loopback proxies that answer a proxy checker themselves and counts what they see.
 * addProxy() makes a Proxy owned by m_proxies: a silent or endless proxy gets a bare QTcpServer
 * whose connection handler counts connections and, if endless, streams filler; the others get an
 * HttpServer whose responder answers CONNECT, the test page and the proxy judge. The counters in
 * Proxy are written by those handlers through a raw pointer and read by the queries that look a
 * proxy up by port, all on the calling thread's event loop.
 */
#include "proxyfixture.h"

#include "testcertificates.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <memory>

// One proxy's server and counters; a proxy has either server or silentServer, never both.
struct ProxyFixture::Proxy {
    // The listening port; the queries find a proxy by it.
    quint16 port = 0;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<QTcpServer> silentServer;
    // Connections accepted so far, including ones closed since.
    int held = 0;
    int open = 0;
    int peakOpen = 0;
    // The most bytes handed to the system on one connection of an endless proxy.
    qint64 mostSent = 0;
};

namespace {

// What an endless proxy sends every few milliseconds on each connection.
constexpr int endlessPieceBytes = 4096;
constexpr int endlessIntervalMs = 2;

// A status-line piece is 4096 'x' with no line end, so the status line never ends; a header piece
// is 66-byte lines ("X-Filler: " plus 54 'y' plus CRLF) until at least 4096 bytes, which takes 63
// lines, 4158 bytes.
QByteArray endlessPiece(ProxyBehaviour::Endless endless)
{
    if (endless == ProxyBehaviour::EndlessStatusLine)
        return QByteArray(endlessPieceBytes, 'x');
    QByteArray piece;
    while (piece.size() < endlessPieceBytes)
        piece += "X-Filler: " + QByteArray(54, 'y') + "\r\n";
    return piece;
}

} // namespace

ProxyBehaviour ProxyBehaviour::working()
{
    ProxyBehaviour b;
    b.http.contentType.clear();
    b.https.contentType.clear();
    b.judge.contentType = "text/plain";
    b.judge.body = judgeBody("127.0.0.1");
    // The responder returns connectRefusal for any CONNECT request that reaches it.
    b.connectRefusal.status = 403;
    b.connectRefusal.contentType.clear();
    return b;
}

ProxyBehaviour ProxyBehaviour::silentProxy()
{
    ProxyBehaviour b = working();
    b.silent = true;
    return b;
}

ProxyBehaviour ProxyBehaviour::endlessProxy(Endless endless)
{
    ProxyBehaviour b = working();
    b.endless = endless;
    return b;
}

QByteArray ProxyBehaviour::judgeBody(const QByteArray& remoteAddress, const QList<QByteArray>& moreLines)
{
    // The address comes from the caller, the other lines are fixed, and each extra line is
    // appended with its own newline.
    QByteArray body = "REMOTE_ADDR = " + remoteAddress + "\nREMOTE_PORT = 51234\nREQUEST_METHOD = GET\n"
                      "REQUEST_URI = /proxy/azenv.php\nHTTP_ACCEPT_ENCODING = gzip, deflate\n";
    for (const QByteArray& line : moreLines)
        body += line + '\n';
    return body;
}

ProxyFixture::ProxyFixture(const QString& testHost, QObject* parent)
    : QObject(parent), m_testHost(testHost)
{
}

ProxyFixture::~ProxyFixture() = default;

quint16 ProxyFixture::addProxy(const ProxyBehaviour& behaviour)
{
    auto proxy = std::make_unique<Proxy>();
    // A silent proxy with Ends still gets the bare server; it only holds connections and never
    // reads or writes.
    if (behaviour.silent || behaviour.endless != ProxyBehaviour::Ends) {
        proxy->silentServer = std::make_unique<QTcpServer>();
        if (!proxy->silentServer->listen(QHostAddress::LocalHost, 0)) {
            qWarning("ProxyFixture: cannot listen: %s", qPrintable(proxy->silentServer->errorString()));
            // The Proxy is dropped and nothing is added, so proxyCount() does not change.
            return 0;
        }
        // Raw pointers are enough: sockets are parented to the server, which the Proxy owns, so
        // the handlers cannot outlive the counters.
        Proxy* p = proxy.get();
        QTcpServer* server = p->silentServer.get();
        const ProxyBehaviour::Endless endless = behaviour.endless;
        connect(server, &QTcpServer::newConnection, this, [p, server, endless] {
            // Held open until the peer or the fixture goes; a silent proxy never reads from it.
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                socket->setParent(server);
                ++p->held;
                p->peakOpen = std::max(p->peakOpen, ++p->open);
                connect(socket, &QTcpSocket::disconnected, socket, [p, socket] {
                    --p->open;
                    socket->deleteLater();
                });
                if (endless == ProxyBehaviour::Ends)
                    continue;
                const QByteArray piece = endlessPiece(endless);
                // Without the system's growing send buffer, bytes handed over are bytes the peer
                // had room for.
                socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16 * 1024);
                // Each connection has its own count; the shared pointer lets the copied lambda
                // keep adding to it.
                auto sent = std::make_shared<qint64>(0);
                connect(socket, &QTcpSocket::bytesWritten, socket, [p, sent](qint64 bytes) {
                    *sent += bytes;
                    p->mostSent = std::max(p->mostSent, *sent);
                });
                // The request is read and thrown away so it does not pile up in the input buffer.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
                // For EndlessStatusLine the status line is begun without its line end, and the
                // pieces after it continue it.
                socket->write(endless == ProxyBehaviour::EndlessStatusLine ? "HTTP/1.1 200 " : "HTTP/1.1 200 OK\r\n");
                auto* timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket, [socket, piece] {
                    // Only as fast as the peer reads: the test's memory stays bounded too.
                    if (socket->bytesToWrite() < 4 * endlessPieceBytes)
                        socket->write(piece);
                });
                timer->start(endlessIntervalMs);
            }
        });
        proxy->port = server->serverPort();
    } else {
        proxy->server = std::make_unique<HttpServer>(HttpServer::Http);
        HttpServer* server = proxy->server.get();
        if (behaviour.tunnel != ProxyBehaviour::Refused) {
            server->setConnectTunnels(true);
            if (behaviour.tunnel == ProxyBehaviour::Untrusted) {
                server->useUntrustedCertificate(true);
            } else {
                const auto certificate = TestCertificates::hostCertificate(m_testHost);
                // Without a certificate for the test host, the proxy is not added and 0 comes
                // back.
                if (certificate.first.isNull())
                    return 0;
                server->setCertificate(certificate.first, certificate.second);
            }
        }
        // Shared, so every copy of the responder counts judge requests together.
        auto judgesAsked = std::make_shared<int>(0);
        server->setResponder([behaviour, judgesAsked](const RecordedRequest& request) -> std::optional<Response> {
            if (request.method == "CONNECT")
                return behaviour.connectRefusal;
            const QByteArray path = request.originPath();
            if (path == "/wiki/Main_Page")
                return request.tunnelled ? behaviour.https : behaviour.http;
            if (path == "/proxy/azenv.php" && !request.tunnelled) {
                // The first judge request gets judge; the second gets laterJudges[0]; with two
                // later judges, the fourth (later 3) asks value(2), out of range, and gets the
                // last.
                const int later = (*judgesAsked)++;
                if (later == 0 || behaviour.laterJudges.isEmpty())
                    return behaviour.judge;
                return behaviour.laterJudges.value(later - 1, behaviour.laterJudges.last());
            }
            // Any other request is left to the server's own handling.
            return std::nullopt;
        });
        if (!server->start())
            return 0;
        proxy->port = server->port();
    }
    const quint16 port = proxy->port;
    // Only a proxy that started is stored, so entries() lists working ports only.
    m_proxies.push_back(std::move(proxy));
    return port;
}

QStringList ProxyFixture::entries() const
{
    QStringList out;
    for (const auto& p : m_proxies)
        out << entry(p->port);
    return out;
}

QString ProxyFixture::entry(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

QList<RecordedRequest> ProxyFixture::requests(quint16 port) const
{
    for (const auto& p : m_proxies) {
        // A silent or endless proxy has no HttpServer, so it falls through to the empty list.
        if (p->port == port && p->server)
            return p->server->requests();
    }
    return {};
}

int ProxyFixture::heldConnections(quint16 port) const
{
    for (const auto& p : m_proxies) {
        // An unknown port gives 0 from each of these counters.
        if (p->port == port)
            return p->held;
    }
    return 0;
}

int ProxyFixture::peakOpenConnections(quint16 port) const
{
    for (const auto& p : m_proxies) {
        if (p->port == port)
            return p->peakOpen;
    }
    return 0;
}

qint64 ProxyFixture::mostBytesSent(quint16 port) const
{
    for (const auto& p : m_proxies) {
        if (p->port == port)
            return p->mostSent;
    }
    return 0;
}

int ProxyFixture::proxyCount() const
{
    return int(m_proxies.size());
}

quint16 ProxyFixture::closedPort()
{
    // Port 0 lets the system pick a free port; closing the probe leaves nothing listening there.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
