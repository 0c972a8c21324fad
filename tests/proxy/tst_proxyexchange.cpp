/*
 * Drives ProxyExchange against scripted peers on loopback and checks what it makes of each answer:
 * status, reason phrase, error text and body. ScriptedPeer returns fixed bytes to the first
 * request it sees and can close afterwards, which covers the status line, header rules and body
 * framing. SlowToConnect and TlsLater hold back the connection or the TLS handshake, to show where
 * the first-byte limit starts counting. initTestCase runs first so that the test CA is trusted for
 * the tunnelled handshake.
 */
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/proxyexchange.h"

#include "testcertificates.h"

namespace {

// The host name put in every request URL; the exchange reaches the peer through the address and
// port passed to it separately.
const QString testHost = QStringLiteral("exchange.test");

// A proxy on loopback that answers every request with the same bytes and keeps the connection
// open, so that only the answer itself can end the exchange.
class ScriptedPeer : public QObject {
public:
    // `thenClose`: the connection closes after the answer, which ends a body read to the close.
    explicit ScriptedPeer(const QByteArray& answer, bool thenClose = false) : answer(answer)
    {
        // Each accepted socket is owned by the server and gets its own readyRead handler.
        connect(&server, &QTcpServer::newConnection, this, [this, thenClose] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, thenClose] {
                    // The request and the answered flag are shared by all connections. Bytes pile
                    // up across sockets, and only the first connection whose accumulated bytes
                    // contain the blank line gets the answer; later connections get nothing.
                    request += socket->readAll();
                    // The request head ends at the first blank line, and nothing is written until
                    // it arrives.
                    if (request.contains("\r\n\r\n") && !answered) {
                        answered = true;
                        socket->write(this->answer);
                        if (thenClose)
                            socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    // Listens on a free loopback port; port() is meaningful only after this has succeeded.
    bool start() { return server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return server.serverPort(); }

private:
    QTcpServer server;
    QByteArray answer;
    QByteArray request;
    bool answered = false;
};

// A listening socket whose connections are taken late: its queue of one is held by a filler
// connection, so a new one's handshake is dropped and only the client's retry (a second later)
// gets through once the filler is taken. `onAccepted` gets each connection that gets through.
class SlowToConnect : public QObject {
public:
    SlowToConnect()
    {
        // Non-blocking, so neither the accept of the filler nor the accepts driven by the notifier
        // can hang.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Any failing step returns with listenPort still 0, which makes ready() false; a
        // descriptor that was already opened is still closed by the destructor.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 0) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        listenPort = ntohs(address.sin_port);
        // The filler's connection occupies the queue, so the exchange's first attempt is not
        // accepted.
        filler.connectToHost(QHostAddress::LocalHost, listenPort);
    }
    ~SlowToConnect() override
    {
        // The notifier goes first so that it never watches a descriptor that has been closed.
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
    // Ready only when the socket is listening and the filler is connected.
    bool ready() { return listenPort && filler.waitForConnected(5000); }
    quint16 port() const { return listenPort; }
    // Takes the filler now and every later connection as it comes.
    void open(std::function<void(int)> onAccepted)
    {
        // Accepts and drops the filler, which frees the queue for the client's retry.
        const int first = ::accept(fd, nullptr, nullptr);
        if (first >= 0)
            ::close(first);
        // From here on, each readable event on the listening socket means a new connection to
        // accept.
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, [this, onAccepted] {
            // The accepted descriptor is handed to onAccepted, which must take it over; nothing
            // here closes it.
            const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0)
                onAccepted(accepted);
        });
    }

private:
    int fd = -1;
    quint16 listenPort = 0;
    QTcpSocket filler;
    std::unique_ptr<QSocketNotifier> notifier;
};

// Connections as TLS sockets that speak plain text until told otherwise.
class TlsLater : public QTcpServer {
public:
    // The request head read so far, shared by every connection this server takes.
    QByteArray head;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // A QSslSocket rather than a plain socket, so the same connection can switch to TLS after
        // the CONNECT answer; the server owns it.
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        addPendingConnection(socket);
    }
};

}  // namespace

// Lets Method be a column in answers_data and be fetched by QFETCH.
Q_DECLARE_METATYPE(ProxyExchange::Method)

// What the bounded exchange makes of an answer, read exactly.
class tst_ProxyExchange : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void framing_data();
    void framing();
    void firstByteLimitCountsFromTheStart_data();
    void firstByteLimitCountsFromTheStart();
    void tunnelLimitRunsFromTheHandshake();
};

void tst_ProxyExchange::initTestCase()
{
    // Creates the test certificates if needed and trusts their CA; the TLS handshake in
    // tunnelLimitRunsFromTheHandshake depends on this.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
}

void tst_ProxyExchange::answers_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<ProxyExchange::Method>("method");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("body");

    // Plain URLs are sent as ordinary requests, while the https ones go through a CONNECT first,
    // as the row with the CONNECT error text shows.
    const QString http = "http://" + testHost + "/wiki/Main_Page";
    const QString https = "https://" + testHost + "/wiki/Main_Page";
    const auto head = ProxyExchange::Method::Head;
    const auto get = ProxyExchange::Method::Get;
    // The error text expected whenever an answer breaks the rules.
    const QString corrupted = QStringLiteral("Data corrupted");

    QTest::newRow("status line") << http << head << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << 200 << "OK" << ""
                                 << QByteArray();
    // The status must be exactly three digits followed by a space or the end of the line; any
    // other form leaves status 0.
    QTest::newRow("four-digit status") << http << head << QByteArray("HTTP/1.1 2000 OK\r\n\r\n") << 0 << "" << corrupted
                                       << QByteArray();
    QTest::newRow("status run into the reason") << http << head << QByteArray("HTTP/1.1 200OK\r\n\r\n") << 0 << ""
                                                << corrupted << QByteArray();
    QTest::newRow("two-digit status") << http << head << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << 0 << "" << corrupted
                                      << QByteArray();
    QTest::newRow("status with a sign") << http << head << QByteArray("HTTP/1.1 +20 OK\r\n\r\n") << 0 << ""
                                        << corrupted << QByteArray();
    // A missing reason phrase is allowed and reads as empty.
    QTest::newRow("status without reason") << http << head << QByteArray("HTTP/1.1 204\r\n\r\n") << 204 << "" << ""
                                           << QByteArray();
    // A bad CONNECT answer yields the proxy error rather than the corruption text.
    QTest::newRow("four-digit CONNECT answer")
        << https << head << QByteArray("HTTP/1.1 2000 Connection established\r\n\r\n") << 0 << ""
        << "Error communicating with HTTP proxy" << QByteArray();

    // Bare LF line ends are accepted, also when mixed with CR LF in the blank line.
    QTest::newRow("LF lines") << http << get << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nok") << 200 << "OK"
                              << "" << QByteArray("ok");
    QTest::newRow("LF lines, CR LF blank line")
        << http << get << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\r\nok") << 200 << "OK" << ""
        << QByteArray("ok");
    QTest::newRow("CR LF lines, LF blank line")
        << http << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok") << 200 << "OK" << ""
        << QByteArray("ok");

    // A header continued on the next line is refused; the status already read stays 200 and no
    // body is kept.
    QTest::newRow("folded length") << http << get
                                   << QByteArray("HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nok") << 200 << "OK"
                                   << corrupted << QByteArray();
    // Two lengths must agree. Names are matched without regard to case, so the next row may repeat
    // the field as content-length.
    QTest::newRow("two lengths that differ")
        << http << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nok") << 200
        << "OK" << corrupted << QByteArray();
    QTest::newRow("the same length twice")
        << http << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok") << 200
        << "OK" << "" << QByteArray("ok");

    // Control characters, here escape, bell and DEL, are dropped from the reason, while the
    // printable text between them stays.
    QTest::newRow("reason with control characters")
        << http << head << QByteArray("HTTP/1.1 404 Not\x1b[31m Fo\x07und\x7f\r\n\r\n") << 404 << "Not[31m Found" << ""
        << QByteArray();
    // The length 27 keeps the NUL inside the array, where a plain literal would cut it off; the
    // NUL is then dropped from the reason.
    QTest::newRow("reason with a NUL") << http << head << QByteArray("HTTP/1.1 404 Not\0 Found\r\n\r\n", 27) << 404
                                       << "Not Found" << "" << QByteArray();
    // The reason is cut to its first 256 characters, and one of exactly 256 is kept whole.
    QTest::newRow("reason of 60,000 characters")
        << http << head << "HTTP/1.1 200 " + QByteArray(60000, 'r') + "\r\n\r\n" << 200 << QString(256, 'r') << ""
        << QByteArray();
    QTest::newRow("reason of 256 characters")
        << http << head << "HTTP/1.1 200 " + QByteArray(256, 'r') + "\r\n\r\n" << 200 << QString(256, 'r') << ""
        << QByteArray();
}

void tst_ProxyExchange::answers()
{
    QFETCH(QString, url);
    QFETCH(ProxyExchange::Method, method);
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(QString, error);
    QFETCH(QByteArray, body);

    ScriptedPeer peer(answer);
    QVERIFY(peer.start());
    // The peer acts as the proxy at 127.0.0.1. 30000 is the first-byte limit, longer than the wait
    // below, so a time-out cannot end the exchange first.
    ProxyExchange exchange(QStringLiteral("127.0.0.1"), peer.port(), method, url, 30000);
    exchange.start();
    // Well within the first-byte limit: the answer itself ends the exchange, not a time limit.
    QTRY_VERIFY_WITH_TIMEOUT(exchange.isFinished(), 20000);
    QCOMPARE(exchange.errorString(), error);
    QCOMPARE(exchange.status(), status);
    // The reason phrase is compared only when no error was reported.
    if (error.isEmpty())
        QCOMPARE(exchange.reasonPhrase(), reason);
    QCOMPARE(exchange.body(), body);
}

// How a GET's answer is framed: the version, the transfer coding and the chunk sizes, each read
// exactly. The peer closes after its answer, so a body read to the close ends too.
void tst_ProxyExchange::framing_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("body");

    const QString corrupted = QStringLiteral("Data corrupted");
    // One chunk of five bytes and then the last chunk: decoded, this yields hello; undecoded, the
    // body is these bytes as they are.
    const QByteArray chunked = "5\r\nhello\r\n0\r\n\r\n";

    // Only HTTP/1.0 and HTTP/1.1 in upper case pass; any other version leaves status 0.
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << 200 << ""
                              << QByteArray("ok");
    QTest::newRow("no version") << QByteArray("HTTP/ 200 OK\r\nContent-Length: 2\r\n\r\nok") << 0 << corrupted
                                << QByteArray();
    QTest::newRow("version 2") << QByteArray("HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok") << 0 << corrupted
                               << QByteArray();
    QTest::newRow("version 1.") << QByteArray("HTTP/1. 200 OK\r\nContent-Length: 2\r\n\r\nok") << 0 << corrupted
                                << QByteArray();
    QTest::newRow("version 1.11") << QByteArray("HTTP/1.11 200 OK\r\nContent-Length: 2\r\n\r\nok") << 0
                                  << corrupted << QByteArray();
    QTest::newRow("lower-case protocol") << QByteArray("http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << 0
                                         << corrupted << QByteArray();

    // The coding name matches regardless of case.
    QTest::newRow("chunked") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked << 200 << ""
                             << QByteArray("hello");
    // chunked counts when it is the last coding, whether it follows others in one field or comes
    // in a later field.
    QTest::newRow("chunked last of a list")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked << 200 << ""
        << QByteArray("hello");
    QTest::newRow("chunked in the second field")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked << 200
        << "" << QByteArray("hello");
    // When the last coding is gzip, the body is not decoded and is read to the close, raw chunk
    // lines and all.
    QTest::newRow("chunked in the first field only")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunked << 200
        << "" << chunked;
    // Only a whole coding name counts, not one that merely contains chunked.
    QTest::newRow("a coding that contains chunked")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\n" + chunked << 200 << "" << chunked;
    // With a coding other than chunked beside a length, the length is ignored and the body runs to
    // the close, so the extra bytes are kept.
    QTest::newRow("another coding beside a length")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nokmore") << 200
        << "" << QByteArray("okmore");
    // A folded coding is refused, just as a folded length is.
    QTest::newRow("folded coding")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n" + chunked << 200 << corrupted
        << QByteArray();

    // Builds a chunked answer with the given first size line; the chunk itself is always five
    // bytes.
    const auto sized = [](const QByteArray& size) {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\nhello\r\n0\r\n\r\n";
    };
    // An extension after a semicolon is skipped, and leading zeros are read as plain hex.
    QTest::newRow("chunk size with an extension") << sized("5;name=value") << 200 << "" << QByteArray("hello");
    QTest::newRow("chunk size with leading zeros") << sized("0005") << 200 << "" << QByteArray("hello");
    // A sign, a 0x prefix or a minus is refused; the status stays 200 because the head was already
    // read.
    QTest::newRow("chunk size with a sign") << sized("+5") << 200 << corrupted << QByteArray();
    QTest::newRow("chunk size with a prefix") << sized("0x5") << 200 << corrupted << QByteArray();
    QTest::newRow("negative chunk size") << sized("-5") << 200 << corrupted << QByteArray();
    // Seventeen hex digits are more than 64 bits can hold; they must be refused rather than
    // wrapped to a small size.
    QTest::newRow("chunk size past 64 bits") << sized("10000000000000005") << 200 << corrupted << QByteArray();
}

void tst_ProxyExchange::framing()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QByteArray, body);

    // true makes the peer close after its answer, so bodies that are read to the close also end.
    ScriptedPeer peer(answer, true);
    QVERIFY(peer.start());
    ProxyExchange exchange(QStringLiteral("127.0.0.1"), peer.port(), ProxyExchange::Method::Get,
                           "http://" + testHost + "/proxy/azenv.php", 30000);
    exchange.start();
    QTRY_VERIFY_WITH_TIMEOUT(exchange.isFinished(), 20000);
    QCOMPARE(exchange.errorString(), error);
    QCOMPARE(exchange.status(), status);
    QCOMPARE(exchange.body(), body);
}

// The first-byte limit counts from the start of the request, connecting included: a connection
// that takes a second to get through leaves the answer a second less.
void tst_ProxyExchange::firstByteLimitCountsFromTheStart_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("lateAnswer");
    QTest::newRow("plain request") << "http://" + testHost + "/wiki/Main_Page" << QByteArray("HTTP/1.1 200 OK\r\n\r\n");
    QTest::newRow("CONNECT") << "https://" + testHost + "/wiki/Main_Page"
                             << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\n");
}

void tst_ProxyExchange::firstByteLimitCountsFromTheStart()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, lateAnswer);
    // With the retry about a second after the start, the answer comes near 2500 ms, past the 2000
    // ms limit. Had the limit started at connecting, the answer would come at 1500 ms and pass.
    constexpr int limitMs = 2000;
    constexpr int answerAfterConnectMs = 1500;

    // From here on the filler holds the queue, so the exchange's first connection attempt is
    // dropped.
    SlowToConnect peer;
    QVERIFY(peer.ready());
    QElapsedTimer clock;
    ProxyExchange exchange(QStringLiteral("127.0.0.1"), peer.port(), ProxyExchange::Method::Head, url, limitMs);
    // Started right before the exchange, so connectedAfter counts from the same moment as its
    // limit.
    clock.start();
    exchange.start();
    qint64 connectedAfter = -1;
    std::vector<std::unique_ptr<QTcpSocket>> connections;
    // The queue is freed only now that the exchange has started.
    peer.open([&](int fd) {
        connectedAfter = clock.elapsed();
        // Each connection answers 1500 ms after it was accepted; the sockets stay in connections
        // until the test ends.
        auto socket = std::make_unique<QTcpSocket>();
        socket->setSocketDescriptor(fd);
        QTcpSocket* s = socket.get();
        // s is the timer's context, so the write is dropped if the socket goes away first;
        // lateAnswer is captured by value.
        QTimer::singleShot(answerAfterConnectMs, s, [s, lateAnswer] { s->write(lateAnswer); });
        connections.push_back(std::move(socket));
    });
    QTRY_VERIFY_WITH_TIMEOUT(exchange.isFinished(), 20000);
    // If the connection came in under 500 ms, the answer falls inside the limit and nothing would
    // be shown, so the test skips rather than fails. A connection that never came (-1) still
    // expects the time-out.
    if (connectedAfter >= 0 && connectedAfter < limitMs - answerAfterConnectMs)
        QSKIP("the connection was not held back");
    // The same message is expected for both rows, including the CONNECT row, whose late answer
    // would be a 403.
    QCOMPARE(exchange.errorString(), QStringLiteral("No answer within 2 s"));
}

// Inside a tunnel the limit runs from the start of the handshake: a slow handshake leaves the
// answer inside less time.
void tst_ProxyExchange::tunnelLimitRunsFromTheHandshake()
{
    constexpr int limitMs = 2000;
    // Static, so the inner lambda that captures only s can still use it.
    static constexpr int stepMs = 1200;
    const auto certificate = TestCertificates::hostCertificate(testHost);
    QVERIFY(!certificate.first.isNull());

    TlsLater server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The QVERIFY inside returns only from this handler, not from the test.
    connect(&server, &QTcpServer::newConnection, [&] {
        auto* s = qobject_cast<QSslSocket*>(server.nextPendingConnection());
        QVERIFY(s);
        connect(s, &QSslSocket::readyRead, s, [&, s] {
            // The client sends nothing more until the tunnel is open: its TLS bytes wait in the
            // socket until the handshake starts.
            if (!(server.head += s->readAll()).endsWith("\r\n\r\n"))
                return;
            // Disconnecting before anything else keeps this handler from taking in the handshake
            // bytes that come next.
            disconnect(s, &QSslSocket::readyRead, nullptr, nullptr);
            s->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // The handshake is answered only 1200 ms after the tunnel opens, and the reply follows
            // another 1200 ms after encryption. That is about 2400 ms from the start of the
            // handshake, past the 2000 ms limit, though each step alone is under it.
            QTimer::singleShot(stepMs, s, [&, s] {
                // certificate is captured by reference; it is declared before the server, so it
                // outlives the server.
                s->setLocalCertificate(certificate.first);
                s->setPrivateKey(certificate.second);
                connect(s, &QSslSocket::encrypted, s, [s] {
                    QTimer::singleShot(stepMs, s, [s] { s->write("HTTP/1.1 200 OK\r\n\r\n"); });
                });
                s->startServerEncryption();
            });
        });
    });

    ProxyExchange exchange(QStringLiteral("127.0.0.1"), server.serverPort(), ProxyExchange::Method::Head,
                           "https://" + testHost + "/wiki/Main_Page", limitMs);
    exchange.start();
    QTRY_VERIFY_WITH_TIMEOUT(exchange.isFinished(), 20000);
    QCOMPARE(exchange.errorString(), QStringLiteral("No answer within 2 s"));
}

// Runs the tests with a full application object, whose event loop the servers, sockets and timers
// use.
QTEST_MAIN(tst_ProxyExchange)
#include "tst_proxyexchange.moc"
