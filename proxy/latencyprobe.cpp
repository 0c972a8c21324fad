/*
 * Measures the round trip of one ICMP echo to a dotted IPv4 address, either by blocking in
 * pingHost() or driven by Qt events in EchoProbe. Both ways open an ICMP datagram socket, or else
 * a raw one, send one echo request with a random sequence, and pass each arriving datagram to
 * matchReply(). matchReply() tells our reply apart from an error report about our request and from
 * anything else. The round trip comes from the kernel's wall-clock arrival stamp, capped by a
 * monotonic timer started just before sending. The echoesUnanswered switch makes both ways wait
 * out their timeout without sending anything.
 */
#include "latencyprobe.h"

#include <QRandomGenerator>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace latencyprobe {

namespace {

// ICMP types as numbered on the wire; the four error types are those whose reports quote the
// request they concern.
constexpr quint8 echoReplyType = 0;
constexpr quint8 destinationUnreachableType = 3;
constexpr quint8 sourceQuenchType = 4;
constexpr quint8 echoRequestType = 8;
constexpr quint8 timeExceededType = 11;
constexpr quint8 parameterProblemType = 12;
constexpr quint8 icmpProtocol = 1;
constexpr int icmpHeaderSize = 8;

quint16 read16(const QByteArray& data, int at)
{
    return quint16((quint8(data.at(at)) << 8) | quint8(data.at(at + 1)));
}

quint32 read32(const QByteArray& data, int at)
{
    return (quint32(read16(data, at)) << 16) | read16(data, at + 2);
}

// The IPv4 header's length when `data` starts with a well-formed one carrying ICMP, else 0.
int icmpIpHeaderLength(const QByteArray& data)
{
    if (data.size() < 20)
        return 0;
    const quint8 versionAndLength = quint8(data.at(0));
    // The low nibble counts 32-bit words, e.g. 0x45 means version 4 with a 20-byte header; byte 9
    // is the protocol field.
    const int length = (versionAndLength & 0x0f) * 4;
    if ((versionAndLength >> 4) != 4 || length < 20 || length > data.size())
        return 0;
    return quint8(data.at(9)) == icmpProtocol ? length : 0;
}

bool isErrorReport(quint8 type)
{
    return type == destinationUnreachableType || type == sourceQuenchType || type == timeExceededType
        || type == parameterProblemType;
}

// One switch for the whole process, read by both pingHost() and EchoProbe.
std::atomic<bool> echoesUnanswered{false};

bool stopRequested(const std::atomic<bool>* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

// One datagram into `buffer`; `at` is when the kernel received it, or now when the socket gave
// no stamp. -1 with errno as recvfrom's.
ssize_t receiveStamped(int fd, char* buffer, size_t size, quint32* source, timespec* at)
{
    // On a datagram socket the kernel strips the IPv4 header, so the sender comes from from;
    // control has room for exactly one nanosecond stamp.
    sockaddr_in from{};
    iovec part{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0)
        return n;
    *source = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(at, CMSG_DATA(c), sizeof *at);
            return n;
        }
    }
    *at = clockNow();
    return n;
}

quint32 millisecondsBetween(const timespec& from, const timespec& to)
{
    // The nanosecond difference is truncated to milliseconds, and a zero or negative one, as after
    // a backwards wall-clock step, gives 0; e.g. 1.0025 s gives 1002.
    const qint64 ns = (qint64(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
    return ns > 0 ? quint32(ns / 1000000) : 0;
}

class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    // Closes the descriptor on every return path of pingHost; copying is deleted so that one
    // descriptor is never closed twice.
    ~FdCloser()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int m_fd;
};

}  // namespace

void setEchoesUnanswered(bool unanswered)
{
    echoesUnanswered = unanswered;
}

QByteArray echoPayload()
{
    QByteArray payload("Data Buffer");
    payload.append(QByteArray(payloadSize - payload.size(), '\0'));
    return payload;
}

std::optional<quint32> parseDottedIPv4(const QString& host)
{
    // inet_pton takes exactly four decimal parts, unlike inet_addr's shorthand and hex forms.
    const QByteArray text = host.toLatin1();
    // An embedded NUL would end the C string early and let a valid prefix followed by anything
    // pass. The result is in host byte order.
    if (text.isEmpty() || text.contains('\0'))
        return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, text.constData(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

quint16 internetChecksum(const QByteArray& data)
{
    quint32 sum = 0;
    int i = 0;
    // One's complement sum of big-endian 16-bit words: an odd last byte counts as the high byte of
    // a zero-padded word, and carries are folded back, e.g. 0x20001 folds to 0x0003.
    for (; i + 1 < data.size(); i += 2)
        sum += read16(data, i);
    if (i < data.size())
        sum += quint32(quint8(data.at(i))) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

QByteArray buildEchoRequest(quint16 identifier, quint16 sequence, const QByteArray& payload)
{
    // Type 8 with code 0, and the identifier and sequence big-endian at bytes 4 to 7; the checksum
    // is summed while its field is still zero, then written to bytes 2 and 3.
    QByteArray packet(icmpHeaderSize, '\0');
    packet[0] = char(echoRequestType);
    packet[4] = char(identifier >> 8);
    packet[5] = char(identifier & 0xff);
    packet[6] = char(sequence >> 8);
    packet[7] = char(sequence & 0xff);
    packet.append(payload);
    const quint16 checksum = internetChecksum(packet);
    packet[2] = char(checksum >> 8);
    packet[3] = char(checksum & 0xff);
    return packet;
}

ReplyMatch matchReply(const QByteArray& datagram, bool withIpHeader, quint32 source, const EchoKey& key)
{
    QByteArray icmp = datagram;
    // A raw socket hands over the IPv4 header too; the source at its offset 12 then replaces the
    // one recvmsg gave.
    if (withIpHeader) {
        const int headerLength = icmpIpHeaderLength(datagram);
        if (headerLength == 0)
            return ReplyMatch::NotOurs;
        source = read32(datagram, 12);
        icmp = datagram.mid(headerLength);
    }
    if (icmp.size() < icmpHeaderSize)
        return ReplyMatch::NotOurs;

    const quint8 type = quint8(icmp.at(0));
    if (type == echoReplyType) {
        // A reply counts only with code 0, from the probed address, and echoing both identifier
        // and sequence, so a late reply to an earlier probe with another sequence is skipped.
        const bool ours = quint8(icmp.at(1)) == 0 && source == key.address
            && read16(icmp, 4) == key.identifier && read16(icmp, 6) == key.sequence;
        return ours ? ReplyMatch::Reply : ReplyMatch::NotOurs;
    }
    if (!isErrorReport(type))
        return ReplyMatch::NotOurs;

    // An error report quotes the offending datagram: its IPv4 header and at least 8 bytes of it.
    const QByteArray quoted = icmp.mid(icmpHeaderSize);
    const int quotedHeaderLength = icmpIpHeaderLength(quoted);
    if (quotedHeaderLength == 0 || quoted.size() < quotedHeaderLength + icmpHeaderSize)
        return ReplyMatch::NotOurs;
    // Offset 16 of the quoted header is our request's destination and must be the probed address;
    // the quoted ICMP header must be an echo request with our identifier and sequence.
    const bool aboutOurs = read32(quoted, 16) == key.address
        && quint8(quoted.at(quotedHeaderLength)) == echoRequestType
        && read16(quoted, quotedHeaderLength + 4) == key.identifier
        && read16(quoted, quotedHeaderLength + 6) == key.sequence;
    return aboutOurs ? ReplyMatch::Failure : ReplyMatch::NotOurs;
}

timespec clockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

void stampArrivals(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

bool filterEchoReplies(int fd, quint16 identifier)
{
    // The program sees the datagram from its IPv4 header on.
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                     // X: the IPv4 header's length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                      // the ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, echoReplyType, 0, 2),   // not a reply: let it in
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                      // the reply's identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // Trace: a reply falls through to load its identifier and is accepted up to 0xffff bytes on a
    // match, else returns 0 and is dropped; any other type jumps two ahead, straight to the
    // accept. Replies to other identifiers are thus dropped in the kernel.
    sock_fprog program{sizeof code / sizeof code[0], code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

IcmpSocket openIcmpSocket()
{
    IcmpSocket s;
    // The ICMP datagram socket is tried first; on it the kernel writes the identifier itself and
    // strips the IPv4 header from what arrives.
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s.fd >= 0) {
        stampArrivals(s.fd);
        return s;
    }
    s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s.fd < 0)
        return s;
    s.raw = true;
    stampArrivals(s.fd);
    // A raw socket sees every ICMP message of the host; let only replies and error reports in.
    icmp_filter filter{};
    // ICMP_FILTER blocks the types whose bits are set, so the complement lets through just these
    // five.
    filter.data = ~quint32((1u << echoReplyType) | (1u << destinationUnreachableType)
                           | (1u << sourceQuenchType) | (1u << timeExceededType)
                           | (1u << parameterProblemType));
    ::setsockopt(s.fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return s;
}

std::optional<quint32> awaitReply(int fd, bool withIpHeader, const EchoKey& key,
                                  const QElapsedTimer& sentAt, int timeoutMs, const std::atomic<bool>* stop,
                                  const timespec* sentClock)
{
    char buffer[receiveBufferSize];
    for (;;) {
        if (stopRequested(stop))
            return std::nullopt;
        // Time left is counted from the send, so poll slices, signals and foreign datagrams all
        // draw on one budget.
        const qint64 remaining = timeoutMs - sentAt.elapsed();
        if (remaining <= 0)
            return std::nullopt;
        // Waited in slices, so that a stop request made meanwhile is seen soon.
        const int slice = stop ? int(qMin<qint64>(remaining, stopCheckMs)) : int(remaining);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, slice);
        if (ready < 0 && errno == EINTR)
            continue;
        // A slice that ran out before the budget only means the stop flag is due to be checked
        // again.
        if (ready == 0 && slice < remaining)
            continue;
        if (ready <= 0)
            return std::nullopt;

        quint32 source = 0;
        timespec arrived{};
        const ssize_t n = receiveStamped(fd, buffer, sizeof buffer, &source, &arrived);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::nullopt;  // e.g. an unreachable host reported on a datagram socket
        }
        switch (matchReply(QByteArray::fromRawData(buffer, int(n)), withIpHeader, source, key)) {
        case ReplyMatch::Reply:
            // Never more than has passed on the monotonic clock, should the wall clock jump.
            return sentClock ? qMin(millisecondsBetween(*sentClock, arrived), quint32(sentAt.elapsed()))
                             : quint32(sentAt.elapsed());
        case ReplyMatch::Failure:
            return std::nullopt;
        case ReplyMatch::NotOurs:
            break;
        }
    }
}

}  // namespace latencyprobe

std::optional<quint32> pingHost(const QString& host, const std::atomic<bool>* stop)
{
    using namespace latencyprobe;
    const std::optional<quint32> address = parseDottedIPv4(host);
    if (!address || stopRequested(stop))
        return std::nullopt;
    // With the switch set, the call waits out timeoutMs or a stop on a socket that sends nothing,
    // so it always ends without an answer.
    if (echoesUnanswered) {
        // A datagram socket bound nowhere: nothing ever arrives on it.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::nullopt;
        const FdCloser closer(fd);
        QElapsedTimer sentAt;
        sentAt.start();
        return awaitReply(fd, false, EchoKey{*address, 0, 0}, sentAt, timeoutMs, stop);
    }
    const IcmpSocket s = openIcmpSocket();
    if (s.fd < 0)
        return std::nullopt;
    const FdCloser closer(s.fd);

    // On a datagram socket the kernel puts its own identifier in; it is read back after sending.
    EchoKey key;
    key.address = *address;
    // A random sequence keeps replies to earlier probes from matching; the identifier is ours only
    // on a raw socket.
    key.identifier = s.raw ? quint16(QRandomGenerator::global()->generate()) : 0;
    key.sequence = quint16(QRandomGenerator::global()->generate());
    const QByteArray packet = buildEchoRequest(key.identifier, key.sequence, echoPayload());
    // The filter needs the identifier, so it is attached after the identifier is drawn and before
    // sending.
    if (s.raw)
        filterEchoReplies(s.fd, key.identifier);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(*address);
    QElapsedTimer sentAt;
    // The monotonic timer starts before the wall stamp and the send, so its elapsed time is no
    // shorter than the round trip.
    sentAt.start();
    const timespec sentClock = clockNow();
    const ssize_t sent = ::sendto(s.fd, packet.constData(), size_t(packet.size()), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != packet.size())
        return std::nullopt;
    if (!s.raw) {
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        // sendto bound the socket implicitly; the local port read back is the identifier the
        // kernel wrote into the request.
        if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return std::nullopt;
        key.identifier = ntohs(local.sin_port);
    }
    return awaitReply(s.fd, s.raw, key, sentAt, timeoutMs, stop, &sentClock);
}

EchoProbe::EchoProbe(QObject* parent) : QObject(parent)
{
    timeout.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the probe waits its whole second.
    timeout.setTimerType(Qt::PreciseTimer);
    // The timeout reports failure through finish(), which ignores it if a reply came first.
    connect(&timeout, &QTimer::timeout, this, [this] { finish(false, 0); });
}

// Closes a socket still open when the probe is destroyed before finishing; no done is emitted
// then.
EchoProbe::~EchoProbe()
{
    if (fd >= 0)
        ::close(fd);
}

// Queued, so done is emitted only after start() has returned, never during it.
void EchoProbe::failLater()
{
    QMetaObject::invokeMethod(this, [this] { finish(false, 0); }, Qt::QueuedConnection);
}

void EchoProbe::start(const QString& host)
{
    using namespace latencyprobe;
    const std::optional<quint32> parsed = parseDottedIPv4(host);
    if (!parsed) {
        failLater();
        return;
    }
    address = *parsed;
    sentAt.start();
    if (echoesUnanswered) {
        // Only the timer runs, so the probe ends with done(false, 0) after timeoutMs unless
        // cancelled first.
        timeout.start(timeoutMs);
        return;
    }
    const IcmpSocket s = openIcmpSocket();
    if (s.fd < 0) {
        failLater();
        return;
    }
    fd = s.fd;
    raw = s.raw;
    // On a datagram socket the kernel puts its own identifier in; it is read back after sending.
    identifier = raw ? quint16(QRandomGenerator::global()->generate()) : 0;
    sequence = quint16(QRandomGenerator::global()->generate());
    const QByteArray packet = buildEchoRequest(identifier, sequence, echoPayload());
    if (raw)
        filterEchoReplies(fd, identifier);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    sentAt.start();
    sentClock = clockNow();
    const ssize_t sent = ::sendto(fd, packet.constData(), size_t(packet.size()), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != packet.size()) {
        failLater();
        return;
    }
    if (!raw) {
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
            failLater();
            return;
        }
        identifier = ntohs(local.sin_port);
    }
    // The notifier is made only once the request is out and the identifier is known, since
    // readReplies builds its key from these members.
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &EchoProbe::readReplies);
    timeout.start(timeoutMs);
}

void EchoProbe::readReplies()
{
    using namespace latencyprobe;
    const EchoKey key{address, identifier, sequence};
    // Small and on the stack: only our reply or a report about our request gets this far.
    char buffer[receiveBufferSize];
    // Drains the nonblocking socket until it would block; over ends the loop once finish() has
    // closed the socket.
    while (!over) {
        quint32 source = 0;
        timespec arrived{};
        const ssize_t n = receiveStamped(fd, buffer, sizeof buffer, &source, &arrived);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                finish(false, 0);  // e.g. an unreachable host reported on a datagram socket
            return;
        }
        switch (matchReply(QByteArray::fromRawData(buffer, int(n)), raw, source, key)) {
        case ReplyMatch::Reply:
            // When it came, not when this loop got to it.
            finish(true, qMin(millisecondsBetween(sentClock, arrived), quint32(sentAt.elapsed())));
            return;
        case ReplyMatch::Failure:
            finish(false, 0);
            return;
        case ReplyMatch::NotOurs:
            break;
        }
    }
}

void EchoProbe::cancel()
{
    finish(false, 0);
}

void EchoProbe::finish(bool answered, quint32 roundTripMs)
{
    // The timer, a reply, an error and cancel() can each arrive, but done is emitted only once.
    if (over)
        return;
    over = true;
    timeout.stop();
    // The notifier is deleted before the descriptor is closed, so it never watches a closed or
    // reused descriptor.
    delete notifier;
    notifier = nullptr;
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    emit done(answered, roundTripMs);
}
