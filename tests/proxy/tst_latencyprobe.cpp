/*
 * Exercises the ICMP echo probe in layers: the payload, dotted-address parsing, the checksum and
 * the request layout as pure functions; matchReply on hand-built datagrams; awaitReply on a
 * loopback UDP pair the test fills itself; and pingHost and EchoProbe against real ICMP sockets on
 * 127.0.0.1. The helpers in the anonymous namespace build IPv4 headers, echo replies and
 * unreachable reports byte by byte, so each matching case can be forged without a network.
 * setEchoesUnanswered is process-wide state: the tests that turn it on set it back off once the
 * probe has returned. Tests that need an ICMP socket skip when none can be opened.
 */
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/latencyprobe.h"

using namespace latencyprobe;

// Lets ReplyMatch be a test-data column, fetched by QFETCH and compared by QCOMPARE in
// matchesOnlyOurReply.
Q_DECLARE_METATYPE(latencyprobe::ReplyMatch)

namespace {

constexpr quint32 loopback = 0x7f000001;
constexpr quint32 otherHost = 0x0a000005;  // 10.0.0.5, only ever written into test datagrams

// Builds a 20-byte IPv4 header with no options, which is enough for matchReply to find the
// protocol and both addresses. The header checksum and identification stay zero. payloadSize only
// sets the total-length field; the caller appends the payload itself.
QByteArray ipv4Header(quint32 source, quint32 destination, quint8 protocol = 1, int payloadSize = 0)
{
    QByteArray h(20, '\0');
    // Version 4 and a header length of five 32-bit words, which is the 20 bytes built here.
    h[0] = char(0x45);
    const int total = 20 + payloadSize;
    // Total length in network byte order: with a 40-byte echo request this is 60, stored as 0x00
    // then 0x3c.
    h[2] = char(total >> 8);
    h[3] = char(total & 0xff);
    // A TTL of 64.
    h[8] = char(64);
    // Protocol 1 is ICMP; the not-ICMP row passes 17, which is UDP.
    h[9] = char(protocol);
    // Writes each address most significant byte first, so loopback becomes 127, 0, 0, 1 at offsets
    // 12 to 15 of the header.
    for (int i = 0; i < 4; ++i) {
        h[12 + i] = char(source >> (24 - 8 * i));
        h[16 + i] = char(destination >> (24 - 8 * i));
    }
    return h;
}

// Turns a built echo request into a reply by setting the type byte to 0. The identifier, sequence
// and payload stay, and the checksum bytes are left as they were computed for the request.
QByteArray echoReply(quint16 id, quint16 seq)
{
    QByteArray m = buildEchoRequest(id, seq, echoPayload());
    m[0] = char(0);
    return m;
}

// Forges a destination-unreachable report (type 3, code 1) with a zeroed rest of header. It quotes
// at most 28 bytes: a 20-byte IPv4 header plus the first 8 bytes of the quoted ICMP message, which
// hold its identifier and sequence.
QByteArray unreachable(const QByteArray& quotedDatagram)
{
    QByteArray m(8, '\0');
    m[0] = char(3);
    m[1] = char(1);
    return m + quotedDatagram.left(28);
}

// A UDP socket on 127.0.0.1 and a second one that sends to it: a datagram socket the receive
// loop can read from, fed by the test.
struct DatagramPair {
    // Both descriptors are -1 until opened and again after close(); isValid relies on this.
    int receiver = -1;
    int sender = -1;
    // The port starts at 0 so that bind picks a free one; getsockname then writes that port back
    // here, and send aims at it.
    sockaddr_in address{};

    DatagramPair()
    {
        // Non-blocking, so the receive loop can drain it without hanging once it is empty.
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(loopback);
        socklen_t length = sizeof address;
        // Any failing step closes both sockets, which leaves the pair invalid rather than half
        // open.
        if (receiver < 0 || sender < 0
            || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close();
        }
    }
    ~DatagramPair() { close(); }
    bool isValid() const { return receiver >= 0 && sender >= 0; }
    bool send(const QByteArray& datagram)
    {
        // A datagram counts as sent only if sendto takes all of it.
        return ::sendto(sender, datagram.constData(), size_t(datagram.size()), 0,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address)
            == datagram.size();
    }
    void close()
    {
        if (receiver >= 0)
            ::close(receiver);
        if (sender >= 0)
            ::close(sender);
        // Resetting to -1 makes a second close do nothing, as when the destructor runs after a
        // failed constructor.
        receiver = sender = -1;
    }
};

}  // namespace

// Each private slot is a test function; a slot with a _data twin runs once for each row of that
// table.
class TestLatencyProbe : public QObject {
    Q_OBJECT

private slots:
    void payloadIsDataBufferAndZeros();
    void parsesOnlyDottedAddresses_data();
    void parsesOnlyDottedAddresses();
    void checksum_data();
    void checksum();
    void echoRequestLayout();
    void matchesOnlyOurReply_data();
    void matchesOnlyOurReply();
    void receiveLoop_data();
    void receiveLoop();
    void replyTimedAtArrival();
    void loopbackAnswers();
    void probeTimesTheReplyNotItsReading();
    void rawSocketSeesOnlyItsOwnReplies();
    void noAddressReturnsAtOnce_data();
    void noAddressReturnsAtOnce();
    void unansweredEchoesWaitTheTimeOut();
    void stopRequestEndsTheWait_data();
    void stopRequestEndsTheWait();
    void probeOnTheEventLoop_data();
    void probeOnTheEventLoop();
};

void TestLatencyProbe::payloadIsDataBufferAndZeros()
{
    const QByteArray payload = echoPayload();
    QCOMPARE(payload.size(), 32);
    QCOMPARE(payload.left(11), QByteArray("Data Buffer"));
    QCOMPARE(payload.mid(11), QByteArray(21, '\0'));
}

// Only four decimal parts of 0 to 255, with nothing before or after, are accepted. Shorthand,
// hexadecimal, a single number, host names, ports, IPv6 and full-width digits are all refused.
void TestLatencyProbe::parsesOnlyDottedAddresses_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint32>("address");
    QTest::newRow("loopback") << "127.0.0.1" << true << loopback;
    QTest::newRow("private") << "10.0.0.5" << true << otherHost;
    QTest::newRow("top of range") << "223.255.254.253" << true << 0xdffffefdu;
    QTest::newRow("host name") << "localhost" << false << 0u;
    QTest::newRow("dotted host name") << "proxy.example.org" << false << 0u;
    QTest::newRow("shorthand") << "127.1" << false << 0u;
    QTest::newRow("hexadecimal") << "0x7f.0.0.1" << false << 0u;
    QTest::newRow("one number") << "2130706433" << false << 0u;
    QTest::newRow("part above 255") << "256.1.1.1" << false << 0u;
    QTest::newRow("five parts") << "1.2.3.4.5" << false << 0u;
    QTest::newRow("trailing blank") << "1.2.3.4 " << false << 0u;
    QTest::newRow("with port") << "1.2.3.4:80" << false << 0u;
    QTest::newRow("IPv6") << "::1" << false << 0u;
    QTest::newRow("empty") << "" << false << 0u;
    QTest::newRow("not Latin-1") << QString::fromUtf8("１.２.３.４") << false << 0u;
}

// The parsed value is compared only for valid rows, since refused rows carry no address.
void TestLatencyProbe::parsesOnlyDottedAddresses()
{
    QFETCH(QString, host);
    QFETCH(bool, valid);
    QFETCH(quint32, address);
    const std::optional<quint32> parsed = parseDottedIPv4(host);
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, address);
}

void TestLatencyProbe::checksum_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint16>("expected");
    // The worked example of RFC 1071: the sum is 0xddf2.
    QTest::newRow("rfc 1071") << QByteArray::fromHex("0001f203f4f5f6f7") << quint16(0x220d);
    // The trailing byte is taken as the word f600: 0001 + f203 + f4f5 + f600 folds to 0xdcfb,
    // whose complement is 0x2304.
    QTest::newRow("odd length pads a zero") << QByteArray::fromHex("0001f203f4f5f6") << quint16(0x2304);
    // ffff + ffff folds to ffff; adding the padded word 0100 gives 0x100ff, which folds to 0x0100
    // and complements to 0xfeff.
    QTest::newRow("carry folds back") << QByteArray::fromHex("ffffffff01") << quint16(0xfeff);
    // No words sum to zero, and the complement of zero is 0xffff.
    QTest::newRow("empty") << QByteArray() << quint16(0xffff);
}

void TestLatencyProbe::checksum()
{
    QFETCH(QByteArray, data);
    QFETCH(quint16, expected);
    QCOMPARE(internetChecksum(data), expected);
}

// Checks the 8-byte header: type, code, then identifier 0xbeef and sequence 0x0102 big-endian at
// offsets 4 to 7, followed by the unchanged payload.
void TestLatencyProbe::echoRequestLayout()
{
    const QByteArray packet = buildEchoRequest(0xbeef, 0x0102, echoPayload());
    QCOMPARE(packet.size(), 8 + 32);
    QCOMPARE(quint8(packet.at(0)), quint8(8));  // echo request
    QCOMPARE(quint8(packet.at(1)), quint8(0));
    QCOMPARE(packet.mid(4, 4), QByteArray::fromHex("beef0102"));
    QCOMPARE(packet.mid(8), echoPayload());
    // A correct checksum makes the whole message sum to zero.
    QCOMPARE(internetChecksum(packet), quint16(0));
}

// Every row is matched against the key used in matchesOnlyOurReply: destination otherHost,
// identifier 0x1234, sequence 7. withIpHeader tells matchReply whether the datagram starts with an
// IPv4 header, as on a raw socket. source is the sender address the socket reported.
void TestLatencyProbe::matchesOnlyOurReply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("withIpHeader");
    QTest::addColumn<quint32>("source");
    QTest::addColumn<latencyprobe::ReplyMatch>("expected");

    const quint16 id = 0x1234;
    const quint16 seq = 7;
    const QByteArray reply = echoReply(id, seq);
    const QByteArray ourRequest = buildEchoRequest(id, seq, echoPayload());
    // The request as it went out, header included, with a total length that counts the 40-byte
    // message; the unreachable reports quote it.
    const QByteArray sentDatagram = ipv4Header(loopback, otherHost, 1, ourRequest.size()) + ourRequest;
    const QByteArray othersDatagram =
        ipv4Header(loopback, otherHost) + buildEchoRequest(id + 1, seq, echoPayload());

    QTest::newRow("raw socket: our reply") << ipv4Header(otherHost, loopback) + reply << true << otherHost
                                           << ReplyMatch::Reply;
    QTest::newRow("raw socket: header source wins over the reported one")
        << ipv4Header(otherHost, loopback) + reply << true << loopback << ReplyMatch::Reply;
    QTest::newRow("datagram socket: our reply") << reply << false << otherHost << ReplyMatch::Reply;
    QTest::newRow("our own request looped back") << ipv4Header(loopback, otherHost) + ourRequest << true
                                                 << loopback << ReplyMatch::NotOurs;
    QTest::newRow("another identifier") << echoReply(id + 1, seq) << false << otherHost << ReplyMatch::NotOurs;
    QTest::newRow("another sequence") << echoReply(id, seq + 1) << false << otherHost << ReplyMatch::NotOurs;
    // Here the header names loopback as the sender while the reported source matches the key, so a
    // reply counts only when the header's sender is the probed address.
    QTest::newRow("another sender") << ipv4Header(loopback, loopback) + reply << true << otherHost
                                    << ReplyMatch::NotOurs;
    // The report comes from a third address, yet counts as Failure because the quoted datagram
    // names otherHost as its destination and carries the key's identifier and sequence.
    QTest::newRow("unreachable report about ours")
        << ipv4Header(0xc0a80001, loopback) + unreachable(sentDatagram) << true << 0xc0a80001u
        << ReplyMatch::Failure;
    QTest::newRow("unreachable report about another's")
        << ipv4Header(0xc0a80001, loopback) + unreachable(othersDatagram) << true << 0xc0a80001u
        << ReplyMatch::NotOurs;
    // 24 bytes quote the header and only the first four ICMP bytes, so identifier and sequence are
    // missing and the report cannot be taken as ours.
    QTest::newRow("report quoting too little") << unreachable(sentDatagram.left(24)) << false << otherHost
                                               << ReplyMatch::NotOurs;
    // The header gives protocol 17, so the payload is not read as ICMP even though it is a valid
    // reply.
    QTest::newRow("not ICMP") << ipv4Header(otherHost, loopback, 17) + reply << true << otherHost
                              << ReplyMatch::NotOurs;
    QTest::newRow("truncated reply") << reply.left(6) << false << otherHost << ReplyMatch::NotOurs;
    // Twelve bytes stop before the addresses, so no source can be read.
    QTest::newRow("truncated header") << ipv4Header(otherHost, loopback).left(12) << true << otherHost
                                      << ReplyMatch::NotOurs;
    QTest::newRow("empty") << QByteArray() << false << otherHost << ReplyMatch::NotOurs;
}

void TestLatencyProbe::matchesOnlyOurReply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, withIpHeader);
    QFETCH(quint32, source);
    QFETCH(latencyprobe::ReplyMatch, expected);
    const EchoKey key{otherHost, 0x1234, 7};
    QCOMPARE(matchReply(datagram, withIpHeader, source, key), expected);
}

// The receive loop keeps reading past what is not ours and stops at our reply, at an error
// report about our request, or at the deadline.
void TestLatencyProbe::receiveLoop_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<bool>("answered");
    const quint16 id = 0x4242;
    // Our own request, with type 8, is also a stray: an echo request that loops back must not be
    // taken for its reply.
    const QByteArray request = buildEchoRequest(id, 1, echoPayload());
    QTest::newRow("our reply") << QList<QByteArray>{echoReply(id, 1)} << true;
    // The strays are another identifier, a datagram too short for an ICMP header, and our own
    // request; all are read and passed over before our reply.
    QTest::newRow("strays first") << QList<QByteArray>{echoReply(id + 1, 1), QByteArray("junk"), request,
                                                       echoReply(id, 1)}
                                  << true;
    // Sequence 2 does not match the key's 1, so only the deadline ends the wait.
    QTest::newRow("only a stray reply: deadline") << QList<QByteArray>{echoReply(id, 2)} << false;
    QTest::newRow("nothing: deadline") << QList<QByteArray>{} << false;
    // A report that quotes the request, under a quoted header with destination loopback and a
    // 40-byte payload, ends the loop without a round trip; the reply sent after it stays unread.
    QTest::newRow("error report") << QList<QByteArray>{unreachable(ipv4Header(0, loopback, 1, 40) + request),
                                                       echoReply(id, 1)}
                                  << false;
}

void TestLatencyProbe::receiveLoop()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(bool, answered);
    DatagramPair pair;
    QVERIFY(pair.isValid());
    // The timer starts before sending, so the measured round trip includes the time spent writing
    // the datagrams.
    QElapsedTimer sentAt;
    sentAt.start();
    for (const QByteArray& datagram : datagrams)
        QVERIFY(pair.send(datagram));
    // A UDP socket carries no IPv4 header, hence false. The key expects sender loopback,
    // identifier 0x4242 and sequence 1, within 300 ms.
    const std::optional<quint32> roundTrip =
        awaitReply(pair.receiver, false, EchoKey{loopback, 0x4242, 1}, sentAt, 300);
    QCOMPARE(roundTrip.has_value(), answered);
    if (answered)
        QVERIFY(*roundTrip < 300);
    else if (datagrams.isEmpty() || datagrams.size() == 1)
        QVERIFY(sentAt.elapsed() >= 300);  // it waited for the deadline, not less
}

// A reply read late still counts from when it came. The kernel starts stamping arrivals a
// moment after the first socket asks for it, so a reply may take another try.
void TestLatencyProbe::replyTimedAtArrival()
{
    DatagramPair pair;
    QVERIFY(pair.isValid());
    // Asks the kernel to stamp each datagram on this socket with its arrival time.
    stampArrivals(pair.receiver);
    // Each attempt uses a fresh sequence, so a reply left unread by an earlier attempt does not
    // match the new key.
    quint16 sequence = 0;
    const auto readLate = [&] {
        ++sequence;
        QElapsedTimer sentAt;
        sentAt.start();
        // This is the send time on the same clock as the arrival stamps. awaitReply gets it so
        // that the round trip is the arrival stamp minus this, not the read time minus sentAt.
        const timespec sentClock = clockNow();
        if (!pair.send(echoReply(0x4242, sequence)))
            return false;
        QThread::msleep(300);  // the reader gets to the socket late
        const std::optional<quint32> roundTrip =
            awaitReply(pair.receiver, false, EchoKey{loopback, 0x4242, sequence}, sentAt, 1000, nullptr, &sentClock);
        // The reply is read 300 ms after sending. A round trip stamped at arrival stays far below
        // 150 ms, while one measured at reading would exceed 300.
        return roundTrip && *roundTrip < 150;
    };
    bool timedAtArrival = false;
    // Makes up to ten attempts and stops at the first one that is timed at arrival.
    for (int attempt = 0; attempt < 10 && !timedAtArrival; ++attempt)
        timedAtArrival = readLate();
    QVERIFY(timedAtArrival);
}

// The probe on an event loop that is busy when the reply comes: the time is the reply's, not
// that of the pass that reads it.
void TestLatencyProbe::probeTimesTheReplyNotItsReading()
{
    // Opening a socket first lets a later attempt be stamped if the first attempt came too soon;
    // when no socket can be opened, the test skips.
    const IcmpSocket s = openIcmpSocket();
    if (s.fd < 0)
        QSKIP("No ICMP socket can be opened here (neither datagram nor raw)");
    const auto closeSocket = qScopeGuard([&] { ::close(s.fd); });  // keeps the kernel stamping
    // Each attempt runs its own EchoProbe. The sleep blocks this thread, and with it the event
    // loop, while the reply arrives.
    const auto readLate = [] {
        EchoProbe probe;
        QSignalSpy done(&probe, &EchoProbe::done);
        probe.start(QStringLiteral("127.0.0.1"));
        QThread::msleep(300);  // the loop is elsewhere while the reply comes
        // The first argument of done is read as whether an answer came, and the second as the
        // round trip in milliseconds.
        return done.wait(5000) && done.first().at(0).toBool() && done.first().at(1).toUInt() < 150;
    };
    bool timedAtArrival = false;
    for (int attempt = 0; attempt < 10 && !timedAtArrival; ++attempt)
        timedAtArrival = readLate();
    QVERIFY(timedAtArrival);
}

// Two raw sockets: each takes in its own replies and not the other's.
void TestLatencyProbe::rawSocketSeesOnlyItsOwnReplies()
{
    // Both sockets are opened before the guard, so it closes whichever of them exists when the
    // test skips or fails.
    const IcmpSocket a = openIcmpSocket();
    const IcmpSocket b = openIcmpSocket();
    const auto closeBoth = qScopeGuard([&] {
        if (a.fd >= 0)
            ::close(a.fd);
        if (b.fd >= 0)
            ::close(b.fd);
    });
    // The filter test needs two raw sockets; with only datagram sockets, or with a single socket,
    // it skips.
    if (a.fd < 0 || b.fd < 0 || !a.raw)
        QSKIP("No raw ICMP socket here");
    const quint16 idA = 0x5101, idB = 0x5102;
    // Each socket gets a kernel filter for its own identifier before anything is sent.
    QVERIFY(filterEchoReplies(a.fd, idA));
    QVERIFY(filterEchoReplies(b.fd, idB));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(loopback);
    const auto echo = [&](int fd, quint16 id) {
        const QByteArray packet = buildEchoRequest(id, 7, echoPayload());
        return ::sendto(fd, packet.constData(), size_t(packet.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == packet.size();
    };
    // Polls for readable data; a wait of 0 only looks at what is already queued.
    const auto replyWaiting = [](int fd, int waitMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 1;
    };
    QVERIFY(echo(b.fd, idB));
    QVERIFY(replyWaiting(b.fd, 5000));
    // Both sockets had the reply delivered at the same moment, had it passed the filter.
    QVERIFY(!replyWaiting(a.fd, 0));
    QVERIFY(echo(a.fd, idA));
    QVERIFY(replyWaiting(a.fd, 5000));
    // The timer starts after the reply is already queued, so the only check here is that
    // awaitReply accepts the reply through the raw-socket path.
    QElapsedTimer sentAt;
    sentAt.start();
    // true because a raw socket returns the IPv4 header with each datagram.
    QVERIFY(awaitReply(a.fd, true, EchoKey{loopback, idA, 7}, sentAt, 1000).has_value());
}

void TestLatencyProbe::loopbackAnswers()
{
    // Only probes whether an ICMP socket can be had at all; pingHost is then called on its own.
    const IcmpSocket s = openIcmpSocket();
    if (s.fd < 0)
        QSKIP("No ICMP socket can be opened here (neither datagram nor raw)");
    ::close(s.fd);
    const std::optional<quint32> roundTrip = pingHost(QStringLiteral("127.0.0.1"));
    QVERIFY(roundTrip.has_value());
    // An echo to loopback must be answered within the probe's time-out.
    QVERIFY(*roundTrip < quint32(timeoutMs));
}

// Hosts the dotted parser refuses, of the same kinds as in parsesOnlyDottedAddresses.
void TestLatencyProbe::noAddressReturnsAtOnce_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("host name") << "localhost";
    QTest::newRow("shorthand address") << "127.1";
    QTest::newRow("part above 255") << "127.0.0.256";
    QTest::newRow("empty") << "";
}

void TestLatencyProbe::noAddressReturnsAtOnce()
{
    QFETCH(QString, host);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!pingHost(host).has_value());
    // Parsing fails before any socket is opened, so it never waits for a reply: one would take
    // the whole time-out, which is the only bound a loaded machine never reaches on its own.
    QVERIFY2(timer.elapsed() < timeoutMs, qPrintable(QString::number(timer.elapsed())));
}

void TestLatencyProbe::unansweredEchoesWaitTheTimeOut()
{
    // Makes the probe's echoes go unanswered. It is cleared right after the call and before the
    // checks, since a failing check returns early.
    setEchoesUnanswered(true);
    QElapsedTimer timer;
    timer.start();
    const std::optional<quint32> roundTrip = pingHost(QStringLiteral("127.0.0.1"));
    setEchoesUnanswered(false);
    QVERIFY(!roundTrip.has_value());
    // With nothing answering, pingHost returns only after the full time-out.
    QVERIFY(timer.elapsed() >= timeoutMs);
}

// A stop request made from another thread while the probe waits ends the wait; one made before
// sends nothing.
void TestLatencyProbe::stopRequestEndsTheWait_data()
{
    QTest::addColumn<bool>("stopFirst");
    QTest::addColumn<bool>("wholeProbe");
    QTest::newRow("receive loop, stopped from another thread") << false << false;
    QTest::newRow("receive loop, stopped before") << true << false;
    QTest::newRow("unanswered probe, stopped from another thread") << false << true;
    QTest::newRow("unanswered probe, stopped before") << true << true;
}

void TestLatencyProbe::stopRequestEndsTheWait()
{
    QFETCH(bool, stopFirst);
    QFETCH(bool, wholeProbe);
    // Long enough that only the stop request can end the wait before the test's own time-out.
    constexpr int longWaitMs = 60000;
    // Already set for the stopped-before rows, so the probe sees the request before it sends.
    std::atomic<bool> stop{stopFirst};
    DatagramPair pair;
    QVERIFY(pair.isValid());
    // Even the whole probe on loopback gets no answer, so only the stop request or the time-out
    // can end it.
    setEchoesUnanswered(true);

    std::atomic<bool> returned{false};
    // Starts out holding a value, so only a return of no value from the prober clears it and
    // passes the last check.
    std::optional<quint32> roundTrip = 0;
    // The thread captures locals by reference, so it is always joined below before they go out of
    // scope.
    std::thread prober([&] {
        QElapsedTimer sentAt;
        sentAt.start();
        roundTrip = wholeProbe ? pingHost(QStringLiteral("127.0.0.1"), &stop)
                               : awaitReply(pair.receiver, false, EchoKey{loopback, 1, 1}, sentAt, longWaitMs, &stop);
        returned = true;
    });
    // Set only after the thread has been started, so the request can reach the probe while it
    // waits.
    if (!stopFirst)
        stop = true;
    // An ignored stop ends the whole probe only at its own time-out after its sending: a wait
    // short of that tells the two apart and leaves a loaded machine most of the time-out.
    const bool ended = QTest::qWaitFor([&] { return returned.load(); }, wholeProbe ? timeoutMs * 9 / 10 : 10000);
    // Set again whatever happened, so a probe that missed the first request still returns and join
    // does not wait out the full minute.
    stop = true;
    prober.join();
    // Cleared before the checks, for the same reason as in unansweredEchoesWaitTheTimeOut.
    setEchoesUnanswered(false);
    QVERIFY(ended);
    QVERIFY(!roundTrip.has_value());
}

// The probe that waits on the event loop: one done() for each, the reply's round trip from the
// loopback address, none for what is no address, after the time-out when nothing answers, and at
// once when cancelled.
void TestLatencyProbe::probeOnTheEventLoop_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("unanswered");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("answered");
    QTest::newRow("loopback answers") << "127.0.0.1" << false << false << true;
    QTest::newRow("host name") << "localhost" << false << false << false;
    QTest::newRow("unanswered, waits the time-out") << "127.0.0.1" << true << false << false;
    QTest::newRow("unanswered, cancelled") << "127.0.0.1" << true << true << false;
}

void TestLatencyProbe::probeOnTheEventLoop()
{
    QFETCH(QString, host);
    QFETCH(bool, unanswered);
    QFETCH(bool, cancel);
    QFETCH(bool, answered);
    // Only the answered row needs a working ICMP socket; the other rows end without an answer
    // either way.
    if (answered) {
        const IcmpSocket s = openIcmpSocket();
        if (s.fd < 0)
            QSKIP("No ICMP socket can be opened here (neither datagram nor raw)");
        ::close(s.fd);
    }
    setEchoesUnanswered(unanswered);
    EchoProbe probe;
    QSignalSpy done(&probe, &EchoProbe::done);
    QElapsedTimer timer;
    timer.start();
    // done may come at once, as after a cancel, or later from the event loop; the check below
    // accepts both.
    probe.start(host);
    if (cancel) {
        // A cancel during the wait emits done at once, before control goes back to the event loop.
        probe.cancel();
        QCOMPARE(done.count(), 1);
    }
    // Three time-outs leave the unanswered row room to run its full time-out on a loaded machine.
    QVERIFY(done.count() == 1 || done.wait(3 * timeoutMs));
    setEchoesUnanswered(false);
    // The first argument says whether an answer came; the second, checked only when one did, is
    // the round trip.
    QCOMPARE(done.first().at(0).toBool(), answered);
    if (answered)
        QVERIFY(done.first().at(1).toUInt() < quint32(timeoutMs));
    if (unanswered && !cancel)
        QVERIFY(timer.elapsed() >= timeoutMs);
    // Once only, also when cancelled afterwards.
    probe.cancel();
    // Lets any queued emission be delivered before counting, so that a second done would be seen.
    QCoreApplication::processEvents();
    QCOMPARE(done.count(), 1);
}

// Runs the tests with a QCoreApplication and no GUI, whose event loop the probe and the QSignalSpy
// waits use.
QTEST_GUILESS_MAIN(TestLatencyProbe)
#include "tst_latencyprobe.moc"
