// Importing a 100,000-line proxy list file, and fetching a list page of 10,000 rows from loopback:
// the time until the tree shows the result, and the longest pass of the GUI thread meanwhile.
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

#include <algorithm>
#include <cstdio>
#include <vector>

#include "httpserver.h"
#include "proxy/proxy.h"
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
    return 0;
}
