// Proxy checker at scale: 100, 500 and 1,000 loopback proxies checked by one run.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_checker [count ...]
//
// The proxies are served by a child process (this program with --serve N), so the figures of
// this process are the checker's alone: wall time until the run ends, rows per second, the
// longest stall of the GUI thread while rows arrive, and the peak of threads and open files.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "proxy/worker.h"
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
    qint64 firstRowMs = 0;
    qint64 longestRowUs = 0;  // one row's handling on the GUI thread, wall clock
    qint64 longestRowCpuUs = 0;  // the same in CPU time of the GUI thread
    int peakThreads = 0;
    int peakFiles = 0;
    int baseThreads = 0;
    int baseFiles = 0;
    bool ended = false;
};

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

    // Rows land in a tree as on the Proxy page.
    QTreeWidget tree;
    tree.setColumnCount(7);
    tree.setSortingEnabled(true);
    tree.show();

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
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    QElapsedTimer wall;
    wall.start();
    auto* worker = new Worker(entries);
    f.constructMs = wall.elapsed();
    auto* thread = new QThread;
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &Worker::doWork);
    QObject::connect(worker, &Worker::finished, thread, &QThread::quit);
    QObject::connect(worker, &Worker::allProxiesFinished, thread, &QThread::quit);
    QObject::connect(worker, &Worker::finished, worker, &QObject::deleteLater);

    QEventLoop loop;
    QObject::connect(worker, &Worker::dataReady, &tree, [&](const QStringList& data, const QColor& color) {
        QElapsedTimer own;
        own.start();
        const qint64 cpuBefore = threadCpuUs();
        auto* item = new QTreeWidgetItem(&tree);
        for (int i = 0; i < data.size(); ++i) {
            item->setText(i, data.at(i).trimmed());
            item->setForeground(i, color);
        }
        if (f.rows++ == 0)
            f.firstRowMs = wall.elapsed();
        if (color == greenColor)
            ++f.green;
        f.longestRowUs = std::max(f.longestRowUs, own.nsecsElapsed() / 1000);
        f.longestRowCpuUs = std::max(f.longestRowCpuUs, threadCpuUs() - cpuBefore);
    });
    QObject::connect(worker, &Worker::allProxiesFinished, &tree, [&] {
        f.wallMs = wall.elapsed();
        f.ended = true;
        loop.quit();
    });

    // The GUI thread's longest gap between two 5 ms ticks, counted once the first row is in.
    QTimer ticker;
    QElapsedTimer sinceTick;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (f.rows > 0 && sinceTick.elapsed() > f.longestStallMs) {
            f.longestStallMs = sinceTick.elapsed();
            f.stallAtMs = wall.elapsed();
        }
        sinceTick.restart();
    });
    sinceTick.start();
    ticker.start(5);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);

    thread->start(QThread::TimeCriticalPriority);
    loop.exec();
    ticker.stop();
    thread->wait();
    delete thread;
    sampling = false;
    sampler.join();
    f.peakThreads = peakThreads;
    f.peakFiles = peakFiles;

    server.closeWriteChannel();
    if (!server.waitForFinished(10000))
        server.kill();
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

    std::printf("%8s %10s %10s %9s %9s %7s %7s %10s %9s %8s %8s %13s %12s\n", "proxies", "construct", "first row",
                "wall", "rows/s", "rows", "green", "stall max", "stall at", "row max", "row cpu", "peak threads", "peak files");
    for (int count : counts) {
        Figures f;
        if (!measure(count, f)) {
            std::printf("%8d  could not start the loopback proxies\n", count);
            continue;
        }
        const double rate = f.wallMs > 0 ? f.rows * 1000.0 / f.wallMs : 0;
        std::printf("%8d %8lldms %8lldms %7lldms %9.0f %7d %7d %8lldms %7lldms %6lldus %6lldus %6d (+%d) %6d (+%d)%s\n", f.proxies,
                    f.constructMs, f.firstRowMs, f.wallMs, rate, f.rows, f.green, f.longestStallMs, f.stallAtMs, f.longestRowUs, f.longestRowCpuUs,
                    f.peakThreads,
                    f.peakThreads - f.baseThreads, f.peakFiles, f.peakFiles - f.baseFiles,
                    f.ended ? "" : "  (did not end within 120 s)");
        std::fflush(stdout);
    }
    return 0;
}
