// Cookie rule decisions per cookie: every pattern compiled at each cookie (the plain walk) against
// the matcher that compiles each distinct pattern once. Prints the median per cookie, then the cost
// of a cookie against a rule whose pattern backtracks without end on its value.
// Then cookies under real pages (after main): one response with many Set-Cookie headers in a tab,
// the memory of a log row, and copying a long log into rules.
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
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <memory>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_cookie.h"
#include "widgets/mytreewidget.h"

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

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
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
    return 0;
}

// Cookies under real pages: one response with many Set-Cookie headers in a tab, the memory of a
// log row, and copying a long log into rules.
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
}
