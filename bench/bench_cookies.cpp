// Cookie rule decisions per cookie: every pattern compiled at each cookie (the plain walk) against
// the matcher that compiles each distinct pattern once. Prints the median per cookie, then the cost
// of a cookie against a rule whose pattern backtracks without end on its value.
// Then cookies under real pages (after main): one response with many Set-Cookie headers in a tab,
// the memory of a log row, copying a long log into rules, and 10,000 cookies, in one call or
// written by a script, into an empty jar and into one that already holds 3,000 of 20 sites; the
// first cookie at once after start with 10,000 rules and with a hostile rule file, and 10,000
// cookies into a jar whose 3,000 are expired but for a login.
// Last, the real browser under Xvfb with 20,000 and 130,000 custom cookie rules (each its own
// domain) against none: the window shown, and Ctrl+Q or SIGTERM 10 s after start timed to the
// process's end, with no other work and with every core kept busy ("bench_cookies quit" runs
// only that).
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cookierulewalk.h"
#include "cookies/cookierulematcher.h"
#include "filter/boundedpattern.h"

#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <QSettings>
#include <QThread>
#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <memory>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_cookie.h"
#include "ui_mainwindow.h"
#include "widgets/mytreewidget.h"

#include <QWebFrame>
#include <QWebPage>

namespace {

struct CookieText {
    QString domain, path, nameValue;
};

// Rules as copying logged cookies makes them, with some written by hand among them.
void fillRules(QTreeWidget* tree, int count)
{
    tree->clear();
    for (int i = 0; i < count; ++i) {
        QStringList row;
        switch (i % 10) {
        case 3:
            row = QStringList{"Blocked", QStringLiteral("tracker%1").arg(i), "", ""};
            break;
        case 7:
            row = QStringList{"Allowed", "", QStringLiteral("^/app%1/").arg(i), ""};
            break;
        default:
            row = QStringList{i % 2 ? "Blocked" : "Allowed", QStringLiteral("\\.site%1\\.example").arg(i), "/",
                              QStringLiteral("sid%1=.*").arg(i)};
        }
        new QTreeWidgetItem(tree, row);
    }
}

std::vector<CookieText> cookiesFor(int rules)
{
    std::vector<CookieText> list;
    for (int i = 0; i < 300; ++i) {
        const int k = (i * 7919) % rules;
        switch (i % 3) {
        case 0: // decided by some rule
            list.push_back({QStringLiteral(".site%1.example").arg(k), "/", QStringLiteral("sid%1=%2").arg(k).arg(i)});
            break;
        case 1: // no rule: the global switches decide
            list.push_back({QStringLiteral("www.unknown%1.org").arg(i), "/account", QStringLiteral("pref=%1").arg(i)});
            break;
        default: // a long value
            list.push_back({QStringLiteral("cdn%1.example.net").arg(i), "/", "data=" + QString(400, QChar('x' + i % 3))});
        }
    }
    return list;
}

template <class Decide> double medianMicroseconds(const std::vector<CookieText>& cookies, Decide decide)
{
    std::vector<double> times;
    times.reserve(cookies.size() * 3);
    for (int round = 0; round < 3; ++round) {
        for (const CookieText& cookie : cookies) {
            QElapsedTimer timer;
            timer.start();
            decide(cookie);
            times.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
    }
    std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// A cookie whose long value a rule's pattern backtracks on without end: the first cookie runs the
// pattern out of its backtracking limits, every later one is decided by the linear engine.
void runawayRule()
{
    QTreeWidget tree;
    tree.setColumnCount(4);
    new QTreeWidgetItem(&tree, QStringList{"Blocked", "", "", "(a+)+$"});
    CookieRuleMatcher matcher(&tree);
    std::vector<CookieText> cookies;
    for (int i = 0; i < 300; ++i)
        cookies.push_back({QStringLiteral("cdn%1.example.net").arg(i), "/", "data=" + QString(400 + i, 'a') + "!"});
    QElapsedTimer first;
    first.start();
    bool none = matcher.decide(cookies[0].domain, cookies[0].path, cookies[0].nameValue) == CookieRuleMatcher::NoRule;
    const double firstUs = double(first.nsecsElapsed()) / 1000.0;
    const BoundedPattern::Tally before = BoundedPattern::tally();
    const double later = medianMicroseconds(cookies, [&](const CookieText& c) {
        none = none && matcher.decide(c.domain, c.path, c.nameValue) == CookieRuleMatcher::NoRule;
    });
    const BoundedPattern::Tally after = BoundedPattern::tally();
    std::printf("\nrule (a+)+$ against values of 400-700 letters: first cookie %.1f us, then %.2f us per cookie "
                "(%llu of %zu decided by the linear engine; no rule matched: %s)\n",
                firstUs, later, static_cast<unsigned long long>(after.linear - before.linear), cookies.size() * 3,
                none ? "yes" : "NO");
}

} // namespace

// Page-level figures, defined after main.
void pageLevelFigures();
void quitFigures();

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "quit") {
        quitFigures();
        return 0;
    }
    std::printf("%-8s %26s %26s %10s\n", "rules", "compiled per cookie (us)", "compiled once (us)", "same");
    for (int count : {10, 100, 1000}) {
        QTreeWidget tree;
        tree.setColumnCount(4);
        fillRules(&tree, count);
        CookieRuleMatcher matcher(&tree);
        const std::vector<CookieText> cookies = cookiesFor(count);

        bool same = true;
        for (const CookieText& c : cookies)
            same = same && matcher.decide(c.domain, c.path, c.nameValue) ==
                               plainCookieRuleWalk(&tree, c.domain, c.path, c.nameValue);

        const double plain = medianMicroseconds(cookies, [&](const CookieText& c) {
            plainCookieRuleWalk(&tree, c.domain, c.path, c.nameValue);
        });
        const double once = medianMicroseconds(cookies, [&](const CookieText& c) {
            matcher.decide(c.domain, c.path, c.nameValue);
        });
        std::printf("%-8d %26.2f %26.2f %10s\n", count, plain, once, same ? "yes" : "NO");
    }
    runawayRule();
    pageLevelFigures();
    quitFigures();
    return 0;
}

// Cookies under real pages: one response with many Set-Cookie headers in a tab, the memory of a
// log row, copying a long log into rules, and many cookies into a jar that is already full.
namespace {

// Answers /cookies?n=N with N Set-Cookie headers, from a process of its own so the server's work
// is not the measured GUI thread's.
const char* const cookieServer = R"(
import http.server, sys, urllib.parse
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        n = int(urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("n", ["0"])[0])
        body = b"<html><body>cookies</body></html>"
        self.send_response(200)
        for i in range(n):
            self.send_header("Set-Cookie", "c%d=value-%d; Path=/" % (i, i))
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

MyTreeWidget* currentView(QStackedWidget* stack)
{
    return qobject_cast<MyTreeWidget*>(stack->currentWidget());
}

// The GUI thread's longest gap between two 5 ms ticks from the request until every row shows,
// and its parts: the network library takes the headers in before the first cookie reaches the jar
// (it merges repeated Set-Cookie headers, parsing every cookie so far again at each one), the jar
// then judges them in the same turn, and the lists show them in a later one.
void pageWithManyCookies(int port)
{
    std::printf("\n%-10s %14s %14s %14s %14s %14s %10s %8s\n", "Set-Cookie", "stall ms", "library ms", "jar ms",
                "lists ms", "shown at ms", "log rows", "stored");
    for (int count : {1000, 10000}) {
        TestWorkdir dir;
        auto window = std::make_unique<MainWindow>();
        Browser* tab = window->currentBrowser();
        Cookie* page = findPage<Cookie>(window.get());
        MyTreeWidget* log = currentView(page->ui->CookieList_stackedWidget);
        MyTreeWidget* stored = currentView(page->ui->AllowedCookies_stackedWidget);
        window->show();

        QElapsedTimer wall;
        qint64 lastTick = 0, longest = 0, lists = 0;
        qint64 firstCookie = -1, lastCookie = -1;
        QObject::connect(tab->cookieJar(), &MyCookieJar::cookieUpdated, [&] {
            if (firstCookie < 0)
                firstCookie = wall.elapsed();
            lastCookie = wall.elapsed();
        });
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = wall.elapsed();
            longest = std::max(longest, now - lastTick);
            if (lastCookie >= 0 && lastTick > lastCookie)
                lists = std::max(lists, now - lastTick);
            lastTick = now;
        });
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/cookies?n=%2").arg(port).arg(count));
        wall.start();
        ticker.start(5);
        tab->webView()->load(url);
        while (log->topLevelItemCount() < count && wall.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const qint64 shown = wall.elapsed();
        // Two more ticks close the gap the last batch made.
        const qint64 until = wall.elapsed() + 20;
        while (wall.elapsed() < until)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        ticker.stop();
        std::printf("%-10d %14lld %14lld %14lld %14lld %14lld %10d %8d\n", count, static_cast<long long>(longest),
                    static_cast<long long>(firstCookie), static_cast<long long>(lastCookie - firstCookie),
                    static_cast<long long>(lists), static_cast<long long>(shown), log->topLevelItemCount(),
                    stored->topLevelItemCount());
    }
}

void bytesPerLogRow()
{
    // Blocked decisions made by the tab's own jar, as a page would cause them, shown in its log.
    TestWorkdir dir(QStringLiteral("[custom_cookies]\n1\\flags=33\n1\\action=Blocked\nsize=1\n"));
    auto window = std::make_unique<MainWindow>();
    Browser* tab = window->currentBrowser();
    MyTreeWidget* log = currentView(findPage<Cookie>(window.get())->ui->CookieList_stackedWidget);
    window->show();
    const int rows = 100000;
    const QUrl url(QStringLiteral("http://127.0.0.1/"));
    QCoreApplication::processEvents();
    const size_t before = heapInUse();
    for (int i = 0; i < rows; i += 1000) {
        QList<QNetworkCookie> cookies;
        for (int k = i; k < i + 1000; ++k)
            cookies << QNetworkCookie("tracker" + QByteArray::number(k), "id-" + QByteArray::number(k * 7919));
        tab->cookieJar()->setCookiesFromUrl(cookies, url);
        QCoreApplication::processEvents();
    }
    log->addPendingRows();
    log->viewport()->repaint();
    const size_t after = heapInUse();
    std::printf("\n%-10s %16s\n%-10d %16.0f\n", "log rows", "bytes per row", log->topLevelItemCount(),
                double(after - before) / log->topLevelItemCount());
}

void copyLogToRules()
{
    std::printf("\n%-10s %16s %12s\n", "log rows", "copy ms", "rules");
    for (int count : {1000, 10000}) {
        TestWorkdir dir;
        auto window = std::make_unique<MainWindow>();
        Cookie* page = findPage<Cookie>(window.get());
        MyTreeWidget* log = currentView(page->ui->CookieList_stackedWidget);
        window->show();
        for (int i = 0; i < count; ++i) {
            log->updateCookieList({QDateTime::currentDateTime().toString(Qt::TextDate),
                                   i % 3 ? QStringLiteral("Allowed") : QStringLiteral("Blocked"),
                                   QStringLiteral(".site%1.example").arg(i % 97), QStringLiteral("/"),
                                   QStringLiteral("name%1=value-%2").arg(i).arg(i * 31), QString(), "No", "No"});
        }
        log->addPendingRows();
        QElapsedTimer timer;
        timer.start();
        page->ui->CopyToCustomCookieRules_pushButton->click();
        const qint64 ms = timer.elapsed();
        std::printf("%-10d %16lld %12d\n", count, static_cast<long long>(ms),
                    page->ui->CustomCookieRules_treeWidget->topLevelItemCount());
        page->ui->CustomCookieRules_treeWidget->clear();
    }
}


void showInFront(Browser* tab, const QUrl& url)
{
    tab->findChild<QLineEdit*>(QStringLiteral("URL_lineEdit"))->setText(url.toString());
}

// Turns of the event loop until the log holds `rows` rows and the stored list shows the jar.
void waitForLists(MyTreeWidget* log, MyTreeWidget* stored, MyCookieJar* jar, int rows)
{
    QElapsedTimer timer;
    timer.start();
    while ((log->topLevelItemCount() < rows || stored->topLevelItemCount() != jar->cookies().size()) &&
           timer.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The jar as a long session leaves it: 3,000 cookies of 20 sites.
void fillFromTwentySites(Browser* tab, MyTreeWidget* log, MyTreeWidget* stored)
{
    MyCookieJar* jar = tab->cookieJar();
    for (int site = 0; site < 20; ++site) {
        const QUrl url(QStringLiteral("http://www.site%1.example/").arg(site));
        showInFront(tab, url);
        QList<QNetworkCookie> cookies;
        for (int i = 0; i < MyCookieJar::maxCookies / 20; ++i)
            cookies << QNetworkCookie(QStringLiteral("s%1c%2").arg(site).arg(i).toLatin1(), "value");
        jar->setCookiesFromUrl(cookies, url);
    }
    waitForLists(log, stored, jar, MyCookieJar::maxCookies);
}

struct Window {
    TestWorkdir dir;
    std::unique_ptr<MainWindow> window;
    Browser* tab;
    MyTreeWidget* log;
    MyTreeWidget* stored;
    explicit Window(const QString& ini) : dir(ini), window(std::make_unique<MainWindow>())
    {
        tab = window->currentBrowser();
        Cookie* page = findPage<Cookie>(window.get());
        log = currentView(page->ui->CookieList_stackedWidget);
        stored = currentView(page->ui->AllowedCookies_stackedWidget);
        window->show();
    }
};

// One call with 10,000 cookies over the 21 parent domains of one deep host, first-party: the
// jar's own time, then the lists' until both show what the jar holds.
void oneCallIntoFullJar()
{
    std::printf("\n%-34s %10s %10s %10s %8s\n", "10,000 cookies in one call", "jar ms", "lists ms", "total ms",
                "held");
    QStringList labels;
    for (int i = 1; i <= 20; ++i)
        labels << QStringLiteral("l%1").arg(i);
    const QUrl url("http://" + labels.join('.') + ".big.test/");
    QStringList domains;
    for (int i = 0; i <= labels.size(); ++i)
        domains << "." + QStringList(labels.mid(i)).join('.') + (i < labels.size() ? ".big.test" : "big.test");
    for (bool full : {false, true}) {
        Window w(QString{});
        const int before = full ? MyCookieJar::maxCookies : 0;
        if (full)
            fillFromTwentySites(w.tab, w.log, w.stored);
        showInFront(w.tab, url);
        QList<QNetworkCookie> cookies;
        for (int i = 0; i < 10000; ++i) {
            QNetworkCookie cookie("n" + QByteArray::number(i), "value-" + QByteArray::number(i));
            cookie.setDomain(domains.at(i % domains.size()));
            cookies << cookie;
        }
        QElapsedTimer timer;
        timer.start();
        w.tab->cookieJar()->setCookiesFromUrl(cookies, url);
        const qint64 jar = timer.elapsed();
        waitForLists(w.log, w.stored, w.tab->cookieJar(), before + 10000);
        const qint64 total = timer.elapsed();
        std::printf("%-34s %10lld %10lld %10lld %8d\n", full ? "into 3,000 of 20 sites" : "into an empty jar",
                    static_cast<long long>(jar), static_cast<long long>(total - jar), static_cast<long long>(total),
                    w.tab->cookieJar()->cookies().size());
    }
}

// 10,000 writes to document.cookie by one script, into an empty jar or into the full one, each in
// a window of its own.
qint64 scriptWrites(bool full, int* held, bool* ran)
{
    const QUrl url("http://writer.test/");
    Window w(QStringLiteral("[general_settings]\njavascript=true\n"));
    const int before = full ? MyCookieJar::maxCookies : 0;
    if (full)
        fillFromTwentySites(w.tab, w.log, w.stored);
    bool loaded = false;
    QObject::connect(w.tab->webView(), &QWebView::loadFinished, [&] { loaded = true; });
    w.tab->webView()->setHtml(QStringLiteral("<html><body>writer</body></html>"), url);
    QElapsedTimer settle;
    settle.start();
    while (!loaded && settle.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    showInFront(w.tab, url);
    QElapsedTimer timer;
    timer.start();
    const QVariant written = w.tab->webView()->page()->mainFrame()->evaluateJavaScript(QStringLiteral(
        "for (var i = 0; i < 10000; ++i) document.cookie = 'w' + i + '=value-' + i; document.cookie.length"));
    waitForLists(w.log, w.stored, w.tab->cookieJar(), before + 10000);
    *held = w.tab->cookieJar()->cookies().size();
    *ran = written.toInt() > 0;
    return timer.elapsed();
}

// The two windows of a pair run in turn, the empty one first in every other pair, after one
// pair that warms up: under load the first window of a run is the slower one.
void scriptWritesIntoFullJar()
{
    std::printf("\n%-34s %10s %10s %10s %8s\n", "10,000 document.cookie writes", "empty ms", "full ms", "full/empty",
                "held");
    std::vector<double> ratios;
    for (int pair = 0; pair < 5; ++pair) {
        qint64 took[2] = {0, 0};
        int held = 0;
        bool ran = true;
        const bool emptyFirst = pair % 2 == 0;
        for (bool full : {!emptyFirst, emptyFirst}) {
            bool ok = false;
            int jarHeld = 0;
            took[full ? 1 : 0] = scriptWrites(full, &jarHeld, &ok);
            if (full)
                held = jarHeld;
            ran = ran && ok;
        }
        const double ratio = double(took[1]) / double(std::max<qint64>(took[0], 1));
        if (pair > 0)
            ratios.push_back(ratio);
        std::printf("%-34s %10lld %10lld %9.2fx %8d%s\n",
                    pair == 0 ? "warm-up pair" : (emptyFirst ? "pair, empty first" : "pair, full first"),
                    static_cast<long long>(took[0]), static_cast<long long>(took[1]), ratio, held,
                    ran ? "" : "  (script did not run)");
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t middle = ratios.size() / 2;
    const double median = ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    std::printf("%-34s %9.2fx (of %zu pairs; lowest %.2fx, highest %.2fx)\n", "median full against empty", median,
                ratios.size(), ratios.front(), ratios.back());
}

// A config.ini of `count` cookie rules written by `rule` (action, domain, path, name=value), with
// `extraLines` lines more of another group. Written by QSettings, as the page writes it: a pattern
// holding a comma or a backslash reads back as written only in the settings file's own quoting.
QString rulesIni(int count, const std::function<QStringList(int)>& rule, int extraLines = 0, int* lines = nullptr)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        const char* keys[] = {"action", "domain", "path", "name-value"};
        settings.beginWriteArray(QStringLiteral("custom_cookies"));
        for (int i = 0; i < count; ++i) {
            const QStringList texts = rule(i);
            settings.setArrayIndex(i);
            settings.setValue(QStringLiteral("flags"), 33);
            for (int column = 0; column < 4; ++column)
                settings.setValue(QLatin1String(keys[column]), texts.value(column));
        }
        settings.endArray();
        settings.beginGroup(QStringLiteral("notes"));
        for (int i = 0; i < extraLines - 1; ++i)
            settings.setValue(QStringLiteral("n%1").arg(i), QStringLiteral("x"));
        settings.endGroup();
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QString ini = QString::fromUtf8(file.readAll());
    if (lines)
        *lines = ini.count(QLatin1Char('\n'));
    return ini;
}

// The GUI thread's longest gap between two 2 ms ticks over `ms`, a cookie from a rotating site every
// 20 ms, and how many of those cookies the rules decided.
qint64 longestPassWhileCookiesCome(Browser* tab, int ms, int* cookies)
{
    QElapsedTimer wall;
    wall.start();
    qint64 last = 0, longest = 0;
    int sent = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        if (now / 20 >= sent) {
            const QUrl url(QStringLiteral("http://www.site%1.example/").arg(sent % 97));
            showInFront(tab, url);
            tab->cookieJar()->setCookiesFromUrl({QNetworkCookie("sid" + QByteArray::number(sent), "v")}, url);
            ++sent;
        }
    });
    ticker.start(2);
    while (wall.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    *cookies = sent;
    return longest;
}

// One cookie from www.site8.example while it is the tab in front: the milliseconds the jar took
// to decide it (a GUI pass of its own), and the longest GUI pass over the next `ms` while a cookie
// comes every 20 ms.
struct CookieCost {
    qint64 decision = 0;
    qint64 longest = 0;
    int cookies = 0;
};
CookieCost cookieCost(Browser* tab, const QNetworkCookie& cookie, int ms)
{
    const QUrl url("http://www.site8.example/");
    showInFront(tab, url);
    QElapsedTimer timer;
    timer.start();
    tab->cookieJar()->setCookiesFromUrl({cookie}, url);
    CookieCost cost;
    cost.decision = timer.elapsed();
    cost.longest = std::max(cost.decision, longestPassWhileCookiesCome(tab, ms, &cost.cookies));
    return cost;
}

// The first cookie at once after a start with many rules: the window's own reading of the file,
// the first decision, and the longest GUI pass from it over the next seconds while the rest is
// made off the GUI thread. With the ordinary rules also the first cookie after an edit of a rule,
// in the same turn; with the hostile file also a cookie at once after the first whose value holds
// the literals of 800 rules whose patterns are slow to compile.
void firstCookieAfterStart()
{
    std::printf("\n%-48s %10s %12s %12s %10s\n", "first cookie at start", "start ms", "decision ms",
                "longest ms", "cookies");
    struct Case {
        const char* name;
        QString ini;
        bool edit;
        bool crafted;
    };
    std::vector<Case> cases;
    cases.push_back({"no rules", QString(), false, false});
    cases.push_back({"10,000 rules as copying makes them", rulesIni(10000, [](int i) -> QStringList {
                         switch (i % 10) {
                         case 3:
                             return {"Blocked", QStringLiteral("tracker%1").arg(i), "", ""};
                         case 7:
                             return {"Allowed", "", QStringLiteral("^/app%1/").arg(i), ""};
                         default:
                             return {i % 2 ? "Blocked" : "Allowed", QStringLiteral("\\.site%1\\.example").arg(i),
                                     "/", QStringLiteral("sid%1=.*").arg(i)};
                         }
                     }), true, false});
    // Patterns that are slow to compile (long alternations, counted repeats of groups, a 4 KB
    // pattern), some that do not compile, and a few with no literal, which every cookie tries.
    QStringList alternatives;
    for (int i = 0; i < 200; ++i)
        alternatives << QStringLiteral("ab%1").arg(i % 10);
    const QString slow = "(?:" + alternatives.join('|') + ")";
    int hostileLines = 0;
    const QString hostile = rulesIni(
        10001,
        [&](int i) -> QStringList {
            switch (i % 5) {
            case 0:
                return {"Blocked", QStringLiteral("evil%1").arg(i) + slow, "", ""};
            case 1:
                return {"Blocked", "", "", QStringLiteral("k%1=(?:(?:a{1,100}){1,100})").arg(i)};
            case 2:
                return {"Blocked", QStringLiteral("bad%1(").arg(i), "", ""};
            case 3:
                return {"Allowed", QStringLiteral("long%1").arg(i) + QString("a?").repeated(2000), "/", ""};
            default:
                if (i % 1000 == 4)
                    return {"Blocked", "", "", "(?:x|y)(?:b|c){1,50}$"};
                return {"Allowed", QStringLiteral("\\.site%1\\.example").arg(i), "", slow};
            }
        },
        7, &hostileLines);
    cases.push_back({"hostile rule file", hostile, false, true});
    // The literals "k<i>=" of the slow rules, as many as 4,000 characters of value hold.
    QByteArray literals;
    for (int i = 1; literals.size() < 4000; i += 5)
        literals += "k" + QByteArray::number(i) + "=";

    for (const Case& c : cases) {
        QElapsedTimer timer;
        timer.start();
        Window w(c.ini);
        const qint64 start = timer.elapsed();
        const QString name = c.ini.size() == hostile.size()
                                 ? QStringLiteral("%1 (%2 lines)").arg(c.name).arg(hostileLines)
                                 : QString::fromLatin1(c.name);
        auto print = [&](const QString& row, const CookieCost& cost, qint64 startMs) {
            std::printf("%-48s %10s %12lld %12lld %10d\n", qPrintable(row),
                        startMs < 0 ? "" : qPrintable(QString::number(startMs)),
                        static_cast<long long>(cost.decision), static_cast<long long>(cost.longest), cost.cookies);
        };
        if (c.crafted) {
            // At once after the first: before the worker has got far.
            const QUrl url("http://www.site8.example/");
            showInFront(w.tab, url);
            QElapsedTimer first;
            first.start();
            w.tab->cookieJar()->setCookiesFromUrl({QNetworkCookie("sid8", "v")}, url);
            const qint64 firstMs = first.elapsed();
            const CookieCost crafted = cookieCost(w.tab, QNetworkCookie("c", literals), 5000);
            CookieCost firstCost;
            firstCost.decision = firstMs;
            firstCost.longest = std::max(firstMs, crafted.longest);
            firstCost.cookies = crafted.cookies;
            print(name + ": first", firstCost, start);
            print(QStringLiteral("  then %1 literals in one value").arg(literals.count('=')), crafted, -1);
            continue;
        }
        print(name + (c.edit ? QStringLiteral(": first") : QString()),
              cookieCost(w.tab, QNetworkCookie("sid8", "v"), 5000), start);
        if (c.edit) {
            QTreeWidget* rules = findPage<Cookie>(w.window.get())->ui->CustomCookieRules_treeWidget;
            rules->topLevelItem(5)->setText(1, QStringLiteral("\\.edited\\.example"));
            print(QStringLiteral("  first after an edit"), cookieCost(w.tab, QNetworkCookie("sid9", "v"), 3000), -1);
        }
    }
}

// 10,000 cookies of one site in one call into a jar of 3,000, all but a login expired: the expired
// ones make room, the login stays.
void intoExpiredJar()
{
    std::printf("\n%-40s %10s %10s %8s %12s\n", "10,000 cookies, 2,999 of 3,000 expired", "jar ms", "total ms",
                "held", "login kept");
    for (int run = 0; run < 3; ++run) {
        Window w(QStringLiteral("[global_cookies]\n3rdparty=true\n"));
        MyCookieJar* jar = w.tab->cookieJar();
        const QUrl login("http://a.test/");
        jar->setCookiesFromUrl({QNetworkCookie("login", "secret")}, login);
        const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(1);
        for (int site = 0; site < 18; ++site) {
            QList<QNetworkCookie> cookies;
            for (int i = site; i < MyCookieJar::maxCookies - 1; i += 18)
                cookies << QNetworkCookie::parseCookies("e" + QByteArray::number(i) + "=v; Max-Age=1");
            jar->setCookiesFromUrl(cookies, QUrl(QStringLiteral("http://t%1.test/").arg(site)));
        }
        waitForLists(w.log, w.stored, jar, MyCookieJar::maxCookies);
        while (QDateTime::currentDateTimeUtc() <= expiry.addMSecs(100))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        QList<QNetworkCookie> cookies;
        for (int i = 0; i < 10000; ++i)
            cookies << QNetworkCookie("n" + QByteArray::number(i), "value-" + QByteArray::number(i));
        QElapsedTimer timer;
        timer.start();
        jar->setCookiesFromUrl(cookies, QUrl("http://b.test/"));
        const qint64 jarMs = timer.elapsed();
        waitForLists(w.log, w.stored, jar, MyCookieJar::maxCookies + 10000);
        const qint64 total = timer.elapsed();
        const bool kept = jar->cookiesForUrl(login).value(0).value() == "secret";
        std::printf("%-40s %10lld %10lld %8d %12s\n", "into the expired jar", static_cast<long long>(jarMs),
                    static_cast<long long>(total), jar->cookies().size(), kept ? "yes" : "NO");
    }
}

} // namespace

void pageLevelFigures()
{
    QTemporaryDir scripts;
    const QString script = scripts.filePath(QStringLiteral("cookieserver.py"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly) || file.write(cookieServer) < 0)
        return;
    file.close();
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"), {script});
    if (!server.waitForReadyRead(10000)) {
        std::printf("cookie server did not start\n");
        return;
    }
    const int port = server.readLine().trimmed().toInt();
    pageWithManyCookies(port);
    server.kill();
    server.waitForFinished();
    bytesPerLogRow();
    copyLogToRules();
    oneCallIntoFullJar();
    scriptWritesIntoFullJar();
    firstCookieAfterStart();
    intoExpiredJar();
}

namespace {

// A config.ini with `rules` custom cookie rules, each for a domain of its own, as copying a long
// cookie log into rules leaves it.
QByteArray configWithRules(int rules)
{
    QByteArray text = "[general_settings]\nhome_page=about:blank\n\n[global_cookies]\n3rdparty=true\n\n"
                      "[custom_cookies]\n";
    for (int i = 1; i <= rules; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += n + "\\action=" + (i % 3 ? "Allowed" : "Blocked") + "\n" + n + "\\domain=\\\\.site" + n +
                "\\\\.example\n" + n + "\\path=/\n" + n + "\\name-value=name" + n + "=.*\n" + n + "\\flags=63\n";
    }
    text += "size=" + QByteArray::number(rules) + "\n";
    return text;
}

// Runs a program to its end; its standard output.
QByteArray runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    tool.waitForFinished(10000);
    return tool.readAllStandardOutput();
}

// The X server the real browser runs on, as on a desktop.
struct XServer {
    QProcess server;
    QString display;

    bool start()
    {
        server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        if (!server.waitForStarted(10000))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!server.canReadLine() && waited.elapsed() < 20000)
            server.waitForReadyRead(100);
        const QByteArray number = server.readLine().trimmed();
        if (number.isEmpty())
            return false;
        display = QStringLiteral(":") + QString::fromLatin1(number);
        return true;
    }
    ~XServer()
    {
        server.terminate();
        if (!server.waitForFinished(5000))
            server.kill();
        server.waitForFinished(5000);
    }
};

struct QuitRun {
    double shownSeconds = -1; // from the start until the main window is mapped
    double quitSeconds = -1;  // from Ctrl+Q or SIGTERM until the process has ended
    bool kept = false;        // config.ini holds every rule afterwards
    bool normalEnd = false;
};

// The real browser under the X server: started in a folder of its own with `rules` rules, asked to
// quit 10 s after its start (or once its window is there, if later), timed to its process's end.
QuitRun quitRealBrowser(const XServer& x, int rules, bool bySignal)
{
    QuitRun run;
    QTemporaryDir folder;
    QFile config(folder.filePath(QStringLiteral("config.ini")));
    if (!config.open(QIODevice::WriteOnly) || config.write(configWithRules(rules)) < 0)
        return run;
    config.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), x.display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    QProcess browser;
    browser.setWorkingDirectory(folder.path());
    browser.setProcessEnvironment(environment);
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer sinceStart;
    sinceStart.start();
    browser.start(QStringLiteral(BRINDLEWICK_EXECUTABLE), QStringList());
    if (!browser.waitForStarted(120000)) {
        std::printf("  (the browser did not start)\n");
        return run;
    }
    const QString pid = QString::number(browser.processId());
    QByteArray window;
    while (window.isEmpty() && sinceStart.elapsed() < 120000 && browser.state() == QProcess::Running) {
        window = runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", pid, "--name", "^Brindlewick - "},
                         environment)
                     .split('\n')
                     .value(0)
                     .trimmed();
        if (window.isEmpty())
            QThread::msleep(20);
    }
    if (window.isEmpty()) {
        std::printf("  (no window seen: the browser %s)\n", browser.state() == QProcess::Running ? "runs" : "ended");
        return run;
    }
    run.shownSeconds = sinceStart.nsecsElapsed() / 1e9;
    while (sinceStart.elapsed() < 10000)
        QThread::msleep(10);

    QElapsedTimer sinceQuit;
    if (bySignal) {
        sinceQuit.start();
        // A process id of 0 would name the whole process group.
        if (browser.processId() > 0 && browser.state() == QProcess::Running)
            ::kill(pid_t(browser.processId()), SIGTERM);
    } else {
        // No window manager: the window takes the keyboard focus itself first.
        runTool(QStringLiteral("xdotool"), {"windowfocus", "--sync", QString::fromLatin1(window)}, environment);
        sinceQuit.start();
        runTool(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "--window", QString::fromLatin1(window), "ctrl+q"},
                environment);
    }
    if (browser.state() != QProcess::NotRunning && !browser.waitForFinished(180000)) {
        browser.kill();
        browser.waitForFinished(10000);
        return run;
    }
    run.quitSeconds = sinceQuit.nsecsElapsed() / 1e9;
    run.normalEnd = browser.exitStatus() == QProcess::NormalExit && browser.exitCode() == 0;
    QSettings stored(config.fileName(), QSettings::IniFormat);
    run.kept = stored.value(QStringLiteral("custom_cookies/size")).toInt() == rules &&
               (rules == 0 || stored.value(QStringLiteral("custom_cookies/%1/domain").arg(rules)).toString() ==
                                  QStringLiteral("\\.site%1\\.example").arg(rules));
    return run;
}

// Processes that keep every core busy while they live, as other work on the machine does.
struct BusyCores {
    std::vector<pid_t> hogs;
    explicit BusyCores(bool wanted)
    {
        if (!wanted)
            return;
        for (int i = 0; i < QThread::idealThreadCount(); ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            }
            if (pid > 0)
                hogs.push_back(pid);
        }
    }
    ~BusyCores()
    {
        for (const pid_t pid : hogs)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : hogs)
            ::waitpid(pid, nullptr, 0);
    }
};

// Of the runs that got that far (a failed run counts -1).
double median(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

void quitFigures()
{
    XServer x;
    if (!x.start()) {
        std::printf("\nquit: no X server (Xvfb) could be started\n");
        return;
    }
    if (runTool(QStringLiteral("xdotool"), {"--version"}, QProcessEnvironment::systemEnvironment()).isEmpty()) {
        std::printf("\nquit: xdotool is missing\n");
        return;
    }
    for (const bool loaded : {false, true}) {
        BusyCores busy(loaded);
        std::printf("\nthe real browser under Xvfb, quit 10 s after start, %s (load %s)\n",
                    loaded ? "every core kept busy" : "no other work started",
                    runTool(QStringLiteral("cut"), {"-d", " ", "-f", "1", "/proc/loadavg"},
                            QProcessEnvironment::systemEnvironment())
                        .trimmed()
                        .constData());
        std::printf("%-10s %-8s %12s %12s %8s %8s\n", "rules", "quit by", "shown s", "quit s", "kept", "ended");
        for (const bool bySignal : {false, true}) {
            std::map<int, std::pair<std::vector<double>, std::vector<double>>> figures; // rules: shown, quit
            for (int round = 0; round < 3; ++round) {
                for (const int rules : {0, 20000, 130000}) {
                    const QuitRun run = quitRealBrowser(x, rules, bySignal);
                    figures[rules].first.push_back(run.shownSeconds);
                    figures[rules].second.push_back(run.quitSeconds);
                    std::printf("%-10d %-8s %12.3f %12.3f %8s %8s\n", rules, bySignal ? "SIGTERM" : "Ctrl+Q",
                                run.shownSeconds, run.quitSeconds, run.kept ? "yes" : "NO",
                                run.normalEnd ? "yes" : "NO");
                    std::fflush(stdout);
                }
            }
            const double smallShown = median(figures[0].first), smallQuit = median(figures[0].second);
            const double quit20k = median(figures[20000].second), quit130k = median(figures[130000].second);
            const double shown130k = median(figures[130000].first);
            std::printf("medians, %s: small quit %.3f s, shown %.3f s\n", bySignal ? "SIGTERM" : "Ctrl+Q", smallQuit,
                        smallShown);
            std::printf("  20,000 rules quit %.3f s, goal 2x small + 1 s = %.3f s: %s\n", quit20k,
                        2 * smallQuit + 1, quit20k <= 2 * smallQuit + 1 ? "met" : "NOT MET");
            std::printf("  130,000 rules quit %.3f s, goal 2x small + 2 s = %.3f s: %s\n", quit130k,
                        2 * smallQuit + 2, quit130k <= 2 * smallQuit + 2 ? "met" : "NOT MET");
            std::printf("  130,000 rules shown %.3f s, goal small + 3 s = %.3f s: %s\n", shown130k, smallShown + 3,
                        shown130k <= smallShown + 3 ? "met" : "NOT MET");
            std::fflush(stdout);
        }
    }
}
