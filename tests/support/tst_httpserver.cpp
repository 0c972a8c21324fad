// Checks the shared test helpers against plain QNetworkAccessManager and raw
// sockets, so a fault in them is not mistaken for one in the browser.

#include "httpserver.h"
#include "modalanswerer.h"
#include "testcertificates.h"
#include "testworkdir.h"

#include <QAuthenticator>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

#include <zlib.h>

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Waits for the reply to finish; the caller owns it.
std::unique_ptr<QNetworkReply> finished(QNetworkReply* reply, int timeoutMs = 10000)
{
    // Ownership is taken first so the reply is deleted by the caller in every case. After a
    // timeout it is returned still unfinished, holding whatever error and data it had by then.
    std::unique_ptr<QNetworkReply> owned(reply);
    // A reply that has already finished emitted its signal before the spy existed, so waiting
    // would only use up the whole timeout.
    if (!reply->isFinished()) {
        QSignalSpy spy(reply, &QNetworkReply::finished);
        spy.wait(timeoutMs);
    }
    return owned;
}

// Sends a GET with the given raw headers and blocks, through finished(), until the answer is
// complete or ten seconds pass.
std::unique_ptr<QNetworkReply> get(QNetworkAccessManager& nam, const QUrl& url, const Headers& headers = {})
{
    QNetworkRequest request(url);
    for (const auto& h : headers)
        request.setRawHeader(h.first, h.second);
    return finished(nam.get(request));
}

int statusOf(const QNetworkReply* reply)
{
    // Zero when the reply carried no HTTP status, because an invalid attribute converts to 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Collects what a raw socket receives until `done` holds or the time is up;
// spins the event loop, since the server lives on this thread too.
bool readUntil(QTcpSocket& socket, QByteArray& into, const std::function<bool()>& done, int timeoutMs = 10000)
{
    // check() runs once before the loop so that bytes already buffered, or a condition already
    // true, do not wait for a signal that may never come. The last readAll() picks up bytes that
    // arrived between the final signal and quit().
    QEventLoop loop;
    auto check = [&] {
        into += socket.readAll();
        if (done())
            loop.quit();
    };
    QObject::connect(&socket, &QIODevice::readyRead, &loop, check);
    QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, check);
    // The timer's context is the loop, so the timer is dropped when the loop goes out of scope on
    // an early return.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check();
    if (!done())
        loop.exec();
    into += socket.readAll();
    return done();
}

bool connectRaw(QTcpSocket& socket, quint16 port)
{
    QSignalSpy connected(&socket, &QAbstractSocket::connected);
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Counts as connected if the socket is already connected, or if the connected signal arrives
    // within five seconds.
    return socket.state() == QAbstractSocket::ConnectedState || connected.wait(5000);
}

// What a gzip coding decodes to; null when it is not one.
QByteArray gunzip(const QByteArray& coded)
{
    z_stream stream{};
    // Window bits of 15 + 16 ask zlib for the largest window and a gzip header and trailer. Raw
    // deflate data or zlib-wrapped data therefore fails here.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return QByteArray();
    QByteArray out;
    char piece[4096];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.constData()));
    stream.avail_in = uInt(coded.size());
    int result = Z_OK;
    // Inflates in 4096-byte pieces until zlib returns anything but Z_OK. Only Z_STREAM_END means
    // the whole stream, trailer included, was read. Truncated input ends on a buffer error and
    // corrupt input on a data error, and both give a null result.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(piece, int(sizeof piece - stream.avail_out));
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray httpDate(const QDateTime& when)
{
    // The C locale keeps day and month names in English whatever the system locale is, as HTTP
    // dates need. The time is turned into UTC first because the text always says GMT.
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

}  // namespace

// Each test starts its own HttpServer, or uses the certificate, workdir or modal-answerer helpers,
// and drives it with QNetworkAccessManager, raw sockets or real dialogs. Data-driven tests take
// their rows from the matching _data slot.
class TestSupport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void servesPageAndRecordsRequest();
    void exactTargetWinsOverPath();
    void cannedResponses_data();
    void cannedResponses();
    void recordsPostBody();
    void keepAliveAnswersPipelinedRequestsInOrder();
    void connectionCloseAndHead();
    void slowBodyArrivesInFull();
    void neverEndingBodyStaysOpenUntilStop();
    void basicAuth_data();
    void basicAuth();
    void basicAuthThroughAuthenticator();
    void stopRefusesNewConnections();
    void ownThreadServesABlockedCaller_data();
    void ownThreadServesABlockedCaller();
    void ownThreadWaitsCountsAndRestarts();
    void heldBodyWaitsForRelease_data();
    void heldBodyWaitsForRelease();
    void ordinaryServerHeaders_data();
    void ordinaryServerHeaders();
    void lastModifiedRevalidatesACachedCopy();

    void certificatesAreFitForLoopback();
    void httpsTrustedAfterTrustCa();
    void httpsUntrustedCertificateFails();

    void workdirConfig_data();
    void workdirConfig();
    void workdirRestoresCwdAndRemovesItself();

    void answersMessageBox_data();
    void answersMessageBox();
    void answersMenu_data();
    void answersMenu();
    void answerersTakeTurns();
    void answererGivesUpOnDialogAlreadyOpen();
    void answersDialogOpenedFromAnAnswer();

private:
    // Shared by the tests that use it. A connection it keeps alive to a server that is later
    // stopped is what stopRefusesNewConnections expects to fail.
    QNetworkAccessManager m_nam;
};

void TestSupport::initTestCase()
{
    // An http_proxy in the environment must not steer loopback requests.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// Checks one request from end to end: the answer's headers, the requestReceived signal, and the
// recorded request, whose headers are looked up ignoring case but stored as sent.
void TestSupport::servesPageAndRecordsRequest()
{
    HttpServer server;
    QVERIFY(server.start());
    QVERIFY(server.port() != 0);
    QCOMPARE(server.url("/hello?x=1").toString(),
             QStringLiteral("http://127.0.0.1:%1/hello?x=1").arg(server.port()));
    server.setPage("/hello", "<p>hi</p>");

    QSignalSpy received(&server, &HttpServer::requestReceived);
    auto reply = get(m_nam, server.url("/hello?x=1"), {{"X-Probe", "42"}});
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("<p>hi</p>"));
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
             QStringLiteral("text/html; charset=utf-8"));
    // Nine is the byte length of "<p>hi</p>".
    QCOMPARE(reply->rawHeader("Content-Length"), QByteArray("9"));
    QCOMPARE(reply->rawHeader("Connection").toLower(), QByteArray("keep-alive"));

    QCOMPARE(received.count(), 1);
    // The signal carries the RecordedRequest inside a QVariant, so value<RecordedRequest>() needs
    // the type registered with the meta-type system.
    const auto emitted = received.first().first().value<RecordedRequest>();
    QCOMPARE(emitted.target, QByteArray("/hello?x=1"));

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest r = server.requests().first();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/hello?x=1"));
    QCOMPARE(r.path(), QByteArray("/hello"));
    QCOMPARE(r.header("x-probe"), QByteArray("42"));
    QVERIFY(r.hasHeader("HOST"));
    QCOMPARE(r.header("Host"), QStringLiteral("127.0.0.1:%1").arg(server.port()).toLatin1());
    QVERIFY(!r.hasHeader("X-Absent"));
    QVERIFY(r.header("X-Absent").isNull());
    // The lookups above ignore case; this loop shows that the stored name keeps the case it was
    // sent in, "X-Probe".
    bool nameAsSent = false;
    for (const auto& h : r.headers)
        nameAsSent = nameAsSent || h.first == "X-Probe";
    QVERIFY(nameAsSent);

    // A zero timeout still succeeds because the request has already been recorded.
    QVERIFY(server.waitForRequest("/hello", 0));
    QCOMPARE(server.requestCount("/hello"), 1);
    // clearRequests() empties the log that requestCount() reads, so the count drops back to zero.
    server.clearRequests();
    QCOMPARE(server.requestCount("/hello"), 0);
}

// A page set for a full target with its query answers only that exact target. Other queries on the
// same path fall back to the page set for the bare path.
void TestSupport::exactTargetWinsOverPath()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/q", "by path");
    server.setPage("/q?x=1", "exact");

    QCOMPARE(get(m_nam, server.url("/q?x=1"))->readAll(), QByteArray("exact"));
    QCOMPARE(get(m_nam, server.url("/q?x=2"))->readAll(), QByteArray("by path"));
    QCOMPARE(get(m_nam, server.url("/q"))->readAll(), QByteArray("by path"));
    // Counts go by path alone, so asking with any query string still counts all three requests.
    QCOMPARE(server.requestCount("/q"), 3);
    QCOMPARE(server.requestCount("/q?anything"), 3);
    QCOMPARE(server.requestsFor("/q").at(1).target, QByteArray("/q?x=2"));
}

// Each row names a path on a server that carries every canned answer at once, and gives the
// status, one header and body text to expect. An empty header name skips the header check.
void TestSupport::cannedResponses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("unknown path") << "/nowhere" << 404 << QByteArray("Content-Type")
                                  << QByteArray("text/html; charset=utf-8") << QByteArray("Not Found");
    QTest::newRow("302 not followed") << "/moved" << 302 << QByteArray("Location")
                                      << QByteArray("/target?a=1") << QByteArray();
    QTest::newRow("301") << "/gone-for-good" << 301 << QByteArray("Location")
                         << QByteArray("http://127.0.0.1:1/elsewhere") << QByteArray();
    QTest::newRow("error with body") << "/broken" << 500 << QByteArray() << QByteArray()
                                     << QByteArray("it broke");
    QTest::newRow("error with own reason") << "/teapot" << 418 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("set-cookie on new path") << "/cookie" << 200 << QByteArray("Set-Cookie")
                                            << QByteArray("a=1; Path=/") << QByteArray();
    QTest::newRow("set-cookie on existing page") << "/page-cookie" << 200 << QByteArray("Set-Cookie")
                                                 << QByteArray("b=2") << QByteArray("page");
    QTest::newRow("extra header") << "/cached" << 200 << QByteArray("Cache-Control")
                                  << QByteArray("max-age=60") << QByteArray("cached");
}

void TestSupport::cannedResponses()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, headerName);
    QFETCH(QByteArray, headerValue);
    QFETCH(QByteArray, body);

    HttpServer server;
    QVERIFY(server.start());
    // The optional third argument sets the redirect status; without it the row expects 302.
    server.setRedirect("/moved", "/target?a=1");
    server.setRedirect("/gone-for-good", "http://127.0.0.1:1/elsewhere", 301);
    server.setError("/broken", 500, "it broke");
    Response teapot;
    teapot.status = 418;
    teapot.reason = "Short And Stout";
    server.setResponse("/teapot", teapot);
    server.addSetCookie("/cookie", "a=1; Path=/");
    server.setPage("/page-cookie", "page");
    server.addSetCookie("/page-cookie", "b=2");
    Response cached;
    cached.body = "cached";
    cached.headers = {{"Cache-Control", "max-age=60"}};
    server.setResponse("/cached", cached);

    auto reply = get(m_nam, server.url(path));
    QCOMPARE(statusOf(reply.get()), status);
    // Only the teapot response sets its own reason phrase, so only that row checks the phrase the
    // client saw.
    if (status == 418)
        QCOMPARE(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
                 QByteArray("Short And Stout"));
    if (!headerName.isEmpty())
        QCOMPARE(reply->rawHeader(headerName), headerValue);
    const QByteArray got = reply->readAll();
    // An empty expected body must match exactly. Otherwise the body only has to be contained, so
    // the 404 page only has to mention "Not Found" somewhere.
    if (body.isEmpty())
        QCOMPARE(got, body);
    else
        QVERIFY2(got.contains(body), got.constData());
    QCOMPARE(server.requestCount(path), 1);
}

void TestSupport::recordsPostBody()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/form", "ok");
    QNetworkRequest request(server.url("/form"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // The payload, 14 bytes of fields plus 70000 filler bytes, is large enough that it may arrive
    // in several reads. Comparing it whole shows the server gathers the body to its full length.
    const QByteArray payload = "name=a+b&text=" + QByteArray(70000, 'x');
    auto reply = finished(m_nam.post(request, payload));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("ok"));
    const RecordedRequest r = server.requestsFor("/form").value(0);
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.body, payload);
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
}

void TestSupport::keepAliveAnswersPipelinedRequestsInOrder()
{
    HttpServer server;
    QVERIFY(server.start());
    // The slow page sends "s1" and then "s2" with a 30 ms pause between them.
    server.setSlowBody("/slow", {"s1", "s2"}, 30, "text/plain");
    server.setPage("/fast", "fast", "text/plain");

    QTcpSocket socket;
    QVERIFY(connectRaw(socket, server.port()));
    // Both in one write: the second must wait for the slow first answer.
    socket.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                 "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    QByteArray data;
    QVERIFY(readUntil(socket, data, [&] { return data.endsWith("fast"); }));
    QVERIFY2(data.startsWith("HTTP/1.1 200 OK\r\n"), data.constData());
    // The slow body must follow a header end, and the second status line must come after that
    // body, which proves answers go out in request order. Searching from index 1 skips the first
    // status line.
    const int slowBody = data.indexOf("\r\n\r\ns1s2");
    const int second = data.indexOf("HTTP/1.1 200", 1);
    QVERIFY2(slowBody > 0 && second > slowBody, data.constData());
    // Both answers announce keep-alive and the socket is still connected, so neither answer closed
    // the connection.
    QCOMPARE(data.count("Connection: keep-alive"), 2);
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(server.requests().size(), 2);
    // The POST's three-byte body was taken by its Content-Length from the same stream, without
    // being mistaken for the start of another request.
    QCOMPARE(server.requests().at(1).body, QByteArray("abc"));
}

void TestSupport::connectionCloseAndHead()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/doc", "twelve bytes");

    QTcpSocket socket;
    QVERIFY(connectRaw(socket, server.port()));
    socket.write("HEAD /doc HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /doc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray data;
    // The wait ends only when the server closes the socket, which the second request asks for with
    // Connection: close.
    QVERIFY(readUntil(socket, data, [&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    data += socket.readAll();
    // "twelve bytes" is 12 bytes long. Both the HEAD answer and the GET answer announce that
    // length, but only the GET answer sends it.
    QCOMPARE(data.count("Content-Length: 12\r\n"), 2);
    QCOMPARE(data.count("twelve bytes"), 1);  // HEAD answered without a body
    QVERIFY(data.endsWith("Connection: close\r\n\r\ntwelve bytes"));
}

void TestSupport::slowBodyArrivesInFull()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setSlowBody("/slow", {"<p>one</p>", "<p>two</p>", "<p>three</p>"}, 50);

    QElapsedTimer clock;
    clock.start();
    auto reply = get(m_nam, server.url("/slow"));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("<p>one</p><p>two</p><p>three</p>"));
    // 32 is the sum of the chunk lengths, 10 + 10 + 12, so the length is announced before the
    // paced chunks are sent.
    QCOMPARE(reply->rawHeader("Content-Length"), QByteArray("32"));
    // Three chunks with 50 ms between them make two pauses, about 100 ms in all; 95 leaves room
    // for timer slack.
    QVERIFY2(clock.elapsed() >= 95, qPrintable(QString::number(clock.elapsed())));
}

void TestSupport::neverEndingBodyStaysOpenUntilStop()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setNeverEnding("/stream", "<html><body>first part");
    server.setPage("/other", "other");

    // Not waited on through finished(), because this reply is meant to stay open. Its data is
    // gathered as it arrives.
    std::unique_ptr<QNetworkReply> reply(m_nam.get(QNetworkRequest(server.url("/stream"))));
    QByteArray got;
    connect(reply.get(), &QIODevice::readyRead, this, [&] { got += reply->readAll(); });
    // QTRY_COMPARE spins the event loop, which the readyRead handler needs in order to fill got.
    QTRY_COMPARE(got, QByteArray("<html><body>first part"));

    // Something else finishing meanwhile shows time went by with the stream open.
    QNetworkAccessManager other;
    QCOMPARE(get(other, server.url("/other"))->readAll(), QByteArray("other"));
    QVERIFY(!reply->isFinished());

    // Only stopping the server ends the stream, and the reply then finishes with an error rather
    // than cleanly.
    server.stop();
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    QVERIFY(reply->isFinished() || done.wait());
    QVERIFY(reply->error() != QNetworkReply::NoError);
}

void TestSupport::basicAuth_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");

    // Every row except the last must be refused: no header, a wrong password, a wrong user, and a
    // scheme other than Basic.
    QTest::newRow("none") << QByteArray() << 401;
    QTest::newRow("wrong password") << "Basic " + QByteArray("alice:nope").toBase64() << 401;
    QTest::newRow("wrong user") << "Basic " + QByteArray("bob:s3cret").toBase64() << 401;
    QTest::newRow("other scheme") << QByteArray("Bearer abc") << 401;
    QTest::newRow("right") << "Basic " + QByteArray("alice:s3cret").toBase64() << 200;
}

void TestSupport::basicAuth()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);

    HttpServer server;
    QVERIFY(server.start());
    Response r;
    r.body = "secret page";
    r.basicAuthUser = "alice";
    r.basicAuthPassword = "s3cret";
    r.authRealm = "members";
    server.setResponse("/private", r);

    QTcpSocket socket;
    QVERIFY(connectRaw(socket, server.port()));
    QByteArray request = "GET /private HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    socket.write(request + "\r\n");
    QByteArray data;
    QVERIFY(readUntil(socket, data, [&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    data += socket.readAll();
    QVERIFY2(data.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), data.constData());
    // The challenge names the realm set on the response and appears only with 401. The body
    // appears only with 200.
    QCOMPARE(data.contains("WWW-Authenticate: Basic realm=\"members\"\r\n"), status == 401);
    QCOMPARE(data.endsWith("secret page"), status == 200);
}

void TestSupport::basicAuthThroughAuthenticator()
{
    HttpServer server;
    QVERIFY(server.start());
    Response r;
    r.body = "secret page";
    r.basicAuthUser = "alice";
    r.basicAuthPassword = "s3cret";
    server.setResponse("/private", r);

    QNetworkAccessManager nam;
    QString realm;
    connect(&nam, &QNetworkAccessManager::authenticationRequired, this,
            [&](QNetworkReply*, QAuthenticator* auth) {
                realm = auth->realm();
                auth->setUser("alice");
                auth->setPassword("s3cret");
            });
    auto reply = get(nam, server.url("/private"));
    QCOMPARE(statusOf(reply.get()), 200);
    QCOMPARE(reply->readAll(), QByteArray("secret page"));
    // This response sets no authRealm, so the realm the client sees, "test", is the server's
    // default.
    QCOMPARE(realm, QStringLiteral("test"));
    const auto seen = server.requestsFor("/private");
    // The client first asks without credentials and gets 401, then repeats the request with them,
    // so the server records two requests.
    QCOMPARE(seen.size(), 2);
    QVERIFY(!seen.at(0).hasHeader("Authorization"));
    QVERIFY(seen.at(1).header("Authorization").startsWith("Basic "));
}

void TestSupport::stopRefusesNewConnections()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/", "up");
    const QUrl url = server.url("/");
    QCOMPARE(get(m_nam, url)->readAll(), QByteArray("up"));

    server.stop();
    QVERIFY(!server.isListening());
    QNetworkAccessManager fresh;
    auto refused = get(fresh, url);
    // A new manager has no connection to reuse, so the refused connect shows the port is closed.
    QCOMPARE(refused->error(), QNetworkReply::ConnectionRefusedError);
    // The kept-alive connection went too.
    QVERIFY(get(m_nam, url)->error() != QNetworkReply::NoError);
    // Neither failed attempt reached the server, so only the first request is in the log.
    QCOMPARE(server.requests().size(), 1);

    // Comes back where it was.
    QVERIFY(server.start());
    QCOMPARE(server.url("/"), url);
    QCOMPARE(get(fresh, url)->readAll(), QByteArray("up"));
}

void TestSupport::ownThreadServesABlockedCaller_data()
{
    // The same blocked-caller check runs over plain HTTP and over TLS.
    QTest::addColumn<bool>("https");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

// This thread runs no event loop from the request to the end of the answer: only a server with
// a thread of its own can answer meanwhile, paced bodies and TLS handshakes included.
void TestSupport::ownThreadServesABlockedCaller()
{
    QFETCH(bool, https);
    // Trusting the test CA lets the client socket below verify the server's certificate during the
    // handshake.
    if (https)
        TestCertificates::trustCa();
    HttpServer server(https ? HttpServer::Https : HttpServer::Http, HttpServer::OwnThread);
    QCOMPARE(server.threading(), HttpServer::OwnThread);
    QVERIFY(server.start());
    QVERIFY(server.isListening());
    server.setSlowBody("/slow", {"one ", "two ", "three"}, 20, "text/plain");
    QSignalSpy received(&server, &HttpServer::requestReceived);
    QThread* signalledOn = nullptr;
    connect(&server, &HttpServer::requestReceived, this, [&] { signalledOn = QThread::currentThread(); });

    // Only blocking waitFor calls are used from here on, so this thread's event loop never runs
    // while the request is served.
    QSslSocket socket;
    if (https) {
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY2(socket.waitForEncrypted(30000), qPrintable(socket.errorString()));
    } else {
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(30000));
    }
    socket.write("GET /slow?blocked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray data;
    // Reads until the last chunk arrives. If waitForReadyRead gives up after 30 s, the loop ends
    // with the partial data and the checks below fail.
    while (!data.endsWith("three") && socket.waitForReadyRead(30000))
        data += socket.readAll();
    QVERIFY2(data.startsWith("HTTP/1.1 200 OK\r\n"), data.constData());
    QVERIFY2(data.endsWith("\r\n\r\none two three"), data.constData());

    // Recorded before it was answered; told on this thread once its loop runs.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/slow?blocked"));
    // The count is zero before this thread's loop runs and one after QTRY_COMPARE spins it, so the
    // signal was queued to this thread.
    QCOMPARE(received.count(), 0);
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(signalledOn, QThread::currentThread());
}

// The caller's waits and counts while the server's thread serves many requests at once; the
// responder runs there too; stop() and start() come back on the same port.
void TestSupport::ownThreadWaitsCountsAndRestarts()
{
    HttpServer server(HttpServer::Http, HttpServer::OwnThread);
    QVERIFY(server.start());
    server.setSlowBody("/n", {"a", "b"}, 5, "text/plain");
    // Atomic because the responder writes it on the server's thread while this thread reads it.
    QAtomicPointer<QThread> responderThread;
    server.setResponder([&](const RecordedRequest& request) -> std::optional<Response> {
        responderThread = QThread::currentThread();
        // Returning nullopt leaves the request to whatever is set on the server, so the paced /n
        // page still answers the twenty requests.
        if (request.path() != "/answered")
            return std::nullopt;
        Response r;
        r.body = "from the responder";
        return r;
    });

    QNetworkAccessManager nam;
    std::vector<std::unique_ptr<QNetworkReply>> replies;
    // All twenty requests are started before any is waited on, so the server's thread holds many
    // at once.
    for (int i = 0; i < 20; ++i)
        replies.emplace_back(nam.get(QNetworkRequest(server.url(QStringLiteral("/n?%1").arg(i)))));
    QVERIFY(server.waitForRequests("/n", 20, 30000));
    for (auto& reply : replies) {
        // finished() takes each reply back from the vector and deletes it once it is done or timed
        // out.
        finished(reply.release());
    }
    QCOMPARE(server.requestCount("/n"), 20);
    QCOMPARE(get(nam, server.url("/answered"))->readAll(), QByteArray("from the responder"));
    // The responder ran, and not on this thread.
    QVERIFY(responderThread.loadAcquire() && responderThread.loadAcquire() != QThread::currentThread());
    server.clearRequests();
    QCOMPARE(server.requests().size(), 0);

    const QUrl url = server.url("/answered");
    server.stop();
    QVERIFY(!server.isListening());
    QNetworkAccessManager fresh;
    // A new manager after stop() has no kept-alive connection that could hide the closed port, so
    // it is refused.
    QCOMPARE(get(fresh, url)->error(), QNetworkReply::ConnectionRefusedError);
    QVERIFY(server.start());
    QCOMPARE(server.url("/answered"), url);
    QCOMPARE(get(fresh, url)->readAll(), QByteArray("from the responder"));
    // clearRequests() emptied the log earlier, so the one entry is the request made after the
    // restart.
    QCOMPARE(server.requests().size(), 1);
}

void TestSupport::heldBodyWaitsForRelease_data()
{
    QTest::addColumn<bool>("ownThread");
    // Holding must behave the same whether the server runs on the caller's thread or on a thread
    // of its own.
    QTest::newRow("caller's thread") << false;
    QTest::newRow("own thread") << true;
}

// A held transfer sends its first chunk and no more until it is released, however long other
// answers take meanwhile; once released, later requests are not held either.
void TestSupport::heldBodyWaitsForRelease()
{
    QFETCH(bool, ownThread);
    HttpServer server(HttpServer::Http, ownThread ? HttpServer::OwnThread : HttpServer::CallerThread);
    QVERIFY(server.start());
    Response held;
    held.contentType = "text/plain";
    held.chunks = {"first ", "second ", "third"};
    // heldBy names a gate. Only release() with that same name lets the chunks after the first go
    // out.
    held.heldBy = "gate";
    server.setResponse("/held", held);
    server.setSlowBody("/other", {"x", "y"}, 50, "text/plain");

    QTcpSocket socket;
    QVERIFY(connectRaw(socket, server.port()));
    socket.write("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray data;
    QVERIFY(readUntil(socket, data, [&] { return data.endsWith("first "); }));
    // Three /other fetches, each paced at least 50 ms, complete while the held answer stays at its
    // first chunk, whichever thread serves.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(get(m_nam, server.url("/other"))->readAll(), QByteArray("xy"));
    data += socket.readAll();
    // The data still ends right after the first chunk, so nothing more was sent while the gate was
    // shut.
    QVERIFY2(data.endsWith("\r\n\r\nfirst "), data.constData());

    server.release("gate");
    QVERIFY(readUntil(socket, data, [&] { return data.endsWith("third"); }));
    QVERIFY2(data.endsWith("\r\n\r\nfirst second third"), data.constData());
    // After the release the same path answers in full at once, so later requests are not held.
    QCOMPARE(get(m_nam, server.url("/held"))->readAll(), QByteArray("first second third"));
}

void TestSupport::ordinaryServerHeaders_data()
{
    // The columns are the response's content type, whether it carries a Last-Modified, whether it
    // opts into gzip, extra request header lines, and the expected status and coding.
    // If-Modified-Since at or after the page's date gives 304. One second earlier, an unreadable
    // date, or no Last-Modified gives 200. Gzip needs the opt-in, a type other than an image, and
    // an Accept-Encoding naming gzip in any case without q=0.
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("lastModified");
    QTest::addColumn<bool>("gzipText");
    QTest::addColumn<QByteArray>("requestHeaders");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("gzipped");

    const QByteArray html = "text/html; charset=utf-8";
    // The page's Last-Modified is 2026-01-02 03:04:05 UTC.
    QTest::newRow("Last-Modified") << html << true << false << QByteArray() << 200 << false;
    QTest::newRow("If-Modified-Since equal") << html << true << false
        << QByteArray("If-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT\r\n") << 304 << false;
    QTest::newRow("If-Modified-Since later") << html << true << false
        << QByteArray("If-Modified-Since: Sat, 03 Jan 2026 00:00:00 GMT\r\n") << 304 << false;
    QTest::newRow("If-Modified-Since a second earlier") << html << true << false
        << QByteArray("If-Modified-Since: Fri, 02 Jan 2026 03:04:04 GMT\r\n") << 200 << false;
    QTest::newRow("If-Modified-Since unreadable") << html << true << false
        << QByteArray("If-Modified-Since: yesterday\r\n") << 200 << false;
    QTest::newRow("If-Modified-Since without Last-Modified") << html << false << false
        << QByteArray("If-Modified-Since: Sat, 03 Jan 2026 00:00:00 GMT\r\n") << 200 << false;
    QTest::newRow("gzip accepted") << html << false << true << QByteArray("Accept-Encoding: gzip, deflate\r\n") << 200
                                   << true;
    QTest::newRow("gzip for a script") << QByteArray("application/javascript") << false << true
                                       << QByteArray("Accept-Encoding: deflate, GZIP\r\n") << 200 << true;
    QTest::newRow("gzip at q=0") << html << false << true << QByteArray("Accept-Encoding: gzip;q=0\r\n") << 200
                                 << false;
    QTest::newRow("gzip not accepted") << html << false << true << QByteArray() << 200 << false;
    QTest::newRow("gzip asked for an image") << QByteArray("image/png") << false << true
                                             << QByteArray("Accept-Encoding: gzip\r\n") << 200 << false;
    QTest::newRow("gzip not asked for by the test") << html << false << false
                                                    << QByteArray("Accept-Encoding: gzip\r\n") << 200 << false;
    QTest::newRow("304 of a gzip page") << html << true << true
        << QByteArray("Accept-Encoding: gzip\r\nIf-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT\r\n") << 304
        << false;
}

// Last-Modified with its 304, and gzip for text, only where the response asks for them.
void TestSupport::ordinaryServerHeaders()
{
    QFETCH(QByteArray, contentType);
    QFETCH(bool, lastModified);
    QFETCH(bool, gzipText);
    QFETCH(QByteArray, requestHeaders);
    QFETCH(int, status);
    QFETCH(bool, gzipped);

    HttpServer server;
    QVERIFY(server.start());
    Response r;
    r.contentType = contentType;
    // Forty repeats of one line compress well, so a gzipped answer must come out smaller than the
    // body.
    r.body = QByteArray("<p>a body that repeats itself</p>").repeated(40);
    r.headers = {{"Cache-Control", "no-cache"}};
    if (lastModified)
        r.lastModified = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    r.gzipText = gzipText;
    server.setResponse("/doc", r);

    QTcpSocket socket;
    QVERIFY(connectRaw(socket, server.port()));
    socket.write("GET /doc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + requestHeaders + "\r\n");
    QByteArray data;
    QVERIFY(readUntil(socket, data, [&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    // headEnd is where the header block ends. head keeps its last CRLF so every header, the last
    // one included, can be matched as "\r\nName: value\r\n".
    const int headEnd = data.indexOf("\r\n\r\n");
    QVERIFY2(headEnd > 0, data.constData());
    const QByteArray head = data.left(headEnd + 2);
    const QByteArray body = data.mid(headEnd + 4);
    QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), head.constData());
    QCOMPARE(head.contains("\r\nLast-Modified: Fri, 02 Jan 2026 03:04:05 GMT\r\n"), lastModified);
    QVERIFY(head.contains("\r\nCache-Control: no-cache\r\n"));
    QCOMPARE(head.contains("\r\nContent-Encoding: gzip\r\n"), gzipped);
    // Vary is expected exactly when gzip could apply: the response opted in, the answer is a full
    // 200, and the type is not an image. It is sent even when the request did not accept gzip, as
    // in the q=0 row.
    QCOMPARE(head.contains("\r\nVary: Accept-Encoding\r\n"),
             gzipText && status == 200 && !contentType.startsWith("image/"));
    // A 304 carries neither a body nor a Content-Length.
    if (status == 304) {
        QCOMPARE(body, QByteArray());
        QVERIFY(!head.contains("Content-Length"));
    } else {
        QVERIFY2(head.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"), head.constData());
        // Content-Length counts the bytes sent, which are the compressed ones when gzipped, and
        // decoding them must give back the original body.
        QCOMPARE(gzipped ? gunzip(body) : body, r.body);
        if (gzipped)
            QVERIFY(body.size() < r.body.size());
    }
}

// What the headers are for: a client with a disk cache revalidates its copy and is answered
// 304, so the copy is shown without the body being sent again.
void TestSupport::lastModifiedRevalidatesACachedCopy()
{
    HttpServer server;
    QVERIFY(server.start());
    Response r;
    r.body = "<p>kept</p>";
    // One hour in the past, so the date is already valid when the client sends it back in
    // If-Modified-Since.
    r.lastModified = QDateTime::currentDateTimeUtc().addSecs(-3600);
    // no-cache makes the client revalidate before each use instead of serving the stored copy
    // unasked.
    r.headers = {{"Cache-Control", "no-cache"}};
    server.setResponse("/kept", r);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QNetworkAccessManager nam;
    auto* cache = new QNetworkDiskCache(&nam);
    cache->setCacheDirectory(dir.path());
    nam.setCache(cache);

    auto first = get(nam, server.url("/kept"));
    QCOMPARE(statusOf(first.get()), 200);
    QCOMPARE(first->readAll(), r.body);
    QVERIFY(!first->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool());
    // The second fetch goes to the server, and the server's 304 reaches the caller as a 200 served
    // from the cache.
    auto second = get(nam, server.url("/kept"));
    QCOMPARE(statusOf(second.get()), 200);
    QCOMPARE(second->readAll(), r.body);
    QVERIFY(second->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool());

    const QList<RecordedRequest> seen = server.requestsFor("/kept");
    QCOMPARE(seen.size(), 2);
    QVERIFY(!seen.at(0).hasHeader("If-Modified-Since"));
    // The client sends back the date it stored, so the header must equal the page's Last-Modified
    // in HTTP date form.
    QCOMPARE(seen.at(1).header("If-Modified-Since"), httpDate(r.lastModified));
}

void TestSupport::certificatesAreFitForLoopback()
{
    // ensure() must succeed before the accessors below are read.
    QVERIFY(TestCertificates::ensure());
    const QSslCertificate ca = TestCertificates::caCertificate();
    const QSslCertificate server = TestCertificates::serverCertificate();
    const QSslCertificate self = TestCertificates::selfSignedCertificate();
    QVERIFY(!ca.isNull());
    QVERIFY(!TestCertificates::serverKey().isNull());
    QVERIFY(!TestCertificates::selfSignedKey().isNull());
    // The server key is 2048 bits long.
    QCOMPARE(TestCertificates::serverKey().length(), 2048);

    // The server certificate names the CA's common name as its issuer, which is what lets trusting
    // the CA cover it.
    QCOMPARE(server.issuerInfo(QSslCertificate::CommonName), ca.subjectInfo(QSslCertificate::CommonName));
    QVERIFY(self.isSelfSigned());
    QVERIFY(self != server);
    for (const QSslCertificate& cert : {server, self}) {
        const auto alt = cert.subjectAlternativeNames();
        QVERIFY(alt.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
        QVERIFY(alt.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QSslCertificate& cert : {ca, server, self}) {
        // Each certificate took effect at least 23 hours ago and runs for 30 days from then.
        QVERIFY(cert.effectiveDate() <= now.addSecs(-23 * 3600));
        QCOMPARE(cert.effectiveDate().daysTo(cert.expiryDate()), qint64(30));
        QVERIFY(cert.toText().contains(QLatin1String("sha256WithRSAEncryption")));
    }
    // made once per process
    QCOMPARE(TestCertificates::serverCertificate(), server);
}

void TestSupport::httpsTrustedAfterTrustCa()
{
    TestCertificates::trustCa();
    // trustCa() puts the CA into the default configuration, which managers created afterwards use.
    QVERIFY(QSslConfiguration::defaultConfiguration().caCertificates().contains(TestCertificates::caCertificate()));

    HttpServer server(HttpServer::Https);
    QCOMPARE(server.mode(), HttpServer::Https);
    QVERIFY(server.start());
    QVERIFY(server.url("/x").toString().startsWith(QLatin1String("https://127.0.0.1:")));
    server.setPage("/secure", "over tls");

    QNetworkAccessManager nam;
    QList<QSslError> errors;
    connect(&nam, &QNetworkAccessManager::sslErrors, this,
            [&](QNetworkReply*, const QList<QSslError>& e) { errors += e; });
    auto reply = get(nam, server.url("/secure"));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(errors.isEmpty());
    QCOMPARE(reply->readAll(), QByteArray("over tls"));
    // The client saw the server certificate made by TestCertificates, not some other certificate.
    QCOMPARE(reply->sslConfiguration().peerCertificate(), TestCertificates::serverCertificate());
    QCOMPARE(server.requestsFor("/secure").size(), 1);
}

void TestSupport::httpsUntrustedCertificateFails()
{
    TestCertificates::trustCa();
    HttpServer server(HttpServer::Https);
    // With the untrusted certificate the client reports a self-signed error, the handshake fails,
    // and no request is recorded.
    server.useUntrustedCertificate(true);
    QVERIFY(server.start());
    server.setPage("/secure", "over tls");

    QNetworkAccessManager nam;
    QList<QSslError> errors;
    connect(&nam, &QNetworkAccessManager::sslErrors, this,
            [&](QNetworkReply*, const QList<QSslError>& e) { errors += e; });
    auto reply = get(nam, server.url("/secure"));
    QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    QVERIFY(!errors.isEmpty());
    bool selfSigned = false;
    for (const QSslError& e : errors)
        selfSigned = selfSigned || e.error() == QSslError::SelfSignedCertificate;
    QVERIFY(selfSigned);
    QCOMPARE(server.requests().size(), 0);

    // The refused handshake must not wedge the server.
    server.useUntrustedCertificate(false);
    // A new manager makes a new connection and a new handshake, this time with the trusted
    // certificate.
    QNetworkAccessManager again;
    QCOMPARE(get(again, server.url("/secure"))->readAll(), QByteArray("over tls"));
}

void TestSupport::workdirConfig_data()
{
    // Each row pairs a config.ini text with the home page the workdir must end up with, and one
    // other key that must survive. Only an uncommented home_page under [general_settings] counts
    // as set by the test.
    QTest::addColumn<QString>("configIni");
    QTest::addColumn<QString>("expectedHomePage");
    QTest::addColumn<QString>("otherKey");
    QTest::addColumn<QString>("otherValue");

    QTest::newRow("empty") << QString() << "about:blank" << QString() << QString();
    QTest::newRow("merged into existing group")
        << "[general_settings]\nsave_session=true\n\n[privacy]\ncookies=1\n" << "about:blank"
        << "general_settings/save_session" << "true";
    QTest::newRow("other group only, no trailing newline")
        << "[privacy]\ncookies=1" << "about:blank" << "privacy/cookies" << "1";
    QTest::newRow("test's own home page kept")
        << "[general_settings]\nhome_page = http://127.0.0.1:9/start\n" << "http://127.0.0.1:9/start"
        << QString() << QString();
    QTest::newRow("home_page elsewhere does not count")
        << "[bookmarks]\nhome_page=x\n" << "about:blank" << "bookmarks/home_page" << "x";
    QTest::newRow("commented out does not count")
        << "[general_settings]\n;home_page=http://example.invalid/\n" << "about:blank" << QString() << QString();
}

void TestSupport::workdirConfig()
{
    QFETCH(QString, configIni);
    QFETCH(QString, expectedHomePage);
    QFETCH(QString, otherKey);
    QFETCH(QString, otherValue);

    TestWorkdir dir(configIni);
    QVERIFY(dir.isValid());
    auto settings = dir.settings();
    QCOMPARE(settings->status(), QSettings::NoError);
    QCOMPARE(settings->value("general_settings/home_page").toString(), expectedHomePage);
    if (!otherKey.isEmpty())
        QCOMPARE(settings->value(otherKey).toString(), otherValue);
    // The group header appears once, so about:blank is merged into an existing [general_settings]
    // group rather than added as a second one.
    QCOMPARE(QString::fromUtf8(dir.readFile("config.ini")).count(QLatin1String("[general_settings]")), 1);

    // writeConfig() follows the same rule: a given home page stays, and empty text gets
    // about:blank again.
    dir.writeConfig("[general_settings]\nhome_page=about:home\n");
    QCOMPARE(dir.settings()->value("general_settings/home_page").toString(), QStringLiteral("about:home"));
    dir.writeConfig(QString());
    QCOMPARE(dir.settings()->value("general_settings/home_page").toString(), QStringLiteral("about:blank"));
}

void TestSupport::workdirRestoresCwdAndRemovesItself()
{
    const QString before = QDir::currentPath();
    QString inside;
    {
        TestWorkdir dir;
        inside = dir.path();
        // Compared through canonicalPath() because the current path is reported resolved, while
        // path() may pass through a symbolic link.
        QCOMPARE(QDir::currentPath(), QDir(inside).canonicalPath());
        QVERIFY(QFile::exists("config.ini"));  // relative to the new cwd
        // Writing into "sub/dir" shows writeFile() creates the missing parent folders, and the
        // three bytes include a NUL, so content is kept as binary.
        dir.writeFile("sub/dir/data.bin", QByteArray("\0\1\2", 3));
        QCOMPARE(dir.readFile("sub/dir/data.bin"), QByteArray("\0\1\2", 3));
        QCOMPARE(dir.filePath("sub/dir/data.bin"), inside + "/sub/dir/data.bin");
        QVERIFY(dir.readFile("missing").isEmpty());
    }
    // Leaving the scope ran the destructor, which brought back the old working directory and
    // removed the temporary one.
    QCOMPARE(QDir::currentPath(), before);
    QVERIFY(!QDir(inside).exists());
}

void TestSupport::answersMessageBox_data()
{
    // how selects the answer: "button:" followed by button text, "standard:No", or "close".
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("expected");

    QTest::newRow("button text, mnemonic ignored") << "button:Yes" << int(QMessageBox::Yes);
    QTest::newRow("button text with mnemonic") << "button:&No" << int(QMessageBox::No);
    QTest::newRow("standard button") << "standard:No" << int(QMessageBox::No);
    // Closing a Yes/No question returns its escape button, which is No.
    QTest::newRow("close picks the escape button") << "close" << int(QMessageBox::No);
}

void TestSupport::answersMessageBox()
{
    QFETCH(QString, how);
    QFETCH(int, expected);

    ModalAnswerer::Answer answer;
    // mid(7) strips the "button:" prefix, which is seven characters long.
    if (how.startsWith("button:"))
        answer = ModalAnswerer::clickButton(how.mid(7));
    else if (how == "standard:No")
        answer = ModalAnswerer::clickStandardButton(QMessageBox::No);
    else
        answer = ModalAnswerer::closeWidget();
    // The answerer has to exist before the box opens, because it answers from inside question()'s
    // own event loop.
    ModalAnswerer answerer(answer);
    const auto result = QMessageBox::question(nullptr, "Leave page?", "Unsaved form data will be lost.",
                                              QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(int(result), expected);
    QVERIFY(answerer.waitAnswered());
    QVERIFY(!answerer.timedOut());
    QCOMPARE(answerer.seenTitle(), QStringLiteral("Leave page?"));
    QCOMPARE(answerer.seenText(), QStringLiteral("Unsaved form data will be lost."));
    QCOMPARE(answerer.seenClassName(), QStringLiteral("QMessageBox"));
}

void TestSupport::answersMenu_data()
{
    QTest::addColumn<QString>("actionText");
    QTest::addColumn<QString>("expectedChosen");

    QTest::newRow("plain text") << "Copy Link" << "copy";
    QTest::newRow("with mnemonic") << "&Open" << "open";
    // An action in a submenu fires through the submenu's triggered signal, while the outer exec()
    // returns null for it.
    QTest::newRow("in a submenu fires, exec returns null") << "Deep" << "deep";
    QTest::newRow("disabled closes the menu") << "Gone" << QString();
    QTest::newRow("missing closes the menu") << "Nope" << QString();
}

void TestSupport::answersMenu()
{
    QFETCH(QString, actionText);
    QFETCH(QString, expectedChosen);

    QMenu menu;
    menu.setTitle("context");
    QAction* open = menu.addAction("&Open");
    open->setObjectName("open");
    menu.addSeparator();
    QAction* copy = menu.addAction("Copy &Link\tCtrl+L");
    copy->setObjectName("copy");
    // The hidden action is left out of seenMenuTexts while the disabled "Gone" is listed. The seen
    // texts lose their "&" and everything from the tab on.
    menu.addAction("Hidden")->setVisible(false);
    menu.addAction("Gone")->setEnabled(false);
    QMenu* sub = menu.addMenu("More");
    sub->addAction("Deep")->setObjectName("deep");

    QString fired;
    connect(&menu, &QMenu::triggered, this, [&](QAction* a) { fired = a->objectName(); });
    connect(sub, &QMenu::triggered, this, [&](QAction* a) { fired = a->objectName(); });

    // For a disabled or absent action the answerer prints a warning and closes the menu, so the
    // warning is declared as expected.
    if (actionText == "Gone" || actionText == "Nope")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ModalAnswerer: no enabled menu action.*"));
    ModalAnswerer answerer(ModalAnswerer::triggerMenuAction(actionText));
    QAction* chosen = menu.exec(QPoint(10, 10));
    QVERIFY(answerer.answered());
    QCOMPARE(answerer.seenMenuTexts(), QStringList({"Open", "Copy Link", "Gone", "More"}));
    QCOMPARE(answerer.seenText(), QStringLiteral("Open|Copy Link|Gone|More"));
    QCOMPARE(fired, expectedChosen);
    const bool topLevel = expectedChosen == "open" || expectedChosen == "copy";
    // exec() returns the chosen action only for top-level actions. For submenu and closed cases it
    // returns null.
    QCOMPARE(chosen ? chosen->objectName() : QString(), topLevel ? expectedChosen : QString());
    QVERIFY(!menu.isVisible());
}

void TestSupport::answerersTakeTurns()
{
    // Three answerers are waiting. Each modal window that appears is taken by the oldest one not
    // yet used, in the order they were made.
    ModalAnswerer first(ModalAnswerer::clickStandardButton(QMessageBox::Yes));
    ModalAnswerer second(ModalAnswerer::clickStandardButton(QMessageBox::No));
    ModalAnswerer third(ModalAnswerer::closeWidget());

    QMessageBox box(QMessageBox::Question, "reused", "same box, twice", QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.exec(), int(QMessageBox::Yes));
    // The same widget shown again is a new question for the next answerer.
    QCOMPARE(box.exec(), int(QMessageBox::No));
    QMenu menu;
    menu.addAction("only");
    // closeWidget() on a menu dismisses it, so exec() returns null.
    QCOMPARE(menu.exec(QPoint(0, 0)), static_cast<QAction*>(nullptr));
    QVERIFY(first.answered() && second.answered() && third.answered());
    QCOMPARE(third.seenClassName(), QStringLiteral("QMenu"));
}

void TestSupport::answererGivesUpOnDialogAlreadyOpen()
{
    QMessageBox open(QMessageBox::Information, "already up", "shown before the answerer", QMessageBox::Ok);
    open.open();
    QTRY_COMPARE(QApplication::activeModalWidget(), static_cast<QWidget*>(&open));

    // The second argument, 200, limits the wait. The box that was already open is not taken as a
    // new question, so the answerer times out and leaves it open.
    ModalAnswerer answerer(ModalAnswerer::closeWidget(), 200);
    QSignalSpy finished(&answerer, &ModalAnswerer::finished);
    QVERIFY(finished.wait(5000));
    QVERIFY(answerer.timedOut());
    QVERIFY(!answerer.answered());
    // After a timeout, waitAnswered() stays false.
    QVERIFY(!answerer.waitAnswered(10));
    QVERIFY(open.isVisible());
}

void TestSupport::answersDialogOpenedFromAnAnswer()
{
    QMessageBox outer(QMessageBox::Warning, "outer", "already open", QMessageBox::Ok);
    int innerResult = -1;
    std::unique_ptr<ModalAnswerer> innerAnswerer;
    // Opened from inside the outer box's exec(): the answerer made then must
    // skip the outer box and take the inner one.
    ModalAnswerer outerAnswerer([&](QWidget* w) {
        // Made inside the callback, while the outer box is already the active modal, so it must
        // wait for the inner box.
        innerAnswerer = std::make_unique<ModalAnswerer>(ModalAnswerer::clickStandardButton(QMessageBox::Cancel));
        QMessageBox inner(QMessageBox::Question, "inner", "nested", QMessageBox::Ok | QMessageBox::Cancel);
        innerResult = inner.exec();
        // Once the inner box returns, the callback answers the outer box itself with Ok, which is
        // what outer.exec() returns.
        ModalAnswerer::clickStandardButton(QMessageBox::Ok)(w);
    });
    QCOMPARE(outer.exec(), int(QMessageBox::Ok));
    QCOMPARE(innerResult, int(QMessageBox::Cancel));
    QVERIFY(innerAnswerer && innerAnswerer->answered());
    QCOMPARE(innerAnswerer->seenTitle(), QStringLiteral("inner"));
}

QTEST_MAIN(TestSupport)
#include "tst_httpserver.moc"
