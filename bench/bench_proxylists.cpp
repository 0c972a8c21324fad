// Importing a 100,000-line proxy list file, and fetching a list page of 10,000 rows from loopback:
// the time until the tree shows the result, and the longest pass of the GUI thread meanwhile.
// Then eight list sources that never end (the peak of resident memory above the start, the time
// until the fetch completes, and quitting the browser during such a fetch), and eight ordinary
// list pages of 300 KB each (every row given).
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_proxylists [rounds]
// IMPORT_ONLY=1 leaves out the rebuild of the tree after the import.
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "endlesspage.h"
#include "httpserver.h"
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

long residentMb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

QByteArray targetOf(int source)
{
    return ProxySources::url(ProxySources::Source(source))
        .toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded)
        .toLatin1();
}

// One fetch in a main window of its own: the time until it completes, the peak of resident
// memory above the start (sampled every 20 ms), the rows, and the longest GUI pass.
struct ListFetch {
    double ms = 0;
    long peakMb = 0;
    int rows = 0;
    qint64 stallMs = 0;
};

ListFetch fetchFrom(const QUrl& base)
{
    TestWorkdir dir;
    dir.writeFile("config.ini", "[general_settings]\nhome_page=about:blank\n");
    auto window = std::make_unique<MainWindow>();
    Proxy* page = findPage<Proxy>(window.get());
    ProxySources::setBaseUrlOverride(base);
    QCoreApplication::processEvents();
    const long startMb = residentMb();
    std::atomic<long> peak{startMb};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), residentMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ListFetch f;
    StallWatch watch;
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
    f.rows = page->ui->ProxyFetcherChecker_treeWidget->topLevelItemCount();
    f.stallMs = watch.longest;
    return f;
}

// The main window going (as after Ctrl+Q) while every source still streams: its time, and
// whether the Proxy page's group reached config.ini.
void quitDuringEndlessFetch(const QUrl& base, EndlessPage& server, double* ms, bool* saved)
{
    TestWorkdir dir;
    dir.writeFile("config.ini", "[general_settings]\nhome_page=about:blank\n");
    auto window = std::make_unique<MainWindow>();
    Proxy* page = findPage<Proxy>(window.get());
    ProxySources::setBaseUrlOverride(base);
    const qint64 before = server.streamed();
    page->ui->GetProxies_pushButton->click();
    QElapsedTimer wait;
    wait.start();
    while (server.streamed() - before < (1 << 20) && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    QElapsedTimer timer;
    timer.start();
    window->close();
    window.reset();
    *ms = timer.elapsed();
    QFile file(dir.filePath("config.ini"));
    *saved = file.open(QIODevice::ReadOnly) && file.readAll().contains("[proxy_settings]");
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

    HttpServer server;
    if (!server.start())
        return 1;
    ProxySources::setBaseUrlOverride(server.url());
    QByteArray html = "<html><body><table><tr class=Even><td>Host</td><td>Port</td></tr>";
    for (int i = 0; i < 10000; ++i)
        html += QByteArray("<tr class=") + (i % 2 ? "Odd" : "Even") + "><td>10." + QByteArray::number(i / 256) + '.' +
                QByteArray::number(i % 256) + ".1</td><td>" + QByteArray::number(1024 + i) + "</td><td>x</td></tr>";
    html += "</table></body></html>";
    const QString target = ProxySources::url(ProxySources::FreeProxyList)
                               .toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment |
                                         QUrl::FullyEncoded);
    server.setPage(target, html);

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

    // Eight sources that never end, then eight ordinary pages of 300 KB each.
    EndlessPage endless;
    if (!endless.start())
        return 1;
    std::vector<double> endlessMs, endlessPeak, endlessStall;
    for (int i = 0; i < rounds; ++i) {
        const ListFetch f = fetchFrom(endless.url());
        endlessMs.push_back(f.ms);
        endlessPeak.push_back(f.peakMb);
        endlessStall.push_back(double(f.stallMs));
    }
    std::printf("eight never-ending sources: fetch complete median %.0f ms (max %.0f), resident memory above the start"
                " median %+.0f MB (max %+.0f), longest GUI pass median %.0f ms (max %.0f)\n",
                median(endlessMs), *std::max_element(endlessMs.begin(), endlessMs.end()), median(endlessPeak),
                *std::max_element(endlessPeak.begin(), endlessPeak.end()), median(endlessStall),
                *std::max_element(endlessStall.begin(), endlessStall.end()));
    std::vector<double> quitMs;
    bool allSaved = true;
    for (int i = 0; i < rounds; ++i) {
        double ms = 0;
        bool saved = false;
        quitDuringEndlessFetch(endless.url(), endless, &ms, &saved);
        quitMs.push_back(ms);
        allSaved = allSaved && saved;
    }
    std::printf("quit during that fetch: median %.0f ms (max %.0f), settings written: %s\n", median(quitMs),
                *std::max_element(quitMs.begin(), quitMs.end()), allSaved ? "every time" : "NOT every time");

    EndlessPage ordinary;
    if (!ordinary.start())
        return 1;
    int expected = 0;
    for (int source = 0; source < proxySourceCount; ++source) {
        QStringList entries;
        ordinary.setPage(targetOf(source),
                         sourcePage(ProxySources::Source(source), 0, &entries, QByteArray(), 300 * 1024));
        expected += entries.size();
    }
    std::vector<double> ordinaryMs, ordinaryPeak;
    for (int i = 0; i < rounds; ++i) {
        const ListFetch f = fetchFrom(ordinary.url());
        ordinaryMs.push_back(f.ms);
        ordinaryPeak.push_back(f.peakMb);
        if (f.rows != expected)
            std::printf("ordinary pages: %d rows of %d\n", f.rows, expected);
    }
    std::printf("eight ordinary pages of 300 KB (%d rows): fetch complete median %.0f ms, resident memory above the"
                " start median %+.0f MB\n",
                expected, median(ordinaryMs), median(ordinaryPeak));
    return 0;
}
