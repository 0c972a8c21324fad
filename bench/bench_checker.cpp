// Proxy checker at scale: 100, 500 and 1,000 loopback proxies checked by one run.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_checker [count ...]
//
// The proxies are served by a child process (this program with --serve N), so the figures of
// this process are the checker's alone: wall time until the run ends, rows per second, the
// longest stall of the GUI thread while rows arrive, and the peak of threads and open files.
// The run is started and shown by the Proxy page, as the user starts it.
#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QTextStream>
#include <QThread>
#include <QAbstractItemModel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "browser/mywebview.h"
#include "proxy/proxy.h"
#include "proxy/worker.h"
#include "ui_proxy.h"
#include "widgets/colors.h"

#include "proxyfixture.h"
#include "testcertificates.h"

namespace {

int serve(int count)
{
    TestCertificates::ensure();
    ProxyFixture fixture(Worker::testHost);
    for (int i = 0; i < count; ++i) {
        if (fixture.addProxy(ProxyBehaviour::working()) == 0)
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

int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return 0;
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
    bool ended = false;
    double cpuSelfS = 0;      // CPU time of this process during the run
    double cpuServerS = 0;    // and of the loopback proxies' process, all its life
};

double cpuSeconds(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool measure(int count, Figures& f)
{
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), QString::number(count)});
    if (!server.waitForStarted(10000))
        return false;
    QByteArray caPem;
    QStringList entries;
    QElapsedTimer setup;
    setup.start();
    while (setup.elapsed() < 120000) {
        if (!server.canReadLine() && !server.waitForReadyRead(1000))
            continue;
        const QByteArray line = server.readLine();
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

    // The Proxy page runs the check, in a working directory of its own ("./GeoIP.dat" linked in).
    QTemporaryDir workdir;
    const QString previousDir = QDir::currentPath();
    QDir::setCurrent(workdir.path());
    QFile::link(QStringLiteral("/usr/share/GeoIP/GeoIP.dat"), QStringLiteral("GeoIP.dat"));
    auto page = std::make_unique<Proxy>();
    page->show();
    for (const QString& entry : entries)
        page->addProxyEntry(entry);
    emit page->readyForProxyChecking();
    QTreeWidget* tree = page->ui->ProxyFetcherChecker_treeWidget;

    f = Figures();
    f.proxies = count;
    f.baseThreads = threadCount();
    f.baseFiles = countEntries("/proc/self/fd");

    std::atomic<bool> sampling{true};
    std::atomic<int> peakThreads{0}, peakFiles{0};
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads.load(), threadCount() - 1);  // less the sampler
            peakFiles = std::max(peakFiles.load(), countEntries("/proc/self/fd") - 1);  // less the listing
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
    while (!f.ended && limit.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    while (f.ended && !page->findChildren<QThread*>().isEmpty() && limit.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ticker.stop();
    f.cpuSelfS = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        f.green += tree->topLevelItem(i)->foreground(0).color() == greenColor;
    // A run that did not end is stopped; the page waits for its thread as it goes.
    page.reset();
    sampling = false;
    sampler.join();
    f.peakThreads = peakThreads;
    f.peakFiles = peakFiles;
    QDir::setCurrent(previousDir);

    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    server.closeWriteChannel();
    if (!server.waitForFinished(10000))
        server.kill();
    server.waitForFinished(10000);
    f.cpuServerS = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args.first() == QLatin1String("--serve"))
        return serve(args.at(1).toInt());

    QList<int> counts;
    for (const QString& a : args)
        counts << a.toInt();
    if (counts.isEmpty())
        counts = {100, 500, 1000};

    std::printf("%8s %10s %10s %9s %9s %7s %7s %10s %9s %9s %8s %8s %13s %12s\n", "proxies", "start", "first row",
                "wall", "rows/s", "rows", "green", "stall max", "stall at", "end stall", "row max", "row cpu", "peak threads", "peak files");
    for (int count : counts) {
        Figures f;
        if (!measure(count, f)) {
            std::printf("%8d  could not start the loopback proxies\n", count);
            continue;
        }
        const double rate = f.wallMs > 0 ? f.rows * 1000.0 / f.wallMs : 0;
        std::printf("%8d %8lldms %8lldms %7lldms %9.0f %7d %7d %8lldms %7lldms %7lldms %6lldus %6lldus %6d (+%d) %6d (+%d)%s\n", f.proxies,
                    f.constructMs, f.firstRowMs, f.wallMs, rate, f.rows, f.green, f.longestStallMs, f.stallAtMs, f.endStallMs, f.longestRowUs, f.longestRowCpuUs,
                    f.peakThreads,
                    f.peakThreads - f.baseThreads, f.peakFiles, f.peakFiles - f.baseFiles,
                    f.ended ? "" : "  (did not end within 120 s)");
        std::printf("%8s CPU: checker process %.1f s, proxies process %.1f s; GUI thread busy %lld ms of its longest stall\n",
                    "", f.cpuSelfS, f.cpuServerS, f.stallCpuMs);
        std::fflush(stdout);
    }
    return 0;
}
