// Importing a 100,000-line proxy list file, and fetching a list page of 10,000 rows from loopback:
// the time until the tree shows the result, and the longest pass of the GUI thread meanwhile.
// Then hostile list sources served by a second process as fast as the sockets take (one and
// eight endless sources, a gzip body inflating 300 times, 100,000 nested elements), each in a
// main window whose start-up work is over: the peak of the browser's resident memory above the
// start, the largest list source process, the longest GUI pass, the time until the fetch
// completes against the bounds, and Ctrl+Q during such a fetch (until the window is gone, the
// settings written and no list source process left). Last, eight ordinary list pages of 300 KB
// each (every row given).
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_proxylists [rounds]
// IMPORT_ONLY=1 leaves out the rebuild of the tree after the import.
#include <QApplication>
#include <QProgressBar>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "listsourcepeer.h"
#include "proxy/listsourceload.h"
#include "proxy/proxy.h"
#include "shell/mainwindow.h"
#include "shell/pagelookup.h"
#include "sourcepages.h"
#include "proxy/proxysources.h"
#include "shell/filedialogs.h"
#include "testworkdir.h"
#include "ui_proxy.h"

namespace {

// The longest gap between two passes of the event loop while it is running.
struct StallWatch {
    StallWatch()
    {
        QObject::connect(&tick, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart());
        });
        tick.start(0);
        since.start();
    }
    QTimer tick;
    QElapsedTimer since;
    qint64 longest = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void importRound(std::vector<double>* total, std::vector<double>* stall)
{
    TestWorkdir dir;
    QByteArray file;
    for (int i = 0; i < 100000; ++i)
        file += QByteArray::number(10 + i / 65536) + '.' + QByteArray::number((i / 256) % 256) + '.' +
                QByteArray::number(i % 256) + ".1:" + QByteArray::number(1024 + i % 50000) + "\r\n";
    dir.writeFile("list.txt", file);
    Proxy page;
    if (qEnvironmentVariableIsSet("IMPORT_ONLY"))
        QObject::disconnect(&page, &Proxy::readyForProxyChecking, &page, &Proxy::proxyListReady);
    const QString path = dir.filePath("list.txt");
    FileDialogs::setAnswer([path](const FileDialogs::Request&) { return path; });

    StallWatch watch;
    QElapsedTimer timer;
    QTimer::singleShot(0, [&] {
        watch.since.restart();
        timer.start();
        page.ui->ImportProxies_pushButton->click();
    });
    QSignalSpy ready(&page, &Proxy::readyForProxyChecking);
    ready.wait(60000);
    total->push_back(timer.elapsed());
    QTimer::singleShot(0, [] {});
    QCoreApplication::processEvents();
    stall->push_back(double(watch.longest));
    if (page.ui->ProxyFetcherChecker_treeWidget->topLevelItemCount() != 100000)
        std::printf("import: unexpected row count %d\n", page.ui->ProxyFetcherChecker_treeWidget->topLevelItemCount());
    FileDialogs::clearAnswer();
}

void fetchRound(std::vector<double>* total, std::vector<double>* stall)
{
    TestWorkdir dir;
    Proxy page;
    StallWatch watch;
    QSignalSpy ready(&page, &Proxy::readyForProxyChecking);
    QElapsedTimer timer;
    timer.start();
    watch.since.restart();
    page.ui->GetProxies_pushButton->click();
    ready.wait(60000);
    total->push_back(timer.elapsed());
    QCoreApplication::processEvents();
    stall->push_back(double(watch.longest));
    if (page.ui->ProxyFetcherChecker_treeWidget->topLevelItemCount() != 10000)
        std::printf("fetch: unexpected row count %d\n", page.ui->ProxyFetcherChecker_treeWidget->topLevelItemCount());
}


QByteArray targetOf(int source)
{
    return ProxySources::url(ProxySources::Source(source))
        .toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded)
        .toLatin1();
}

// Calls `each` with the pid and the stat fields after the name of every list source process
// this one started.
void forEachListSource(const std::function<void(const QString&, const QList<QByteArray>&)>& each)
{
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    const QByteArray name = "(" + QByteArray(ListSourceLoad::programName()).left(15) + ")";
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (line.contains(name) && fields.value(1) == self)
            each(pid, fields);
    }
}

// Resident memory of the list source processes this one started, the largest of them.
long largestListSourceMb()
{
    long largest = 0;
    forEachListSource([&largest](const QString& pid, const QList<QByteArray>&) {
        QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
        if (statm.open(QIODevice::ReadOnly)) {
            const long pages = statm.readAll().split(' ').value(1).toLong();
            largest = std::max(largest, pages * sysconf(_SC_PAGESIZE) / (1024 * 1024));
        }
    });
    return largest;
}

int listSourceProcesses()
{
    int count = 0;
    forEachListSource([&count](const QString&, const QList<QByteArray>& fields) { count += fields.value(0) != "Z"; });
    return count;
}

// A main window as the user has it: shown, and its start-up work (rule files, the cipher list,
// the first tab) over before anything is measured.
std::unique_ptr<MainWindow> settledWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
    window->show();
    if (!QTest::qWaitForWindowActive(window.get()))
        std::printf("the window never became active\n");
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return window;
}

// One fetch in a main window of its own: the time until it completes, the peak of resident
// memory above the start and of the largest list source process (sampled every 20 ms on a
// thread of their own), the rows, and the longest GUI pass until the last report.
struct ListFetch {
    double ms = 0;
    long peakMb = 0;
    long childMb = 0;
    int rows = 0;
    qint64 stallMs = 0;
};

ListFetch fetchFrom(const QUrl& base)
{
    TestWorkdir dir;
    dir.writeFile("config.ini", "[general_settings]\nhome_page=about:blank\n");
    auto window = settledWindow();
    Proxy* page = findPage<Proxy>(window.get());
    ProxySources::setBaseUrlOverride(base);
    const long startMb = ListSourceLoad::residentMb();
    std::atomic<long> peak{startMb};
    std::atomic<long> child{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), ListSourceLoad::residentMb());
            child = std::max(child.load(), largestListSourceMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ListFetch f;
    StallWatch watch;
    qint64 stallAtEnd = -1;
    QObject::connect(page->ui->ProxyFetching_progressBar, &QProgressBar::valueChanged, &watch.tick, [&](int value) {
        if (value == proxySourceCount && stallAtEnd < 0)
            stallAtEnd = std::max(watch.longest, watch.since.elapsed());
    });
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    QElapsedTimer timer;
    timer.start();
    watch.since.restart();
    page->ui->GetProxies_pushButton->click();
    ready.wait(120000);
    f.ms = timer.elapsed();
    QCoreApplication::processEvents();
    sampling = false;
    sampler.join();
    f.peakMb = peak - startMb;
    f.childMb = child;
    f.rows = page->ui->ProxyFetcherChecker_treeWidget->topLevelItemCount();
    f.stallMs = stallAtEnd >= 0 ? stallAtEnd : watch.longest;
    return f;
}

// Ctrl+Q while the sources are being read: the time until the window is gone with its settings
// written and no list source process is left.
void quitDuringFetch(const QUrl& base, ListSourcePeer& server, double* ms, bool* saved)
{
    TestWorkdir dir;
    dir.writeFile("config.ini", "[general_settings]\nhome_page=about:blank\n");
    auto window = settledWindow();
    Proxy* page = findPage<Proxy>(window.get());
    ProxySources::setBaseUrlOverride(base);
    const qint64 before = server.streamed();
    page->ui->GetProxies_pushButton->click();
    QElapsedTimer wait;
    wait.start();
    // Under way: the processes run and, where a source streams, a few MB have gone out.
    while (wait.elapsed() < 1500 || (server.streamed() - before < (1 << 20) && wait.elapsed() < 5000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    while (window->isVisible() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    window.reset();
    while (listSourceProcesses() > 0 && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    *ms = timer.elapsed();
    QFile file(dir.filePath("config.ini"));
    *saved = file.open(QIODevice::ReadOnly) && file.readAll().contains("[proxy_settings]");
}

// The sources of one row: `hostile` set as the row says, every other source an ordinary page of
// 200 rows (their count into `expected`).
using Setup = std::function<void(ListSourcePeer&, const QByteArray& target)>;

void serveRow(ListSourcePeer& server, const QList<int>& hostile, const Setup& setup, int* expected)
{
    server.clear();
    *expected = 0;
    for (int source = 0; source < proxySourceCount; ++source) {
        if (hostile.contains(source)) {
            setup(server, targetOf(source));
            continue;
        }
        QStringList entries;
        server.setPage(targetOf(source), sourcePage(ProxySources::Source(source), 200, &entries));
        *expected += entries.size();
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    std::vector<double> importTotal, importStall;
    for (int i = 0; i < rounds; ++i)
        importRound(&importTotal, &importStall);
    std::printf("import 100,000 lines: median %.0f ms, longest GUI pass median %.0f ms (max %.0f)\n",
                median(importTotal), median(importStall), *std::max_element(importStall.begin(), importStall.end()));

    ListSourcePeer server;
    if (!server.start()) {
        std::printf("list sources: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    ProxySources::setBaseUrlOverride(server.url());
    QByteArray html = "<html><body><table><tr class=Even><td>Host</td><td>Port</td></tr>";
    for (int i = 0; i < 10000; ++i)
        html += QByteArray("<tr class=") + (i % 2 ? "Odd" : "Even") + "><td>10." + QByteArray::number(i / 256) + '.' +
                QByteArray::number(i % 256) + ".1</td><td>" + QByteArray::number(1024 + i) + "</td><td>x</td></tr>";
    html += "</table></body></html>";
    for (int source = 0; source < proxySourceCount; ++source)
        server.setPage(targetOf(source), source == ProxySources::FreeProxyList ? html : QByteArray("<html></html>"));

    std::vector<double> fetchTotal, fetchStall;
    for (int i = 0; i < rounds; ++i)
        fetchRound(&fetchTotal, &fetchStall);
    std::printf("fetch a 10,000-row page: median %.0f ms, longest GUI pass median %.0f ms (max %.0f)\n",
                median(fetchTotal), median(fetchStall), *std::max_element(fetchStall.begin(), fetchStall.end()));

    // The scrape alone, on the same page already loaded.
    QWebPage loaded;
    QSignalSpy done(loaded.mainFrame(), &QWebFrame::loadFinished);
    loaded.mainFrame()->setHtml(QString::fromUtf8(html), server.url());
    if (done.isEmpty())
        done.wait(60000);
    std::vector<double> scrapeTotal;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QStringList entries = ProxySources::scrape(loaded.mainFrame()->documentElement(),
                                                         ProxySources::rule(ProxySources::FreeProxyList));
        scrapeTotal.push_back(timer.elapsed());
        if (entries.size() != 10000)
            std::printf("scrape: unexpected entry count %d\n", entries.size());
    }
    std::printf("scrape alone: median %.0f ms\n", median(scrapeTotal));

    // Hostile sources, each row in fresh main windows, then eight ordinary pages of 300 KB each.
    const QList<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    const QList<int> one{ProxySources::Xroxy};
    struct Row {
        const char* name;
        QList<int> hostile;
        Setup setup;
    };
    const Row rows[] = {
        {"one endless source", one, [](ListSourcePeer& p, const QByteArray& t) { p.setEndless(t); }},
        {"eight endless sources", all, [](ListSourcePeer& p, const QByteArray& t) { p.setEndless(t); }},
        {"a gzip body inflating 300x", one,
         [](ListSourcePeer& p, const QByteArray& t) { p.setBomb(t, 300 << 20); }},
        {"100,000 nested elements", one,
         [](ListSourcePeer& p, const QByteArray& t) {
             p.setPage(t, "<html><body>" + QByteArray("<div>").repeated(100000) + "</body></html>");
         }},
    };
    const double boundMs = ProxySources::timeLimitMs();
    std::printf("goals: browser memory at most +256 MB, longest GUI pass at most 100 ms, fetch complete within the"
                " bound + 5 s (%.0f ms from the answer's first byte; %.0f ms for it to begin), Ctrl+Q ends within"
                " 5 s with the settings written; list source processes bounded at %d MB each\n",
                boundMs + 5000, double(ProxySources::startLimitMs()), ProxySources::memoryLimitMb());
    for (const Row& row : rows) {
        int expected = 0;
        serveRow(server, row.hostile, row.setup, &expected);
        std::vector<double> ms, peak, child, stall;
        int wrongRows = 0;
        for (int i = 0; i < rounds; ++i) {
            const ListFetch f = fetchFrom(server.url());
            ms.push_back(f.ms);
            peak.push_back(f.peakMb);
            child.push_back(f.childMb);
            stall.push_back(double(f.stallMs));
            wrongRows += f.rows != expected;
        }
        std::vector<double> quitMs;
        bool allSaved = true;
        for (int i = 0; i < rounds; ++i) {
            double q = 0;
            bool saved = false;
            quitDuringFetch(server.url(), server, &q, &saved);
            quitMs.push_back(q);
            allSaved = allSaved && saved;
        }
        std::printf("%s: fetch complete median %.0f ms (max %.0f; goal %.0f), browser memory above the start median"
                    " %+.0f MB (max %+.0f; goal +256), largest list source process max %.0f MB (bound %d),"
                    " longest GUI pass median %.0f ms (max %.0f; goal 100), the other sources' rows %s,"
                    " Ctrl+Q median %.0f ms (max %.0f; goal 5000), settings written: %s\n",
                    row.name, median(ms), *std::max_element(ms.begin(), ms.end()), boundMs + 5000, median(peak),
                    *std::max_element(peak.begin(), peak.end()), *std::max_element(child.begin(), child.end()),
                    ProxySources::memoryLimitMb(), median(stall), *std::max_element(stall.begin(), stall.end()),
                    wrongRows ? "NOT all given" : "all given", median(quitMs),
                    *std::max_element(quitMs.begin(), quitMs.end()), allSaved ? "every time" : "NOT every time");
    }

    server.clear();
    int expected = 0;
    for (int source = 0; source < proxySourceCount; ++source) {
        QStringList entries;
        server.setPage(targetOf(source),
                       sourcePage(ProxySources::Source(source), 0, &entries, QByteArray(), 300 * 1024));
        expected += entries.size();
    }
    std::vector<double> ordinaryMs, ordinaryPeak, ordinaryStall;
    for (int i = 0; i < rounds; ++i) {
        const ListFetch f = fetchFrom(server.url());
        ordinaryMs.push_back(f.ms);
        ordinaryPeak.push_back(f.peakMb);
        ordinaryStall.push_back(double(f.stallMs));
        if (f.rows != expected)
            std::printf("ordinary pages: %d rows of %d\n", f.rows, expected);
    }
    std::printf("eight ordinary pages of 300 KB (%d rows): fetch complete median %.0f ms, browser memory above the"
                " start median %+.0f MB, longest GUI pass median %.0f ms (max %.0f)\n",
                expected, median(ordinaryMs), median(ordinaryPeak), median(ordinaryStall),
                *std::max_element(ordinaryStall.begin(), ordinaryStall.end()));
    return 0;
}
