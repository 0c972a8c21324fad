// Cost of the tracker step per request, and of a page load with the blocker on and off.
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_filter [-iterations N]
// The real-world rows read the lists of Debian's webext-ublock-origin-firefox package.
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <vector>

#include <malloc.h>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/boundedpattern.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pages/trackerblocker.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "trackercorpus.h"
#include "ui_mainwindow.h"
#include "ui_trackerblocker.h"

namespace {

QStringList makeRules(int count)
{
    QStringList rules;
    for (int i = 0; i < count; ++i)
        rules << QStringLiteral("^(.+\\.)?tracker%1\\.example$").arg(i);
    return rules;
}

void fill(QTreeWidget* tree, const QStringList& rules)
{
    tree->clear();
    QList<QTreeWidgetItem*> rows;
    for (const QString& rule : rules) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, rule);
        row->setCheckState(0, Qt::Checked);
        rows << row;
    }
    tree->addTopLevelItems(rows);
}

// The rule walk with every pattern compiled again at each request: the cost to compare against.
QString compileEveryTime(QTreeWidget* rules, const QUrl& url)
{
    const QString host = url.host(QUrl::FullyDecoded);
    const QString path = url.path(QUrl::FullyDecoded);
    const int count = rules->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        const QTreeWidgetItem* row = rules->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked)
            continue;
        const QString pattern = row->text(0);
        const QString subject = pattern.startsWith('.') ? path : pattern.startsWith('^') ? host : host + path;
        QRegularExpression expression(pattern);
        if (expression.isValid() && expression.match(subject).hasMatch())
            return pattern;
    }
    return QString();
}

// Addresses that the corpus rules are meant to catch: a subdomain of each host rule, the text of
// each plain path rule inside a path.
QList<QUrl> trackerUrls(const QStringList& rules, int count)
{
    static const QRegularExpression hostRule(QStringLiteral("^\\^\\(\\.\\+\\\\\\.\\)\\?(.*)\\$$"));
    static const QRegularExpression escaped(QStringLiteral("\\\\(.)"));
    QList<QUrl> urls;
    const int step = std::max(1, int(rules.size() / std::max(1, count)));
    for (int i = 0; i < rules.size() && urls.size() < count; i += step) {
        const QRegularExpressionMatch m = hostRule.match(rules[i]);
        if (m.hasMatch()) {
            QString host = m.captured(1);
            host.replace(escaped, QStringLiteral("\\1"));
            urls << QUrl(QStringLiteral("http://cdn.") + host + QStringLiteral("/pixel.gif?id=1"));
        } else if (!rules[i].contains(QRegularExpression(QStringLiteral("[()*+?|\\[^$]")))) {
            QString text = rules[i];
            text.replace(escaped, QStringLiteral("\\1"));
            if (!text.contains(QLatin1Char('/')))
                text.prepend(QLatin1Char('/'));
            urls << QUrl(QStringLiteral("http://www.news-site.example") + text.left(text.indexOf('?')));
        }
    }
    return urls;
}

// Addresses of an ordinary page and its resources, which no rule is meant to catch.
QList<QUrl> ordinaryUrls(int count)
{
    const QStringList hosts{"en.wikipedia.example", "www.bbc-news.example", "cdn.static-files.example",
                            "upload.media.example", "fonts.typefaces.example", "127.0.0.1"};
    const QStringList paths{"/wiki/Article_%1", "/static/css/site.%1.css", "/images/thumb/%1/photo.jpg",
                            "/news/world-%1/story.html", "/fonts/serif-%1.woff2", "/js/app.%1.min.js"};
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i)
        urls << QUrl(QStringLiteral("https://") + hosts[i % hosts.size()] +
                     QString(paths[(i / hosts.size()) % paths.size()]).arg(i) + QStringLiteral("?v=%1").arg(i));
    return urls;
}

struct Figures {
    double median = 0;
    double p90 = 0;
    double max = 0;
};

// Each call timed on its own, until `samples` calls or `budgetMs` have passed.
template <class F> Figures timeEach(const QList<QUrl>& urls, int samples, qint64 budgetMs, F&& call)
{
    std::vector<double> ns;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < samples && (i < 3 || total.elapsed() < budgetMs); ++i) {
        const QUrl& url = urls[i % urls.size()];
        QElapsedTimer one;
        one.start();
        call(url);
        ns.push_back(double(one.nsecsElapsed()));
    }
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2], ns[ns.size() * 9 / 10], ns.back()};
}

// One load in the tab, in milliseconds; negative when it did not finish.
double timedLoad(Browser* tab, const QUrl& url)
{
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    QElapsedTimer timer;
    timer.start();
    tab->webView()->load(url);
    if (!loaded.wait(120000))
        return -1.0;
    return timer.nsecsElapsed() / 1e6;
}

// Page loads by turns in several windows: `load(w)` loads once in window w and returns its time
// in milliseconds, or a negative time when the load did not finish.
struct ByTurns {
    std::vector<double> medians;     // of each window's loads
    std::vector<double> roundRatios; // median of each round's ratio of the window's load to window 0's
    bool allFinished = true;
};
template <class Load> ByTurns loadByTurns(int windows, int rounds, Load&& load)
{
    for (int w = 0; w < windows; ++w)
        load(w); // the first load pays for the engine's own start and what the rules prepare once
    // The machine's own slow and fast spells hit the loads of one round alike, so each round also
    // gives a ratio of its own; each round starts one window further on.
    const size_t count = size_t(windows);
    std::vector<std::vector<double>> times(count), ratios(count);
    for (int i = 0; i < rounds; ++i) {
        std::vector<double> round(count);
        for (int k = 0; k < windows; ++k) {
            const int w = (i + k) % windows;
            round[size_t(w)] = load(w);
            times[size_t(w)].push_back(round[size_t(w)]);
        }
        for (int w = 0; w < windows; ++w)
            ratios[size_t(w)].push_back(round[size_t(w)] / round[0]);
    }
    ByTurns result;
    for (int w = 0; w < windows; ++w) {
        std::sort(times[size_t(w)].begin(), times[size_t(w)].end());
        std::sort(ratios[size_t(w)].begin(), ratios[size_t(w)].end());
        result.allFinished = result.allFinished && times[size_t(w)].front() > 0;
        result.medians.push_back(times[size_t(w)][size_t(rounds / 2)]);
        result.roundRatios.push_back(ratios[size_t(w)][size_t(rounds / 2)]);
    }
    return result;
}

} // namespace

class bench_Filter : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void corpusDecision_data();
    void corpusDecision();
    void pageLoad_data();
    void pageLoad();
    void pageLoadRatio();
    void runawayRules_data();
    void runawayRules();
    void runawayPage();
    void longAddress();
    void blockedImagesList();

private:
    QStringList corpus(int count)
    {
        if (corpusRules.size() < count)
            corpusRules = TrackerCorpus::rules(count);
        return corpusRules.mid(0, count);
    }
    QStringList corpusRules;
};

void bench_Filter::decision_data()
{
    QTest::addColumn<int>("rules");
    QTest::addColumn<bool>("lastMatches");
    QTest::addColumn<bool>("compiledOnce");
    for (int rules : {100, 1000, 10000})
        for (bool lastMatches : {false, true})
            for (bool compiledOnce : {true, false}) {
                const QString name = QStringLiteral("%1 rules, %2, %3")
                                         .arg(rules)
                                         .arg(lastMatches ? "last matches" : "none matches")
                                         .arg(compiledOnce ? "compiled once" : "compiled per request");
                QTest::newRow(qPrintable(name)) << rules << lastMatches << compiledOnce;
            }
}

void bench_Filter::decision()
{
    QFETCH(int, rules);
    QFETCH(bool, lastMatches);
    QFETCH(bool, compiledOnce);
    QTreeWidget tree;
    fill(&tree, makeRules(rules));
    const QUrl url(lastMatches ? QStringLiteral("http://cdn.tracker%1.example/pixel.gif").arg(rules - 1)
                               : QStringLiteral("http://www.site.example/index.html"));
    // Compile outside the measurement: the first request of a session pays for it once.
    MyNetworkAccessManager::matchingTrackerRule(&tree, url);
    QString found;
    if (compiledOnce) {
        QBENCHMARK { found = MyNetworkAccessManager::matchingTrackerRule(&tree, url); }
    } else {
        QBENCHMARK { found = compileEveryTime(&tree, url); }
    }
    QCOMPARE(found.isNull(), !lastMatches);
}

// Real-world rules, every one checked, in the order a loaded list shows them (sorted); many
// different addresses, each request timed on its own. Reported: the median, in nanoseconds.
void bench_Filter::corpusDecision_data()
{
    QTest::addColumn<int>("rules");
    QTest::addColumn<bool>("trackers");
    for (int rules : {1000, 10000, 50000})
        for (bool trackers : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1 real-world rules, %2")
                                         .arg(rules)
                                         .arg(trackers ? "tracker addresses (a rule matches)"
                                                       : "ordinary addresses (no rule matches)")))
                << rules << trackers;
}

void bench_Filter::corpusDecision()
{
    QFETCH(int, rules);
    QFETCH(bool, trackers);
    const QStringList list = corpus(rules);
    if (list.size() < rules)
        QSKIP("the lists of webext-ublock-origin-firefox are not installed (make deps)");
    QTreeWidget tree;
    tree.setSortingEnabled(true);
    tree.sortByColumn(0, Qt::AscendingOrder);
    fill(&tree, list);
    const QList<QUrl> urls = trackers ? trackerUrls(list, 2000) : ordinaryUrls(2000);

    // The first request pays for whatever the matcher prepares once.
    QElapsedTimer first;
    first.start();
    MyNetworkAccessManager::matchingTrackerRule(&tree, urls.first());
    const double firstMs = first.nsecsElapsed() / 1e6;

    int matched = 0, asked = 0;
    const Figures f = timeEach(urls, 20000, 20000, [&](const QUrl& url) {
        ++asked;
        matched += MyNetworkAccessManager::matchingTrackerRule(&tree, url).isNull() ? 0 : 1;
    });
    qInfo("%d rules, %d addresses: first request %.1f ms; per request median %.2f us, 90%% %.2f us, max %.1f us "
          "(%d requests, %d matched)",
          rules, int(urls.size()), firstMs, f.median / 1000, f.p90 / 1000, f.max / 1000, asked, matched);
    if (trackers)
        QVERIFY2(matched >= asked * 99 / 100, "the tracker addresses should nearly all be caught");
    else
        QCOMPARE(matched, 0);
}

void bench_Filter::pageLoad_data()
{
    QTest::addColumn<bool>("blocking");
    QTest::addColumn<int>("rules");
    QTest::newRow("blocker off") << false << 1000;
    QTest::newRow("blocker on, 1000 rules") << true << 1000;
    QTest::newRow("blocker on, 50000 real-world rules") << true << 50000;
}

namespace {

struct ImagePage {
    ImagePage()
    {
        server.setImagesPage("/many", 200);
    }
    HttpServer server;
};

} // namespace

void bench_Filter::pageLoad()
{
    QFETCH(bool, blocking);
    QFETCH(int, rules);
    const QStringList list = rules > 1000 ? corpus(rules) : makeRules(rules);
    if (list.size() < rules)
        QSKIP("the lists of webext-ublock-origin-firefox are not installed (make deps)");
    ImagePage page;
    QVERIFY(page.server.start());

    TestWorkdir dir(QStringLiteral("[general_settings]\nhome_page=about:blank\nauto_load_images=true\n"
                                   "[tracker_blocker]\nblock_trackers=%1\n")
                        .arg(blocking ? "true" : "false"));
    MainWindow window;
    fill(findPage<trackerblocker>(&window)->ui->TrackerBlockerRules_treeWidget, list);
    Browser* tab = window.currentBrowser();
    int round = 0;
    QBENCHMARK {
        QWebSettings::clearMemoryCaches();
        QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
        tab->webView()->load(page.server.url("/many?" + QString::number(round++)));
        QVERIFY(loaded.wait(120000));
    }
    QCOMPARE(tab->networkAccessManager()->trackers(), 0);
}

// The same page loaded by turns in three windows, with the blocker off, on with 50,000
// real-world rules and on with no rules (what the blocker costs besides the rules); each figure is
// the median of its loads, each ratio also the median of the rounds' ratios.
void bench_Filter::pageLoadRatio()
{
    const QStringList list = corpus(50000);
    if (list.size() < 50000)
        QSKIP("the lists of webext-ublock-origin-firefox are not installed (make deps)");
    ImagePage page;
    QVERIFY(page.server.start());
    TestWorkdir dir(QStringLiteral("[general_settings]\nhome_page=about:blank\nauto_load_images=true\n"
                                   "[tracker_blocker]\nblock_trackers=true\n"));
    MainWindow off, full, empty;
    findPage<trackerblocker>(&off)->ui->BlockTrackers_checkBox->setChecked(false);
    fill(findPage<trackerblocker>(&full)->ui->TrackerBlockerRules_treeWidget, list);
    MainWindow* windows[] = {&off, &full, &empty};
    int round = 0;
    const int rounds = 60;
    const ByTurns t = loadByTurns(3, rounds, [&](int w) {
        QWebSettings::clearMemoryCaches();
        return timedLoad(windows[w]->currentBrowser(), page.server.url("/many?" + QString::number(round++)));
    });
    QCOMPARE(full.currentBrowser()->networkAccessManager()->trackers(), 0);
    QVERIFY(t.allFinished);
    const std::vector<double>& medians = t.medians;
    qInfo("200-image page, %d loads each: blocker off %.1f ms, on with 50000 rules %.1f ms (ratio %.3f, "
          "median ratio of a round %.3f), on with no rules %.1f ms (ratio %.3f, median ratio of a round %.3f)",
          rounds, medians[0], medians[1], medians[1] / medians[0], t.roundRatios[1], medians[2],
          medians[2] / medians[0], t.roundRatios[2]);
}

namespace {
// Patterns that backtrack without end on a long run of one letter, have no literal, and match
// none of the addresses below.
const QStringList runaway{"(a+)+$", "(a|aa)+$", "(.*a){12}$"};
const QString longRun = QString(40, 'a') + "b";
} // namespace

void bench_Filter::runawayRules_data()
{
    QTest::addColumn<bool>("withRunaway");
    for (bool withRunaway : {false, true})
        QTest::newRow(withRunaway ? "one request, three runaway rules first" : "one request, no runaway rules")
            << withRunaway;
}

// One address that no rule matches; with the runaway rules in front, each request first meets
// them. The first request (timed on its own) runs each of them out of the backtracking limits.
void bench_Filter::runawayRules()
{
    QFETCH(bool, withRunaway);
    const QStringList rules = (withRunaway ? runaway : QStringList()) + makeRules(100);
    QTreeWidget tree;
    fill(&tree, rules);
    const QUrl url("http://cdn.site.example/img/" + longRun + "/pixel0.png");
    QElapsedTimer first;
    first.start();
    QString found = MyNetworkAccessManager::matchingTrackerRule(&tree, url);
    // The benchmark runs this function again until its figure is steady: one line per row.
    static QSet<QByteArray> shown;
    if (!shown.contains(QTest::currentDataTag())) {
        shown.insert(QTest::currentDataTag());
        qInfo("first request %.1f us", first.nsecsElapsed() / 1e3);
    }
    QBENCHMARK { found = MyNetworkAccessManager::matchingTrackerRule(&tree, url); }
    QVERIFY(found.isNull());
}

// The page of 20 images whose addresses hold a long run of one letter, loaded by turns in two
// windows: 100 plain rules, and the same behind the three runaway rules. Each figure is the median
// of its loads, the ratio also the median of the rounds' ratios; then the filter's own share: its
// decisions on one more page's 21 addresses, in each window.
void bench_Filter::runawayPage()
{
    HttpServer server;
    QStringList paths;
    for (int i = 0; i < 20; ++i) {
        paths << "/img/" + longRun + "/pixel" + QString::number(i) + ".png";
        server.setPixel(paths.last());
    }
    QVERIFY(server.start());
    TestWorkdir dir(QStringLiteral("[general_settings]\nhome_page=about:blank\nauto_load_images=true\n"
                                   "[tracker_blocker]\nblock_trackers=true\n"));
    MainWindow plain, behindRunaway;
    MainWindow* windows[] = {&plain, &behindRunaway};
    for (MainWindow* window : windows) {
        QTreeWidget* tree = findPage<trackerblocker>(window)->ui->TrackerBlockerRules_treeWidget;
        tree->setSortingEnabled(false); // the runaway rules stay in front
        fill(tree, (window == &behindRunaway ? runaway : QStringList()) + makeRules(100));
    }
    // Each load's page and images are new to the engine, so every image is asked for again.
    int round = 0;
    const int rounds = 100;
    const ByTurns t = loadByTurns(2, rounds, [&](int w) {
        const QString address = "/runaway?" + QString::number(++round);
        QByteArray body = "<html><body>";
        for (const QString& path : paths)
            body += "<img src='" + path.toLatin1() + "?" + QByteArray::number(round) + "'>";
        server.setPage(address, body + "</body></html>");
        return timedLoad(windows[w]->currentBrowser(), server.url(address));
    });
    QVERIFY(t.allFinished);
    for (MainWindow* window : windows)
        QCOMPARE(window->currentBrowser()->networkAccessManager()->trackers(), 0);
    for (const QString& path : paths)
        QCOMPARE(server.requestCount(path), 2 * (rounds + 1));
    qInfo("20-image page, %d loads each, all images loaded: 100 rules %.1f ms, the same behind three runaway "
          "rules %.1f ms (ratio %.3f, median ratio of a round %.3f)",
          rounds, t.medians[0], t.medians[1], t.medians[1] / t.medians[0], t.roundRatios[1]);
    QList<QUrl> addresses{server.url("/runaway?" + QString::number(++round))};
    for (const QString& path : paths)
        addresses << server.url(path + "?" + QString::number(round));
    double filterUs[2];
    for (int w = 0; w < 2; ++w) {
        QTreeWidget* tree = findPage<trackerblocker>(windows[w])->ui->TrackerBlockerRules_treeWidget;
        QElapsedTimer timer;
        timer.start();
        for (const QUrl& address : addresses)
            QVERIFY(MyNetworkAccessManager::matchingTrackerRule(tree, address).isNull());
        filterUs[w] = timer.nsecsElapsed() / 1e3;
    }
    qInfo("the tracker step on one page's 21 addresses: 100 rules %.1f us, behind three runaway rules %.1f us",
          filterUs[0], filterUs[1]);
}

// A runaway rule whose automaton makes a new state at nearly every letter, on 2,000-character
// addresses it does not match: the same address after its first request, and a new one each time;
// then 3 and 8 such addresses in turn, and 40 such rules on one address. Memory: what the linear
// engines hold by their budget, and the growth of the heap.
void bench_Filter::longAddress()
{
    const QString states = "(?:[a-q][^u-z]{25}x|[b-r][^t-y]{25}y|[c-s][^s-x]{25}z)";
    const auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return double(m.uordblks + m.hblkhd) / (1 << 20);
    };
    QList<QUrl> urls;
    for (uint seed = 1; urls.size() < 200; ++seed) {
        QString path = "/img/" + longRun + "/";
        for (uint x = seed; path.size() < 2000 - 20; x = x * 1103515245 + 12345)
            path += QChar('a' + (x >> 16) % 19); // a to s: no x, y or z
        urls << QUrl("http://cdn.site.example" + path + ".png");
    }
    const double heapBefore = heap();
    QTreeWidget tree;
    fill(&tree, {"(a+)+$|" + states});
    QElapsedTimer first;
    first.start();
    QVERIFY(MyNetworkAccessManager::matchingTrackerRule(&tree, urls.first()).isNull());
    const double firstUs = first.nsecsElapsed() / 1e3;
    const auto decide = [&](const QUrl& url) { QVERIFY(MyNetworkAccessManager::matchingTrackerRule(&tree, url).isNull()); };
    const Figures same = timeEach({urls.first()}, 5000, 5000, decide);
    const Figures fresh = timeEach(urls, 200, 5000, decide);
    qInfo("1 rule, 2000-character address: first request %.0f us; the same address again median %.1f us, 90%% "
          "%.1f us, max %.1f us; a new address each time median %.1f us; engines hold %.1f MB, heap +%.1f MB",
          firstUs, same.median / 1e3, same.p90 / 1e3, same.max / 1e3, fresh.median / 1e3,
          BoundedPattern::linearMemoryHeld() / double(1 << 20), heap() - heapBefore);
    // A few addresses in turn, each after its first request: their states must all stay kept, or
    // a text met again costs more than a new one.
    for (const int turn : {3, 8}) {
        QTreeWidget again;
        fill(&again, {"(a+)+$|" + states});
        const QList<QUrl> inTurn = urls.mid(0, turn);
        for (const QUrl& url : inTurn)
            QVERIFY(MyNetworkAccessManager::matchingTrackerRule(&again, url).isNull());
        const auto decideAgain = [&](const QUrl& url) {
            QVERIFY(MyNetworkAccessManager::matchingTrackerRule(&again, url).isNull());
        };
        const Figures f = timeEach(inTurn, 4000, 5000, decideAgain);
        qInfo("1 rule, %d 2000-character addresses in turn after their first requests: median %.1f us, 90%% %.1f us, "
              "max %.1f us (a new address each time: %.1f us); engines hold %.1f MB",
              turn, f.median / 1e3, f.p90 / 1e3, f.max / 1e3, fresh.median / 1e3,
              BoundedPattern::linearMemoryHeld() / double(1 << 20));
    }
    QStringList many;
    for (int i = 0; i < 40; ++i)
        many << QStringLiteral("(a+)+$|%1|!%2").arg(states).arg(i);
    fill(&tree, many);
    QVERIFY(MyNetworkAccessManager::matchingTrackerRule(&tree, urls.first()).isNull());
    const Figures all = timeEach({urls.first()}, 200, 5000, decide);
    qInfo("40 such rules on that address: per request median %.1f us; engines hold %.1f MB, heap +%.1f MB", all.median / 1e3,
          BoundedPattern::linearMemoryHeld() / double(1 << 20), heap() - heapBefore);
}

// A page of 20,000 images that the 50,000 real-world rules all block, loaded by turns in two shown
// windows with the Tracker Blocker page in front: one whose tab's Blocked Trackers list takes the
// rows, and one whose list is cut off from them. Each figure is the median of its loads, the
// ratio also the median of the rounds' ratios.
void bench_Filter::blockedImagesList()
{
    const QStringList list = corpus(50000);
    if (list.size() < 50000)
        QSKIP("the lists of webext-ublock-origin-firefox are not installed (make deps)");
    const int images = 20000;
    QList<QUrl> trackers;
    {
        QTreeWidget tree;
        fill(&tree, list);
        for (const QUrl& url : trackerUrls(list, images))
            if (!MyNetworkAccessManager::matchingTrackerRule(&tree, url).isNull())
                trackers << url;
    }
    QVERIFY(!trackers.isEmpty());
    HttpServer server;
    QVERIFY(server.start());
    TestWorkdir dir(QStringLiteral("[general_settings]\nhome_page=about:blank\nauto_load_images=true\n"
                                   "[tracker_blocker]\nblock_trackers=true\n"));
    MainWindow shown, cut;
    MainWindow* windows[] = {&shown, &cut};
    QTreeWidget* lists[2];
    for (int w = 0; w < 2; ++w) {
        trackerblocker* page = findPage<trackerblocker>(windows[w]);
        fill(page->ui->TrackerBlockerRules_treeWidget, list);
        windows[w]->ui->Settings_tabWidget->setCurrentWidget(windows[w]->ui->TrackerBlocker);
        windows[w]->resize(1200, 800);
        windows[w]->show();
        QVERIFY(QTest::qWaitForWindowExposed(windows[w]));
        lists[w] = qobject_cast<QTreeWidget*>(page->ui->TrackerBlocker_stackedWidget->widget(0));
        QVERIFY(lists[w]);
    }
    QVERIFY(QObject::disconnect(cut.currentBrowser(), &Browser::trackerBlocked, lists[1], nullptr));

    int round = 0;
    const int rounds = 3;
    const ByTurns t = loadByTurns(2, rounds, [&](int w) {
        const QString address = "/blocked?" + QString::number(++round);
        QByteArray body = "<html><body>";
        for (int i = 0; i < images; ++i) {
            QUrl image = trackers[i % trackers.size()];
            image.setQuery(image.query() + (image.hasQuery() ? "&" : "") + "n=" + QString::number(round * images + i));
            body += "<img src='" + image.toEncoded() + "'>";
        }
        server.setPage(address, body + "</body></html>");
        QWebSettings::clearMemoryCaches();
        Browser* tab = windows[w]->currentBrowser();
        QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
        QElapsedTimer timer;
        timer.start();
        tab->webView()->load(server.url(address));
        if (!loaded.wait(300000))
            return -1.0;
        // Until the list that takes the rows shows every one, all images blocked.
        const int rows = w == 0 ? images : 0;
        while (lists[w]->topLevelItemCount() < rows && timer.elapsed() < 300000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const double ms = timer.nsecsElapsed() / 1e6;
        const bool complete = tab->networkAccessManager()->trackers() == images && lists[w]->topLevelItemCount() == rows;
        return complete ? ms : -1.0;
    });
    QVERIFY(t.allFinished);
    qInfo("%d-image page, every image blocked by the 50000 real-world rules, %d loads each: Blocked Trackers list "
          "shown %.1f ms, its rows not shown %.1f ms (ratio %.3f, median ratio of a round %.3f)",
          images, rounds, t.medians[0], t.medians[1], t.medians[0] / t.medians[1], 1.0 / t.roundRatios[1]);
}

QTEST_MAIN(bench_Filter)
#include "bench_filter.moc"
