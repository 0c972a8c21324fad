// Proxy checker at scale: 100, 500 and 1,000 loopback proxies checked by one run, each size at
// the hard limit of open files and at the default soft limit of 1,024; then 1,000 entries of
// which 900 take connections and never answer, and 10 proxies that send header lines without
// end, both at 1,024; then Stop and quitting during a run of 100 proxies whose latency probes go
// unanswered; and the latency column of 192 loopback proxies whose probes wait side by side,
// against `ping -c 3` (iputils-ping) to the same host.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_checker [count ...]
//   QT_QPA_PLATFORM=offscreen build/bench/bench_checker latency [rounds]
//
// The proxies are served by a child process (this program with --serve N SILENT ENDLESS), so the
// figures of this process are the checker's alone: wall time until the run ends, rows per
// second, the longest stall of the GUI thread while rows arrive, the peak of threads and open
// files, and the peak of resident memory above what the process held before the run.
// The run is started and shown by the Proxy page, as the user starts it.
#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QTextStream>
#include <QThread>
#include <QAbstractItemModel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "browser/mywebview.h"
#include "proxy/latencyprobe.h"
#include "proxy/proxy.h"
#include "proxy/worker.h"
#include "ui_proxy.h"
#include "widgets/colors.h"

#include "processfigures.h"
#include "proxyfixture.h"
#include "testcertificates.h"

namespace {

// The soft limit on open files; the hard one for 0.
void setOpenFileLimit(rlim_t soft)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft == 0 ? limit.rlim_max : std::min(soft, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t openFileLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

int serve(int working, int silent, int endless)
{
    // The proxies' side holds every connection of the run: it is not what is measured.
    setOpenFileLimit(0);
    TestCertificates::ensure();
    ProxyFixture fixture(Worker::testHost);
    // The silent and endless ones spread evenly through the list.
    const int count = working + silent + endless;
    int silentMade = 0, endlessMade = 0;
    for (int i = 0; i < count; ++i) {
        ProxyBehaviour behaviour = ProxyBehaviour::working();
        if (endlessMade < endless && qint64(endlessMade) * count <= qint64(i) * endless) {
            behaviour = ProxyBehaviour::endlessProxy(ProxyBehaviour::EndlessHeaderLines);
            ++endlessMade;
        } else if (silentMade < silent && qint64(silentMade) * count <= qint64(i) * silent) {
            behaviour = ProxyBehaviour::silentProxy();
            ++silentMade;
        }
        if (fixture.addProxy(behaviour) == 0)
            return 1;
    }
    QTextStream out(stdout);
    out << TestCertificates::caCertificate().toPem();
    for (const QString& entry : fixture.entries())
        out << "PROXY " << entry << '\n';
    out << "READY" << Qt::endl;
    // Serves until the parent closes our stdin.
    QSocketNotifier stdinClosed(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinClosed, &QSocketNotifier::activated, qApp, [] {
        char c;
        if (::read(STDIN_FILENO, &c, 1) <= 0)
            qApp->quit();
    });
    return qApp->exec();
}

// Resident memory of this process in KiB, from /proc.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

int countEntries(const char* dir)
{
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

qint64 threadCpuUs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Figures {
    int proxies = 0;
    qint64 constructMs = 0;
    qint64 wallMs = 0;
    int rows = 0;
    int green = 0;
    qint64 longestStallMs = 0;
    qint64 stallAtMs = 0;
    qint64 endStallMs = 0;  // from the end of the run until its thread is gone
    qint64 stallCpuMs = 0;  // the GUI thread's CPU time within its longest stall
    qint64 firstRowMs = 0;
    qint64 longestRowUs = 0;  // one row's handling on the GUI thread, wall clock
    qint64 longestRowCpuUs = 0;  // the same in CPU time of the GUI thread
    int peakThreads = 0;
    int peakFiles = 0;
    int baseThreads = 0;
    int baseFiles = 0;
    long baseRssKb = 0;
    long peakRssKb = 0;
    bool ended = false;
    double cpuSelfS = 0;      // CPU time of this process during the run
    double cpuServerS = 0;    // and of the loopback proxies' process, all its life
    std::vector<double> latencies;  // of the rows that have one, in milliseconds
};

double cpuSeconds(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The loopback proxies in a child process, their CA trusted here.
struct ProxyServer {
    QProcess process;
    QStringList entries;

    bool start(int count, int silent = 0, int endless = 0)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--serve"), QString::number(count - silent - endless), QString::number(silent),
                       QString::number(endless)});
        if (!process.waitForStarted(10000))
            return false;
        QByteArray caPem;
        QElapsedTimer setup;
        setup.start();
        while (setup.elapsed() < 120000) {
            if (!process.canReadLine() && !process.waitForReadyRead(1000))
                continue;
            const QByteArray line = process.readLine();
            if (line.startsWith("READY"))
                break;
            if (line.startsWith("PROXY "))
                entries << QString::fromLatin1(line.mid(6).trimmed());
            else
                caPem += line;
        }
        if (entries.size() != count)
            return false;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(conf.caCertificates() + QSslCertificate::fromData(caPem));
        QSslConfiguration::setDefaultConfiguration(conf);
        return true;
    }
    // The CPU time of the proxies' process, all its life.
    double stop()
    {
        const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
        return cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    }
};

// The Proxy page with the list in its tree, in a working directory of its own ("./GeoIP.dat"
// linked in); the previous directory is restored when it goes.
struct PageUnderTest {
    explicit PageUnderTest(const QStringList& entries) : previousDir(QDir::currentPath())
    {
        QDir::setCurrent(workdir.path());
        QFile::link(QStringLiteral("/usr/share/GeoIP/GeoIP.dat"), QStringLiteral("GeoIP.dat"));
        page = std::make_unique<Proxy>();
        page->show();
        for (const QString& entry : entries)
            page->addProxyEntry(entry);
        emit page->readyForProxyChecking();
    }
    ~PageUnderTest()
    {
        page.reset();
        QDir::setCurrent(previousDir);
    }
    QTemporaryDir workdir;
    QString previousDir;
    std::unique_ptr<Proxy> page;
};

bool measure(int count, Figures& f, int silent = 0, int endless = 0)
{
    ProxyServer server;
    if (!server.start(count, silent, endless))
        return false;
    const QStringList& entries = server.entries;

    auto under = std::make_unique<PageUnderTest>(entries);
    Proxy* page = under->page.get();
    QTreeWidget* tree = page->ui->ProxyFetcherChecker_treeWidget;

    f = Figures();
    f.proxies = count;
    f.baseThreads = processThreads();
    f.baseFiles = countEntries("/proc/self/fd");
    f.baseRssKb = residentKb();

    std::atomic<bool> sampling{true};
    std::atomic<int> peakThreads{0}, peakFiles{0};
    std::atomic<long> peakRss{0};
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads.load(), processThreads() - 1);  // less the sampler
            peakFiles = std::max(peakFiles.load(), countEntries("/proc/self/fd") - 1);  // less the listing
            peakRss = std::max(peakRss.load(), residentKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // The GUI thread's longest gap between two 5 ms ticks, counted once the first row is in, and
    // the longest time one row's handling took (wall clock and the GUI thread's CPU time).
    QElapsedTimer wall;
    QElapsedTimer sinceTick;
    qint64 rowStartUs = 0, rowStartCpuUs = 0;
    QObject::connect(tree->model(), &QAbstractItemModel::rowsAboutToBeInserted, [&] {
        rowStartUs = wall.nsecsElapsed() / 1000;
        rowStartCpuUs = threadCpuUs();
    });
    QObject::connect(tree->model(), &QAbstractItemModel::rowsInserted, [&] {
        if (f.rows++ == 0)
            f.firstRowMs = wall.elapsed();
        f.longestRowUs = std::max(f.longestRowUs, wall.nsecsElapsed() / 1000 - rowStartUs);
        f.longestRowCpuUs = std::max(f.longestRowCpuUs, threadCpuUs() - rowStartCpuUs);
    });
    QTimer ticker;
    qint64 tickCpuUs = threadCpuUs();
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (f.ended) {
            f.endStallMs = std::max(f.endStallMs, sinceTick.elapsed());
        } else if (f.rows > 0 && sinceTick.elapsed() > f.longestStallMs) {
            f.longestStallMs = sinceTick.elapsed();
            f.stallAtMs = wall.elapsed();
            f.stallCpuMs = (threadCpuUs() - tickCpuUs) / 1000;
        }
        tickCpuUs = threadCpuUs();
        sinceTick.restart();
        if (!page->isChecking() && f.rows > 0 && !f.ended) {
            f.wallMs = wall.elapsed();
            f.ended = true;
        }
    });

    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    wall.start();
    sinceTick.start();
    ticker.start(5);
    page->ui->CheckProxies_pushButton->click();
    f.constructMs = wall.elapsed();
    QElapsedTimer limit;
    limit.start();
    // Sleeps until the next event (the ticker's at the latest): with a time given, processEvents
    // would not wait at all, and the GUI thread would spin beside the checker.
    while (!f.ended && limit.elapsed() < 180000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    while (f.ended && !page->findChildren<QThread*>().isEmpty() && limit.elapsed() < 180000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ticker.stop();
    f.cpuSelfS = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        f.green += tree->topLevelItem(i)->foreground(0).color() == greenColor;
        const QString latency = tree->topLevelItem(i)->text(3);
        if (!latency.isEmpty())
            f.latencies.push_back(latency.toDouble());
    }
    // A run that did not end is stopped; the page waits for its thread as it goes.
    under.reset();
    sampling = false;
    sampler.join();
    f.peakThreads = peakThreads;
    f.peakFiles = peakFiles;
    f.peakRssKb = peakRss;
    f.cpuServerS = server.stop();
    return true;
}

struct StopFigures {
    int rowsBeforeStop = 0;
    qint64 stopMs = -1;  // from Stop until the stopped run's thread is gone
    qint64 quitMs = -1;  // the page's destruction during a run: stop, wait, save
    qint64 idleQuitMs = -1;  // the same without a run, for comparison
};

// Waits until every proxy of the run has answered and the rows queue behind unanswered probes
// (a second each), then measures Stop, and then quitting during a second such run.
bool measureStop(int count, StopFigures& f)
{
    ProxyServer server;
    if (!server.start(count))
        return false;
    latencyprobe::setEchoesUnanswered(true);
    auto under = std::make_unique<PageUnderTest>(server.entries);
    Proxy* page = under->page.get();
    QTreeWidget* tree = page->ui->ProxyFetcherChecker_treeWidget;

    const auto runUntilRowsQueue = [&] {
        page->ui->CheckProxies_pushButton->click();
        QElapsedTimer wait;
        wait.start();
        while (tree->topLevelItemCount() < 2 && wait.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };

    runUntilRowsQueue();
    f.rowsBeforeStop = tree->topLevelItemCount();
    QElapsedTimer timer;
    timer.start();
    page->ui->stopChecking_pushButton->click();
    while (!page->findChildren<QThread*>().isEmpty() && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    f.stopMs = timer.elapsed();

    runUntilRowsQueue();
    timer.restart();
    // The page's own end (stop, wait, save), not the removal of the test's working directory.
    under->page.reset();
    f.quitMs = timer.elapsed();
    under.reset();

    under = std::make_unique<PageUnderTest>(server.entries);
    timer.restart();
    under->page.reset();
    f.idleQuitMs = timer.elapsed();
    under.reset();

    latencyprobe::setEchoesUnanswered(false);
    server.stop();
    return true;
}

// The median and the 95th percentile of `v`, nearest rank.
std::pair<double, double> medianAndP95(std::vector<double> v)
{
    if (v.empty())
        return {-1, -1};
    std::sort(v.begin(), v.end());
    const auto rank = [&v](double p) { return v[std::min(v.size() - 1, size_t(std::ceil(p * v.size())) - 1)]; };
    return {rank(0.5), rank(0.95)};
}

// `ping -c 3` to `host`: its round-trip times in milliseconds, empty when it cannot run.
std::vector<double> pingTimes(const QString& host)
{
    QProcess ping;
    ping.start(QStringLiteral("ping"), {QStringLiteral("-c"), QStringLiteral("3"), host});
    std::vector<double> times;
    if (!ping.waitForFinished(30000))
        return times;
    const QRegularExpression time(QStringLiteral("time=([0-9.]+) ms"));
    auto it = time.globalMatch(QString::fromLatin1(ping.readAllStandardOutput()));
    while (it.hasNext())
        times.push_back(it.next().captured(1).toDouble());
    return times;
}

// 192 loopback proxies checked at once, their probes side by side: the latency column against
// what `ping -c 3` reports for the same host in the same round.
void latencyRounds(int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        Figures f;
        if (!measure(192, f)) {
            std::printf("latency: could not start the loopback proxies\n");
            return;
        }
        const std::vector<double> pinged = pingTimes(QStringLiteral("127.0.0.1"));
        const auto ours = medianAndP95(f.latencies);
        const auto theirs = medianAndP95(pinged);
        std::printf("192 probes side by side: %zu latencies, median %.0f ms, p95 %.0f ms; ping -c 3: median %.3f ms,"
                    " p95 %.3f ms; differences %.3f ms and %.3f ms\n",
                    f.latencies.size(), ours.first, ours.second, theirs.first, theirs.second,
                    std::fabs(ours.first - theirs.first), std::fabs(ours.second - theirs.second));
        std::fflush(stdout);
    }
}

void report(const Figures& f, const QByteArray& files)
{
    const double rate = f.wallMs > 0 ? f.rows * 1000.0 / f.wallMs : 0;
    std::printf("%8d %7s %8lldms %8lldms %7lldms %9.0f %7d %7d %8lldms %7lldms %7lldms %6lldus %6lldus %6d (+%d) %6d (+%d) %+7ld MB%s\n",
                f.proxies, files.constData(), f.constructMs, f.firstRowMs, f.wallMs, rate, f.rows, f.green,
                f.longestStallMs, f.stallAtMs, f.endStallMs, f.longestRowUs, f.longestRowCpuUs, f.peakThreads,
                f.peakThreads - f.baseThreads, f.peakFiles, f.peakFiles - f.baseFiles, (f.peakRssKb - f.baseRssKb) / 1024,
                f.ended ? "" : "  (did not end within 180 s)");
    std::printf("%8s CPU: checker process %.1f s, proxies process %.1f s; GUI thread busy %lld ms of its longest stall\n",
                "", f.cpuSelfS, f.cpuServerS, f.stallCpuMs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args.first() == QLatin1String("--serve"))
        return serve(args.at(1).toInt(), args.at(2).toInt(), args.at(3).toInt());

    // "latency [rounds]": only the latencies of 192 probes side by side against ping.
    if (!args.isEmpty() && args.first() == QLatin1String("latency")) {
        latencyRounds(args.size() > 1 ? std::max(1, args.at(1).toInt()) : 3);
        return 0;
    }
    // "stop": only Stop and quitting, five times.
    const bool stopOnly = args == QStringList{QStringLiteral("stop")};
    QList<int> counts;
    for (const QString& a : args)
        counts << a.toInt();
    if (stopOnly) {
        for (int i = 0; i < 5; ++i) {
            StopFigures stop;
            if (measureStop(100, stop))
                std::printf("100 proxies, probes unanswered (%d rows in when stopped): Stop %lld ms, quit during a run %lld ms"
                            " (without a run %lld ms)\n",
                            stop.rowsBeforeStop, stop.stopMs, stop.quitMs, stop.idleQuitMs);
        }
        return 0;
    }
    if (counts.isEmpty())
        counts = {100, 500, 1000};

    std::printf("%8s %7s %10s %10s %9s %9s %7s %7s %10s %9s %9s %8s %8s %13s %12s %10s\n", "proxies", "files", "start",
                "first row", "wall", "rows/s", "rows", "green", "stall max", "stall at", "end stall", "row max",
                "row cpu", "peak threads", "peak files", "memory");
    for (int count : counts) {
        // At the hard limit, then at the default soft limit of a desktop session.
        for (rlim_t limit : {rlim_t(0), rlim_t(1024)}) {
            setOpenFileLimit(limit);
            const QByteArray files = QByteArray::number(qulonglong(openFileLimit()));
            Figures f;
            if (!measure(count, f)) {
                std::printf("%8d %7s  could not start the loopback proxies\n", count, files.constData());
                continue;
            }
            report(f, files);
        }
    }

    // Mostly dead lists and hostile proxies, at the soft limit of a desktop session.
    setOpenFileLimit(1024);
    const QByteArray files = QByteArray::number(qulonglong(openFileLimit()));
    struct Mix {
        int count, silent, endless;
        const char* what;
    };
    for (const Mix& mix : {Mix{1000, 900, 0, "1,000 entries, 900 silent"}, Mix{10, 0, 10, "10 endless-header proxies"}}) {
        Figures f;
        std::printf("%s:\n", mix.what);
        if (!measure(mix.count, f, mix.silent, mix.endless)) {
            std::printf("%8d %7s  could not start the loopback proxies\n", mix.count, files.constData());
            continue;
        }
        report(f, files);
    }
    setOpenFileLimit(0);

    latencyRounds(3);

    // Where hosts do not answer pings.
    StopFigures stop;
    if (measureStop(100, stop)) {
        std::printf("100 proxies, probes unanswered (%d rows in when stopped): Stop %lld ms, quit during a run %lld ms"
                    " (without a run %lld ms)\n",
                    stop.rowsBeforeStop, stop.stopMs, stop.quitMs, stop.idleQuitMs);
    } else {
        std::printf("probes unanswered: could not start the loopback proxies\n");
    }
    return 0;
}
