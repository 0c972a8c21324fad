#ifndef PROXYEXCHANGE_H
#define PROXYEXCHANGE_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSslSocket;

// One request of the proxy checker through one HTTP proxy, read within bounds: at most
// `maxHeadBytes` of status line and headers per answer (a tunnel's CONNECT answer and the answer
// inside it each), at most `maxBodyBytes` of body, and an answer's first byte within the
// first-byte limit. Lives on the thread that made it and needs no thread of its own.
//
// The plain requests go to the proxy in absolute form; the encrypted one goes through a CONNECT
// tunnel, under the default TLS configuration, verified against the target's host name.
class ProxyExchange : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxHeadBytes = 64 * 1024;
    static constexpr qint64 maxBodyBytes = 1 << 20;

    enum class Method { Head, Get };
    // `url` is http or https; https is tunnelled.
    ProxyExchange(const QString& proxyHost, quint16 proxyPort, Method method, const QString& url,
                  int firstByteMs, QObject* parent = nullptr);
    ~ProxyExchange() override;

    void start();
    // Ends the exchange at once with "Operation canceled"; finished() comes before this returns.
    void abort();

    bool isFinished() const { return done; }
    // The final answer's HTTP status, 0 when none came in whole (its status line and headers).
    int status() const { return httpStatus; }
    QString reasonPhrase() const { return reason; }
    // Empty when the exchange ended without error.
    QString errorString() const { return error; }
    bool hasError() const { return !error.isEmpty(); }
    // A GET's body, empty when it was cut off.
    QByteArray body() const { return content; }

    // The text of an answer whose status line and headers passed `maxHeadBytes`.
    static QString headTooLongText();

signals:
    void finished();

private:
    enum class Stage { Connecting, Tunnel, Handshake, Head, Body, Done };
    enum class Framing { None, Length, Chunked, UntilClose };

    void onConnected();
    void onEncrypted();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void onFirstByteTimeout();
    void sendRequest();
    void armFirstByte();
    // Consumes what the head buffer holds; false once the exchange has finished.
    bool parseHead();
    bool parseBody();
    void finish(const QString& errorText);
    QString socketErrorText() const;

    QString proxyHost;
    quint16 proxyPort;
    Method method;
    bool tunnelled;
    QString targetHost;
    quint16 targetPort;
    QByteArray targetPath;
    int firstByteMs;

    QSslSocket* socket = nullptr;
    QTimer firstByte;
    Stage stage = Stage::Connecting;
    bool done = false;

    QByteArray buffer;       // unparsed bytes of the current answer
    int headBytes = 0;       // status line and headers of the current answer so far
    int headScan = 0;        // where the head's next unread line starts in the buffer
    Framing framing = Framing::None;
    qint64 remaining = 0;    // of a length-framed body or of the current chunk
    enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;

    int httpStatus = 0;
    QString reason;
    QString error;
    QByteArray content;
};

#endif  // PROXYEXCHANGE_H
