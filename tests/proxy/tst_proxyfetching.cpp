#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "browser/mywebview.h"
#include "listsourcepeer.h"
#include "processfigures.h"
#include "proxy/boundedaccess.h"
#include "proxy/listpage.h"
#include "proxy/listsourceload.h"
#include "sourcepages.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "modalanswerer.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "proxy/proxy.h"
#include "proxy/proxysources.h"
#include "testwindow.h"
#include "ui_notification.h"
#include "ui_proxy.h"

using ProxySources::Source;
Q_DECLARE_METATYPE(ProxySources::Source)

namespace {

// The longest gap between two turns of the event loop, from its making until stop(): a window
// that froze for seconds shows here, however often it turned otherwise.
struct LoopGaps {
    LoopGaps()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart());
            ++turns;
        });
        timer.start(10);
        since.start();
    }
    void stop()
    {
        longest = std::max(longest, since.elapsed());
        timer.stop();
    }
    // Wide enough for a loaded machine: only a freeze passes it.
    static constexpr qint64 freezeMs = 3000;
    qint64 longest = 0;
    int turns = 0;
    QElapsedTimer since;
    QTimer timer;
};

// The most resident memory of this process above its level at the making, sampled by a thread
// of its own (a frozen event loop cannot hide a peak).
class ResidentPeak {
public:
    ResidentPeak() : start(ListSourceLoad::residentMb()), peak(start)
    {
        sampler = std::thread([this] {
            while (sampling) {
                peak = std::max(peak.load(), ListSourceLoad::residentMb());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~ResidentPeak() { stopSampling(); }
    long aboveStartMb()
    {
        stopSampling();
        return peak - start;
    }
    
private:
    void stopSampling()
    {
        sampling = false;
        if (sampler.joinable())
            sampler.join();
    }
    long start;
    std::atomic<long> peak;
    std::atomic<bool> sampling{true};
    std::thread sampler;
};

// Processes of the list source program whose parent is this process.
int listSourceChildren()
{
    int count = 0;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (line.contains(QByteArray("(") + QByteArray(ListSourceLoad::programName()).left(15) + ")")
            && fields.value(0) != "Z" && fields.value(1) == self.toLatin1())
            ++count;
    }
    return count;
}

const char* const popupsOn = "[notify]\nnotify_enabled=true\nnotify_timeout=0\n"
                             "notify_proxy_fetch_start=true\nnotify_proxy_fetch_complete=true\n";

QStringList popups(QWidget* page)
{
    QStringList texts;
    for (Notify* popup : page->findChildren<Notify*>()) {
        if (popup->isHidden())
            continue;
        texts << popup->findChild<QLabel*>("title_label")->text().trimmed() + " | " +
                     popup->findChild<QLabel*>("info_label")->text();
        popup->close();
    }
    texts.sort();
    return texts;
}

QStringList treeEntries(QTreeWidget* tree)
{
    QStringList entries;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        entries << tree->topLevelItem(i)->text(0) + ':' + tree->topLevelItem(i)->text(1);
    entries.sort();
    return entries;
}

QString pathAndQuery(Source source)
{
    return ProxySources::url(source).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment |
                                              QUrl::FullyEncoded);
}

QByteArray table(const QByteArray& rows)
{
    return "<html><body><table>" + rows + "</table></body></html>";
}

const QNetworkProxy marker(QNetworkProxy::HttpProxy, "127.0.0.1", 9);

} // namespace

// The list pages, their scraping and the completion of a fetch.
class tst_ProxyFetching : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        ProxySources::setBaseUrlOverride(QUrl());
        ProxySources::setListPageBoundsOverride(0, 0);
    }
    void sourceAddresses();
    void scrape_data();
    void scrape();
    void fetchFromLoopback();
    void failedLoadsStillComplete();
    void boundedListPages_data();
    void boundedListPages();
    void listSourcesLeaveNothingBehind();
    void listPageGoesWhileItsAnswerStreams();
    void quitDuringAnEndlessFetch();
    void listSourceMemoryBound_data();
    void listSourceMemoryBound();
    void listSourceEndsWithTheBrowser();
    void selfRefreshingListPage();
    void newFetchIgnoresTheLoadsItReplaced_data();
    void newFetchIgnoresTheLoadsItReplaced();
    void listPagesRaiseNoDialogs();
    void runawayListScript();
};

void tst_ProxyFetching::sourceAddresses()
{
    // Without the test base the addresses name the list sites, never loopback.
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s) {
        const QUrl url = ProxySources::url(Source(s));
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        QVERIFY(!url.host().isEmpty());
        QVERIFY(url.host() != "127.0.0.1");
    }
    QCOMPARE(pathAndQuery(ProxySources::FreeProxyList), QStringLiteral("/?pr=HTTPS&a[]=2&s=rs"));
    QCOMPARE(ProxySources::url(ProxySources::Xroxy2).fragment(), QStringLiteral("table"));
    QVERIFY(pathAndQuery(ProxySources::Xroxy2).endsWith("&sort=reliability&desc=true&pnum=2"));

    ProxySources::setBaseUrlOverride(QUrl("http://127.0.0.1:4567/"));
    const QUrl moved = ProxySources::url(ProxySources::Xroxy1);
    QCOMPARE(moved.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(moved.port(), 4567);
    QCOMPARE(moved.path(), QStringLiteral("/proxylist.php"));
    QVERIFY(moved.query().endsWith("pnum=1"));
}

void tst_ProxyFetching::scrape_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("freeproxylist: Even from 1, then Odd from 0")
        << ProxySources::FreeProxyList
        << table("<tr class=Even><td>0.0.0.1</td><td>1</td></tr><tr class=Odd><td>0.0.0.2</td><td>2</td></tr>"
                 "<tr class=Even><td> 0.0.0.3 </td><td> 3 </td></tr><tr><td>0.0.0.4</td><td>4</td></tr>")
        << QStringList{"0.0.0.3:3", "0.0.0.2:2"};
    QTest::newRow("freeproxylist: blank host passes, empty host fails, one cell")
        << ProxySources::FreeProxyList
        << table("<tr class=Even><td>h</td></tr><tr class=Even><td>&nbsp;&nbsp;</td><td>8080</td></tr>"
                 "<tr class=Even><td></td><td>81</td></tr><tr class=Even><td>9.9.9.9</td></tr>")
        << QStringList{":8080", "9.9.9.9:"};
    QTest::newRow("samair: first table only, transparent skipped")
        << ProxySources::Samair
        << QByteArray("<table id=proxylist><tr><td>head:0</td><td>x</td></tr>"
                      "<tr><td> 1.1.1.1:80 </td><td>anonymous</td></tr>"
                      "<tr><td>1.1.1.2:80</td><td>transparent</td></tr>"
                      "<tr><td>1.1.1.3:80</td><td>&nbsp;transparent</td></tr>"
                      "<tr><td>1.1.1.4:80</td><td></td></tr></table>"
                      "<table id=proxylist><tr><td>h</td><td>h</td></tr><tr><td>2.2.2.2:1</td><td>a</td></tr></table>")
        << QStringList{"1.1.1.1:80", "1.1.1.3:80"};
    QTest::newRow("samair: no such table") << ProxySources::Samair
                                           << table("<tr><td>h</td><td>h</td></tr><tr><td>1.1.1.1:80</td><td>a</td></tr>")
                                           << QStringList();
    QTest::newRow("coolproxy: every tr of the document from 1")
        << ProxySources::CoolProxy
        << QByteArray("<table><tr><th>Host</th></tr><tr><td>3.3.3.1</td><td>80</td></tr></table>"
                      "<table><tr><td>3.3.3.2</td><td>81</td></tr><tr><td></td><td>82</td></tr></table>")
        << QStringList{"3.3.3.1:80", "3.3.3.2:81"};
    QTest::newRow("free_proxy_list: first table, both cells required")
        << ProxySources::Free_Proxy_List
        << QByteArray("<table><tr><th>Host</th></tr><tr><td>4.4.4.1</td><td>80</td></tr>"
                      "<tr><td>4.4.4.2</td><td></td></tr></table>"
                      "<table><tr><td>x</td></tr><tr><td>4.4.4.3</td><td>83</td></tr></table>")
        << QStringList{"4.4.4.1:80"};
    QTest::newRow("xroxy: row0 from 1, row1 from 0, cells 1 and 2")
        << ProxySources::Xroxy
        << table("<tr class=row0><td>a</td><td>5.5.5.0</td><td>1</td></tr>"
                 "<tr class=row1><td>a</td><td>5.5.5.1</td><td>2</td></tr>"
                 "<tr class=row0><td>a</td><td>5.5.5.2</td><td>3</td></tr>"
                 "<tr class=row1><td>a</td><td></td><td>4</td></tr>")
        << QStringList{"5.5.5.2:3", "5.5.5.1:2"};
    QTest::newRow("xroxy2 reads as xroxy")
        << ProxySources::Xroxy2
        << table("<tr class=row1><td></td><td>5.5.5.9</td><td>9</td></tr>") << QStringList{"5.5.5.9:9"};
    QTest::newRow("proxy_list: items of the first div from 1, whole text")
        << ProxySources::Proxy_List
        << QByteArray("<ul><li class=proxy>7.7.7.0:1</li></ul>"
                      "<div id=proxy-table><ul><li class=proxy>Proxy</li><li class=proxy> 6.6.6.1:80 </li>"
                      "<li class=proxy></li><li class=proxy>6.6.6.2:81</li></ul></div>"
                      "<div id=proxy-table><ul><li class=proxy>x</li><li class=proxy>6.6.6.3:1</li></ul></div>")
        << QStringList{"6.6.6.1:80", "6.6.6.2:81"};
}

void tst_ProxyFetching::scrape()
{
    QFETCH(Source, source);
    QFETCH(QByteArray, html);
    QFETCH(QStringList, entries);

    QWebPage page;
    QSignalSpy loaded(page.mainFrame(), &QWebFrame::loadFinished);
    page.mainFrame()->setHtml(QString::fromUtf8(html), QUrl("http://127.0.0.1/"));
    QVERIFY(loaded.count() > 0 || loaded.wait(10000));
    QCOMPARE(ProxySources::scrape(page.mainFrame()->documentElement(), ProxySources::rule(source)), entries);
}

void tst_ProxyFetching::fetchFromLoopback()
{
    HttpServer server;
    QVERIFY(server.start());
    ProxySources::setBaseUrlOverride(server.url());

    // One row of its own per source, at the exact path and query; one source answers 404.
    const auto evenTable = [](const char* host) {
        return table(QByteArray("<tr class=Even><td>h</td></tr><tr class=Even><td>") + host + "</td><td>80</td></tr>");
    };
    const auto xroxyTable = [](const char* host) {
        return table(QByteArray("<tr class=row1><td></td><td>") + host + "</td><td>80</td></tr>");
    };
    server.setPage(pathAndQuery(ProxySources::FreeProxyList), evenTable("10.0.0.1"));
    server.setPage(pathAndQuery(ProxySources::Samair),
                   "<table id=proxylist><tr></tr><tr><td>10.0.0.2:80</td><td>elite</td></tr></table>");
    server.setPage(pathAndQuery(ProxySources::CoolProxy), table("<tr></tr><tr><td>10.0.0.3</td><td>80</td></tr>"));
    server.setPage(pathAndQuery(ProxySources::Free_Proxy_List),
                   table("<tr></tr><tr><td>10.0.0.4</td><td>80</td></tr><tr><td>10.0.0.9</td><td>80</td></tr>"));
    server.setPage(pathAndQuery(ProxySources::Xroxy), xroxyTable("10.0.0.5"));
    server.setPage(pathAndQuery(ProxySources::Xroxy1), xroxyTable("10.0.0.6"));
    server.setPage(pathAndQuery(ProxySources::Proxy_List),
                   "<div id=proxy-table><li class=proxy>h</li><li class=proxy>10.0.0.1:80</li></div>");

    TestWindow w(IniBuilder().group("proxy_settings").array("blacklisted_proxies", {{{"proxy", "10.0.0.9"}, {"flags", "35"}}}).text() +
                 QString::fromLatin1(popupsOn));
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    Ui_Proxy* ui = page->ui;
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    QNetworkProxy::setApplicationProxy(marker);

    ui->GetProxies_pushButton->click();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QVERIFY(!ui->ProxyFetching_label->isHidden());
    QVERIFY(!ui->ProxyFetching_progressBar->isHidden());
    QVERIFY(!ui->removeNotWorkingProxies_pushButton->isEnabled());
    QCOMPARE(popups(page), QStringList{"Proxy Fetching Started | "});

    QVERIFY(ready.wait(20000));
    QCOMPARE(ready.count(), 1);
    // Each source asked once, at its own path and query.
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s) {
        int asked = 0;
        for (const RecordedRequest& r : server.requests())
            asked += r.target == pathAndQuery(Source(s)).toLatin1();
        QVERIFY2(asked == 1, qPrintable(pathAndQuery(Source(s))));
    }
    // The same entry from two sources is held once; the blacklisted host is dropped.
    QCOMPARE(treeEntries(ui->ProxyFetcherChecker_treeWidget),
             (QStringList{"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80", "10.0.0.4:80", "10.0.0.5:80", "10.0.0.6:80"}));
    QCOMPARE(popups(page), QStringList{"Proxy Fetching Complete | Fetched 6 proxies(s) ..."});
    QVERIFY(ui->ProxyFetching_label->isHidden());
    QVERIFY(ui->ProxyFetching_progressBar->isHidden());
}

void tst_ProxyFetching::failedLoadsStillComplete()
{
    HttpServer server;
    QVERIFY(server.start());
    const QUrl dead = server.url();
    server.stop();
    ProxySources::setBaseUrlOverride(dead);

    TestWindow w(QString::fromLatin1(popupsOn));
    Proxy* page = w.page<Proxy>();
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    QSignalSpy progress(page->ui->ProxyFetching_progressBar, &QProgressBar::valueChanged);

    page->ui->GetProxies_pushButton->click();
    popups(page);
    QVERIFY(ready.wait(20000));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(progress.count(), 8 + 1);  // one step per report, then the reset of the rebuild
    QCOMPARE(progress.at(7).at(0).toInt(), 8);
    QCOMPARE(popups(page), QStringList{"Proxy Fetching Complete | Fetched 0 proxies(s) ..."});

    // A source that has reported does not report again in the same fetch; a new press starts the
    // count over, and an early report stands for its source's load.
    page->samair(false);
    QCOMPARE(ready.count(), 1);
    page->ui->GetProxies_pushButton->click();
    popups(page);
    page->coolproxy(false);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(page->ui->ProxyFetching_progressBar->value(), 1);
    QVERIFY(ready.wait(20000));
    QCOMPARE(ready.count(), 2);
    page->coolproxy(false);
    page->samair(false);
    QCOMPARE(ready.count(), 2);
}

// Hostile list sources, served by another process as fast as the sockets take: each breaks a
// bound and counts as failed, while the window keeps answering, the browser's memory stays
// where it was and the others still give every row. Ordinary pages, large ones and ones that
// begin late included, still give every row.
void tst_ProxyFetching::boundedListPages_data()
{
    QTest::addColumn<QString>("kind");        // what the hostile sources send
    QTest::addColumn<QList<int>>("hostile");
    QTest::addColumn<int>("rows");            // of every other page
    QTest::addColumn<int>("pageBytes");       // at least, of every other page
    QTest::addColumn<int>("timeLimitMs");     // 0: the real bounds
    QTest::addColumn<int>("startLimitMs");

    const QList<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    const QList<int> xroxy{ProxySources::Xroxy};
    QTest::newRow("eight endless pages") << "endless" << all << 0 << 0 << 0 << 0;
    QTest::newRow("one endless page beside seven ordinary ones") << "endless" << xroxy << 200 << 0 << 0 << 0;
    QTest::newRow("one page that never finishes") << "stalled" << QList<int>{ProxySources::Samair} << 200
                                                  << 0 << 3000 << 0;
    QTest::newRow("one answer that never begins") << "silent" << QList<int>{ProxySources::Samair} << 200 << 0
                                                  << 0 << 3000;
    QTest::newRow("answers that begin late") << "late" << QList<int>{ProxySources::Samair, ProxySources::Xroxy2}
                                             << 200 << 0 << 3000 << 0;
    QTest::newRow("a gzip body that inflates 300 times") << "bomb" << xroxy << 200 << 0 << 0 << 0;
    QTest::newRow("100,000 nested elements") << "nested" << xroxy << 200 << 0 << 10000 << 0;
    QTest::newRow("a redirect to a data: page") << "data" << QList<int>{ProxySources::FreeProxyList} << 200
                                                << 0 << 0 << 0;
    QTest::newRow("eight ordinary pages of 300 KB") << "" << QList<int>() << 0 << 300 * 1024 << 0 << 0;
}

void tst_ProxyFetching::boundedListPages()
{
    QFETCH(QString, kind);
    QFETCH(QList<int>, hostile);
    QFETCH(int, rows);
    QFETCH(int, pageBytes);
    QFETCH(int, timeLimitMs);
    QFETCH(int, startLimitMs);

    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    ProxySources::setListPageBoundsOverride(0, timeLimitMs, startLimitMs);
    QStringList expected;
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s) {
        const QByteArray target = pathAndQuery(Source(s)).toLatin1();
        if (!hostile.contains(s)) {
            server.setPage(target, sourcePage(Source(s), rows, &expected, QByteArray(), pageBytes));
        } else if (kind == "stalled") {
            server.setStalled(target);
        } else if (kind == "silent") {
            server.setSilent(target);
        } else if (kind == "late") {
            // Begins after the time bound has passed, then is read well within it.
            server.setPage(target, sourcePage(Source(s), rows, &expected), timeLimitMs + 2000);
        } else if (kind == "bomb") {
            server.setBomb(target, 300 << 20);
        } else if (kind == "nested") {
            server.setPage(target, "<html><body>" + QByteArray("<div>").repeated(100000) + "</body></html>");
        } else if (kind == "data") {
            server.setRedirect(target, "data:text/html,<table><tr class=Even><td>h</td></tr>"
                                       "<tr class=Even><td>10.99.0.1</td><td>80</td></tr></table>");
        }
    }
    expected.sort();

    TestWindow w;
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    ResidentPeak memory;
    LoopGaps gaps;
    // The fetch ends at its last report; the rebuild of the tree after it is not the fetch's.
    connect(page->ui->ProxyFetching_progressBar, &QProgressBar::valueChanged, &gaps.timer, [&gaps](int value) {
        if (value == proxySourceCount)
            gaps.stop();
    });
    page->ui->GetProxies_pushButton->click();
    QVERIFY(ready.wait(ProxySources::startLimitMs() + ProxySources::timeLimitMs() + 30000));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(treeEntries(page->ui->ProxyFetcherChecker_treeWidget), expected);
    QVERIFY2(gaps.longest < LoopGaps::freezeMs, qPrintable(QString::number(gaps.longest)));
    QVERIFY2(memory.aboveStartMb() < 256, qPrintable(QString::number(memory.aboveStartMb())));
    // Every source was asked for its body as it is.
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s)
        QCOMPARE(server.acceptEncoding(pathAndQuery(Source(s)).toLatin1()), QStringLiteral("identity"));
    // What the pages took of the endless streams: the budget, and what the sockets held.
    QVERIFY2(server.streamed() < ProxySources::listPageByteBudget + 8 * (8 << 20),
             qPrintable(QString::number(server.streamed())));
}

// Once a fetch is over, its list sources leave no process, thread or connection behind.
void tst_ProxyFetching::listSourcesLeaveNothingBehind()
{
    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    QStringList expected;
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s)
        server.setPage(pathAndQuery(Source(s)).toLatin1(), sourcePage(Source(s), 20, &expected));
    expected.sort();

    TestWindow w;
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    QCoreApplication::processEvents();
    const int threads = processThreads();
    const int descriptors = openDescriptors();
    for (int fetch = 0; fetch < 2; ++fetch) {
        page->ui->GetProxies_pushButton->click();
        QVERIFY(ready.wait(60000));
        QCOMPARE(treeEntries(page->ui->ProxyFetcherChecker_treeWidget), expected);
        QTRY_COMPARE_WITH_TIMEOUT(listSourceChildren(), 0, 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(processThreads() <= threads, qPrintable(QString::number(processThreads())), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(openDescriptors() <= descriptors, qPrintable(QString::number(openDescriptors())),
                                  20000);
    }
}

// A list page that goes while its answer streams: its replies end as the page goes, and what
// they still report reaches only the access's own signals, never the page being torn down.
void tst_ProxyFetching::listPageGoesWhileItsAnswerStreams()
{
    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    auto* page = new ListPage(ProxySources::listPageByteBudget);
    qint64 received = 0;
    QObject counter;
    connect(page->access(), &BoundedAccess::receivedBytes, &counter, [&received](qint64 total) { received = total; });
    page->open(ProxySources::url(ProxySources::Xroxy));
    QTRY_VERIFY_WITH_TIMEOUT(received > (256 << 10), 20000);
    delete page;
    const qint64 atDeletion = received;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(received, atDeletion);
    QVERIFY(received <= ProxySources::listPageByteBudget);
}

// Closing the window while the list sources stream without end: it goes, its list sources'
// processes go with it, and the page's group is written.
void tst_ProxyFetching::quitDuringAnEndlessFetch()
{
    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    TestWindow w(IniBuilder().group("proxy_settings").set("random_proxy_hopping_timeout", 42).text());
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    page->ui->GetProxies_pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(server.streamed() > (1 << 20), 20000);
    QVERIFY(listSourceChildren() > 0);
    w.window->close();
    w.window.reset();
    QCOMPARE(listSourceChildren(), 0);
    QFile config(w.dir.filePath("config.ini"));
    QVERIFY(config.open(QIODevice::ReadOnly));
    QVERIFY(config.readAll().contains("random_proxy_hopping_timeout=42"));
}

// The list source program on its own, under a resident memory bound of 150 MB: a page whose
// reading takes more (70,000 rows, over 200 MB) ends the process at the bound, while an ordinary
// page (8,000 rows, under 100 MB) gives its rows.
void tst_ProxyFetching::listSourceMemoryBound_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("completes");

    QTest::newRow("a page that needs more than the bound") << 70000 << false;
    QTest::newRow("an ordinary page under it") << 8000 << true;
}

void tst_ProxyFetching::listSourceMemoryBound()
{
    QFETCH(int, rows);
    QFETCH(bool, completes);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's own bookkeeping multiplies what an ordinary page keeps resident.
    const int ordinaryBoundMb = 600;
#else
    const int ordinaryBoundMb = 150;
#endif

    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    server.setPage(pathAndQuery(ProxySources::FreeProxyList).toLatin1(),
                   sourcePage(ProxySources::FreeProxyList, rows, nullptr));
    QProcess source;
    source.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    source.start(ListSourceLoad::program(),
                 {"--parent", QString::number(QCoreApplication::applicationPid()), "--source", "0", "--url",
                  ProxySources::url(ProxySources::FreeProxyList).toString(), "--budget", "100000000", "--memory-mb",
                  QString::number(completes ? ordinaryBoundMb : 150), "--attributes", "0"});
    QVERIFY(source.waitForStarted(20000));
    // Its own bound ends it, or its page does: nothing here ends it.
    QVERIFY(source.waitForFinished(240000));
    const QByteArray out = source.readAllStandardOutput();
    QCOMPARE(out.endsWith("end 1\n"), completes);
    if (completes)
        QCOMPARE(out.count("\nrow "), rows);
    QCOMPARE(source.exitCode(), completes ? 0 : 3);
}

// A list source's process ends when the browser dies, whatever it was doing: here its parent
// is a shell that is killed while the page streams without end.
void tst_ProxyFetching::listSourceEndsWithTheBrowser()
{
    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const QString program = ListSourceLoad::program();
    QVERIFY(!program.isEmpty());
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("\"$0\" --parent $$ --source 0 --url \"$1\" --budget 1000000000 "
                                                      "--memory-mb 4000 --attributes 0 >/dev/null & echo $!; "
                                                      "exec sleep 1000"),
                 program, server.url().toString()});
    QVERIFY(shell.waitForReadyRead(20000));
    const QString child = QString::fromLatin1(shell.readLine().trimmed());
    QVERIFY(!child.isEmpty());
    // It runs and reads the endless page.
    QTRY_VERIFY_WITH_TIMEOUT(server.streamed() > (1 << 20), 20000);
    QVERIFY(QFile::exists("/proc/" + child));
    shell.kill();
    QVERIFY(shell.waitForFinished(10000));
    const auto gone = [&child] {
        QFile stat("/proc/" + child + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
    };
    QTRY_VERIFY_WITH_TIMEOUT(gone(), 10000);
}

// A page that refreshes itself at once is read once; its source reports once and the fetch
// completes once.
void tst_ProxyFetching::selfRefreshingListPage()
{
    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    QStringList expected;
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s) {
        const QByteArray refresh = s == ProxySources::CoolProxy ? "<meta http-equiv=\"refresh\" content=\"0\">" : "";
        server.setPage(pathAndQuery(Source(s)).toLatin1(), sourcePage(Source(s), 3, &expected, refresh));
    }
    expected.sort();

    TestWindow w;
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    page->ui->GetProxies_pushButton->click();
    QVERIFY(ready.wait(20000));
    // Given the time in which an unchecked refresh reloads hundreds of times.
    QTest::qWait(1500);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(server.requests(pathAndQuery(ProxySources::CoolProxy).toLatin1()), 1);
    QCOMPARE(treeEntries(page->ui->ProxyFetcherChecker_treeWidget), expected);
}

// Get Proxies during a fetch, or right after one whose pages were cut at the budget: the loads
// it replaces report nothing into the new fetch, whose every source is read from its new load.
void tst_ProxyFetching::newFetchIgnoresTheLoadsItReplaced_data()
{
    QTest::addColumn<bool>("cutFirst");
    QTest::newRow("during a fetch whose loads stall") << false;
    QTest::newRow("right after a fetch of endless pages") << true;
}

void tst_ProxyFetching::newFetchIgnoresTheLoadsItReplaced()
{
    QFETCH(bool, cutFirst);
    ListSourcePeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    ProxySources::setBaseUrlOverride(server.url());
    QStringList expected;
    QList<QPair<QByteArray, QByteArray>> pages;
    for (int s = ProxySources::FreeProxyList; s <= ProxySources::Proxy_List; ++s)
        pages.append({pathAndQuery(Source(s)).toLatin1(), sourcePage(Source(s), 2, &expected)});
    expected.sort();
    for (const auto& page : qAsConst(pages)) {
        if (!cutFirst)
            server.setStalled(page.first);
    }

    TestWindow w;
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    QSignalSpy progress(page->ui->ProxyFetching_progressBar, &QProgressBar::valueChanged);
    page->ui->GetProxies_pushButton->click();
    if (cutFirst) {
        QVERIFY(ready.wait(60000));
        for (const auto& p : qAsConst(pages))
            server.setPage(p.first, p.second);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(server.requests(pathAndQuery(ProxySources::Proxy_List).toLatin1()) == 1 &&
                                     server.requests(pathAndQuery(ProxySources::FreeProxyList).toLatin1()) == 1,
                                 20000);
        QCOMPARE(ready.count(), 0);
        for (const auto& p : qAsConst(pages))
            server.setPage(p.first, p.second);
    }
    const int readyBefore = ready.count();
    progress.clear();
    page->ui->GetProxies_pushButton->click();
    QVERIFY(ready.wait(20000));
    QCOMPARE(ready.count(), readyBefore + 1);
    QCOMPARE(treeEntries(page->ui->ProxyFetcherChecker_treeWidget), expected);
    // One step per source, then the reset of the rebuild.
    QCOMPARE(progress.count(), 8 + 1);
}

// With scripts on, a list page's scripts still do not run: what they would ask the user never
// comes (the hidden pages are never shown), and what they would write is not read; the rows of
// the page itself are.
void tst_ProxyFetching::listPagesRaiseNoDialogs()
{
    HttpServer server;
    QVERIFY(server.start());
    ProxySources::setBaseUrlOverride(server.url());
    server.setPage(pathAndQuery(ProxySources::FreeProxyList),
                   "<html><body><script>alert('one'); alert('two'); confirm('sure?'); prompt('name', 'x');"
                   "document.write('<table><tr class=Even><td>h</td></tr>"
                   "<tr class=Even><td>10.0.0.7</td><td>80</td></tr></table>');</script>"
                   "<table><tr class=Even><td>h</td></tr><tr class=Even><td>10.0.0.8</td><td>81</td></tr></table>"
                   "</body></html>");

    TestWindow w(IniBuilder().group("general_settings").set("javascript", true).text());
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    // One for each box the page would raise, so that a dialog that does come never blocks.
    std::vector<std::unique_ptr<ModalAnswerer>> answerers;
    for (int i = 0; i < 4; ++i)
        answerers.push_back(std::make_unique<ModalAnswerer>(ModalAnswerer::closeWidget(), 20000));
    page->ui->GetProxies_pushButton->click();
    QVERIFY(ready.wait(20000));
    for (const auto& answerer : answerers)
        QVERIFY2(!answerer->answered(), qPrintable(answerer->seenTitle() + ": " + answerer->seenText()));
    QCOMPARE(treeEntries(page->ui->ProxyFetcherChecker_treeWidget), QStringList{"10.0.0.8:81"});
}

// A list page whose script never ends, with scripts on: the fetch completes, the page's own
// rows are read, and the window keeps answering meanwhile.
void tst_ProxyFetching::runawayListScript()
{
    HttpServer server;
    QVERIFY(server.start());
    ProxySources::setBaseUrlOverride(server.url());
    const QByteArray runaway = "<html><body><script>while (true) {}</script>"
                               "<table><tr class=Even><td>h</td></tr><tr class=Even><td>10.0.0.9</td><td>82</td></tr>"
                               "</table></body></html>";
    for (Source source : {ProxySources::FreeProxyList, ProxySources::Samair, ProxySources::Proxy_List})
        server.setPage(pathAndQuery(source), runaway);

    TestWindow w(IniBuilder().group("general_settings").set("javascript", true).text());
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QSignalSpy ready(page, &Proxy::readyForProxyChecking);
    LoopGaps gaps;
    page->ui->GetProxies_pushButton->click();
    QVERIFY(ready.wait(20000));
    gaps.stop();
    QVERIFY(!page->ui->ProxyFetching_progressBar->isVisibleTo(page));
    QCOMPARE(treeEntries(page->ui->ProxyFetcherChecker_treeWidget), QStringList{"10.0.0.9:82"});
    QVERIFY2(gaps.longest < LoopGaps::freezeMs, qPrintable(QString::number(gaps.longest)));
}

QTEST_MAIN(tst_ProxyFetching)
#include "tst_proxyfetching.moc"
