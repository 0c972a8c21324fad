#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// One request as the server saw it.
struct RecordedRequest {
    QByteArray method;   // "GET"
    QByteArray target;   // raw request target, path plus query, e.g. "/a?b=1"
    QByteArray path() const;  // target without the query
    QByteArray originPath() const;  // path() without scheme and host of an absolute target (a proxy's)
    QList<QPair<QByteArray, QByteArray>> headers;  // in arrival order, names as sent
    QByteArray header(const QByteArray& name) const;  // case-insensitive; null when absent
    bool hasHeader(const QByteArray& name) const;
    QByteArray body;
    bool tunnelled = false;  // arrived inside a CONNECT tunnel
};
Q_DECLARE_METATYPE(RecordedRequest)

struct Response {
    int status = 200;
    QByteArray reason;  // empty: the standard phrase for the status
    QByteArray contentType = "text/html; charset=utf-8";  // empty: no Content-Type header
    QList<QPair<QByteArray, QByteArray>> headers;  // extra headers, e.g. Set-Cookie, Location, Cache-Control
    QByteArray body;
    // When not empty: sent one by one with chunkIntervalMs between them (body
    // ignored), under a Content-Length of their total.
    QList<QByteArray> chunks;
    int chunkIntervalMs = 0;
    // When not empty, with `chunks`: only the first chunk goes out until release(heldBy); the
    // others follow then, chunkIntervalMs apart. A transfer that lasts exactly as long as a
    // test needs, whatever the machine's load.
    QByteArray heldBy;
    // Send the headers (chunked) and `body`, then keep the connection open
    // without ever finishing the response.
    bool neverEnd = false;
    // When set: a request without a matching "Authorization: Basic" gets 401
    // with WWW-Authenticate: Basic realm="<authRealm>".
    QByteArray basicAuthUser, basicAuthPassword;
    QByteArray authRealm = "test";
    // How the body (or `chunks`) is framed: under a Content-Length, in the chunked transfer
    // coding (each of `chunks` one chunk), or ended by closing the connection.
    enum Framing { ContentLength, Chunked, UntilClose };
    Framing framing = ContentLength;
    // When >= 0, with ContentLength framing: the length announced instead of the true one. The
    // connection closes after the body, so a claim above the body's size is a body cut short.
    qint64 claimedLength = -1;

    // Headers ordinary servers send, each only where a test asks for it (many tests count
    // requests, and downloads compare bytes).
    // When valid: sent as Last-Modified, and a GET or HEAD whose If-Modified-Since is not older
    // (to the second) is answered 304 Not Modified, without a body, with the other headers.
    QDateTime lastModified;
    // A body of a text type (text/*, JavaScript, JSON, XML) goes gzip-coded, under
    // Content-Encoding: gzip and Vary: Accept-Encoding, to a request whose Accept-Encoding names
    // gzip. Not for `chunks` or `neverEnd`.
    bool gzipText = false;
};

// HTTP/1.1 server on 127.0.0.1 for tests. By default it lives on the calling thread and is driven
// by its event loop, so it can serve a web view on the same thread. With OwnThread it serves from
// a thread of its own, as an outside server would: it never waits for the caller's event loop,
// so a busy or blocked GUI thread does not slow it down.
class HttpServer : public QObject {
    Q_OBJECT
public:
    enum Mode { Http, Https };
    enum Threading { CallerThread, OwnThread };
    explicit HttpServer(Mode mode = Http, QObject* parent = nullptr);
    HttpServer(Mode mode, Threading threading, QObject* parent = nullptr);
    ~HttpServer() override;
    Threading threading() const;

    // Listens on 127.0.0.1 on a free port (after a stop(), the previous port
    // when it is still free). HTTPS needs TestCertificates::ensure().
    bool start();
    // Closes the listener and every open connection.
    void stop();
    bool isListening() const;
    quint16 port() const;
    Mode mode() const;
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
    QString host() const;

    // HTTPS: serve the untrusted self-signed certificate instead of the
    // CA-signed one (applies to connections made from then on).
    void useUntrustedCertificate(bool untrusted);
    // TLS under this certificate instead of the CA-signed one for 127.0.0.1.
    void setCertificate(const QSslCertificate& certificate, const QSslKey& key);
    // As a proxy: a CONNECT request is answered "200 Connection established" and the connection
    // then speaks TLS; the requests inside are served like any other, marked `tunnelled`.
    // Off: CONNECT is answered like any request (404 unless set).
    void setConnectTunnels(bool on);
    // Asked first for every request (an absolute target, as a proxy gets it, included); no
    // answer falls back to the responses set by path. With OwnThread it runs on the server's
    // thread.
    void setResponder(std::function<std::optional<Response>(const RecordedRequest&)> responder);

    // `path` may carry a query: a request whose whole target equals it wins
    // over an entry for the bare path.
    void setResponse(const QString& path, const Response& r);
    Response response(const QString& path) const;  // as set; a 404 when unset
    void setPage(const QString& path, const QByteArray& body,
                 const QByteArray& contentType = "text/html; charset=utf-8");
    void setRedirect(const QString& path, const QString& location, int status = 302);
    void setError(const QString& path, int status, const QByteArray& body = QByteArray());
    void setSlowBody(const QString& path, const QList<QByteArray>& chunks, int intervalMs,
                     const QByteArray& contentType = "text/html; charset=utf-8");
    void setNeverEnding(const QString& path, const QByteArray& firstPart = QByteArray());
    // A 1x1 transparent PNG at path.
    void setPixel(const QString& path);
    // A page at path that shows `count` images, /photos/0.png onwards, each a pixel.
    void setImagesPage(const QString& path, int count);
    // Appends a Set-Cookie header to that path's response (a 200 empty page if none).
    void addSetCookie(const QString& path, const QByteArray& setCookieValue);
    void removeResponse(const QString& path);
    // Lets the responses held by `name` go on: those waiting now and those asked for later.
    void release(const QByteArray& name);
    // Unknown paths answer 404 "Not Found" with a small html body.

    QList<RecordedRequest> requests() const;  // every request so far, in order
    QList<RecordedRequest> requestsFor(const QString& path) const;  // by path, query ignored
    int requestCount(const QString& path) const;
    // Spin the event loop until a request for `path` has arrived (or `count` of them). With
    // OwnThread the server goes on serving meanwhile, whatever the loop runs.
    bool waitForRequest(const QString& path, int timeoutMs = 10000);
    bool waitForRequests(const QString& path, int count, int timeoutMs = 10000);
    void clearRequests();

signals:
    // Always emitted on the thread the server object lives on (with OwnThread, a moment after
    // requests() holds the request), so a QSignalSpy on it is safe.
    void requestReceived(const RecordedRequest& request);

private:
    struct Private;
    struct Connection;
    std::unique_ptr<Private> d;

    void acceptSocket(qintptr descriptor);
    void onReadyRead(QObject* socket);
    void pump(QObject* socket);
    void answer(Connection* c, const RecordedRequest& req, bool keepAlive);
    void sendNextChunk(QObject* socket);
    void finishResponse(Connection* c);
    void openTunnel(Connection* c);
    void configureTls(QObject* socket);
    void dropConnection(QObject* socket);
    bool listenNow();
    void stopNow();
    // Runs `work` on the thread that serves, and waits for it.
    void onServingThread(const std::function<void()>& work);
};
