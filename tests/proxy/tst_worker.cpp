#include <QColor>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/geoipcountry.h"
#include "proxy/latencyprobe.h"
#include "proxy/proxyexchange.h"
#include "proxy/worker.h"
#include "widgets/colors.h"

#include "filecount.h"
#include "processfigures.h"
#include "proxyfixture.h"
#include "testcertificates.h"
#include "testworkdir.h"

namespace {

const char* const debianCountryDatabase = "/usr/share/GeoIP/GeoIP.dat";

struct Row {
    QStringList texts;
    QColor color;
    QString host() const { return texts.value(0); }
    QString port() const { return texts.value(1); }
    QString http() const { return texts.value(2); }
    QString latency() const { return texts.value(3); }
    QString country() const { return texts.value(4); }
    QString https() const { return texts.value(5); }
    QString anonymity() const { return texts.value(6); }
};

// One check run wired as the Proxy page wires it: the checker on its own thread, deleting itself
// when done; rows and the end come back queued to the test's thread.
class Run : public QObject {
public:
    explicit Run(const QStringList& entries)
    {
        worker = new Worker(entries);
        stopRequest = worker->stopRequest();
        thread = new QThread;
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &Worker::doWork);
        connect(worker, &Worker::finished, thread, &QThread::quit);
        connect(worker, &Worker::allProxiesFinished, thread, &QThread::quit);
        connect(worker, &Worker::finished, worker, &QObject::deleteLater);
        connect(worker, &Worker::dataReady, this, [this](const QStringList& data, const QColor& color) {
            rows.append(Row{data, color});
        });
        connect(worker, &Worker::allProxiesFinished, this, [this] { ++ends; });
        connect(worker, &QObject::destroyed, this, [this] { workerGone = true; });
        abortTrigger.setSingleShot(true);
        abortTrigger.setInterval(0);
        connect(&abortTrigger, &QTimer::timeout, worker, &Worker::slot_abortConnections);
        thread->start(QThread::TimeCriticalPriority);
    }
    ~Run() override
    {
        thread->quit();
        thread->wait();
        delete thread;
    }
    // Through a connection, as the page sends it: a checker that has already ended and gone is
    // not reached.
    void abort() { abortTrigger.start(); }
    // As the page's Stop: the stop request at once, then the queued abort.
    void stop()
    {
        stopRequest->store(true);
        abort();
    }
    // The end signal has arrived, the checker has deleted itself and its thread has ended.
    bool waitForEnd(int timeoutMs = 30000)
    {
        return QTest::qWaitFor([this] { return ends > 0 && workerGone && thread->isFinished(); }, timeoutMs);
    }

    Worker* worker = nullptr;  // never touched once started
    QTimer abortTrigger;
    Worker::StopRequest stopRequest;
    QThread* thread = nullptr;
    QList<Row> rows;
    int ends = 0;
    bool workerGone = false;
};

Response status(int code, const QByteArray& reason = QByteArray())
{
    Response r;
    r.status = code;
    r.reason = reason;
    r.contentType.clear();
    return r;
}

Response judge(const QByteArray& body, int code = 200)
{
    Response r = status(code);
    r.contentType = "text/plain";
    r.body = body;
    return r;
}

// What the process writes to its standard error meanwhile, the C libraries' lines included.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        m_file = std::tmpfile();
        if (m_saved >= 0 && m_file)
            ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    QByteArray text()
    {
        restore();
        if (!m_file)
            return QByteArray();
        QByteArray out;
        std::rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, int(n));
        return out;
    }

private:
    void restore()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

Response padded(Response r, int headerBytes)
{
    r.headers.append(qMakePair(QByteArray("X-Padding"), QByteArray(headerBytes, 'p')));
    return r;
}

bool icmpAvailable()
{
    const latencyprobe::IcmpSocket s = latencyprobe::openIcmpSocket();
    if (s.fd < 0)
        return false;
    ::close(s.fd);
    return true;
}

}  // namespace

Q_DECLARE_METATYPE(ProxyBehaviour)

class TestWorker : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsThreeRequestsThroughTheProxy();
    void resultTexts_data();
    void resultTexts();
    void anonymity_data();
    void anonymity();
    void judgeFraming_data();
    void judgeFraming();
    void refusedProxy();
    void oneRowPerProxyAndEndsByItself();
    void entriesWithoutNumericPort_data();
    void entriesWithoutNumericPort();
    void entriesOfOneProxyGetARowEach();
    void checksAWindowAtATime();
    void waitsForTheSharedBudget();
    void endlessAnswersAreCutOff_data();
    void endlessAnswersAreCutOff();
    void timeLimits_data();
    void timeLimits();
    void abortReportsPendingProxies();
    void stopEndsUnansweredProbesAtOnce();
    void unansweredProbesWaitSideBySide();
    void emptyListEndsAtOnce();
    void countryLookup_data();
    void countryLookup();
    void missingCountryDatabase();
    void countryDatabaseOpenedByTheRunWithinBounds();

private:
    Row checkOne(const ProxyBehaviour& behaviour);

    std::unique_ptr<TestWorkdir> workdir;
    std::unique_ptr<ProxyFixture> fixture;
};

void TestWorker::initTestCase()
{
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    QVERIFY(!TestCertificates::hostCertificate(Worker::testHost).first.isNull());
}

void TestWorker::init()
{
    workdir = std::make_unique<TestWorkdir>();
    QVERIFY(workdir->isValid());
    // The checker opens "./GeoIP.dat" of the working directory.
    QVERIFY(QFile::link(QString::fromLatin1(debianCountryDatabase), workdir->filePath("GeoIP.dat")));
    fixture = std::make_unique<ProxyFixture>(Worker::testHost);
}

void TestWorker::cleanup()
{
    Worker::setProxyDeadlineMs(0);
    Worker::setFirstByteMs(0);
    Worker::setWindow(0);
    latencyprobe::setEchoesUnanswered(false);
    fixture.reset();
    workdir.reset();
}

Row TestWorker::checkOne(const ProxyBehaviour& behaviour)
{
    const quint16 port = fixture->addProxy(behaviour);
    if (port == 0)
        return {};
    Run run(fixture->entries());
    if (!run.waitForEnd() || run.rows.size() != 1)
        return {};
    return run.rows.first();
}

void TestWorker::sendsThreeRequestsThroughTheProxy()
{
    const quint16 port = fixture->addProxy(ProxyBehaviour::working());
    QVERIFY(port);
    Run run(fixture->entries());
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.rows.size(), 1);

    const QList<RecordedRequest> seen = fixture->requests(port);
    QStringList lines;
    for (const RecordedRequest& r : seen) {
        lines << QString::fromLatin1(r.method + ' ' + r.target + (r.tunnelled ? " (tunnelled)" : "") + " Host: "
                                     + r.header("Host"));
        QVERIFY2(!r.hasHeader("Proxy-Authorization") && !r.hasHeader("Authorization"), r.target.constData());
    }
    lines.sort();
    const QString test = Worker::testHost;
    const QString judgeHost = Worker::judgeHost;
    QStringList expected{
        "CONNECT " + test + ":443 Host: " + test,
        "GET http://" + judgeHost + "/proxy/azenv.php Host: " + judgeHost,
        "HEAD /wiki/Main_Page (tunnelled) Host: " + test,
        "HEAD http://" + test + "/wiki/Main_Page Host: " + test,
    };
    QCOMPARE(lines, expected);
}

// Statuses and tunnel outcomes -> the row's texts and colour.
void TestWorker::resultTexts_data()
{
    QTest::addColumn<ProxyBehaviour>("behaviour");
    QTest::addColumn<QString>("http");
    QTest::addColumn<QString>("https");
    QTest::addColumn<QString>("anonymity");
    QTest::addColumn<QColor>("color");

    const ProxyBehaviour good = ProxyBehaviour::working();
    QTest::newRow("all good") << good << "200 OK" << "Yes" << "High-anonymous" << greenColor;

    ProxyBehaviour b = good;
    b.http = status(200, "Fine");
    QTest::newRow("200 with another reason phrase") << b << "200 Fine" << "Yes" << "High-anonymous" << redColor;
    b = good;
    b.http = status(200, "OK then");
    QTest::newRow("reason phrase starting with OK") << b << "200 OK then" << "Yes" << "High-anonymous" << greenColor;
    b = good;
    b.http = status(404);
    QTest::newRow("http 404") << b << "404 Not Found" << "Yes" << "High-anonymous" << redColor;
    b = good;
    b.http = status(302);
    b.http.headers.append(qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:1/elsewhere")));
    QTest::newRow("http redirect is not followed") << b << "302 Found" << "Yes" << "High-anonymous" << redColor;
    b = good;
    b.https = status(403);
    QTest::newRow("https 403") << b << "200 OK" << "403 Forbidden" << "High-anonymous" << redColor;
    b = good;
    b.https = status(503, "Try later");
    QTest::newRow("https 503") << b << "200 OK" << "503 Try later" << "High-anonymous" << redColor;
    b = good;
    b.tunnel = ProxyBehaviour::Untrusted;
    QTest::newRow("https tunnel with untrusted certificate")
        << b << "200 OK" << "SSL handshake failed" << "High-anonymous" << redColor;
    b = good;
    b.tunnel = ProxyBehaviour::Refused;
    QTest::newRow("https CONNECT refused") << b << "200 OK" << "Proxy denied connection" << "High-anonymous"
                                           << redColor;
    b = good;
    b.judge = judge(ProxyBehaviour::judgeBody("127.0.0.1"), 500);
    QTest::newRow("judge error with a good-looking body") << b << "200 OK" << "Yes" << "No" << redColor;

    // Status line and headers are read up to 64 KiB an answer.
    const int nearlyAll = ProxyExchange::maxHeadBytes - 1024;
    b = good;
    b.http = padded(b.http, nearlyAll);
    b.https = padded(b.https, nearlyAll);
    b.judge = padded(b.judge, nearlyAll);
    QTest::newRow("answers with headers just under 64 KiB") << b << "200 OK" << "Yes" << "High-anonymous"
                                                            << greenColor;
    const QString tooLong = ProxyExchange::headTooLongText();
    b = good;
    b.http = padded(b.http, ProxyExchange::maxHeadBytes);
    QTest::newRow("http answer with headers over 64 KiB") << b << tooLong << "Yes" << "High-anonymous" << redColor;
    b = good;
    b.https = padded(b.https, ProxyExchange::maxHeadBytes);
    QTest::newRow("https answer with headers over 64 KiB") << b << "200 OK" << tooLong << "High-anonymous"
                                                           << redColor;
    b = good;
    b.judge = padded(b.judge, ProxyExchange::maxHeadBytes);
    QTest::newRow("judge answer with headers over 64 KiB") << b << "200 OK" << "Yes" << tooLong << redColor;
}

void TestWorker::resultTexts()
{
    QFETCH(ProxyBehaviour, behaviour);
    QFETCH(QString, http);
    QFETCH(QString, https);
    QFETCH(QString, anonymity);
    QFETCH(QColor, color);

    const Row row = checkOne(behaviour);
    QCOMPARE(row.texts.size(), 7);
    QCOMPARE(row.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(row.port(), fixture->entries().first().section(':', 1));
    QCOMPARE(row.http(), http);
    QCOMPARE(row.https(), https);
    QCOMPARE(row.anonymity(), anonymity);
    QCOMPARE(row.color, color);
    QCOMPARE(row.country(), QString());  // a loopback address is in no country
    if (icmpAvailable())
        QVERIFY2(!row.latency().isEmpty() && row.latency().toUInt() < 1000, qPrintable(row.latency()));
}

// Judge answers -> anonymity verdict (the proxy under test is 127.0.0.1).
void TestWorker::anonymity_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("judge sees the proxy") << ProxyBehaviour::judgeBody("127.0.0.1") << "High-anonymous";
    QTest::newRow("judge sees the proxy and a Via header")
        << ProxyBehaviour::judgeBody("127.0.0.1", {"HTTP_VIA = 1.1 proxy"}) << "Anonymous";
    QTest::newRow("judge sees another address") << ProxyBehaviour::judgeBody("198.51.100.7") << "No";
    QTest::newRow("another address, forwarded for header")
        << ProxyBehaviour::judgeBody("198.51.100.7", {"HTTP_X_FORWARDED_FOR = 198.51.100.9"}) << "Anonymous";
    QTest::newRow("forwarded name as sent") << ProxyBehaviour::judgeBody("198.51.100.7", {"X-Forwarded-For: 1.2.3.4"})
                                            << "Anonymous";
    for (const char* name : {"HTTP_FORWARDED", "HTTP_X_PROXY_ID", "CLIENT_IP", "HTTP_FROM"})
        QTest::newRow(name) << ProxyBehaviour::judgeBody("198.51.100.7", {QByteArray(name) + " = x"}) << "Anonymous";
    QTest::newRow("forwarding name in lower case")
        << ProxyBehaviour::judgeBody("198.51.100.7", {"http_via = 1.1 proxy"}) << "No";
    QTest::newRow("address with more digits") << ProxyBehaviour::judgeBody("127.0.0.10") << "No";
    QTest::newRow("address and a trailing blank") << ProxyBehaviour::judgeBody("127.0.0.1 ") << "No";
    QTest::newRow("first REMOTE_ADDR line counts")
        << QByteArray("REMOTE_ADDR = 198.51.100.7\nREMOTE_ADDR = 127.0.0.1\n") << "No";
    QTest::newRow("empty body") << QByteArray() << "No";
    // A judge page runs to a few lines; one that keeps going is cut off unread.
    QTest::newRow("oversized judge page") << ProxyBehaviour::judgeBody("127.0.0.1") + QByteArray(2 << 20, 'x')
                                          << "No";
    QTest::newRow("judge page just under 1 MiB")
        << ProxyBehaviour::judgeBody("127.0.0.1") + QByteArray((1 << 20) - 4096, 'x') + "\nHTTP_VIA = x\n"
        << "Anonymous";
}

void TestWorker::anonymity()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, verdict);
    ProxyBehaviour b = ProxyBehaviour::working();
    b.judge = judge(body);
    const Row row = checkOne(b);
    QCOMPARE(row.anonymity(), verdict);
    QCOMPARE(row.color, verdict == QLatin1String("No") ? redColor : greenColor);
}

// However the judge page's body is framed, it is read whole.
void TestWorker::judgeFraming_data()
{
    QTest::addColumn<int>("framing");
    QTest::addColumn<bool>("inPieces");
    QTest::newRow("length") << int(Response::ContentLength) << false;
    QTest::newRow("length, in pieces") << int(Response::ContentLength) << true;
    QTest::newRow("chunked") << int(Response::Chunked) << false;
    QTest::newRow("chunked, in pieces") << int(Response::Chunked) << true;
    QTest::newRow("ended by close") << int(Response::UntilClose) << false;
    QTest::newRow("ended by close, in pieces") << int(Response::UntilClose) << true;
}

void TestWorker::judgeFraming()
{
    QFETCH(int, framing);
    QFETCH(bool, inPieces);
    ProxyBehaviour b = ProxyBehaviour::working();
    b.judge.framing = Response::Framing(framing);
    const QByteArray body = ProxyBehaviour::judgeBody("127.0.0.1", {"HTTP_VIA = 1.1 proxy"});
    if (inPieces) {
        b.judge.chunks = {body.left(5), body.mid(5, 20), body.mid(25)};
        b.judge.chunkIntervalMs = 50;
    } else {
        b.judge.body = body;
    }
    const Row row = checkOne(b);
    QCOMPARE(row.http(), QStringLiteral("200 OK"));
    QCOMPARE(row.anonymity(), QStringLiteral("Anonymous"));
}

void TestWorker::refusedProxy()
{
    const quint16 port = ProxyFixture::closedPort();
    QVERIFY(port);
    Run run({ProxyFixture::entry(port)});
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.rows.size(), 1);
    const Row row = run.rows.first();
    QCOMPARE(row.port(), QString::number(port));
    QCOMPARE(row.http(), QStringLiteral("Connection refused"));
    QCOMPARE(row.https(), QStringLiteral("Proxy connection refused"));
    QCOMPARE(row.anonymity(), QStringLiteral("Connection refused"));
    QCOMPARE(row.color, redColor);
}

void TestWorker::oneRowPerProxyAndEndsByItself()
{
    ProxyBehaviour slowJudge = ProxyBehaviour::working();
    // The judge answers last, so its slot completes the row.
    slowJudge.judge.chunks = {"REMOTE_ADDR = 127.0.0.1\n", "HTTP_VIA = x\n", "END = 1\n"};
    slowJudge.judge.chunkIntervalMs = 100;
    ProxyBehaviour bad = ProxyBehaviour::working();
    bad.http = status(500);
    QStringList ports;
    for (const ProxyBehaviour& b : {ProxyBehaviour::working(), slowJudge, bad}) {
        const quint16 port = fixture->addProxy(b);
        QVERIFY(port);
        ports << QString::number(port);
    }
    const QString slowPort = ports.at(1);
    Run run(fixture->entries());
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.ends, 1);
    QCOMPARE(run.rows.size(), 3);
    QStringList seen;
    QHash<QString, QString> anonymityByPort;
    for (const Row& r : run.rows) {
        seen << r.port();
        anonymityByPort.insert(r.port(), r.anonymity());
    }
    seen.sort();
    ports.sort();
    QCOMPARE(seen, ports);
    QCOMPARE(anonymityByPort.value(slowPort), QStringLiteral("Anonymous"));
}

// A port that is no number, or none at all, is checked and reported as port 0.
void TestWorker::entriesWithoutNumericPort_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("letters") << "127.0.0.1:abc";
    QTest::newRow("no colon") << "127.0.0.1";
    QTest::newRow("empty port part") << "127.0.0.1:";
    QTest::newRow("above 65535") << "127.0.0.1:65536";
}

void TestWorker::entriesWithoutNumericPort()
{
    QFETCH(QString, entry);
    Run run({entry});
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.rows.size(), 1);
    QCOMPARE(run.rows.first().host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(run.rows.first().port(), QStringLiteral("0"));
    QCOMPARE(run.rows.first().color, redColor);
}

// Entries that name one proxy in different ways are checked and reported each on its own, and
// the run ends after the last of them. The second judge answer comes late and reads otherwise,
// so rows that mixed the two entries' answers would show one verdict twice.
void TestWorker::entriesOfOneProxyGetARowEach()
{
    ProxyBehaviour b = ProxyBehaviour::working();
    Response late = judge(ProxyBehaviour::judgeBody("127.0.0.1", {"HTTP_VIA = 1.1 proxy"}));
    late.chunks = {late.body.left(8), late.body.mid(8)};
    late.chunkIntervalMs = 500;
    b.laterJudges = {late};
    const quint16 port = fixture->addProxy(b);
    QVERIFY(port);
    Run run({ProxyFixture::entry(port), QStringLiteral("127.0.0.1:0%1").arg(port)});
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.ends, 1);
    QCOMPARE(run.rows.size(), 2);
    QStringList verdicts;
    for (const Row& r : run.rows) {
        QCOMPARE(r.port(), QString::number(port));
        verdicts << r.anonymity();
    }
    verdicts.sort();
    QCOMPARE(verdicts, QStringList({"Anonymous", "High-anonymous"}));

    // Every port that is no number is 0: two rows all the same.
    Run unnumbered({QStringLiteral("127.0.0.1:-1"), QStringLiteral("127.0.0.1:0")});
    QVERIFY(unnumbered.waitForEnd());
    QCOMPARE(unnumbered.ends, 1);
    QCOMPARE(unnumbered.rows.size(), 2);
}

// A long list costs one window of proxies at a time: its connections, threads and descriptors
// stay bounded, and each proxy that never answers is reported at its deadline.
void TestWorker::checksAWindowAtATime()
{
    // Both ends of every connection are this process's: a narrower window than the browser's
    // keeps them within a desktop's 1,024 descriptors.
    Worker::setWindow(32);
    const int window = Worker::window();
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    QVERIFY(silent);
    Worker::setProxyDeadlineMs(300);
    const int proxies = 4 * window + 5;
    const PeakSampler sampler;

    Run run(QVector<QString>(proxies, ProxyFixture::entry(silent)).toList());
    QVERIFY(run.waitForEnd(60000));
    QCOMPARE(run.ends, 1);
    QCOMPARE(run.rows.size(), proxies);
    for (const Row& r : qAsConst(run.rows))
        QCOMPARE(r.http(), QStringLiteral("Operation canceled"));
    QVERIFY(fixture->heldConnections(silent) > 3 * window);
    // Three per proxy; the fixture may not yet have seen the previous window's closes.
    QVERIFY2(fixture->peakOpenConnections(silent) <= 2 * 3 * window,
             qPrintable(QString::number(fixture->peakOpenConnections(silent))));
    // The checker's exchanges need no threads; each proxy has three sockets, and the server
    // side of those sockets is this process's too.
    QVERIFY2(sampler.extraThreads() <= 12, qPrintable(QString::number(sampler.extraThreads())));
    QVERIFY2(sampler.extraDescriptors() <= 12 * window, qPrintable(QString::number(sampler.extraDescriptors())));
}

// A run that holds the whole window of the process: another run starts its proxy as soon as
// the first one is stopped, not when its deadlines free the window a minute later.
void TestWorker::waitsForTheSharedBudget()
{
    Worker::setWindow(32);
    const int window = Worker::window();
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    const quint16 working = fixture->addProxy(ProxyBehaviour::working());
    QVERIFY(silent && working);
    Run first(QVector<QString>(window, ProxyFixture::entry(silent)).toList());
    QTRY_VERIFY_WITH_TIMEOUT(fixture->heldConnections(silent) >= 3 * window, 30000);

    Run waiting(QStringList(ProxyFixture::entry(working)));
    first.stop();
    QVERIFY(first.waitForEnd());
    QVERIFY(waiting.waitForEnd(20000));
    QCOMPARE(waiting.rows.size(), 1);
    QCOMPARE(waiting.rows.first().http(), QStringLiteral("200 OK"));
}

// A proxy that never stops sending (header lines without end, or a status line without end)
// is cut off at 64 KiB of each answer, however long its deadline: it gets its row with a text
// that says why, at once, and the run ends by itself.
void TestWorker::endlessAnswersAreCutOff_data()
{
    QTest::addColumn<int>("endless");
    QTest::newRow("endless header lines") << int(ProxyBehaviour::EndlessHeaderLines);
    QTest::newRow("endless status line") << int(ProxyBehaviour::EndlessStatusLine);
}

void TestWorker::endlessAnswersAreCutOff()
{
    QFETCH(int, endless);
    const quint16 hostile = fixture->addProxy(ProxyBehaviour::endlessProxy(ProxyBehaviour::Endless(endless)));
    const quint16 working = fixture->addProxy(ProxyBehaviour::working());
    QVERIFY(hostile && working);
    Run run(fixture->entries());
    QVERIFY(run.waitForEnd(20000));
    QCOMPARE(run.ends, 1);
    QCOMPARE(run.rows.size(), 2);
    for (const Row& r : qAsConst(run.rows)) {
        if (r.port() == QString::number(working)) {
            QCOMPARE(r.http(), QStringLiteral("200 OK"));
            continue;
        }
        QCOMPARE(r.http(), ProxyExchange::headTooLongText());
        QCOMPARE(r.https(), ProxyExchange::headTooLongText());
        QCOMPARE(r.anonymity(), ProxyExchange::headTooLongText());
        QCOMPARE(r.color, redColor);
    }
    // What one connection could hand over before the checker closed it: 64 KiB read, and what
    // the system's buffers held meanwhile.
    QVERIFY2(fixture->mostBytesSent(hostile) <= 1024 * 1024,
             qPrintable(QString::number(fixture->mostBytesSent(hostile))));
}

// The first byte of each answer has a limit of its own, the whole check of a proxy another.
void TestWorker::timeLimits_data()
{
    QTest::addColumn<ProxyBehaviour>("behaviour");
    QTest::addColumn<int>("firstByteMs");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<QString>("http");
    QTest::addColumn<QString>("https");
    QTest::addColumn<QString>("anonymity");

    const QString silent = QStringLiteral("No answer within 300 ms");
    QTest::newRow("silent proxy, reported at the first-byte limit")
        << ProxyBehaviour::silentProxy() << 300 << Worker::defaultProxyDeadlineMs << silent << silent << silent;

    // The limit leaves a loaded machine time to connect and shake hands; the judge's answer
    // begins at once and runs on well past it.
    ProxyBehaviour slow = ProxyBehaviour::working();
    slow.judge.chunks = {"REMOTE_ADDR = 127.0.0.1\n", "HTTP_VIA = x\n"};
    for (int i = 0; i < 14; ++i)
        slow.judge.chunks << "X = 1\n";
    slow.judge.chunks << "END = 1\n";
    slow.judge.chunkIntervalMs = 250;
    QTest::newRow("answer begun in time runs past the first-byte limit")
        << slow << 2000 << Worker::defaultProxyDeadlineMs << "200 OK" << "Yes" << "Anonymous";

    ProxyBehaviour trickling = ProxyBehaviour::working();
    trickling.judge.chunks = QVector<QByteArray>(100, "X = 1\n").toList();
    trickling.judge.chunkIntervalMs = 100;
    QTest::newRow("judge trickling past the deadline")
        << trickling << Worker::defaultFirstByteMs << 1500 << "200 OK" << "Yes" << "No";
}

void TestWorker::timeLimits()
{
    QFETCH(ProxyBehaviour, behaviour);
    QFETCH(int, firstByteMs);
    QFETCH(int, deadlineMs);
    QFETCH(QString, http);
    QFETCH(QString, https);
    QFETCH(QString, anonymity);
    Worker::setFirstByteMs(firstByteMs);
    Worker::setProxyDeadlineMs(deadlineMs);
    const quint16 port = fixture->addProxy(behaviour);
    QVERIFY(port);
    Run run(fixture->entries());
    QVERIFY(run.waitForEnd(20000));
    QCOMPARE(run.rows.size(), 1);
    QCOMPARE(run.rows.first().http(), http);
    QCOMPARE(run.rows.first().https(), https);
    QCOMPARE(run.rows.first().anonymity(), anonymity);
}

void TestWorker::abortReportsPendingProxies()
{
    const quint16 answering = fixture->addProxy(ProxyBehaviour::working());
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    QVERIFY(answering && silent);
    Run run(fixture->entries());
    QTRY_COMPARE_WITH_TIMEOUT(run.rows.size(), 1, 30000);
    // Both the plain and the tunnel connection are waiting on the silent proxy.
    QTRY_VERIFY_WITH_TIMEOUT(fixture->heldConnections(silent) >= 2, 30000);
    QCOMPARE(run.ends, 0);

    run.abort();
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.rows.size(), 2);
    const Row row = run.rows.last();
    QCOMPARE(row.port(), QString::number(silent));
    QCOMPARE(row.http(), QStringLiteral("Operation canceled"));
    QCOMPARE(row.https(), QStringLiteral("Operation canceled"));
    QCOMPARE(row.anonymity(), QStringLiteral("Operation canceled"));
    QCOMPARE(row.latency(), QString());  // nobody listens while a run aborts: no probe
    QCOMPARE(row.color, redColor);
}

// Where hosts do not answer pings every row's probe waits a second; a stop request ends the
// waiting probes at once, so the run ends well before their second is over.
void TestWorker::stopEndsUnansweredProbesAtOnce()
{
    latencyprobe::setEchoesUnanswered(true);
    QList<quint16> answering;
    for (int i = 0; i < 30; ++i) {
        answering << fixture->addProxy(ProxyBehaviour::working());
        QVERIFY(answering.last());
    }
    // Keeps the run from ending by itself.
    QVERIFY(fixture->addProxy(ProxyBehaviour::silentProxy()));
    Run run(fixture->entries());
    // Every answering proxy has been asked all three: their probes are waiting (or about to).
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(answering.cbegin(), answering.cend(),
                                         [this](quint16 port) { return fixture->requests(port).size() == 4; }),
                             30000);

    run.stop();
    // Well before the probes' own second is over.
    QVERIFY(run.waitForEnd(latencyprobe::timeoutMs / 2));
    QCOMPARE(run.ends, 1);
    QCOMPARE(run.rows.size(), 31);
    for (const Row& r : qAsConst(run.rows))
        QCOMPARE(r.latency(), QString());
}

// A check of nothing ends at once, with its end signal and no row.
// Where hosts do not answer pings, each row's probe waits its second on the check thread's loop,
// beside the others: thirty rows take about a second, not thirty.
void TestWorker::unansweredProbesWaitSideBySide()
{
    latencyprobe::setEchoesUnanswered(true);
    for (int i = 0; i < 30; ++i)
        QVERIFY(fixture->addProxy(ProxyBehaviour::working()));
    Run run(fixture->entries());
    QVERIFY(run.waitForEnd(15000));
    QCOMPARE(run.rows.size(), 30);
    for (const Row& r : qAsConst(run.rows)) {
        QCOMPARE(r.latency(), QString());
        QCOMPARE(r.http(), QStringLiteral("200 OK"));
    }
}

void TestWorker::emptyListEndsAtOnce()
{
    Run run({});
    QVERIFY(run.waitForEnd(10000));
    QCOMPARE(run.ends, 1);
    QVERIFY(run.rows.isEmpty());
}

void TestWorker::countryLookup_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("country");
    QTest::newRow("public address") << "8.8.8.8" << "United States";
    QTest::newRow("another country") << "193.0.6.139" << "Netherlands";
    QTest::newRow("loopback") << "127.0.0.1" << "";
    QTest::newRow("host name") << "localhost" << "";
    QTest::newRow("empty") << "" << "";
}

void TestWorker::countryLookup()
{
    QFETCH(QString, host);
    QFETCH(QString, country);
    const CountryDatabase database = openCountryDatabase();
    QVERIFY(database);
    QCOMPARE(countryName(database.get(), host), country);
}

void TestWorker::missingCountryDatabase()
{
    QVERIFY(QFile::remove(workdir->filePath("GeoIP.dat")));
    StderrCapture stderrText;
    QVERIFY(!openCountryDatabase());
    QCOMPARE(countryName(nullptr, QStringLiteral("8.8.8.8")), QString());

    // The checker works on without countries, and says nothing about it.
    const Row row = checkOne(ProxyBehaviour::working());
    QCOMPARE(row.http(), QStringLiteral("200 OK"));
    QCOMPARE(row.country(), QString());
    QCOMPARE(row.color, greenColor);
    QCOMPARE(stderrText.text(), QByteArray());

    // A named pipe in its place is no database either, and opening it does not wait for a writer.
    QVERIFY(::mkfifo(qPrintable(workdir->filePath("GeoIP.dat")), 0600) == 0);
    QVERIFY(!openCountryDatabase());
}

// The database is read by the run on its own thread, never where the checker is made (the GUI
// thread), and a file far beyond any country database is not read at all.
void TestWorker::countryDatabaseOpenedByTheRunWithinBounds()
{
    {
        const Worker notStarted(QStringList{QStringLiteral("127.0.0.1:1")});
        QVERIFY(!holdsOpen(QStringLiteral("/GeoIP.dat")));
    }

    // A 3 GiB file that takes no room: the rows come without countries.
    QVERIFY(QFile::remove(workdir->filePath("GeoIP.dat")));
    QFile huge(workdir->filePath("GeoIP.dat"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    QVERIFY(huge.resize(qint64(3) << 30));
    huge.close();
    QVERIFY(!openCountryDatabase());
    const Row row = checkOne(ProxyBehaviour::working());
    QCOMPARE(row.http(), QStringLiteral("200 OK"));
    QCOMPARE(row.country(), QString());
    QVERIFY(!holdsOpen(QStringLiteral("/GeoIP.dat")));
}

QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
