/*
 * Runs one HTTP request through an HTTP proxy over a QSslSocket and reads the answer within fixed
 * bounds. start() connects to the proxy. onConnected() then either sends the request in absolute
 * form, or first sends CONNECT, whose answer parseHead() checks before starting TLS, after which
 * onEncrypted() sends the request. onReadyRead() moves socket bytes into `buffer` and hands them
 * to parseHead() and then parseBody(), which frames the body by length, by chunks or by the
 * connection's close. Every ending, success or failure, goes through finish(), which sets `done`,
 * drops the socket and emits finished() once; events after that change nothing.
 */
#include "proxyexchange.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QUrl>

#include <cctype>

namespace {

// What the network library sends of its own on a request that sets no headers.
const QByteArray userAgent = "Mozilla/5.0";

// A chunk-size line is a few hex digits and perhaps an extension.
constexpr int maxChunkLineBytes = 1024;

// Where a head ends: at the first line that is empty once a CR is stripped; -1 while none has
// come. `scan`, kept between calls, is where the next line not yet looked at starts; on the end
// `separator` is the length of that empty line.
int headEnd(const QByteArray& buffer, int* scan, int* separator)
{
    // Resuming at `scan` keeps bytes already searched from being searched again when a head
    // arrives over many reads. Example: for "HTTP/1.1 200 OK\r\n\r\n" the first newline is at 16,
    // the next line starts at 17 and holds only "\r", so 17 is returned with separator 2.
    int start = *scan;
    for (;;) {
        const int newline = buffer.indexOf('\n', start);
        if (newline < 0) {
            *scan = start;
            return -1;
        }
        const int length = newline - start;
        if (length == 0 || (length == 1 && buffer.at(start) == '\r')) {
            *separator = length + 1;
            *scan = 0;
            return start;
        }
        start = newline + 1;
    }
}

// A status line is "HTTP/1." and one digit, a blank, and a code of exactly three digits followed
// by a blank or the line's end.
int statusCode(const QByteArray& statusLine, int space)
{
    // Example: "HTTP/1.1 200 OK" has its first blank at 8, digits at 9 to 11 give 200, and 12 is a
    // blank. The size check keeps those indexes in range. Any other shape yields 0, which callers
    // refuse as below 100.
    if (space != 8 || !statusLine.startsWith("HTTP/1.") || !isdigit(uchar(statusLine.at(7)))
        || statusLine.size() < space + 4)
        return 0;
    int code = 0;
    for (int i = space + 1; i < space + 4; ++i) {
        const char c = statusLine.at(i);
        if (c < '0' || c > '9')
            return 0;
        code = code * 10 + (c - '0');
    }
    // So "HTTP/1.1 2000" is refused rather than read as 200.
    if (statusLine.size() > space + 4 && statusLine.at(space + 4) != ' ')
        return 0;
    return code;
}

// The reason phrase as a row shows it: no control characters, at most 256 characters.
QString readableReason(const QByteArray& raw)
{
    constexpr int maxReasonLength = 256;
    QString reason;
    // Each byte is taken as one Latin-1 character; the final trim drops blanks left beside a
    // removed control character or at the cut.
    for (const char byte : raw.trimmed()) {
        const QChar c = QChar::fromLatin1(byte);
        if (c.category() == QChar::Other_Control)
            continue;
        reason += c;
        if (reason.size() == maxReasonLength)
            break;
    }
    return reason.trimmed();
}

enum class LengthHeader { Absent, Present, Corrupt };

// The head's Content-Length. One folded onto the next line, or several that differ, leave the
// body's end unknown: the answer cannot be framed.
LengthHeader contentLength(const QList<QByteArray>& lines, QByteArray* value)
{
    bool seen = false;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon <= 0 || lines.at(i).left(colon).trimmed().toLower() != "content-length")
            continue;
        // value() gives an empty array past the last line, so the last header is never taken as
        // folded.
        const QByteArray next = lines.value(i + 1);
        if (next.startsWith(' ') || next.startsWith('\t'))
            return LengthHeader::Corrupt;
        const QByteArray v = lines.at(i).mid(colon + 1).trimmed();
        if (seen && v != *value)
            return LengthHeader::Corrupt;
        *value = v;
        seen = true;
    }
    return seen ? LengthHeader::Present : LengthHeader::Absent;
}

enum class Coding { Absent, Chunked, Other, Corrupt };

// The body's transfer coding: the last coding of every Transfer-Encoding field together, taken
// as a whole token. One folded onto the next line leaves it unknown, as with the length.
Coding transferCoding(const QList<QByteArray>& lines)
{
    QByteArray last;
    bool seen = false;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon <= 0 || lines.at(i).left(colon).trimmed().toLower() != "transfer-encoding")
            continue;
        const QByteArray next = lines.value(i + 1);
        if (next.startsWith(' ') || next.startsWith('\t'))
            return Coding::Corrupt;
        seen = true;
        // Example: the fields "gzip" and "chunked, identity" end with identity, so the result is
        // Other; empty items from stray commas are skipped.
        for (const QByteArray& coding : lines.at(i).mid(colon + 1).split(',')) {
            // A coding's parameters follow a semicolon.
            const QByteArray token = coding.left(coding.indexOf(';') < 0 ? coding.size() : coding.indexOf(';'))
                                         .trimmed()
                                         .toLower();
            if (!token.isEmpty())
                last = token;
        }
    }
    if (!seen)
        return Coding::Absent;
    return last == "chunked" ? Coding::Chunked : Coding::Other;
}

// A chunk size: hex digits only, none of a sign or a prefix, within 64 bits.
bool chunkSize(const QByteArray& text, qint64* size)
{
    // At most 15 hex digits keep the value below 2^60, so the sum cannot overflow qint64; a longer
    // text is refused even if it is only leading zeros.
    if (text.isEmpty() || text.size() > 15)
        return false;
    qint64 value = 0;
    for (const char c : text) {
        if (!isxdigit(uchar(c)))
            return false;
        value = value * 16 + (isdigit(uchar(c)) ? c - '0' : (tolower(uchar(c)) - 'a' + 10));
    }
    *size = value;
    return true;
}

}  // namespace

ProxyExchange::ProxyExchange(const QString& proxyHost, quint16 proxyPort, Method method, const QString& url,
                             int firstByteMs, QObject* parent)
    : QObject(parent), proxyHost(proxyHost), proxyPort(proxyPort), method(method), firstByteMs(firstByteMs)
{
    // An https address without a port gets 443, any other 80; the path and query stay
    // percent-encoded and are sent as Latin-1 bytes.
    const QUrl target(url);
    tunnelled = target.scheme() == QLatin1String("https");
    targetHost = target.host();
    targetPort = quint16(target.port(tunnelled ? 443 : 80));
    targetPath = target.path(QUrl::FullyEncoded).toLatin1();
    if (target.hasQuery())
        targetPath += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    // Single-shot: armed before the connect and again when the TLS handshake starts, stopped by
    // the first bytes read.
    firstByte.setSingleShot(true);
    connect(&firstByte, &QTimer::timeout, this, &ProxyExchange::onFirstByteTimeout);
}

ProxyExchange::~ProxyExchange() = default;

QString ProxyExchange::headTooLongText()
{
    return QStringLiteral("Response headers exceed 64 KiB");
}

void ProxyExchange::start()
{
    // A child of this object, so it goes with the exchange if that is destroyed before finish().
    socket = new QSslSocket(this);
    // Through the proxy under test only, never the application's.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Bytes wait in the kernel rather than in our buffers until they are parsed.
    socket->setReadBufferSize(maxHeadBytes);
    connect(socket, &QAbstractSocket::connected, this, &ProxyExchange::onConnected);
    connect(socket, &QSslSocket::encrypted, this, &ProxyExchange::onEncrypted);
    connect(socket, &QIODevice::readyRead, this, &ProxyExchange::onReadyRead);
    connect(socket, &QAbstractSocket::disconnected, this, &ProxyExchange::onDisconnected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &ProxyExchange::onSocketError);
    stage = Stage::Connecting;
    // Armed before connectToHost(), so a proxy that never accepts the connection also runs into
    // the limit.
    armFirstByte();
    socket->connectToHost(proxyHost, proxyPort);
}

void ProxyExchange::abort()
{
    // Goes through finish(), so a second call, or one after the end, does nothing.
    finish(QStringLiteral("Operation canceled"));
}

void ProxyExchange::armFirstByte()
{
    firstByte.start(firstByteMs);
}

void ProxyExchange::onConnected()
{
    if (done)
        return;
    // For https the proxy is first asked for a raw tunnel to host:port; the request itself goes
    // out only once TLS is up, in onEncrypted().
    if (tunnelled) {
        stage = Stage::Tunnel;
        // Example: port 443 gives "host:443"; here the port is always written, unlike in the Host
        // header of the request.
        const QByteArray authority = targetHost.toLatin1() + ':' + QByteArray::number(targetPort);
        socket->write("CONNECT " + authority + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\nUser-Agent: " + userAgent
                      + "\r\nHost: " + targetHost.toLatin1() + "\r\n\r\n");
        return;
    }
    sendRequest();
}

void ProxyExchange::sendRequest()
{
    QByteArray hostHeader = targetHost.toLatin1();
    if (targetPort != (tunnelled ? 443 : 80))
        hostHeader += ':' + QByteArray::number(targetPort);
    // Plain requests name the whole address, as a proxy is asked; inside a tunnel the path.
    const QByteArray requestTarget =
        tunnelled ? targetPath : "http://" + hostHeader + targetPath;
    socket->write((method == Method::Head ? "HEAD " : "GET ") + requestTarget + " HTTP/1.1\r\nHost: " + hostHeader
                  + "\r\nConnection: close\r\nUser-Agent: " + userAgent + "\r\n\r\n");
    // The first-byte limit runs on from the start (or, in a tunnel, from the handshake's start).
    stage = Stage::Head;
    // Each request starts a fresh answer with its own 64 KiB head bound and an empty line scan.
    buffer.clear();
    headBytes = 0;
    headScan = 0;
}

void ProxyExchange::onEncrypted()
{
    if (!done)
        sendRequest();
}

void ProxyExchange::onReadyRead()
{
    while (!done && socket->bytesAvailable() > 0) {
        // Only Connecting and Handshake can get here, and neither has asked the peer for anything.
        if (stage != Stage::Tunnel && stage != Stage::Head && stage != Stage::Body) {
            // Nothing is asked of the peer here: whatever it sends is no answer.
            finish(QStringLiteral("Error communicating with HTTP proxy"));
            return;
        }
        // Any byte counts, so the limit covers only silence before an answer begins, not the whole
        // transfer.
        firstByte.stop();
        // One slice holds at most 64 KiB; the loop reads again while bytes remain.
        buffer += socket->read(qMin<qint64>(socket->bytesAvailable(), maxHeadBytes));
        const bool more = stage == Stage::Body ? parseBody() : parseHead();
        // False means the exchange has finished or, after a tunnel's 200, that the socket now
        // carries TLS and must wait for the handshake.
        if (!more)
            return;
    }
}

bool ProxyExchange::parseHead()
{
    for (;;) {
        int separator = 0;
        const int end = headEnd(buffer, &headScan, &separator);
        if (end < 0) {
            // No end yet: the answer is refused as soon as this answer's counted head bytes plus
            // what is buffered pass 65536, without waiting for more.
            if (headBytes + buffer.size() > maxHeadBytes) {
                finish(headTooLongText());
                return false;
            }
            return true;
        }
        // The empty end line counts too, so a head of exactly 65536 bytes including it still
        // passes.
        if (headBytes + end + separator > maxHeadBytes) {
            finish(headTooLongText());
            return false;
        }
        QByteArray head = buffer.left(end);
        // buffer.left(end) keeps the newline of the last header; dropping it keeps split() from
        // yielding an empty last line.
        if (head.endsWith('\n'))
            head.chop(1);
        buffer.remove(0, end + separator);
        // Not reset for interim answers such as 100 Continue, so they and the final head share one
        // bound.
        headBytes += end + separator;

        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        const QByteArray statusLine = lines.value(0);
        const int space = statusLine.indexOf(' ');
        const int code = statusCode(statusLine, space);
        // Below 100 includes the 0 of a malformed status line; the text depends on whether the
        // proxy's CONNECT answer or the request's answer was bad.
        if (code < 100) {
            finish(stage == Stage::Tunnel ? QStringLiteral("Error communicating with HTTP proxy")
                                          : QStringLiteral("Data corrupted"));
            return false;
        }
        // An interim answer: the final one follows, within the same bound.
        if (code < 200 && code != 101)
            continue;

        if (stage == Stage::Tunnel) {
            if (code != 200) {
                switch (code) {
                case 403:
                case 405:
                    finish(QStringLiteral("Proxy denied connection"));
                    break;
                case 404:
                    finish(QStringLiteral("Host not found"));
                    break;
                case 407:
                    finish(QStringLiteral("Proxy requires authentication"));
                    break;
                case 503:
                    finish(QStringLiteral("Connection refused"));
                    break;
                default:
                    finish(QStringLiteral("Error communicating with HTTP proxy"));
                    break;
                }
                return false;
            }
            // Bytes after the 200 and before the handshake belong to no answer of this exchange,
            // so they end it with an error.
            if (!buffer.isEmpty()) {
                finish(QStringLiteral("Error communicating with HTTP proxy"));
                return false;
            }
            stage = Stage::Handshake;
            // The certificate is checked against the target's host name, since the TLS session
            // runs with the target and not the proxy.
            socket->setPeerVerifyName(targetHost);
            socket->startClientEncryption();
            // A fresh first-byte limit covers the handshake.
            armFirstByte();
            return false;
        }

        httpStatus = code;
        // mid(space + 4) starts at the blank after the code, which readableReason() trims away.
        reason = readableReason(statusLine.mid(space + 4));
        // These answers carry no body, so the status alone completes the exchange, with an empty
        // error.
        if (method == Method::Head || code == 204 || code == 304) {
            finish(QString());
            return false;
        }
        // Transfer-Encoding is read first and wins when both are present, so a conflicting or
        // repeated length is then ignored rather than refused.
        const Coding coding = transferCoding(lines);
        QByteArray length;
        const LengthHeader lengthHeader = contentLength(lines, &length);
        if (coding == Coding::Corrupt) {
            finish(QStringLiteral("Data corrupted"));
            return false;
        } else if (coding == Coding::Chunked) {
            framing = Framing::Chunked;
            chunk = Chunk::Size;
        } else if (coding == Coding::Other) {
            // Another coding last: the length is not the body's, which ends with the connection.
            framing = Framing::UntilClose;
        } else if (lengthHeader == LengthHeader::Corrupt) {
            finish(QStringLiteral("Data corrupted"));
            return false;
        } else if (lengthHeader == LengthHeader::Present) {
            bool valid = false;
            // toLongLong() refuses an empty value or text such as "12abc"; a negative number is
            // refused below.
            remaining = length.toLongLong(&valid);
            if (!valid || remaining < 0) {
                finish(QStringLiteral("Data corrupted"));
                return false;
            }
            // Over 1048576 bytes the answer is refused before any body byte is read.
            if (remaining > maxBodyBytes) {
                finish(QStringLiteral("Answer body exceeds 1 MiB"));
                return false;
            }
            framing = Framing::Length;
        } else {
            framing = Framing::UntilClose;
        }
        stage = Stage::Body;
        // Bytes that came with the head are parsed at once; a Content-Length of 0 finishes right
        // here.
        return parseBody();
    }
}

bool ProxyExchange::parseBody()
{
    const auto bodyTooLong = [this] {
        // Clearing makes body() empty for a cut-off answer.
        content.clear();
        finish(QStringLiteral("Answer body exceeds 1 MiB"));
        return false;
    };
    switch (framing) {
    case Framing::Length: {
        // Bytes past the length stay in `buffer`, and finish() drops them.
        const int take = int(qMin<qint64>(remaining, buffer.size()));
        content += buffer.left(take);
        buffer.remove(0, take);
        remaining -= take;
        if (remaining == 0) {
            finish(QString());
            return false;
        }
        return true;
    }
    case Framing::UntilClose:
        content += buffer;
        buffer.clear();
        // Checked after the append, so up to one slice beyond 1 MiB is held briefly before it is
        // cleared.
        if (content.size() > maxBodyBytes)
            return bodyTooLong();
        return true;
    case Framing::Chunked:
        // Trace for "5\r\nhello\r\n0\r\n\r\n": Size reads 5, Data takes "hello", DataEnd consumes
        // the CRLF after it, Size reads 0 and switches to Trailer, and the empty trailer line
        // finishes with no error.
        for (;;) {
            if (chunk == Chunk::Data) {
                const int take = int(qMin<qint64>(remaining, buffer.size()));
                content += buffer.left(take);
                buffer.remove(0, take);
                remaining -= take;
                if (remaining > 0)
                    return true;
                chunk = Chunk::DataEnd;
            }
            const int newline = buffer.indexOf('\n');
            if (newline < 0) {
                // A line still lacking its newline may grow to 1024 bytes for a size line, or 64
                // KiB for trailers, before the answer is refused.
                const int limit = chunk == Chunk::Trailer ? maxHeadBytes : maxChunkLineBytes;
                if (buffer.size() > limit) {
                    finish(chunk == Chunk::Trailer ? headTooLongText() : QStringLiteral("Data corrupted"));
                    return false;
                }
                return true;
            }
            const QByteArray line = buffer.left(newline).trimmed();
            buffer.remove(0, newline + 1);
            if (chunk == Chunk::DataEnd) {
                chunk = Chunk::Size;
                continue;
            }
            if (chunk == Chunk::Trailer) {
                // Trailer lines count against the same head bound as the status line and headers.
                headBytes += newline + 1;
                if (headBytes > maxHeadBytes) {
                    finish(headTooLongText());
                    return false;
                }
                if (line.isEmpty()) {
                    finish(QString());
                    return false;
                }
                continue;
            }
            qint64 size = 0;
            // An extension after a semicolon is dropped before the hex digits are read.
            const bool valid =
                chunkSize(line.left(line.indexOf(';') < 0 ? line.size() : line.indexOf(';')).trimmed(), &size);
            if (!valid) {
                finish(QStringLiteral("Data corrupted"));
                return false;
            }
            if (size == 0) {
                chunk = Chunk::Trailer;
                continue;
            }
            // Written as a subtraction so content size plus chunk size is never formed; a chunk
            // that would take the body past 1 MiB ends it before its data is read.
            if (size > maxBodyBytes - content.size())
                return bodyTooLong();
            remaining = size;
            chunk = Chunk::Data;
        }
    case Framing::None:
        break;
    }
    return true;
}

void ProxyExchange::onDisconnected()
{
    if (done)
        return;
    // What came in before the close is still to be read.
    onReadyRead();
    if (done)
        return;
    // For a body framed by the close, the close is its end; in any other stage the answer was cut
    // off.
    if (stage == Stage::Body && framing == Framing::UntilClose) {
        finish(QString());
        return;
    }
    finish(tunnelled && stage == Stage::Tunnel ? QStringLiteral("Proxy connection closed prematurely")
                                                : QStringLiteral("Connection closed"));
}

void ProxyExchange::onSocketError()
{
    if (done)
        return;
    // A remote close is handled like disconnected(), so a body framed by the close ends without
    // error; `done` keeps the two signals from finishing twice.
    if (socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    finish(socketErrorText());
}

QString ProxyExchange::socketErrorText() const
{
    // The texts the network library gives for the same failures.
    const QAbstractSocket::SocketError code = socket->error();
    // While the proxy itself is being reached or asked for the tunnel, the texts name the proxy.
    if (tunnelled && (stage == Stage::Connecting || stage == Stage::Tunnel)) {
        switch (code) {
        case QAbstractSocket::HostNotFoundError:
            return QStringLiteral("Proxy host not found");
        case QAbstractSocket::ConnectionRefusedError:
            return QStringLiteral("Proxy connection refused");
        case QAbstractSocket::SocketTimeoutError:
            return QStringLiteral("Proxy server connection timed out");
        default:
            return socket->errorString();
        }
    }
    switch (code) {
    case QAbstractSocket::HostNotFoundError:
        // The socket only ever connects to the proxy, so the host named is the proxy's.
        return QStringLiteral("Host %1 not found").arg(proxyHost);
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("Socket operation timed out");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("SSL handshake failed");
    default:
        return socket->errorString();
    }
}

void ProxyExchange::onFirstByteTimeout()
{
    // Example: 5000 gives "No answer within 5 s", and 2500 gives "No answer within 2500 ms".
    if (firstByteMs % 1000 == 0)
        finish(QStringLiteral("No answer within %1 s").arg(firstByteMs / 1000));
    else
        finish(QStringLiteral("No answer within %1 ms").arg(firstByteMs));
}

void ProxyExchange::finish(const QString& errorText)
{
    if (done)
        return;
    // Set first so that any re-entry from the calls below, and any later event, returns early.
    done = true;
    stage = Stage::Done;
    firstByte.stop();
    error = errorText;
    buffer.clear();
    // squeeze() also releases the capacity; `content`, the status and the reason stay for the
    // getters.
    buffer.squeeze();
    if (socket) {
        // The descriptor goes now; the object once its signal has returned.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    // Reached once per exchange, guarded by `done`.
    emit finished();
}
