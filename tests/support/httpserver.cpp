#include "httpserver.h"

#include "testcertificates.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <zlib.h>

#include <functional>
#include <map>

// ---------------------------------------------------------------------------
// RecordedRequest

QByteArray RecordedRequest::path() const
{
    // Cuts at whichever of '?' or '#' comes first; e.g. "/a?x#y" and "/a#y?x" both give "/a".
    int end = target.size();
    for (const char sep : {'?', '#'}) {
        const int i = target.indexOf(sep);
        if (i >= 0 && i < end)
            end = i;
    }
    return target.left(end);
}

QByteArray RecordedRequest::originPath() const
{
    const QByteArray p = path();
    const int scheme = p.indexOf("://");
    // A "://" that is absent or at index 0 means the target is not in absolute form.
    if (scheme <= 0 || p.startsWith('/'))
        return p;
    const int slash = p.indexOf('/', scheme + 3);
    return slash < 0 ? QByteArray("/") : p.mid(slash);
}

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    // The first header of that name wins, compared case-insensitively. A missing header gives an
    // empty array, the same as a header that is present but empty.
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// internals

namespace {

// Hands accepted descriptors to the owner so it can wrap them in a QSslSocket
// before any byte is read.
class Listener : public QTcpServer {
public:
    // Called for each accepted descriptor on the thread the listener lives on.
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (onIncoming)
            onIncoming(descriptor);
    }
};

// A buffer larger than 1 MiB that still has no blank line ending the head is rejected as Bad
// instead of waited on.
constexpr int kMaxHeaderBytes = 1 << 20;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unlisted statuses get "Unknown" unless the Response sets its own reason.
    default: return "Unknown";
    }
}

bool hasToken(const QByteArray& headerValue, const QByteArray& token)
{
    // Matches one entry of a comma-separated list, ignoring case and surrounding spaces; e.g.
    // "keep-alive, Upgrade" contains "upgrade".
    for (const QByteArray& part : headerValue.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool hasHeaderIn(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray headerIn(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

QByteArray httpDate()
{
    // The C locale keeps day and month names in English whatever the system locale is.
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

QDateTime fromHttpDate(const QByteArray& text)
{
    // A missing or malformed header gives an invalid QDateTime, which callers test with isValid().
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(text.trimmed()),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    // The text already states GMT, so the spec is set on the parsed value rather than converted.
    when.setTimeSpec(Qt::UTC);
    return when;
}

QByteArray toHttpDate(const QDateTime& when)
{
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

bool isTextType(const QByteArray& contentType)
{
    // Only the media type before any ';' parameters counts, lowercased. "Text/HTML; charset=utf-8"
    // and "image/svg+xml" both count as text.
    const QByteArray type = contentType.split(';').first().trimmed().toLower();
    return type.startsWith("text/") || type == "application/javascript" || type == "application/json"
        || type == "application/xml" || type.endsWith("+xml");
}

bool acceptsGzip(const QByteArray& acceptEncoding)
{
    for (const QByteArray& part : acceptEncoding.split(',')) {
        const QList<QByteArray> params = part.split(';');
        if (params.first().trimmed().compare("gzip", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& param : params.mid(1)) {
            const QByteArray p = param.trimmed().toLower();
            if (p.startsWith("q=") && p.mid(2).toDouble() <= 0)
                return false;
        }
        return true;
    }
    return false;
}

QByteArray gzip(const QByteArray& data)
{
    z_stream stream{};
    // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound sizes the buffer for the whole output, so the single Z_FINISH call can complete
    // the stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    // Any failure gives an empty array.
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray chunkFrame(const QByteArray& data)
{
    // The size is written in hex, so 26 bytes give "1a\r\n". An empty array would make
    // "0\r\n\r\n", the last-chunk marker, which is why callers skip empty pieces.
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

Response notFound()
{
    Response r;
    r.status = 404;
    r.body = "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
             "<body><h1>Not Found</h1></body></html>";
    return r;
}

bool statusHasBody(int status)
{
    // 1xx, 204 and 304 responses never carry a body, so neither a body nor a length is written for
    // them.
    return !(status < 200 || status == 204 || status == 304);
}

enum class Parse { NeedMore, Done, Bad };

// Decodes a chunked request body starting at `pos`; on success `pos` is past
// the trailers.
Parse parseChunkedBody(const QByteArray& buf, int& pos, QByteArray& body)
{
    // Works on a copy of pos, so the caller's position and body change only once the whole chunked
    // body has arrived.
    int p = pos;
    QByteArray out;
    for (;;) {
        const int eol = buf.indexOf("\r\n", p);
        if (eol < 0)
            return Parse::NeedMore;
        QByteArray sizeField = buf.mid(p, eol - p);
        const int ext = sizeField.indexOf(';');
        if (ext >= 0)
            sizeField.truncate(ext);
        bool ok = false;
        const qlonglong size = sizeField.trimmed().toLongLong(&ok, 16);
        // A negative or unparsable size, or one above 1 GiB, rejects the request.
        if (!ok || size < 0 || size > (1 << 30))
            return Parse::Bad;
        p = eol + 2;
        // The zero-size chunk ends the body; trailer lines are skipped, not recorded.
        if (size == 0) {
            // trailers, up to an empty line
            for (;;) {
                const int tEol = buf.indexOf("\r\n", p);
                if (tEol < 0)
                    return Parse::NeedMore;
                const bool empty = tEol == p;
                p = tEol + 2;
                if (empty)
                    break;
            }
            body = out;
            pos = p;
            return Parse::Done;
        }
        // Waits until the chunk data and its two trailing bytes are present; those bytes are not
        // checked to be CRLF.
        if (buf.size() < p + size + 2)
            return Parse::NeedMore;
        out += buf.mid(p, int(size));
        p += int(size) + 2;
    }
}

// Parses one request from the front of `buf` and removes it from there.
Parse parseRequest(QByteArray& buf, RecordedRequest& req, bool& keepAlive, bool& wantsContinue)
{
    // Returns Done only when the whole request is present and removed from buf; NeedMore and Bad
    // leave buf as it was after the leading CRLFs.
    wantsContinue = false;
    // Stray CRLFs between requests are allowed.
    int start = 0;
    while (start < buf.size() && (buf.at(start) == '\r' || buf.at(start) == '\n'))
        ++start;
    if (start > 0)
        buf.remove(0, start);
    if (buf.isEmpty())
        return Parse::NeedMore;

    // CRLF CRLF and bare LF LF both end the head, whichever comes first; sepLen is the number of
    // bytes to skip to reach the body.
    int headEnd = buf.indexOf("\r\n\r\n");
    int sepLen = 4;
    const int bareEnd = buf.indexOf("\n\n");
    if (bareEnd >= 0 && (headEnd < 0 || bareEnd < headEnd)) {
        headEnd = bareEnd;
        sepLen = 2;
    }
    if (headEnd < 0)
        return buf.size() > kMaxHeaderBytes ? Parse::Bad : Parse::NeedMore;

    // Splitting on '\n' and then chopping a trailing '\r' accepts both line endings.
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    RecordedRequest r;
    QByteArray version;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        if (i == 0) {
            const QList<QByteArray> parts = line.split(' ');
            // The request line must be exactly three space-separated fields. "GET  / HTTP/1.1"
            // with two spaces splits into four and is Bad.
            if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty()
                || !parts.at(2).startsWith("HTTP/"))
                return Parse::Bad;
            r.method = parts.at(0);
            r.target = parts.at(1);
            version = parts.at(2);
            continue;
        }
        if (!line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t')) {
            // obsolete line folding
            if (r.headers.isEmpty())
                return Parse::Bad;
            // The continuation is joined to the previous header's value with one space.
            r.headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const int colon = line.indexOf(':');
        // A line with no colon, or with the colon first (an empty name), makes the whole request
        // Bad.
        if (colon <= 0)
            return Parse::Bad;
        r.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }

    const int bodyStart = headEnd + sepLen;
    int consumed = bodyStart;
    // Chunked coding takes precedence over Content-Length; a request with neither has no body.
    if (hasToken(r.header("Transfer-Encoding"), "chunked")) {
        int pos = bodyStart;
        const Parse p = parseChunkedBody(buf, pos, r.body);
        if (p == Parse::NeedMore)
            wantsContinue = hasToken(r.header("Expect"), "100-continue");
        if (p != Parse::Done)
            return p;
        consumed = pos;
    } else if (r.hasHeader("Content-Length")) {
        bool ok = false;
        const qlonglong len = r.header("Content-Length").toLongLong(&ok);
        if (!ok || len < 0 || len > (1 << 30))
            return Parse::Bad;
        if (buf.size() - bodyStart < len) {
            wantsContinue = hasToken(r.header("Expect"), "100-continue");
            return Parse::NeedMore;
        }
        r.body = buf.mid(bodyStart, int(len));
        consumed = bodyStart + int(len);
    }

    const QByteArray connection = r.header("Connection");
    // An HTTP/1.0 connection closes unless keep-alive was asked for; other versions stay open
    // unless close was asked for.
    if (version == "HTTP/1.0")
        keepAlive = hasToken(connection, "keep-alive");
    else
        keepAlive = !hasToken(connection, "close");

    // The request leaves buf only here, so any earlier return keeps its bytes for the next read or
    // for the caller to clear.
    buf.remove(0, consumed);
    req = r;
    return Parse::Done;
}

QString queryless(const QString& pathAndQuery)
{
    const int q = pathAndQuery.indexOf(QLatin1Char('?'));
    return q < 0 ? pathAndQuery : pathAndQuery.left(q);
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpServer

struct HttpServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    struct Pending {
        RecordedRequest request;
        bool keepAlive;
    };
    // Each pending entry carries its own keep-alive decision. An entry with an empty method stands
    // for a malformed request that pump() must answer with 400.
    QList<Pending> queue;  // parsed, waiting for their turn (pipelining)
    // While set, pump() answers nothing more, so pipelined responses are sent in order.
    bool busy = false;     // a response is still being written
    bool closing = false;
    // Set once 100 Continue has gone out for the request still arriving; reset when that request
    // has been parsed.
    bool continueSent = false;
    // Decided in answer() and acted on in finishResponse().
    bool keepAliveAfterCurrent = true;
    // Set once CONNECT has been answered. Later requests on this socket arrive through TLS inside
    // the tunnel and are marked tunnelled.
    bool tunnelled = false;
    QList<QByteArray> pendingChunks;
    bool chunkCoded = false;  // pendingChunks go out as chunks of the chunked coding
    int chunkIntervalMs = 0;
    // Created on the first timed response and parented to the socket, so it goes when the socket
    // goes.
    QTimer* chunkTimer = nullptr;
    QByteArray heldBy;  // the rest of pendingChunks waits for release(heldBy)
};

struct HttpServer::Private {
    Mode mode = Http;
    Threading threading = CallerThread;
    // Parent of the sockets and context of their connections: the server itself, or with
    // OwnThread an object living on `thread`.
    QObject* context = nullptr;
    std::unique_ptr<QThread> thread;
    std::unique_ptr<QObject> threadContext;
    // Guards what both the serving thread and the caller's touch: the settings below, the
    // responses and the requests.
    mutable QMutex lock;
    std::unique_ptr<Listener> listener;  // only touched on the serving thread
    // Kept after stop(), so port() and url() still work and the next start() tries the same port
    // again.
    QAtomicInteger<quint16> lastPort = 0;
    // Atomic because isListening() may be read on the caller's thread while the serving thread
    // changes it.
    QAtomicInt listening = 0;
    bool untrusted = false;
    bool connectTunnels = false;
    QSslCertificate certificate;
    QSslKey key;
    std::function<std::optional<Response>(const RecordedRequest&)> responder;
    QHash<QString, Response> responses;
    QList<RecordedRequest> requests;
    // Keyed by the socket object and owning the Connection, not the socket, which is parented to
    // context.
    std::map<QObject*, std::unique_ptr<Connection>> connections;
    // Names given to release(). A response held by such a name that starts later does not wait.
    QSet<QByteArray> released;  // only touched on the serving thread

    Connection* find(QObject* socket) const
    {
        auto it = connections.find(socket);
        return it == connections.end() ? nullptr : it->second.get();
    }

    // The caller must hold lock. Keys are tried in this order: raw target, decoded target, raw
    // path, decoded path. For "/a%20b?x=1" a key "/a b?x=1" is found before "/a b".
    const Response* lookup(const RecordedRequest& req) const
    {
        const QString target = QString::fromLatin1(req.target);
        const QString path = QString::fromLatin1(req.path());
        const QString decodedTarget = QUrl::fromPercentEncoding(req.target);
        const QString decodedPath = QUrl::fromPercentEncoding(req.path());
        for (const QString& key : {target, decodedTarget, path, decodedPath}) {
            auto it = responses.constFind(key);
            if (it != responses.constEnd())
                return &it.value();
        }
        return nullptr;
    }
};

HttpServer::HttpServer(Mode mode, QObject* parent) : HttpServer(mode, CallerThread, parent) {}

HttpServer::HttpServer(Mode mode, Threading threading, QObject* parent)
    : QObject(parent), d(new Private)
{
    // Registered so requestReceived can be queued across threads.
    qRegisterMetaType<RecordedRequest>("RecordedRequest");
    d->mode = mode;
    d->threading = threading;
    d->context = this;
    if (threading == OwnThread) {
        d->thread.reset(new QThread);
        d->thread->setObjectName(QStringLiteral("HttpServer"));
        d->threadContext.reset(new QObject);
        // Sockets parented to this object, and connections that use it as their context, run on
        // the serving thread.
        d->threadContext->moveToThread(d->thread.get());
        d->context = d->threadContext.get();
        d->thread->start();
    }
}

HttpServer::~HttpServer()
{
    // Must come before quitting the thread, because stopNow() is run on that thread by a blocking
    // call.
    stop();
    if (d->thread) {
        d->thread->quit();
        d->thread->wait();
    }
}

HttpServer::Threading HttpServer::threading() const
{
    return d->threading;
}

void HttpServer::onServingThread(const std::function<void()>& work)
{
    // Runs the work inline when there is no own thread or the caller is already on it. Otherwise
    // the caller blocks until the serving thread has finished the work.
    if (!d->thread || QThread::currentThread() == d->thread.get())
        work();
    else
        QMetaObject::invokeMethod(d->context, work, Qt::BlockingQueuedConnection);
}

bool HttpServer::start()
{
    // Calling start() again while listening does nothing.
    if (d->listening)
        return true;
    if (d->mode == Https) {
        if (!QSslSocket::supportsSsl()) {
            qWarning("HttpServer: TLS is not available in this Qt build");
            return false;
        }
        if (!TestCertificates::ensure())
            return false;
    }
    bool ok = false;
    // Listening starts on the serving thread, so the listener and its notifications belong to that
    // thread.
    onServingThread([&] { ok = listenNow(); });
    return ok;
}

bool HttpServer::listenNow()
{
    d->listener.reset(new Listener);
    d->listener->onIncoming = [this](qintptr fd) { acceptSocket(fd); };
    // Coming back on the same port lets "server restarted" tests reuse URLs.
    if (d->lastPort != 0 && d->listener->listen(QHostAddress::LocalHost, d->lastPort)) {
        d->listening = 1;
        return true;
    }
    // Reached on the first start, or when the previous port is taken; port 0 lets the system
    // choose a free one.
    if (!d->listener->listen(QHostAddress::LocalHost, 0)) {
        qWarning("HttpServer: cannot listen on 127.0.0.1: %s",
                 qPrintable(d->listener->errorString()));
        d->listener.reset();
        return false;
    }
    // Remembered so later starts try this port first.
    d->lastPort = d->listener->serverPort();
    d->listening = 1;
    return true;
}

void HttpServer::stop()
{
    onServingThread([this] { stopNow(); });
}

void HttpServer::stopNow()
{
    d->listening = 0;
    if (d->listener) {
        d->listener->close();
        d->listener.reset();
    }
    // Moved out before the sockets are aborted, so any handler run meanwhile finds no Connection.
    // The Connections are freed when the local map is destroyed at the end.
    auto connections = std::move(d->connections);
    d->connections.clear();
    for (auto& entry : connections) {
        Connection* c = entry.second.get();
        if (c->chunkTimer)
            c->chunkTimer->stop();
        if (QTcpSocket* s = c->socket) {
            // Disconnected from the server's handlers first, so the signals abort() emits do not
            // reach dropConnection().
            disconnect(s, nullptr, d->context, nullptr);
            s->abort();
            // This may run inside one of the socket's own signals.
            s->deleteLater();
        }
    }
}

bool HttpServer::isListening() const
{
    return d->listening;
}

quint16 HttpServer::port() const
{
    return d->lastPort;
}

HttpServer::Mode HttpServer::mode() const
{
    return d->mode;
}

QString HttpServer::host() const
{
    return QStringLiteral("127.0.0.1");
}

QUrl HttpServer::url(const QString& pathAndQuery) const
{
    // An empty argument gives "/", and a missing leading slash is added, so "a?b" becomes "/a?b".
    QString rest = pathAndQuery.isEmpty() ? QStringLiteral("/") : pathAndQuery;
    if (!rest.startsWith(QLatin1Char('/')))
        rest.prepend(QLatin1Char('/'));
    const QString scheme = d->mode == Https ? QStringLiteral("https") : QStringLiteral("http");
    // port() is lastPort, so after stop() the URL still names the last port used.
    return QUrl(QStringLiteral("%1://%2:%3%4").arg(scheme, host()).arg(port()).arg(rest));
}

void HttpServer::useUntrustedCertificate(bool untrusted)
{
    QMutexLocker locker(&d->lock);
    // Read by configureTls() at each new handshake, so a change affects later connections and
    // tunnels only.
    d->untrusted = untrusted;
}

void HttpServer::setCertificate(const QSslCertificate& certificate, const QSslKey& key)
{
    QMutexLocker locker(&d->lock);
    d->certificate = certificate;
    d->key = key;
}

void HttpServer::setConnectTunnels(bool on)
{
    QMutexLocker locker(&d->lock);
    d->connectTunnels = on;
}

void HttpServer::setResponder(std::function<std::optional<Response>(const RecordedRequest&)> responder)
{
    QMutexLocker locker(&d->lock);
    d->responder = std::move(responder);
}

void HttpServer::setResponse(const QString& path, const Response& r)
{
    QMutexLocker locker(&d->lock);
    d->responses.insert(path, r);
}

Response HttpServer::response(const QString& path) const
{
    QMutexLocker locker(&d->lock);
    // A path with no response returns the built-in 404 page.
    return d->responses.value(path, notFound());
}

void HttpServer::setPage(const QString& path, const QByteArray& body, const QByteArray& contentType)
{
    Response r;
    r.body = body;
    r.contentType = contentType;
    setResponse(path, r);
}

void HttpServer::setRedirect(const QString& path, const QString& location, int status)
{
    Response r;
    r.status = status;
    // An empty contentType means the response carries no Content-Type header.
    r.contentType.clear();
    r.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    setResponse(path, r);
}

void HttpServer::setError(const QString& path, int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    setResponse(path, r);
}

void HttpServer::setSlowBody(const QString& path, const QList<QByteArray>& chunks, int intervalMs,
                             const QByteArray& contentType)
{
    Response r;
    r.chunks = chunks;
    r.chunkIntervalMs = intervalMs;
    r.contentType = contentType;
    setResponse(path, r);
}

void HttpServer::setNeverEnding(const QString& path, const QByteArray& firstPart)
{
    Response r;
    // The first part goes out as one chunk. The response then stays open with no final chunk.
    r.neverEnd = true;
    r.body = firstPart;
    setResponse(path, r);
}

void HttpServer::setPixel(const QString& path)
{
    static const QByteArray pixel = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");
    setPage(path, pixel, "image/png");
}

void HttpServer::setImagesPage(const QString& path, int count)
{
    QByteArray body = "<html><head><title>images</title></head><body>";
    for (int i = 0; i < count; ++i) {
        // Each image gets its own one-pixel PNG, /photos/0.png up to /photos/<count-1>.png; a
        // count of 0 gives a page with no images.
        setPixel(QStringLiteral("/photos/%1.png").arg(i));
        body += "<img src='/photos/" + QByteArray::number(i) + ".png'>";
    }
    setPage(path, body + "</body></html>");
}

void HttpServer::addSetCookie(const QString& path, const QByteArray& setCookieValue)
{
    QMutexLocker locker(&d->lock);
    auto it = d->responses.find(path);
    // A path with no response yet gets a default Response holding only this header. A later
    // setResponse() for the path replaces the whole entry, header included.
    if (it == d->responses.end())
        it = d->responses.insert(path, Response());
    it->headers.append(qMakePair(QByteArray("Set-Cookie"), setCookieValue));
}

void HttpServer::removeResponse(const QString& path)
{
    QMutexLocker locker(&d->lock);
    d->responses.remove(path);
}

void HttpServer::release(const QByteArray& name)
{
    onServingThread([this, name] {
        // Responses held by this name that start later are not held.
        d->released.insert(name);
        for (auto& entry : d->connections) {
            Connection* c = entry.second.get();
            // Connections already waiting on this name resume, sending their next piece after
            // chunkIntervalMs.
            if (c->heldBy == name && c->chunkTimer) {
                c->heldBy.clear();
                c->chunkTimer->start(c->chunkIntervalMs);
            }
        }
    });
}

QList<RecordedRequest> HttpServer::requests() const
{
    QMutexLocker locker(&d->lock);
    return d->requests;
}

QList<RecordedRequest> HttpServer::requestsFor(const QString& path) const
{
    // The query of the argument is dropped and requests are compared by path only, raw or decoded,
    // so requestsFor("/x?a=1") also counts "/x?b=2".
    const QString wanted = queryless(path);
    const QList<RecordedRequest> all = requests();
    QList<RecordedRequest> out;
    for (const RecordedRequest& r : all) {
        const QByteArray p = r.path();
        if (QString::fromLatin1(p) == wanted || QUrl::fromPercentEncoding(p) == wanted)
            out.append(r);
    }
    return out;
}

int HttpServer::requestCount(const QString& path) const
{
    return requestsFor(path).size();
}

bool HttpServer::waitForRequest(const QString& path, int timeoutMs)
{
    return waitForRequests(path, 1, timeoutMs);
}

bool HttpServer::waitForRequests(const QString& path, int count, int timeoutMs)
{
    // Requests recorded before the call count, so no signal is needed for them.
    if (requestCount(path) >= count)
        return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    // With OwnThread the signal is posted to this object's thread, so the local loop must run for
    // it to arrive.
    connect(this, &HttpServer::requestReceived, &loop, [&] {
        if (requestCount(path) >= count)
            loop.quit();
    });
    // Ends the wait if the server is destroyed from inside the loop.
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    loop.exec();
    // Recounted after the loop, so the result reflects the count whichever way the loop ended.
    return requestCount(path) >= count;
}

void HttpServer::clearRequests()
{
    QMutexLocker locker(&d->lock);
    d->requests.clear();
}

void HttpServer::acceptSocket(qintptr descriptor)
{
    // Always a TLS socket: a plain connection may turn into a tunnel after CONNECT.
    auto* socket = new QSslSocket(d->context);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }

    auto c = std::make_unique<Connection>();
    c->socket = socket;
    // Keyed by the socket object, which is also what the handlers pass back.
    d->connections[socket] = std::move(c);

    // With d->context as receiver, these handlers run on the serving thread.
    connect(socket, &QIODevice::readyRead, d->context, [this, socket] { onReadyRead(socket); });
    connect(socket, &QAbstractSocket::disconnected, d->context, [this, socket] { dropConnection(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, d->context, [this, socket](QAbstractSocket::SocketError) {
        // An error on a socket that is still connected leaves the Connection in place; only a
        // socket that has left the connected state is dropped.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            dropConnection(socket);
    });

    if (d->mode == Https) {
        configureTls(socket);
        socket->startServerEncryption();
    }
}

void HttpServer::configureTls(QObject* socketObj)
{
    auto* ssl = qobject_cast<QSslSocket*>(socketObj);
    if (!ssl)
        return;
    QMutexLocker locker(&d->lock);
    // The untrusted self-signed pair comes first, then a pair given to setCertificate(), else the
    // default server pair.
    if (d->untrusted) {
        ssl->setLocalCertificate(TestCertificates::selfSignedCertificate());
        ssl->setPrivateKey(TestCertificates::selfSignedKey());
    } else if (!d->certificate.isNull()) {
        ssl->setLocalCertificate(d->certificate);
        ssl->setPrivateKey(d->key);
    } else {
        ssl->setLocalCertificate(TestCertificates::serverCertificate());
        ssl->setPrivateKey(TestCertificates::serverKey());
    }
    // No certificate is requested from the client.
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    // A client that refuses the certificate just goes away; nothing to report.
    connect(ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), d->context,
            [ssl](const QList<QSslError>&) { ssl->ignoreSslErrors(); });
}

void HttpServer::openTunnel(Connection* c)
{
    c->tunnelled = true;
    // Anything buffered after CONNECT is dropped; the same buffer then collects the requests sent
    // inside the tunnel.
    c->buffer.clear();
    // Written before encryption starts, so the 200 goes out in plain text.
    c->socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
    configureTls(c->socket);
    if (auto* ssl = qobject_cast<QSslSocket*>(c->socket.data()))
        ssl->startServerEncryption();
}

void HttpServer::dropConnection(QObject* socket)
{
    auto it = d->connections.find(socket);
    if (it == d->connections.end())
        return;
    // Removed from the map before the socket is touched, so a re-entrant find() for it returns
    // null.
    std::unique_ptr<Connection> c = std::move(it->second);
    d->connections.erase(it);
    if (c->chunkTimer)
        c->chunkTimer->stop();
    if (QTcpSocket* s = c->socket) {
        disconnect(s, nullptr, d->context, nullptr);
        // deleteLater, because this runs from the socket's own disconnected or error signal.
        s->deleteLater();
    }
}

void HttpServer::onReadyRead(QObject* socketObj)
{
    Connection* c = d->find(socketObj);
    if (!c || !c->socket)
        return;
    // The requestReceived emit below may run test code synchronously that stops the server or
    // drops this connection. The QPointer and the repeated find() calls notice that.
    QPointer<QTcpSocket> socket = c->socket;
    c->buffer += socket->readAll();

    // Loops so that several pipelined requests arriving in one read are each parsed, recorded and
    // queued.
    for (;;) {
        c = d->find(socketObj);
        if (!c || !socket || c->closing)
            return;
        RecordedRequest req;
        bool keepAlive = true;
        bool wantsContinue = false;
        const Parse p = parseRequest(c->buffer, req, keepAlive, wantsContinue);
        if (p == Parse::NeedMore) {
            // Only when the line is quiet, so the interim answer can't land
            // in the middle of an earlier response.
            if (wantsContinue && !c->continueSent && !c->busy && c->queue.isEmpty()) {
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                c->continueSent = true;
            }
            break;
        }
        if (p == Parse::Bad) {
            c->buffer.clear();
            // With nothing outstanding, the 400 goes out at once. Otherwise an entry with an empty
            // method is queued, so pump() sends the 400 after the earlier responses.
            if (!c->busy && c->queue.isEmpty()) {
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                c->closing = true;
                socket->disconnectFromHost();
            } else {
                c->queue.append({RecordedRequest(), false});
            }
            break;
        }
        c->continueSent = false;
        req.tunnelled = c->tunnelled;
        bool tunnel = false;
        {
            QMutexLocker locker(&d->lock);
            // Only a CONNECT arriving on an idle connection that is not already tunnelled opens a
            // tunnel; any other CONNECT is queued and answered like other requests.
            tunnel = d->connectTunnels && req.method == "CONNECT" && !c->tunnelled && !c->busy
                && c->queue.isEmpty();
            // Recorded before the signal, so a slot reading requests() already sees this request.
            d->requests.append(req);
        }
        // With its own thread, the server posts the signal to its own thread so test slots run
        // there, not on the serving thread.
        if (d->thread)
            QMetaObject::invokeMethod(this, [this, req] { emit requestReceived(req); }, Qt::QueuedConnection);
        else
            emit requestReceived(req);
        c = d->find(socketObj);
        if (!c || !socket)
            return;
        if (tunnel) {
            openTunnel(c);
            // Nothing is queued for a tunnel; openTunnel() has already written its 200.
            return;
        }
        c->queue.append({req, keepAlive});
        pump(socketObj);
    }
}

void HttpServer::pump(QObject* socketObj)
{
    for (;;) {
        Connection* c = d->find(socketObj);
        // Returns while a response is still being sent, so the next one waits until
        // finishResponse() clears busy.
        if (!c || !c->socket || c->busy || c->closing || c->queue.isEmpty())
            return;
        const Connection::Pending next = c->queue.takeFirst();
        if (next.request.method.isEmpty()) {
            // a malformed request queued behind earlier ones
            c->socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            c->closing = true;
            c->socket->disconnectFromHost();
            return;
        }
        // answer() may leave the connection busy with pieces still pending, which ends the loop on
        // its next pass.
        answer(c, next.request, next.keepAlive);
    }
}

// The responder is tried first. If it returns nullopt, the table is looked up, and a path not
// found gets the 404 page.
void HttpServer::answer(Connection* c, const RecordedRequest& req, bool keepAlive)
{
    std::function<std::optional<Response>(const RecordedRequest&)> responder;
    {
        QMutexLocker locker(&d->lock);
        // Copied under the lock but called outside it, so a responder may call setResponse() and
        // the other locking methods without deadlocking the non-recursive mutex.
        responder = d->responder;
    }
    std::optional<Response> answered;
    if (responder)
        answered = responder(req);
    Response r;
    if (answered) {
        r = *answered;
    } else {
        QMutexLocker locker(&d->lock);
        const Response* configured = d->lookup(req);
        r = configured ? *configured : notFound();
    }

    // Setting either field turns on Basic auth, and the Authorization header must match exactly.
    // User "u" with password "p" needs "Basic dTpw"; anything else gets the 401 challenge instead.
    if (!r.basicAuthUser.isEmpty() || !r.basicAuthPassword.isEmpty()) {
        const QByteArray expected =
            "Basic " + (r.basicAuthUser + ':' + r.basicAuthPassword).toBase64();
        if (req.header("Authorization") != expected) {
            Response challenge;
            challenge.status = 401;
            challenge.headers.append(
                qMakePair(QByteArray("WWW-Authenticate"), "Basic realm=\"" + r.authRealm + '"'));
            challenge.body = "<!DOCTYPE html><html><head><title>401 Unauthorized</title></head>"
                             "<body><h1>Unauthorized</h1></body></html>";
            r = challenge;
        }
    }

    // A Connection: close among the configured headers closes the connection after this response.
    // That header is never copied out; the final Connection line stands in for it.
    if (hasToken(headerIn(r.headers, "Connection"), "close"))
        keepAlive = false;

    if (r.lastModified.isValid()) {
        // Truncated to whole seconds, because HTTP dates carry no milliseconds, so comparing
        // against If-Modified-Since is not thrown off by fractions.
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(r.lastModified.toSecsSinceEpoch(), Qt::UTC);
        if (!hasHeaderIn(r.headers, "Last-Modified"))
            r.headers.append(qMakePair(QByteArray("Last-Modified"), toHttpDate(modified)));
        const QDateTime since = fromHttpDate(req.header("If-Modified-Since"));
        // Only a 200 for GET or HEAD becomes 304, and only when the modification time is not after
        // the client's date. The 304 drops the body, the pieces and the streaming.
        if (r.status == 200 && (req.method == "GET" || req.method == "HEAD") && since.isValid() && modified <= since) {
            r.status = 304;
            r.reason.clear();
            r.contentType.clear();
            r.body.clear();
            r.chunks.clear();
            r.neverEnd = false;
        }
    }
    // Only a whole single text body with a status that carries a body is compressed. Vary is added
    // even when this client gets the plain body.
    if (r.gzipText && statusHasBody(r.status) && r.chunks.isEmpty() && !r.neverEnd && isTextType(r.contentType)) {
        if (!hasHeaderIn(r.headers, "Vary"))
            r.headers.append(qMakePair(QByteArray("Vary"), QByteArray("Accept-Encoding")));
        if (acceptsGzip(req.header("Accept-Encoding"))) {
            r.body = gzip(r.body);
            r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        }
    }

    const bool head = req.method == "HEAD";
    const bool bodyAllowed = statusHasBody(r.status);
    // HEAD requests and bodiless statuses turn off all three modes. Streaming also turns off
    // chunked coding, because it writes its own chunk frame.
    const bool streaming = r.neverEnd && bodyAllowed && !head;
    const bool chunked = !r.chunks.isEmpty() && bodyAllowed && !head;
    const bool chunkCoded = r.framing == Response::Chunked && bodyAllowed && !head && !streaming;
    const auto frame = [chunkCoded](const QByteArray& data) {
        // Empty pieces are skipped under chunked coding, because an empty frame would end the body
        // early.
        return chunkCoded ? (data.isEmpty() ? QByteArray() : chunkFrame(data)) : data;
    };

    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' '
        + (r.reason.isEmpty() ? reasonPhrase(r.status) : r.reason) + "\r\n";
    if (!r.contentType.isEmpty() && !hasHeaderIn(r.headers, "Content-Type"))
        out += "Content-Type: " + r.contentType + "\r\n";
    if (!hasHeaderIn(r.headers, "Date"))
        out += "Date: " + httpDate() + "\r\n";
    // Framing is chosen in this order: chunked coding; then UntilClose, which sends no length and
    // ends by closing; then a claimed length, which may differ from the real body and also forces
    // close; else the real length, summed over the pieces when there are pieces. A Content-Length
    // in r.headers stops any length from being generated here.
    if (streaming || chunkCoded) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (bodyAllowed && r.framing == Response::UntilClose) {
        keepAlive = false;
    } else if (bodyAllowed && r.claimedLength >= 0 && !hasHeaderIn(r.headers, "Content-Length")) {
        out += "Content-Length: " + QByteArray::number(r.claimedLength) + "\r\n";
        keepAlive = false;
    } else if (bodyAllowed && !hasHeaderIn(r.headers, "Content-Length")) {
        qint64 length = r.body.size();
        if (!r.chunks.isEmpty()) {
            length = 0;
            for (const QByteArray& chunk : r.chunks)
                length += chunk.size();
        }
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    for (const auto& h : r.headers) {
        if (h.first.compare("Connection", Qt::CaseInsensitive) != 0)
            out += h.first + ": " + h.second + "\r\n";
    }
    // Exactly one Connection header is sent, matching the final keep-alive decision.
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";

    c->busy = true;
    // busy holds back pump() until finishResponse().
    c->keepAliveAfterCurrent = keepAlive;

    if (streaming) {
        // No last-chunk marker is sent, so the body never ends.
        if (!r.body.isEmpty())
            out += chunkFrame(r.body);
        c->socket->write(out);
        return;  // held open until stop() or the client goes away
    }
    if (chunked) {
        out += frame(r.chunks.first());
        c->pendingChunks = r.chunks.mid(1);
        c->chunkCoded = chunkCoded;
        // A single piece under chunked coding completes the body at once, so the last-chunk marker
        // follows immediately.
        if (chunkCoded && c->pendingChunks.isEmpty())
            out += "0\r\n\r\n";
        c->socket->write(out);
        // A negative interval counts as 0.
        c->chunkIntervalMs = qMax(0, r.chunkIntervalMs);
        if (c->pendingChunks.isEmpty()) {
            finishResponse(c);
            return;
        }
        if (!c->chunkTimer) {
            c->chunkTimer = new QTimer(c->socket);
            c->chunkTimer->setSingleShot(true);
            // Precise, so a test may rely on the pauses being at least as long as asked.
            c->chunkTimer->setTimerType(Qt::PreciseTimer);
            // The timer reports the socket object rather than the Connection, because the
            // Connection may be gone by the time it fires.
            QObject* key = c->socket;
            connect(c->chunkTimer, &QTimer::timeout, d->context, [this, key] { sendNextChunk(key); });
        }
        // A hold whose name has already been released does not wait.
        if (!r.heldBy.isEmpty() && !d->released.contains(r.heldBy)) {
            c->heldBy = r.heldBy;
            return;
        }
        c->chunkTimer->start(c->chunkIntervalMs);
        return;
    }
    if (bodyAllowed && !head)
        out += frame(r.body) + (chunkCoded ? QByteArray("0\r\n\r\n") : QByteArray());
    c->socket->write(out);
    finishResponse(c);
}

void HttpServer::sendNextChunk(QObject* socketObj)
{
    Connection* c = d->find(socketObj);
    if (!c || !c->socket || c->pendingChunks.isEmpty())
        return;
    const QByteArray chunk = c->pendingChunks.takeFirst();
    if (c->chunkCoded) {
        c->socket->write(chunk.isEmpty() ? QByteArray() : chunkFrame(chunk));
        // The last-chunk marker follows the final piece.
        if (c->pendingChunks.isEmpty())
            c->socket->write("0\r\n\r\n");
    } else {
        c->socket->write(chunk);
    }
    if (!c->pendingChunks.isEmpty()) {
        c->chunkTimer->start(c->chunkIntervalMs);
        return;
    }
    finishResponse(c);
    // Once this response has fully gone out, the next pipelined request is answered, unless
    // finishResponse() closed the connection.
    pump(socketObj);
}

void HttpServer::finishResponse(Connection* c)
{
    c->busy = false;
    if (!c->keepAliveAfterCurrent) {
        c->closing = true;
        // Pipelined requests still queued are dropped unanswered when the connection closes.
        c->queue.clear();
        c->socket->disconnectFromHost();
    }
}
