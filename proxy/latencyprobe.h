#ifndef LATENCYPROBE_H
#define LATENCYPROBE_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <atomic>
#include <optional>

#include <time.h>

// Round trip of one ICMP echo to `host` (a dotted IPv4 address) in whole milliseconds, or none
// when the host is no such address, no ICMP socket can be opened, nothing matching came back
// within a second, or an error report came back instead. Blocks the calling thread meanwhile;
// `stop`, when given, may be set from any thread and ends the wait within a few milliseconds.
std::optional<quint32> pingHost(const QString& host, const std::atomic<bool>* stop = nullptr);

class QSocketNotifier;

// The same probe without blocking its thread, so that many wait at once: the echo goes out at
// start(), and done() comes once, from the event loop of the probe's thread, when the reply or
// an error report comes or the second has passed; or at once from cancel().
class EchoProbe : public QObject
{
    Q_OBJECT

public:
    explicit EchoProbe(QObject* parent = nullptr);
    ~EchoProbe() override;

    void start(const QString& host);
    // done() without a result, now, unless it came already.
    void cancel();

signals:
    // `answered` false: no result (as pingHost gives none).
    void done(bool answered, quint32 roundTripMs);

private:
    void readReplies();
    void finish(bool answered, quint32 roundTripMs);
    // done() without a result from the event loop, not from inside start().
    void failLater();

    int fd = -1;
    bool raw = false;
    bool over = false;
    quint32 address = 0;
    quint16 identifier = 0;
    quint16 sequence = 0;
    QElapsedTimer sentAt;
    timespec sentClock{};
    QTimer timeout;
    QSocketNotifier* notifier = nullptr;
};

// The parts of the probe, kept apart so they can be checked without the network.
namespace latencyprobe {

inline constexpr int timeoutMs = 1000;
inline constexpr int payloadSize = 32;
// How often a waiting probe looks at its stop request.
inline constexpr int stopCheckMs = 10;

// Tests and benchmarks only: no echo is sent, and every probe waits its full time-out for an
// answer that never comes, as where hosts do not answer pings.
void setEchoesUnanswered(bool unanswered);

// "Data Buffer" and zeros, 32 bytes, the same for every echo.
QByteArray echoPayload();

// Strict a.b.c.d decimal; the address in host byte order.
std::optional<quint32> parseDottedIPv4(const QString& host);

// RFC 1071 one's-complement sum, as stored in the header (network byte order in the buffer).
quint16 internetChecksum(const QByteArray& data);

// ICMP echo request (type 8, code 0) with the checksum filled in.
QByteArray buildEchoRequest(quint16 identifier, quint16 sequence, const QByteArray& payload);

// What the probe waits for: the echo it sent, identified by address, identifier and sequence.
struct EchoKey {
    quint32 address = 0;  // host byte order
    quint16 identifier = 0;
    quint16 sequence = 0;
};

enum class ReplyMatch {
    NotOurs,  // someone else's traffic, our own request looped back, or garbage: keep waiting
    Reply,    // the echo reply to our request
    Failure,  // an ICMP error report about our request: give up
};

// `datagram` as read from the socket: with the IPv4 header in front on a raw socket, the bare
// ICMP message on a datagram socket. `source` is the sender's address (host byte order) as the
// socket reported it; on a raw socket the header's source address is used.
ReplyMatch matchReply(const QByteArray& datagram, bool withIpHeader, quint32 source, const EchoKey& key);

// A socket for echoes: an ICMP datagram socket where the system allows one, else a raw socket.
// -1 when neither can be opened. The caller closes it. Its datagrams carry the time the kernel
// received them.
struct IcmpSocket {
    int fd = -1;
    bool raw = false;  // datagrams arrive with their IPv4 header
};
IcmpSocket openIcmpSocket();

// Has the kernel stamp every datagram `fd` receives with its arrival time (CLOCK_REALTIME).
void stampArrivals(int fd);
// A raw socket sees the echo replies of every process of the host: let through only those with
// `identifier`, and error reports. False when the filter cannot be set.
bool filterEchoReplies(int fd, quint16 identifier);
// The clock of the arrival stamps, to be read just before an echo is sent.
timespec clockNow();

// Room for one datagram: our reply, or an error report quoting our request.
inline constexpr int receiveBufferSize = 512;

// Reads datagrams from `fd` until one matches `key`, `timeoutMs` since `sentAt` have passed or
// `stop` is set. The round trip in whole milliseconds when our reply came, none otherwise: from
// `sentClock` to the reply's arrival stamp when `sentClock` is given, else to its reading.
std::optional<quint32> awaitReply(int fd, bool withIpHeader, const EchoKey& key,
                                  const QElapsedTimer& sentAt, int timeoutMs = timeoutMs,
                                  const std::atomic<bool>* stop = nullptr, const timespec* sentClock = nullptr);

}  // namespace latencyprobe

#endif  // LATENCYPROBE_H
