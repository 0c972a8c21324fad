/*
 * Drives the browser's per-tab cookie jar through a local HTTP server, real tabs and direct calls,
 * and checks the verdict it logs for each cookie, what it stores and what it sends back. Most
 * tests build INI text with config(), open a TestWindow on it, and load pages whose responses
 * carry Set-Cookie headers. They read the results from three places: the cookieUpdated rows a
 * QSignalSpy catches, the Cookie page's log and stored-list tree views, and the Cookie header the
 * server records on a later request. Other tests call MyCookieJar directly to reach its per-site
 * and whole-jar caps, its expiry purge and its least-recently-used order. One HttpServer is
 * started in initTestCase and shared, so each test gives its pages paths of their own.
 */
#include <QDateTime>
#include <QDirIterator>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWebFrame>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "cookies/cookiesite.h"
#include "cookies/mycookiejar.h"
#include "httpserver.h"
#include "indexedrows.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "ui_cookie.h"
#include "ui_mainwindow.h"
#include "widgets/mytreewidget.h"

using Rule = QStringList; // action, domain, path, name=value
// How a test touches the login cookie between storing it and filling its site's cap: not at all,
// through a request lookup, through a script read of document.cookie, or by storing the same
// cookie again.
enum class Use { None, Request, Script, SetAgain };
// Registered so QTest::addColumn<Use> and QFETCH can carry the enum in a QVariant.
Q_DECLARE_METATYPE(Use)

// One response's cookies: `perDomain` cookies for each Domain attribute (empty: host-only), all
// set from `host` while it is the tab in front.
struct CookieBatch {
    // The host that is put in the address bar and that the batch is set from, so every cookie of
    // the batch is first-party.
    QString host;
    QStringList domains;
    int perDomain;
};
// Both the struct and a list of it are registered because the capPerSite rows hold a
// QList<CookieBatch> column.
Q_DECLARE_METATYPE(CookieBatch)
Q_DECLARE_METATYPE(QList<CookieBatch>)
using SentCounts = QList<QPair<QString, int>>; // host, cookies sent to it
Q_DECLARE_METATYPE(SentCounts)

namespace {

// Builds the INI text TestWindow starts from. Each of the four global_cookies switches is written
// out, true only when `switches` names it, so an omitted switch is written false rather than left
// to a default. With rules present, each becomes an entry numbered from 1 holding flags, action,
// domain, path and name-value, followed by a size key.
QString config(const QStringList& switches, const QList<Rule>& rules = {})
{
    IniBuilder ini;
    ini.group("global_cookies");
    // The keys match the `switches` strings verbatim: {"session"} writes session=true and the
    // other three false.
    for (const char* key : {"3rdparty", "session", "httponly", "secure"})
        ini.set(key, switches.contains(QLatin1String(key)));
    // A top-level array stands in a section of its own name, as QSettings writes it.
    if (!rules.isEmpty()) {
        ini.group("custom_cookies");
        for (int i = 0; i < rules.size(); ++i) {
            // Entry prefix such as "1\" or "2\": the number and backslash that QSettings puts
            // before each key of an array element.
            const QString entry = QString::number(i + 1) + QLatin1Char('\\');
            // Each rule row is given the flags of a selectable, enabled tree item, written as
            // their int value.
            ini.raw(entry + "flags=" + QString::number(int(Qt::ItemIsSelectable | Qt::ItemIsEnabled)));
            const char* keys[] = {"action", "domain", "path", "name-value"};
            // A Rule shorter than four strings writes empty values for the missing columns,
            // because QStringList::value() returns an empty string past the end.
            for (int column = 0; column < 4; ++column)
                ini.raw(entry + keys[column] + '=' + rules.at(i).value(column));
        }
        // The size key equals the rule count, so exactly rules.size() entries are read back.
        ini.set("size", rules.size());
    }
    return ini.text();
}

// The tree view at `index` in one of the Cookie page's per-tab stacks; the tests index it by tab
// position, 0 being the first tab. qobject_cast gives null if the widget there is not a
// MyTreeWidget.
MyTreeWidget* view(QStackedWidget* stack, int index)
{
    return qobject_cast<MyTreeWidget*>(stack->widget(index));
}

// Collects every column's text of one tree row, in column order, so a view row can be compared
// with the fields of a cookieUpdated event.
QStringList rowTexts(const QTreeWidgetItem* item)
{
    QStringList texts;
    for (int column = 0; column < item->columnCount(); ++column)
        texts << item->text(column);
    return texts;
}

// Sets the tab's address line edit without loading anything. The tests use this to choose which
// host the tab in front shows, which decides whether a cookie counts as third-party.
void setAddressBar(Browser* tab, const QString& text)
{
    tab->findChild<QLineEdit*>("URL_lineEdit")->setText(text);
}

// The rows of `events` (cookieUpdated) whose name=value begins with `name` and "=".
QList<QStringList> rowsFor(const QSignalSpy& events, const QString& name)
{
    QList<QStringList> rows;
    for (const QList<QVariant>& event : events) {
        const QStringList row = event.first().toStringList();
        // Column 4 holds name=value. value() returns an empty string for a short row, and an empty
        // string never starts with "name=", so such events are skipped.
        if (row.value(4).startsWith(name + QLatin1Char('=')))
            rows << row;
    }
    return rows;
}

} // namespace

// Qt Test runs each private slot as a test in declaration order; each *_data slot supplies the
// rows for the slot of the same name without the suffix.
class tst_CookieJar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void decisions_data();
    void decisions();
    void eventRowAndStoredList();
    void thirdParty_data();
    void thirdParty();
    void domainMatch_data();
    void domainMatch();
    void noPageStoresSilently();
    void boundedJar();
    void siteOfDomain_data();
    void siteOfDomain();
    void capPerSite_data();
    void capPerSite();
    void siteCountFollowsRemovals();
    void storedListOncePerTurn_data();
    void storedListOncePerTurn();
    void hugeCookie();
    void addressHosts_data();
    void addressHosts();
    void thirdPartyWhileLoading_data();
    void thirdPartyWhileLoading();
    void controlCharacters_data();
    void controlCharacters();
    void controlCharacterFromServer();
    void tabsKeepTheirOwnCookies();
    void expiredCookieRemovesHeldOne();
    void expiredGoFirst_data();
    void expiredGoFirst();
    void purgeKeepsTheCookieStored_data();
    void purgeKeepsTheCookieStored();
    void leastRecentlyUsedOfSite_data();
    void leastRecentlyUsedOfSite();
    void leastRecentlyUsedOfJar_data();
    void leastRecentlyUsedOfJar();
    void scriptCookieTextWhole_data();
    void scriptCookieTextWhole();
    void scriptCookieOfFrames_data();
    void scriptCookieOfFrames();
    void pageDefinesCookieProperty();
    void clearButtons();
    void clearLogOnPageLoad_data();
    void clearLogOnPageLoad();

private:
    // Fails on the first file under `folder`, hidden files and subfolders included, whose bytes
    // contain `text`, and also fails when no file is found at all.
    void checkNoFileHolds(const QString& folder, const QByteArray& text);
    // Shared by every test and started once in initTestCase. Tests give their pages distinct
    // paths, often numbered by data row, so one row's pages and Set-Cookie headers do not mix with
    // another's.
    HttpServer server;
};

void tst_CookieJar::initTestCase()
{
    // Qt Test skips the remaining tests when initTestCase fails, so a server that cannot start
    // stops the run here.
    QVERIFY(server.start());
}

// Each row sets one cookie through a real response and states the expected verdict. `reason` is
// the text expected in the event's ninth field when the cookie is blocked, and `sentBack` says
// whether the next request to the same server carries it.
void tst_CookieJar::decisions_data()
{
    IndexedRows newRow;
    QTest::addColumn<QByteArray>("setCookie");
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<QList<Rule>>("rules");
    QTest::addColumn<QString>("reason"); // empty: allowed
    QTest::addColumn<bool>("sentBack");

    // allowAll has empty domain, path and name=value patterns, which every cookie matches, so it
    // applies to any cookie.
    const QStringList none;
    const QStringList all{"session", "httponly", "secure"};
    const Rule allowAll{"Allowed", "", "", ""};

    // With no switch and no rule, a session cookie is stored and sent back.
    newRow("fresh start allows") << QByteArray("sid=1") << none << QList<Rule>() << "" << true;
    newRow("persistent, session only") << QByteArray("sid=1; Max-Age=3600") << QStringList{"session"}
                                              << QList<Rule>() << "non-session cookie" << false;
    newRow("session cookie, session only") << QByteArray("sid=1") << QStringList{"session"} << QList<Rule>()
                                                  << "" << true;
    newRow("no HttpOnly") << QByteArray("sid=1") << QStringList{"httponly"} << QList<Rule>()
                                 << "HttpOnly attribute not set" << false;
    newRow("HttpOnly") << QByteArray("sid=1; HttpOnly") << QStringList{"httponly"} << QList<Rule>() << ""
                              << true;
    // Both switches would refuse this cookie, and the reason reported is the HttpOnly one, so the
    // HttpOnly check comes before the session check.
    newRow("HttpOnly tested before session") << QByteArray("sid=1; Max-Age=3600")
                                                    << QStringList{"session", "httponly"} << QList<Rule>()
                                                    << "HttpOnly attribute not set" << false;
    newRow("not Secure") << QByteArray("sid=1") << QStringList{"secure"} << QList<Rule>()
                                << "Secure attribute not set" << false;
    // Kept, but a Secure cookie never goes back over plain http.
    newRow("Secure") << QByteArray("sid=1; Secure") << QStringList{"secure"} << QList<Rule>() << "" << false;
    // Max-Age, no HttpOnly and no Secure would each be refused by a switch; the Allowed rule
    // matches first and skips all three switch checks.
    newRow("allow rule beats every switch") << QByteArray("sid=1; Max-Age=3600") << all
                                                   << QList<Rule>{allowAll} << "" << true;
    newRow("block rule") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "", "", ""}}
                                << "custom cookie rule" << false;
    // Any action other than "Allowed", including an empty one, counts as a block.
    newRow("empty action blocks") << QByteArray("sid=1") << none << QList<Rule>{{"", "", "", ""}}
                                         << "custom cookie rule" << false;
    newRow("pattern found anywhere") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "0.0", "/", "d="}}
                                            << "custom cookie rule" << false;
    // Matching is case-sensitive: "SID" does not occur in "sid=1", so the block rule is passed
    // over and the default allows.
    newRow("letter case counts") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "", "", "SID"}} << ""
                                        << true;
    // A rule applies only when all three patterns are found. "127" matches the domain, but
    // "/other" is absent from the path "/", so the rule is skipped.
    newRow("one pattern missing passes the rule over")
        << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "127", "/other", ""}} << "" << true;
    // Rules are tried top to bottom and the first one that matches decides; the blocking rule
    // below it is never reached.
    newRow("upper rule decides") << QByteArray("sid=1") << none
                                        << QList<Rule>{{"Allowed", "", "", "sid"}, {"Blocked", "", "", ""}} << "" << true;
    newRow("upper rule decides, blocking") << QByteArray("sid=1") << none
                                                  << QList<Rule>{{"Blocked", "", "", "sid"}, allowAll}
                                                  << "custom cookie rule" << false;
    // An invalid pattern such as "(" matches nothing, so the rule never applies and the cookie
    // goes on to the switches.
    newRow("broken pattern never matches") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "(", "", ""}}
                                                  << "" << true;
    // "^sid=" anchors at the start of name=value. Once this allow rule matches, the httponly
    // switch is not consulted, although the cookie lacks HttpOnly.
    newRow("rule that allows, then switches skipped")
        << QByteArray("sid=1") << QStringList{"httponly"} << QList<Rule>{{"Allowed", "", "", "^sid="}} << "" << true;
    newRow("markup in a value is just text") << QByteArray("sid=<b>x</b>") << none << QList<Rule>() << ""
                                                    << true;
    // Name and value together: at most 4,096 bytes, whatever a rule says.
    newRow("largest cookie") << "sid=" + QByteArray(4093, 'x') << none << QList<Rule>() << "" << true;
    // "sid" plus a 4,093-byte value totals 4,096 bytes and passes; one byte more gives 4,097 and
    // is refused.
    newRow("one byte too large") << "sid=" + QByteArray(4094, 'x') << none << QList<Rule>() << "Cookie too large"
                                 << false;
    // The size check runs before the rules: even an allow-everything rule does not admit an
    // oversized cookie.
    newRow("too large beats an allow rule") << "sid=" + QByteArray(4094, 'x') << none << QList<Rule>{allowAll}
                                            << "Cookie too large" << false;
}

void tst_CookieJar::decisions()
{
    // `row` is the row index that IndexedRows supplies; this test adds no such column itself.
    // Numbering the paths with it keeps each row's Set-Cookie header to its own page on the shared
    // server.
    QFETCH(int, row);
    QFETCH(QByteArray, setCookie);
    QFETCH(QStringList, switches);
    QFETCH(QList<Rule>, rules);
    QFETCH(QString, reason);
    QFETCH(bool, sentBack);

    const QString setPath = "/set-" + QString::number(row);
    const QString nextPath = "/next-" + QString::number(row);
    server.setPage(setPath, "<html><body>set</body></html>");
    server.addSetCookie(setPath, setCookie);
    server.setPage(nextPath, "<html><body>next</body></html>");

    TestWindow w(config(switches, rules));
    // The spy is attached before the load so the event the response triggers is not missed.
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url(setPath)));
    // One Set-Cookie header gives exactly one event; QTRY_COMPARE keeps running the event loop
    // until it arrives or the wait times out.
    QTRY_COMPARE(events.count(), 1);

    const QStringList event = events.first().first().toStringList();
    // The same header is parsed here so the expected fields come from QNetworkCookie's reading of
    // it.
    const QNetworkCookie sent = QNetworkCookie::parseCookies(setCookie).first();
    // An event row holds eight fields: time, verdict, domain, path, name=value, expiry (empty for
    // a session cookie), and Secure and HttpOnly as Yes or No. A blocked row adds the reason as a
    // ninth.
    QCOMPARE(event.size(), reason.isEmpty() ? 8 : 9);
    QVERIFY(QDateTime::fromString(event.at(0), Qt::TextDate).isValid());
    QCOMPARE(event.at(1), reason.isEmpty() ? QStringLiteral("Allowed") : QStringLiteral("Blocked"));
    // A host-only cookie reports the request host. Its default path is "/", the directory part of
    // "/set-N".
    QCOMPARE(event.at(2), QStringLiteral("127.0.0.1"));
    QCOMPARE(event.at(3), QStringLiteral("/"));
    // The log shows no more of a cookie than the jar would take.
    QCOMPARE(event.at(4), QString::fromUtf8(sent.name() + '=' + sent.value()).left(MyCookieJar::maxCookieBytes + 1));
    QCOMPARE(event.at(5).isEmpty(), sent.isSessionCookie());
    if (!sent.isSessionCookie())
        QVERIFY(QDateTime::fromString(event.at(5), Qt::TextDate).isValid());
    QCOMPARE(event.at(6), sent.isSecure() ? QStringLiteral("Yes") : QStringLiteral("No"));
    QCOMPARE(event.at(7), sent.isHttpOnly() ? QStringLiteral("Yes") : QStringLiteral("No"));
    if (!reason.isEmpty())
        QCOMPARE(event.at(8), reason);

    // The tab's log shows the row; the stored list and the jar hold the cookie only when allowed.
    Cookie* page = w.page<Cookie>();
    MyTreeWidget* log = view(page->ui->CookieList_stackedWidget, 0);
    QTRY_COMPARE(log->topLevelItemCount(), 1);
    // The log row shows the first eight fields; the reason appears only in the tooltip of column
    // 1, as "Blocked: " plus the reason.
    QCOMPARE(rowTexts(log->topLevelItem(0)), event.mid(0, 8));
    QCOMPARE(log->topLevelItem(0)->toolTip(1), reason.isEmpty() ? QStringLiteral("Allowed") : "Blocked: " + reason);
    // Each row starts from a fresh TestWindow, so the jar holds exactly one cookie when it was
    // allowed and none when it was blocked.
    QCOMPARE(w.tab->cookieJar()->cookies().size(), reason.isEmpty() ? 1 : 0);
    QTRY_COMPARE(view(page->ui->AllowedCookies_stackedWidget, 0)->topLevelItemCount(), reason.isEmpty() ? 1 : 0);

    // A load of a second path shows what the jar sends back; requestsFor returns what the server
    // received on that path.
    QVERIFY(w.load(server.url(nextPath)));
    QCOMPARE(server.requestsFor(nextPath).size(), 1);
    const QByteArray cookieHeader = server.requestsFor(nextPath).first().header("Cookie");
    // For the Secure row the cookie is stored, but the plain-http request does not carry it, so
    // sentBack is false there.
    QCOMPARE(cookieHeader.contains(sent.name() + '=' + sent.value()), sentBack);
}

void tst_CookieJar::eventRowAndStoredList()
{
    server.setPage("/two", "<html><body>two</body></html>");
    server.addSetCookie("/two", "first=1");
    server.addSetCookie("/two", "second=2; Path=/");
    TestWindow w(config({}));
    // Every stored list the jar emits is collected; two cookies from one response should produce
    // one list, not one per cookie.
    QList<QList<QNetworkCookie>> lists;
    connect(w.tab->cookieJar(), &MyCookieJar::updateAllCookiesList, this,
            [&](const QList<QNetworkCookie>& cookies) { lists << cookies; });
    QVERIFY(w.load(server.url("/two")));
    // One response, one list, sent after storing: it shows both cookies.
    QTRY_COMPARE(lists.size(), 1);
    QCOMPARE(lists.at(0).size(), 2);
    QCOMPARE(lists.at(0).first().name(), QByteArray("first"));
    MyTreeWidget* stored = view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0);
    QTRY_COMPARE(stored->topLevelItemCount(), 2);
    // Checked again after the view has filled, so no second list arrived while the view was
    // updating.
    QCOMPARE(lists.size(), 1);
    // Stored-list rows have three columns: domain, path and name=value.
    QCOMPARE(rowTexts(stored->topLevelItem(0)), (QStringList{"127.0.0.1", "/", "first=1"}));
}

void tst_CookieJar::thirdParty_data()
{
    IndexedRows newRow;
    // The front tab's address text decides which host is first-party; the background tab loads
    // from `host` and its cookie is judged against that text.
    QTest::addColumn<QString>("front");     // the front tab's address bar text
    QTest::addColumn<QString>("host");      // the background tab's server host
    QTest::addColumn<QByteArray>("setCookie");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("allowed");

    newRow("same host") << "http://127.0.0.1/" << "127.0.0.1" << QByteArray("a=1") << "127.0.0.1" << true;
    newRow("other host") << "http://localhost/" << "127.0.0.1" << QByteArray("a=1") << "127.0.0.1" << false;
    newRow("dots are not wildcards") << "http://127x0x0x1/" << "127.0.0.1" << QByteArray("a=1") << "127.0.0.1"
                                            << false;
    // Domain=localhost is stored as ".localhost", and the front host localhost domain-matches it.
    newRow("domain cookie of the host itself")
        << "http://localhost/" << "localhost" << QByteArray("a=1; Domain=localhost") << ".localhost" << true;
    newRow("domain cookie of a parent") << "http://www.localhost/" << "localhost"
                                               << QByteArray("a=1; Domain=localhost") << ".localhost" << true;
    // "xlocalhost" ends with "localhost" but not at a label boundary, so the front tab belongs to
    // a different site.
    newRow("no label boundary") << "http://xlocalhost/" << "localhost" << QByteArray("a=1; Domain=localhost")
                                       << ".localhost" << false;
    // Address text without a scheme, and an empty address bar, both let the background cookie
    // through, although its host differs from the text.
    newRow("address without scheme") << "127.0.0.1" << "localhost" << QByteArray("a=1") << "localhost" << true;
    newRow("empty address bar") << "" << "localhost" << QByteArray("a=1") << "localhost" << true;
}

// A cookie for a background tab is judged against the tab in front.
void tst_CookieJar::thirdParty()
{
    QFETCH(int, row);
    QFETCH(QString, front);
    QFETCH(QString, host);
    QFETCH(QByteArray, setCookie);
    QFETCH(QString, domain);
    QFETCH(bool, allowed);

    const QString path = "/third-" + QString::number(row);
    server.addSetCookie(path, setCookie);
    TestWindow w(config({}));
    // The background tab sits at index 1; making index 0 current puts the first tab, whose address
    // bar was just set, in front.
    Browser* background = w.window->newTab("about:blank");
    w.window->ui->Browser_tabWidget->setCurrentIndex(0);
    setAddressBar(w.tab, front);

    QSignalSpy events(background->cookieJar(), &MyCookieJar::cookieUpdated);
    QUrl url = server.url(path);
    // The same server is reached under another host name, so only the cookie's host changes and
    // the port stays.
    url.setHost(host);
    QVERIFY(loadAndWait(background->webView(), url));
    QTRY_COMPARE(events.count(), 1);
    const QStringList event = events.first().first().toStringList();
    // A host-only cookie reports the request host; a Domain attribute is reported with its leading
    // dot.
    QCOMPARE(event.at(2), domain);
    QCOMPARE(event.at(1), allowed ? QStringLiteral("Allowed") : QStringLiteral("Blocked"));
    if (!allowed)
        QCOMPARE(event.at(8), QStringLiteral("3rd party cookie"));
    // The row went to the background tab's own log.
    QTRY_COMPARE(view(w.page<Cookie>()->ui->CookieList_stackedWidget, 1)->topLevelItemCount(), 1);
    QCOMPARE(view(w.page<Cookie>()->ui->CookieList_stackedWidget, 0)->topLevelItemCount(), 0);
}

void tst_CookieJar::domainMatch_data()
{
    // Calls the static MyCookieJar::domainMatches directly, with no jar or window involved.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("matches");
    QTest::newRow("equal") << "example.org" << "example.org" << true;
    QTest::newRow("leading dot, equal") << "example.org" << ".example.org" << true;
    QTest::newRow("subdomain") << "www.example.org" << ".example.org" << true;
    // A domain without a leading dot still matches its subdomains in this function.
    QTest::newRow("subdomain, host-only domain") << "www.example.org" << "example.org" << true;
    QTest::newRow("letter case") << "WWW.Example.org" << ".example.ORG" << true;
    QTest::newRow("suffix without dot") << "badexample.org" << ".example.org" << false;
    QTest::newRow("dot as any character") << "examplexorg" << "example.org" << false;
    QTest::newRow("parent of the domain") << "example.org" << ".www.example.org" << false;
    // ".*" is taken as text, not as a pattern, so it matches no host.
    QTest::newRow("regex text in domain") << "a.example.org" << ".*" << false;
    // Both an empty domain and a lone dot match nothing, so neither can reach every host.
    QTest::newRow("empty domain") << "example.org" << "" << false;
    QTest::newRow("only a dot") << "example.org" << "." << false;
    // An address is no name: it matches itself and nothing that ends like it.
    QTest::newRow("address, equal") << "127.0.0.1" << "127.0.0.1" << true;
    QTest::newRow("address, leading dot") << "127.0.0.1" << ".127.0.0.1" << true;
    // An address host matches only its own address, with or without a leading dot; trailing labels
    // such as ".1" or ".0.1" do not match.
    QTest::newRow("address, last label") << "127.0.0.1" << ".1" << false;
    QTest::newRow("address, last labels") << "192.168.0.1" << ".0.1" << false;
    QTest::newRow("address, no dot") << "127.0.0.1" << "0.0.1" << false;
    // IPv6 addresses follow the same rule: "::1" matches itself, but ".1" does not match
    // "fe80::1".
    QTest::newRow("IPv6 address, equal") << "::1" << "::1" << true;
    QTest::newRow("IPv6 address, suffix") << "fe80::1" << ".1" << false;
}

void tst_CookieJar::domainMatch()
{
    QFETCH(QString, host);
    QFETCH(QString, domain);
    QFETCH(bool, matches);
    QCOMPARE(MyCookieJar::domainMatches(host, domain), matches);
}

void tst_CookieJar::noPageStoresSilently()
{
    // A bare jar with no main window stores the cookie and emits no cookieUpdated event, since
    // there is no page to log to.
    TestWorkdir dir;
    MyCookieJar jar;
    QSignalSpy events(&jar, &MyCookieJar::cookieUpdated);
    QVERIFY(jar.setCookiesFromUrl(QNetworkCookie::parseCookies("a=1; Max-Age=60"), QUrl("http://127.0.0.1/")));
    QCOMPARE(jar.cookies().size(), 1);
    QCOMPARE(events.count(), 0);

    // With the page but no tab in front, the 3rd party test is skipped.
    TestWindow w(config({"session"}));
    // Removing the only tab leaves currentBrowser() null while the window and its cookie settings
    // remain.
    w.window->removeBrowserTab(0);
    QVERIFY(!w.window->currentBrowser());
    MyCookieJar orphan;
    // The jar gets the window, and through it the session switch, but no front tab to judge third
    // parties against.
    orphan.setMainWindow(w.window.get());
    QSignalSpy orphanEvents(&orphan, &MyCookieJar::cookieUpdated);
    QVERIFY(orphan.setCookiesFromUrl(QNetworkCookie::parseCookies("b=1"), QUrl("http://localhost/")));
    // b=1 from localhost is allowed, although no front host exists to compare it with.
    QCOMPARE(orphanEvents.first().first().toStringList().at(1), QStringLiteral("Allowed"));
    // The session switch still applies: a Max-Age cookie is refused and setCookiesFromUrl returns
    // false.
    QVERIFY(!orphan.setCookiesFromUrl(QNetworkCookie::parseCookies("c=1; Max-Age=60"), QUrl("http://localhost/")));
    QCOMPARE(orphanEvents.last().first().toStringList().value(8), QStringLiteral("non-session cookie"));
    // deleteAllCookies returns how many cookies it removed: 1 for b, then 0 once the jar is empty.
    QCOMPARE(orphan.deleteAllCookies(), size_t(1));
    QCOMPARE(orphan.deleteAllCookies(), size_t(0));
}

// However many cookies pages set, the jar keeps the newest few thousand, and one site cannot push
// out another's cookies.
void tst_CookieJar::boundedJar()
{
    TestWorkdir dir;
    MyCookieJar jar;
    auto site = [](int n) { return QUrl(QStringLiteral("http://site%1.example/").arg(n)); };
    auto set = [&](int site_, const QByteArray& name) {
        jar.setCookiesFromUrl({QNetworkCookie(name, "v")}, site(site_));
    };
    set(0, "login");
    // Site 1 sets maxCookies cookies, far more than its per-site cap, so only its newest
    // maxCookiesPerDomain survive next to site 0's login.
    for (int i = 0; i < MyCookieJar::maxCookies; ++i)
        set(1, "c" + QByteArray::number(i));
    QList<QNetworkCookie> held = jar.cookies();
    QCOMPARE(held.size(), 1 + MyCookieJar::maxCookiesPerDomain);
    QCOMPARE(held.first().name(), QByteArray("login"));
    // The site keeps its newest.
    QCOMPARE(held.at(1).name(), "c" + QByteArray::number(MyCookieJar::maxCookies - MyCookieJar::maxCookiesPerDomain));
    QCOMPARE(held.last().name(), "c" + QByteArray::number(MyCookieJar::maxCookies - 1));
    // ".site1.example" and "site1.example" are one domain.
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("d=1; Domain=site1.example"), site(1));
    // The count stays at the cap: d replaced no cookie, so one more of site 1's oldest made room
    // for it.
    QCOMPARE(jar.cookies().size(), 1 + MyCookieJar::maxCookiesPerDomain);

    // Across sites the jar's own cap takes the oldest first.
    jar.deleteAllCookies();
    // Three sites more than the whole jar holds at full per-site count, so the jar's cap has to
    // evict at least three sites' worth.
    const int sites = MyCookieJar::maxCookies / MyCookieJar::maxCookiesPerDomain + 3;
    for (int s = 0; s < sites; ++s) {
        for (int i = 0; i < MyCookieJar::maxCookiesPerDomain; ++i)
            set(s, QStringLiteral("s%1c%2").arg(s).arg(i).toLatin1());
    }
    held = jar.cookies();
    QCOMPARE(held.size(), MyCookieJar::maxCookies);
    // Cookies went in site by site, in order within each site, so the evicted ones are the first
    // `dropped` stored. The oldest survivor is site dropped / per, cookie dropped % per: with 180
    // per site, dropped = 540 gives s3c0.
    const int dropped = sites * MyCookieJar::maxCookiesPerDomain - MyCookieJar::maxCookies;
    QCOMPARE(held.first().name(), QStringLiteral("s%1c%2")
                                      .arg(dropped / MyCookieJar::maxCookiesPerDomain)
                                      .arg(dropped % MyCookieJar::maxCookiesPerDomain)
                                      .toLatin1());
    // A cookie replacing one of the same name takes no extra place.
    set(sites - 1, "s" + QByteArray::number(sites - 1) + "c5");
    QCOMPARE(jar.cookies().size(), MyCookieJar::maxCookies);
    QCOMPARE(jar.cookies().first().name(), held.first().name());
}

void tst_CookieJar::siteOfDomain_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("site");
    // cookieSite maps a domain to its registrable site: the public suffix plus one label,
    // lowercased, without a leading dot.
    QTest::newRow("host") << "www.example.org" << "example.org";
    QTest::newRow("leading dot") << ".example.org" << "example.org";
    QTest::newRow("deep host") << "a.b.c.example.org" << "example.org";
    QTest::newRow("letter case") << "WWW.Example.ORG" << "example.org";
    QTest::newRow("two-label suffix") << "www.example.co.uk" << "example.co.uk";
    // github.io is on the public suffix list, so a user's subdomain is a site of its own.
    QTest::newRow("suffix run by a company") << "someone.github.io" << "someone.github.io";
    // Not in the list: the default rule makes the last label the suffix.
    QTest::newRow("unlisted suffix") << "l1.l2.big.test" << "big.test";
    // A public suffix given alone maps to itself, as do a single label, an address and an empty
    // string.
    QTest::newRow("a suffix itself") << "co.uk" << "co.uk";
    QTest::newRow("single label") << "localhost" << "localhost";
    QTest::newRow("address") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("another address") << "10.0.0.1" << "10.0.0.1";
    QTest::newRow("IPv6 address") << "::1" << "::1";
    QTest::newRow("empty") << "" << "";
}

void tst_CookieJar::siteOfDomain()
{
    QFETCH(QString, domain);
    QFETCH(QString, site);
    QCOMPARE(cookieSite(domain), site);
}

void tst_CookieJar::capPerSite_data()
{
    QTest::addColumn<QList<CookieBatch>>("batches");
    QTest::addColumn<SentCounts>("sent");

    // l1.l2.(...).l17.big.test and its 18 parent domains, deepest first.
    QStringList labels;
    for (int i = 1; i <= 17; ++i)
        labels << QStringLiteral("l%1").arg(i);
    const QString deep = labels.join('.') + ".big.test";
    QStringList parents;
    // i runs from 0 to 17 over 17 labels, giving 18 parents. The last one, i == 17, joins no
    // labels and gives ".big.test".
    for (int i = 0; i <= labels.size(); ++i)
        parents << "." + QStringList(labels.mid(i)).join('.') + (i < labels.size() ? ".big.test" : "big.test");
    // All the expected counts below are written in terms of the per-site cap, which the comment on
    // capPerSite gives as 180.
    const int cap = MyCookieJar::maxCookiesPerDomain;

    // 3,240 first-party cookies: the site keeps its newest 180, the ones for big.test itself.
    QTest::newRow("deep host floods its parent domains")
        << QList<CookieBatch>{{deep, parents, cap}}
        << SentCounts{{"a.test", 1}, {deep, cap}, {"big.test", cap}, {"l17.big.test", cap}};
    // The first host's oldest go first.
    QTest::newRow("sibling hosts share one site")
        << QList<CookieBatch>{{"a.big.test", {""}, 100}, {"b.big.test", {""}, 100}}
        << SentCounts{{"a.test", 1}, {"a.big.test", cap - 100}, {"b.big.test", 100}};
    // Each host stores 50 host-only cookies, then 50 for .big.test. Of the 200, a's first 20
    // host-only cookies go: a.big.test is sent 30 + 100 = 130, b.big.test 50 + 100 = 150, and
    // big.test the 100 domain cookies.
    QTest::newRow("sibling hosts and their parent share one site")
        << QList<CookieBatch>{{"a.big.test", {"", ".big.test"}, 50}, {"b.big.test", {"", ".big.test"}, 50}}
        << SentCounts{{"a.test", 1}, {"a.big.test", 130}, {"b.big.test", 150}, {"big.test", 100}};
    // co.uk is a public suffix, so x.co.uk and y.co.uk are separate sites; each fills exactly its
    // cap with 90 host-only and 90 domain cookies.
    QTest::newRow("two sites under one public suffix")
        << QList<CookieBatch>{{"x.co.uk", {"", ".x.co.uk"}, cap / 2}, {"y.co.uk", {"", ".y.co.uk"}, cap / 2}}
        << SentCounts{{"a.test", 1}, {"x.co.uk", cap}, {"y.co.uk", cap}};
    // Each address is its own site, so both keep their full cap side by side.
    QTest::newRow("addresses are sites of their own")
        << QList<CookieBatch>{{"127.0.0.1", {""}, cap}, {"10.0.0.1", {""}, cap}}
        << SentCounts{{"a.test", 1}, {"127.0.0.1", cap}, {"10.0.0.1", cap}};
}

// The cap of 180 counts a site's cookies, whatever domains they name: one site's cookies cannot
// fill the jar and push out another site's.
void tst_CookieJar::capPerSite()
{
    QFETCH(QList<CookieBatch>, batches);
    QFETCH(SentCounts, sent);
    TestWindow w(config({}));
    MyCookieJar* jar = w.tab->cookieJar();
    // The login is first-party to a.test; every SentCounts list expects it still sent once,
    // showing that no site's flood evicted it.
    setAddressBar(w.tab, "http://a.test/");
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("login", "secret")}, QUrl("http://a.test/")));
    QSignalSpy events(jar, &MyCookieJar::cookieUpdated);
    int count = 0;
    for (int b = 0; b < batches.size(); ++b) {
        const CookieBatch& batch = batches.at(b);
        const QUrl url("http://" + batch.host + "/");
        // Each batch's host goes in the address bar first, so its cookies count as first-party and
        // none is refused.
        setAddressBar(w.tab, url.toString());
        QList<QNetworkCookie> cookies;
        for (int d = 0; d < batch.domains.size(); ++d) {
            for (int i = 0; i < batch.perDomain; ++i) {
                // Names of the form b<batch>d<domain>c<index> are unique across the whole row, so
                // no cookie replaces another.
                QNetworkCookie cookie(QStringLiteral("b%1d%2c%3").arg(b).arg(d).arg(i).toLatin1(), "v");
                cookie.setDomain(batch.domains.at(d));
                cookies << cookie;
            }
        }
        count += cookies.size();
        QVERIFY(jar->setCookiesFromUrl(cookies, url));
    }
    // Every cookie was first-party and allowed.
    QCOMPARE(events.count(), count);
    for (const QList<QVariant>& event : events)
        QCOMPARE(event.first().toStringList().value(1), QStringLiteral("Allowed"));
    for (const QPair<QString, int>& host : sent) {
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(QUrl("http://" + host.first + "/"));
        QVERIFY2(cookies.size() == host.second,
                 qPrintable(QStringLiteral("%1: %2 cookies").arg(host.first).arg(cookies.size())));
    }
    QCOMPARE(jar->cookiesForUrl(QUrl("http://a.test/")).value(0).value(), QByteArray("secret"));
}

// Replaced, expired and deleted cookies leave their site's count: the site then keeps 180 again.
void tst_CookieJar::siteCountFollowsRemovals()
{
    TestWindow w(config({"3rdparty"}));
    MyCookieJar* jar = w.tab->cookieJar();
    const QUrl url("http://www.site.example/");
    const int cap = MyCookieJar::maxCookiesPerDomain;
    auto names = [&] {
        QSet<QByteArray> held;
        for (const QNetworkCookie& cookie : jar->cookiesForUrl(url))
            held << cookie.name();
        return held;
    };
    // Each generated string, "name=v" plus `attributes`, is parsed into one cookie, and all of
    // them are stored in one call.
    auto fill = [&](const QByteArray& prefix, int from, int to, const QByteArray& attributes = "") {
        QList<QNetworkCookie> cookies;
        for (int i = from; i < to; ++i)
            cookies << QNetworkCookie::parseCookies(prefix + QByteArray::number(i) + "=v" + attributes);
        jar->setCookiesFromUrl(cookies, url);
    };
    auto range = [](const QByteArray& prefix, int from, int to) {
        QSet<QByteArray> set;
        for (int i = from; i < to; ++i)
            set << prefix + QByteArray::number(i);
        return set;
    };

    fill("c", 0, cap);
    // The same cookies again take no extra place.
    fill("c", 0, cap);
    QCOMPARE(names(), range("c", 0, cap));
    // Expired by the server: 30 go, 30 new ones fit without pushing out any other.
    fill("c", 0, 30, "; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    QCOMPARE(names(), range("c", 30, cap));
    // Thirty new cookies fit without evicting anything, because the site's count went down by the
    // 30 removed.
    fill("n", 0, 30);
    QCOMPARE(names(), range("c", 30, cap) + range("n", 0, 30));
    // Deleted and updated through the jar's own calls.
    QNetworkCookie gone("c40", "v");
    gone.setDomain("www.site.example");
    gone.setPath("/");
    // deleteCookie returns true only when the cookie was held; a second delete and an update of
    // the now-absent cookie both return false.
    QVERIFY(jar->deleteCookie(gone));
    QVERIFY(!jar->deleteCookie(gone));
    QVERIFY(!jar->updateCookie(gone));
    QNetworkCookie updated("c41", "new");
    updated.setDomain("www.site.example");
    updated.setPath("/");
    // updateCookie on a held cookie replaces it without changing the count.
    QVERIFY(jar->updateCookie(updated));
    // m0 takes the place c40 freed, so c30, the site's oldest, is still held.
    fill("m", 0, 1);
    QCOMPARE(names(), (range("c", 30, cap) - QSet<QByteArray>{"c40"}) + range("n", 0, 30) + range("m", 0, 1));
    // The oldest of the site goes next.
    fill("m", 1, 2);
    QVERIFY(!names().contains("c30"));
    QCOMPARE(names().size(), cap);
    // Emptied, the site has its whole room again.
    QCOMPARE(jar->deleteAllCookies(), size_t(cap));
    fill("e", 0, cap);
    QCOMPARE(names(), range("e", 0, cap));
}

// Many cookies stored at once, by one response or by one script's writes, send the stored list
// once, with all of them: whoever holds a list sent at each cookie makes the jar copy itself at
// the next one.
void tst_CookieJar::storedListOncePerTurn_data()
{
    QTest::addColumn<bool>("script");
    QTest::newRow("one call") << false;
    QTest::newRow("document.cookie writes") << true;
}

void tst_CookieJar::storedListOncePerTurn()
{
    QFETCH(bool, script);
    // 500 cookies for one site is more than its cap, so the stored list ends at
    // maxCookiesPerDomain entries.
    const int count = 500;
    // JavaScript is switched on so the script row's page runs; this settings text is appended
    // after the cookie switches.
    TestWindow w(config({"3rdparty"}) + IniBuilder().group("general_settings").set("javascript", true).text());
    MyCookieJar* jar = w.tab->cookieJar();
    QList<int> lists;
    connect(jar, &MyCookieJar::updateAllCookiesList, this,
            [&](const QList<QNetworkCookie>& cookies) { lists << cookies.size(); });
    if (script) {
        const QString path = QStringLiteral("/writes-%1").arg(count);
        // The page's script writes 500 cookies one at a time through document.cookie.
        server.setPage(path, "<html><body><script>for (var i = 0; i < " + QByteArray::number(count) +
                                 "; ++i) document.cookie = 'c' + i + '=v';</script>written</body></html>");
        QVERIFY(w.load(server.url(path)));
    } else {
        QList<QNetworkCookie> cookies;
        for (int i = 0; i < count; ++i)
            cookies << QNetworkCookie("c" + QByteArray::number(i), "v");
        QVERIFY(jar->setCookiesFromUrl(cookies, QUrl("http://site.example/")));
    }
    MyTreeWidget* stored = view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0);
    QTRY_COMPARE(stored->topLevelItemCount(), MyCookieJar::maxCookiesPerDomain);
    // Exactly one list was emitted, already trimmed to the site's cap.
    QCOMPARE(lists, QList<int>{MyCookieJar::maxCookiesPerDomain});
}

// A value of any size costs the jar nothing: past the limit the cookie is blocked and its log row
// holds no more than the limit.
void tst_CookieJar::hugeCookie()
{
    const QUrl url("http://127.0.0.1/");
    // A 16 MiB value.
    const QNetworkCookie huge("big", QByteArray(16 * 1024 * 1024, 'x'));
    {
        TestWorkdir dir;
        MyCookieJar jar;
        // A jar without a page refuses it too and stays empty.
        QVERIFY(!jar.setCookiesFromUrl({huge}, url));
        QVERIFY(jar.cookies().isEmpty());
    }
    TestWindow w(config({"3rdparty"}));
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    // Two oversized cookies in one call, one with a large value and one with a 5,000-byte name:
    // each gets its own blocked row, and the call returns false.
    QVERIFY(!w.tab->cookieJar()->setCookiesFromUrl({huge, QNetworkCookie(QByteArray(5000, 'n'), "")}, url));
    QCOMPARE(events.count(), 2);
    for (const QList<QVariant>& event : events) {
        const QStringList row = event.first().toStringList();
        QCOMPARE(row.value(8), QStringLiteral("Cookie too large"));
        // The logged name=value is cut to maxCookieBytes + 1 characters, whatever the original
        // size.
        QCOMPARE(row.value(4).size(), MyCookieJar::maxCookieBytes + 1);
    }
    QVERIFY(w.tab->cookieJar()->cookies().isEmpty());
}

// Cookies on addresses: "Domain=.1" from 127.0.0.1 would reach every address ending in ".1".
void tst_CookieJar::addressHosts_data()
{
    QTest::addColumn<bool>("thirdParty");
    QTest::newRow("3rd party cookies off") << false;
    QTest::newRow("3rd party cookies allowed") << true;
}

void tst_CookieJar::addressHosts()
{
    QFETCH(bool, thirdParty);
    const QString path = QStringLiteral("/address-%1").arg(thirdParty);
    server.setPage(path, "<html><body>router</body></html>");
    for (const char* header : {"router=1; Domain=.1", "wide=1; Domain=.0.0.1", "own=1; Domain=127.0.0.1",
                               "dotted=1; Domain=.127.0.0.1", "plain=1"})
        server.addSetCookie(path, header);
    TestWindow w(config(thirdParty ? QStringList{"3rdparty"} : QStringList{}));
    QVERIFY(w.load(server.url(path)));
    QStringList names;
    for (const QNetworkCookie& cookie : w.tab->cookieJar()->cookies())
        names << QString::fromLatin1(cookie.name());
    names.sort();
    // Only those three are kept, whichever way the 3rdparty switch is set.
    QCOMPARE(names, (QStringList{"dotted", "own", "plain"}));
    QVERIFY(w.tab->cookieJar()->cookiesForUrl(QUrl("http://127.9.9.1/")).isEmpty());
    QCOMPARE(w.tab->cookieJar()->cookiesForUrl(server.url("/")).size(), 3);

    // A name that ends like an address does not hand its cookies to the address.
    MyCookieJar named;
    QVERIFY(named.setCookiesFromUrl(QNetworkCookie::parseCookies("named=1; Domain=.0.0.1"), QUrl("http://a.0.0.1/")));
    QCOMPARE(named.cookiesForUrl(QUrl("http://b.0.0.1/")).size(), 1);
    QVERIFY(named.cookiesForUrl(QUrl("http://127.0.0.1/")).isEmpty());
}

// While the tab in front loads the next site, that site's own cookies are first-party: the
// address bar still shows the page before it.
void tst_CookieJar::thirdPartyWhileLoading_data()
{
    // The four rows reach the next site by a typed address, a link click, a redirect and a meta
    // refresh.
    IndexedRows newRow;
    QTest::addColumn<QString>("how");
    newRow("typed") << "typed";
    newRow("link") << "link";
    newRow("redirect") << "redirect";
    newRow("meta refresh") << "refresh";
}

void tst_CookieJar::thirdPartyWhileLoading()
{
    QFETCH(int, row);
    QFETCH(QString, how);
    const QString start = QStringLiteral("/start-%1").arg(row);
    const QString hop = QStringLiteral("/hop-%1").arg(row);
    const QString login = QStringLiteral("/login-%1").arg(row);
    // The next site: the same server under another name.
    QUrl next = server.url(login);
    next.setHost("localhost");
    server.setPage(login, "<html><body>in</body></html>");
    server.addSetCookie(login, "login=1");
    // /hop answers with a redirect to the login page and sets a cookie of its own on the way.
    server.setRedirect(hop, next.toString());
    server.addSetCookie(hop, "hop=1");
    // Only the refresh row's start page forwards at once to the next site; the others show plain
    // text.
    server.setPage(start, how == "refresh" ? "<html><head><meta http-equiv=\"refresh\" content=\"0;url=" +
                                                 next.toString().toLatin1() + "\"></head><body>wait</body></html>"
                                           : QByteArray("<html><body>start</body></html>"));

    TestWindow w(config({}));
    QLineEdit* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    if (how != "refresh") {
        bar->setText(server.url(start).toString());
        QVERIFY(w.load(server.url(start)));
    }
    // The spies are attached after the first load, so events and load signals from it do not
    // count.
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QSignalSpy loaded(w.tab->webView(), &QWebView::loadFinished);
    if (how == "typed") {
        bar->setText(next.toString());
        // returnPressed is emitted directly, as a press of Enter in the bar would, to start a
        // typed navigation.
        bar->returnPressed();
    } else if (how == "link") {
        w.tab->handlelinkClicked(next);
    } else if (how == "redirect") {
        w.tab->handlelinkClicked(server.url(hop));
    } else {
        // In the refresh row, typing the start address loads the page whose meta refresh then
        // moves on to the next site.
        bar->setText(server.url(start).toString());
        bar->returnPressed();
    }
    QTRY_COMPARE(rowsFor(events, "login").size(), 1);
    QCOMPARE(rowsFor(events, "login").first().at(1), QStringLiteral("Allowed"));
    if (how == "redirect") {
        // The hop's own cookie belongs to the hop.
        QCOMPARE(rowsFor(events, "hop").size(), 1);
        QCOMPARE(rowsFor(events, "hop").first().at(1), QStringLiteral("Allowed"));
    }
    QTRY_COMPARE(bar->text(), next.toString());

    // Once the page stands, the address bar decides again.
    QTRY_VERIFY(!loaded.isEmpty() && loaded.last().first().toBool() && bar->text() == next.toString());
    const QList<QNetworkCookie> late = QNetworkCookie::parseCookies("late=1; Domain=127.0.0.1");
    w.tab->cookieJar()->setCookiesFromUrl(late, server.url("/"));
    QCOMPARE(rowsFor(events, "late").size(), 1);
    QCOMPARE(rowsFor(events, "late").first().value(8), QStringLiteral("3rd party cookie"));
}

// A control character has no place in a header: servers disagree on where such a value ends. A
// tab is text.
void tst_CookieJar::controlCharacters_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("refused");
    // The explicit length 3 keeps the NUL byte, which a plain literal would end at.
    QTest::newRow("NUL in value") << QByteArray("nul") << QByteArray("a\0b", 3) << true;
    QTest::newRow("NUL at the end of the value") << QByteArray("nul") << QByteArray("ab\0", 3) << true;
    // The literal is split so that \x01 is not read together with the following "b", a hex digit,
    // as one escape; the same holds for \x1f and \x7f below.
    QTest::newRow("start of heading") << QByteArray("soh") << QByteArray("a\x01" "b") << true;
    QTest::newRow("line feed") << QByteArray("lf") << QByteArray("a\nSet-Cookie: b=1") << true;
    QTest::newRow("carriage return") << QByteArray("cr") << QByteArray("a\rb") << true;
    QTest::newRow("unit separator") << QByteArray("us") << QByteArray("a\x1f" "b") << true;
    QTest::newRow("delete") << QByteArray("del") << QByteArray("a\x7f" "b") << true;
    QTest::newRow("NUL in name") << QByteArray("n\0m", 3) << QByteArray("v") << true;
    QTest::newRow("bell in name") << QByteArray("n\am") << QByteArray("v") << true;
    // A tab is allowed in a value, and so are the UTF-8 bytes of "é", since neither counts as a
    // control character.
    QTest::newRow("tab in value") << QByteArray("tab") << QByteArray("a\tb") << false;
    QTest::newRow("UTF-8 text") << QByteArray("text") << QByteArray("caf\xc3\xa9 ~") << false;
}

void tst_CookieJar::controlCharacters()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(bool, refused);
    const QUrl url("http://127.0.0.1/");
    const QNetworkCookie cookie(name, value);
    {
        // Also without the page, where nothing is logged.
        TestWorkdir dir;
        MyCookieJar jar;
        QCOMPARE(jar.setCookiesFromUrl({cookie}, url), !refused);
        QCOMPARE(jar.cookies().size(), refused ? 0 : 1);
    }
    // An allow rule that takes every cookie does not let it in either.
    TestWindow w(config({}, {{"Allowed", "", "", ""}}));
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QCOMPARE(w.tab->cookieJar()->setCookiesFromUrl({cookie}, url), !refused);
    // Exactly one event either way, carrying the verdict and, for a refusal, its reason.
    QCOMPARE(events.count(), 1);
    const QStringList row = events.first().first().toStringList();
    QCOMPARE(row.value(1), refused ? QStringLiteral("Blocked") : QStringLiteral("Allowed"));
    QCOMPARE(row.value(8), refused ? QStringLiteral("Control character in name or value") : QString());
    // The log shows the whole text: a NUL does not end it.
    const QByteArray nameValue = name + '=' + value;
    // fromUtf8 is given the explicit size, so the bytes after a NUL are kept in the comparison.
    QCOMPARE(row.value(4), QString::fromUtf8(nameValue.constData(), nameValue.size()));
    QCOMPARE(w.tab->cookieJar()->cookiesForUrl(url).size(), refused ? 0 : 1);
    MyTreeWidget* log = view(w.page<Cookie>()->ui->CookieList_stackedWidget, 0);
    QTRY_COMPARE(log->topLevelItemCount(), 1);
    QCOMPARE(log->topLevelItem(0)->toolTip(1).startsWith("Blocked: "), refused);
    if (!refused) {
        MyTreeWidget* stored = view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0);
        QTRY_COMPARE(stored->topLevelItemCount(), 1);
        QCOMPARE(stored->topLevelItem(0)->text(2), QString::fromUtf8(nameValue.constData(), nameValue.size()));
    }
}

// The whole road: a server's Set-Cookie with a NUL in its value never goes back.
void tst_CookieJar::controlCharacterFromServer()
{
    server.setPage("/nul-set", "<html><body>set</body></html>");
    // The explicit length 15 keeps the NUL and the "; Path=/" that follows it; without it the
    // literal would end at the NUL.
    server.addSetCookie("/nul-set", QByteArray("nul=a\0b; Path=/", 15));
    server.addSetCookie("/nul-set", "fine=1; Path=/");
    server.setPage("/nul-next", "<html><body>next</body></html>");
    TestWindow w(config({}));
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url("/nul-set")));
    // One event per header, the refused one and the stored one.
    QTRY_COMPARE(events.count(), 2);
    QCOMPARE(rowsFor(events, "nul").value(0).value(8), QStringLiteral("Control character in name or value"));
    QVERIFY(w.load(server.url("/nul-next")));
    // Only fine=1 comes back in the next request's Cookie header.
    QCOMPARE(server.requestsFor("/nul-next").value(0).header("Cookie"), QByteArray("fine=1"));
}

void tst_CookieJar::tabsKeepTheirOwnCookies()
{
    server.setPage("/own-set", "<html><body>set</body></html>");
    server.addSetCookie("/own-set", "owncookie=secret-value-17; Max-Age=3600");
    server.setPage("/own-next", "<html><body>next</body></html>");
    {
        TestWindow w(config({}));
        QVERIFY(w.load(server.url("/own-set")));
        QCOMPARE(w.tab->cookieJar()->cookies().size(), 1);

        Browser* other = w.window->newTab("about:blank");
        // The second tab has its own jar: its request to the same server sends no Cookie header,
        // and its jar holds nothing.
        QVERIFY(loadAndWait(other->webView(), server.url("/own-next?other")));
        QVERIFY(server.requestsFor("/own-next").last().header("Cookie").isNull());
        QVERIFY(other->cookieJar()->cookies().isEmpty());

        // Back in the first tab, its jar sends the cookie it received.
        w.window->ui->Browser_tabWidget->setCurrentIndex(0);
        QVERIFY(w.load(server.url("/own-next?first")));
        QCOMPARE(server.requestsFor("/own-next").last().header("Cookie"), QByteArray("owncookie=secret-value-17"));

        // Closing the tab ends its jar; a new tab starts without the cookie.
        QPointer<MyCookieJar> closedJar = w.tab->cookieJar();
        // QPointer becomes null once the jar object is destroyed; QTRY_VERIFY lets the deletion
        // happen later in the event loop.
        w.window->closeTab(0);
        QTRY_VERIFY(closedJar.isNull());
        Browser* fresh = w.window->newTab("about:blank");
        QVERIFY(loadAndWait(fresh->webView(), server.url("/own-next?fresh")));
        QVERIFY(server.requestsFor("/own-next").last().header("Cookie").isNull());

        // Nothing the jar received reaches the disk, not even once the window has saved.
        w.window.reset();
        checkNoFileHolds(w.dir.path(), "secret-value-17");
    }
}

void tst_CookieJar::checkNoFileHolds(const QString& folder, const QByteArray& text)
{
    // Hidden files and every subfolder are searched.
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int seen = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(text), qPrintable(file.fileName()));
        ++seen;
    }
    QVERIFY(seen >= 1); // config.ini at least
}

void tst_CookieJar::expiredCookieRemovesHeldOne()
{
    server.setPage("/login", "<html><body>in</body></html>");
    // session=abc is a session cookie, so the session switch lets it in.
    server.addSetCookie("/login", "session=abc");
    server.setPage("/logout", "<html><body>out</body></html>");
    // The logout expires the held session cookie; never=held names a cookie the jar does not hold.
    server.addSetCookie("/logout", "session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    server.addSetCookie("/logout", "never=held; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    // Session-only blocks every persistent cookie, expired ones included.
    TestWindow w(config({"session"}));
    QVERIFY(w.load(server.url("/login")));
    QCOMPARE(w.tab->cookieJar()->cookies().size(), 1);
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url("/logout")));
    // One event per logout header.
    QTRY_COMPARE(events.count(), 2);
    // The held cookie was removed, although the session switch refuses persistent cookies.
    QVERIFY(w.tab->cookieJar()->cookies().isEmpty());
    QTRY_COMPARE(view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0)->topLevelItemCount(), 0);
    // A cookie the jar never held is judged as usual.
    QCOMPARE(events.at(1).first().toStringList().value(8), QStringLiteral("non-session cookie"));
}

void tst_CookieJar::clearButtons()
{
    server.setPage("/clear-a", "<html><body>a</body></html>");
    server.addSetCookie("/clear-a", "a=1");
    server.addSetCookie("/clear-a", "b=2");
    TestWindow w(config({}));
    Cookie* page = w.page<Cookie>();
    QVERIFY(w.load(server.url("/clear-a")));
    Browser* second = w.window->newTab("about:blank");
    // The second tab loads the same page into its own jar, so both tabs hold a and b.
    QVERIFY(loadAndWait(second->webView(), server.url("/clear-a?second")));
    QCOMPARE(second->cookieJar()->cookies().size(), 2);

    // Clear Cookie List: the current tab's log only.
    page->ui->ClearCookieList_pushButton->click();
    // The second tab is the current one here: its log, at index 1, empties, while the first tab's
    // log keeps both rows.
    QCOMPARE(view(page->ui->CookieList_stackedWidget, 1)->topLevelItemCount(), 0);
    QCOMPARE(view(page->ui->CookieList_stackedWidget, 0)->topLevelItemCount(), 2);

    // Clear All Stored Cookies: every jar, but only the current tab's list.
    page->ui->ClearAllowedCookies_pushButton->click();
    QVERIFY(w.tab->cookieJar()->cookies().isEmpty());
    QVERIFY(second->cookieJar()->cookies().isEmpty());
    QCOMPARE(view(page->ui->AllowedCookies_stackedWidget, 1)->topLevelItemCount(), 0);
    QCOMPARE(view(page->ui->AllowedCookies_stackedWidget, 0)->topLevelItemCount(), 2);

    // Without a tab neither button does anything.
    w.window->removeBrowserTab(1);
    w.window->removeBrowserTab(0);
    // Neither click emits ClearAllCookies once no tab remains.
    QSignalSpy cleared(page, &Cookie::ClearAllCookies);
    page->ui->ClearAllowedCookies_pushButton->click();
    page->ui->ClearCookieList_pushButton->click();
    QCOMPARE(cleared.count(), 0);
}

void tst_CookieJar::clearLogOnPageLoad_data()
{
    QTest::addColumn<bool>("clearOnLoad");
    QTest::newRow("kept") << false;
    QTest::newRow("cleared") << true;
}

// Cleared when the main frame starts a load: the new page's own cookies stay in the log.
void tst_CookieJar::clearLogOnPageLoad()
{
    QFETCH(bool, clearOnLoad);
    const QString first = QStringLiteral("/load-first-%1").arg(clearOnLoad);
    const QString second = QStringLiteral("/load-second-%1").arg(clearOnLoad);
    const QString third = QStringLiteral("/load-third-%1").arg(clearOnLoad);
    server.setPage(first, "<html><body>1</body></html>");
    server.addSetCookie(first, "one=1");
    server.setPage(second, "<html><body>2</body></html>");
    for (const char* header : {"a=1", "b=2", "c=3"})
        server.addSetCookie(second, header);
    server.setPage(third, "<html><body>3</body></html>");
    // The log-clearing key is appended to the cookie switches as a second global_cookies group.
    TestWindow w(config({}) + IniBuilder().group("global_cookies").set("clear_cookie_list_on_each_page", clearOnLoad).text());
    MyTreeWidget* log = view(w.page<Cookie>()->ui->CookieList_stackedWidget, 0);
    QVERIFY(w.page<Cookie>()->clearsCookieListOnPageLoad() == clearOnLoad);
    QVERIFY(w.load(server.url(first)));
    QVERIFY(w.load(server.url(second)));
    // With clearing, the log empties when the second page starts loading and then gets its three
    // rows; without it, the one row plus three.
    QTRY_COMPARE(log->topLevelItemCount(), clearOnLoad ? 3 : 4);
    QVERIFY(w.load(server.url(third)));
    // The third page sets nothing: clearing leaves 0 rows, keeping leaves 4.
    QTRY_COMPARE(log->topLevelItemCount(), clearOnLoad ? 0 : 4);
}


void tst_CookieJar::expiredGoFirst_data()
{
    QTest::addColumn<int>("sites"); // other sites that fill the jar (0: the login's own site)
    QTest::addColumn<int>("expiring");
    // Whole jar: maxCookies - 1 expiring cookies spread over 18 sites, plus the login, fill the
    // jar exactly.
    QTest::newRow("whole jar") << 18 << MyCookieJar::maxCookies - 1;
    // One site: cap - 1 expiring cookies on the login's own site, plus the login, fill that site
    // exactly.
    QTest::newRow("one site") << 0 << MyCookieJar::maxCookiesPerDomain - 1;
}

// At a cap, expired cookies make room before any live one: a login outlives the thousands of
// short-lived cookies that came after it.
void tst_CookieJar::expiredGoFirst()
{
    QFETCH(int, sites);
    QFETCH(int, expiring);
    TestWindow w(config({"3rdparty"}));
    MyCookieJar* jar = w.tab->cookieJar();
    const QUrl login("http://a.test/");
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("login", "secret")}, login));
    for (int i = 0; i < expiring; ++i) {
        // i % sites spreads the cookies over t0.test to t17.test in turn; with sites 0 each one
        // goes to the login's site.
        const QUrl url = sites ? QUrl(QStringLiteral("http://t%1.test/").arg(i % sites)) : login;
        QVERIFY(jar->setCookiesFromUrl(QNetworkCookie::parseCookies("e" + QByteArray::number(i) + "=v; Max-Age=1"), url));
    }
    // Nothing has expired yet, so every cookie is still held.
    QCOMPARE(jar->cookies().size(), expiring + 1);
    // Each expires a second after it was parsed: the last one stored expires last.
    QDateTime expiry;
    for (const QNetworkCookie& cookie : jar->cookies()) {
        if (!cookie.isSessionCookie() && (!expiry.isValid() || cookie.expirationDate() > expiry))
            expiry = cookie.expirationDate();
    }
    QCOMPARE(jar->cookies().last().expirationDate(), expiry);
    // Waits up to 10 seconds, until the latest expiry has passed, so every e cookie is expired.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > expiry, 10000);

    // With the jar filled by other sites, b.test is a new site; with one site, the new cookie
    // joins the login's site.
    const QUrl last = sites ? QUrl("http://b.test/") : login;
    // Storing at the full cap purges the expired cookies first, leaving only the login and last.
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("last", "v")}, last));
    QCOMPARE(jar->cookiesForUrl(login).value(0).value(), QByteArray("secret"));
    QCOMPARE(jar->cookies().size(), 2);
    // The stored list shows no expired cookie either.
    MyTreeWidget* stored = view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0);
    QTRY_COMPARE(stored->topLevelItemCount(), 2);
}

namespace {

// A jar whose own clock runs a minute ahead of the real one, which the base class reads when it
// stores: each cookie it stores has expired by the time the jar's purge looks, as one stored in
// the last moment before its expiry has.
class ClockAheadJar : public MyCookieJar
{
protected:
    // Max-Age=30 gives an expiry 30 seconds after parsing, while this clock already reads 60
    // seconds later, so every such cookie looks expired to this jar.
    qint64 currentMSecs() const override { return MyCookieJar::currentMSecs() + 60000; }
};

} // namespace

void tst_CookieJar::purgeKeepsTheCookieStored_data()
{
    QTest::addColumn<int>("sites"); // sites the full jar is made of (1: the cookie's own)
    QTest::addColumn<int>("filled");
    // One site filled to its cap.
    QTest::newRow("site's cap") << 1 << MyCookieJar::maxCookiesPerDomain;
    // Eighteen sites filled to the whole jar's cap.
    QTest::newRow("jar's cap") << 18 << MyCookieJar::maxCookies;
}

// A cap's purge of expired cookies, where every cookie it finds has expired, the one just stored
// included: that one stays, and so does the jar's account of it (this also ran through freed
// memory when the purge emptied the site).
void tst_CookieJar::purgeKeepsTheCookieStored()
{
    QFETCH(int, sites);
    QFETCH(int, filled);
    TestWorkdir dir;
    ClockAheadJar jar;
    // i % sites spreads cookies over t0.test and onwards; url(0) is always the first site.
    auto url = [&](int i) { return QUrl(QStringLiteral("http://t%1.test/").arg(i % sites)); };
    for (int i = 0; i < filled; ++i)
        QVERIFY(jar.setCookiesFromUrl(QNetworkCookie::parseCookies("e" + QByteArray::number(i) + "=v; Max-Age=30"), url(i)));
    QCOMPARE(jar.cookies().size(), filled);

    // At the cap, storing triggers the purge. Every cookie, this one included, looks expired to
    // the clock that runs ahead, yet only `last` remains.
    QVERIFY(jar.setCookiesFromUrl(QNetworkCookie::parseCookies("last=v; Max-Age=30"), url(0)));
    QCOMPARE(jar.cookies().size(), 1);
    QCOMPARE(jar.cookies().first().name(), QByteArray("last"));
    // A lookup for the site still finds `last`.
    QCOMPARE(jar.cookiesForUrl(url(0)).size(), 1);
    // The next cookie of the site finds it in its place.
    QVERIFY(jar.setCookiesFromUrl({QNetworkCookie("next", "v")}, url(0)));
    QCOMPARE(jar.cookies().size(), 2);
    QNetworkCookie last = jar.cookies().first();
    // Deleting `last` succeeds, and deleteAllCookies then removes the one that remains.
    QVERIFY(jar.deleteCookie(last));
    QCOMPARE(jar.deleteAllCookies(), size_t(1));
}

void tst_CookieJar::leastRecentlyUsedOfSite_data()
{
    QTest::addColumn<Use>("use");
    QTest::newRow("not used since set") << Use::None;
    QTest::newRow("sent with a request") << Use::Request;
    QTest::newRow("read by a script") << Use::Script;
    QTest::newRow("set again") << Use::SetAgain;
}

// The site's cap takes the cookie used longest ago, not the one stored first.
void tst_CookieJar::leastRecentlyUsedOfSite()
{
    QFETCH(Use, use);
    // Each Use value gets its own page path on the shared server.
    const QString path = QStringLiteral("/lru-%1").arg(int(use));
    server.setPage(path, "<html><body>page</body></html>");
    TestWindow w(config({"3rdparty"}) + IniBuilder().group("general_settings").set("javascript", true).text());
    MyCookieJar* jar = w.tab->cookieJar();
    const QUrl page = server.url(path);
    // For the script row the page is loaded first, so document.cookie reads the jar for that page.
    if (use == Use::Script)
        QVERIFY(w.load(page));
    // Path=/ lets the login reach the page, while the others use /other, so a request lookup for
    // the page returns only the login.
    const QByteArray login = "login=secret; Path=/";
    QVERIFY(jar->setCookiesFromUrl(QNetworkCookie::parseCookies(login), page));
    QList<QNetworkCookie> others;
    // cap - 1 others plus the login fill the site exactly.
    for (int i = 0; i < MyCookieJar::maxCookiesPerDomain - 1; ++i)
        others << QNetworkCookie::parseCookies("c" + QByteArray::number(i) + "=v; Path=/other");
    QVERIFY(jar->setCookiesFromUrl(others, page));

    switch (use) {
    case Use::None:
        break;
    case Use::Request:
        QCOMPARE(jar->cookiesForUrl(page).size(), 1);
        break;
    case Use::Script:
        QCOMPARE(w.tab->webView()->page()->mainFrame()->evaluateJavaScript("document.cookie").toString(),
                 QStringLiteral("login=secret"));
        break;
    case Use::SetAgain:
        QVERIFY(jar->setCookiesFromUrl(QNetworkCookie::parseCookies(login), page));
        break;
    }
    // One more cookie overflows the site by one, so the least recently used cookie goes.
    QVERIFY(jar->setCookiesFromUrl(QNetworkCookie::parseCookies("new=v; Path=/other"), page));

    QSet<QByteArray> names;
    for (const QNetworkCookie& cookie : jar->cookies())
        names << cookie.name();
    QCOMPARE(names.size(), MyCookieJar::maxCookiesPerDomain);
    QVERIFY(names.contains("new"));
    QCOMPARE(names.contains("login"), use != Use::None);
    // Without the use the login goes; with it, the oldest of the others.
    QCOMPARE(names.contains("c0"), use == Use::None);
}

void tst_CookieJar::leastRecentlyUsedOfJar_data()
{
    QTest::addColumn<bool>("sent");
    QTest::newRow("login not sent") << false;
    QTest::newRow("login sent at every request") << true;
}

// 17 sites under a private suffix, each a site of its own, fill the jar: the jar's cap takes the
// cookies used longest ago, not a login that its pages send all the while.
void tst_CookieJar::leastRecentlyUsedOfJar()
{
    QFETCH(bool, sent);
    TestWindow w(config({"3rdparty"}));
    MyCookieJar* jar = w.tab->cookieJar();
    const QUrl login("http://a.test/");
    // The login is stored first, so without any use it is the oldest cookie in the jar.
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("login", "secret")}, login));
    const int sites = 17;
    const int cap = MyCookieJar::maxCookiesPerDomain;
    for (int s = 1; s <= sites; ++s) {
        // github.io is a public suffix, so each s<N>.github.io is its own site and keeps its full
        // cap of cookies.
        const QUrl url(QStringLiteral("http://s%1.github.io/").arg(s));
        QList<QNetworkCookie> cookies;
        for (int i = 0; i < cap; ++i)
            cookies << QNetworkCookie(QStringLiteral("s%1c%2").arg(s).arg(i).toLatin1(), "v");
        QVERIFY(jar->setCookiesFromUrl(cookies, url));
        // Looking up the login counts as a use, made after each site's batch is stored.
        if (sent)
            QCOMPARE(jar->cookiesForUrl(login).size(), 1);
    }
    QCOMPARE(jar->cookies().size(), MyCookieJar::maxCookies);
    QCOMPARE(jar->cookiesForUrl(login).size(), sent ? 1 : 0);
    // The login was used after the 16th site: what goes is the first site's oldest.
    const int gone = 1 + sites * cap - MyCookieJar::maxCookies - (sent ? 0 : 1);
    const QList<QNetworkCookie> first = jar->cookiesForUrl(QUrl("http://s1.github.io/"));
    QCOMPARE(first.size(), cap - gone);
    // s1's oldest survivor is then s1c<gone>.
    QCOMPARE(first.value(0).name(), "s1c" + QByteArray::number(gone));
}

void tst_CookieJar::scriptCookieTextWhole_data()
{
    QTest::addColumn<QString>("write");  // a script statement
    QTest::addColumn<QString>("logged"); // name=value of the refused write's row; empty: no such row
    QTest::addColumn<QStringList>("stored");
    const QStringList after{"after"};
    // The C++ "\\n" puts \n into the script source, so the written string holds a real line feed;
    // the refused write is logged whole, line feed included.
    QTest::newRow("line feed before a second cookie") << "document.cookie = 'x\\ny10=v'" << "x\ny10=v" << after;
    QTest::newRow("line feed in a value") << "document.cookie = 'dm10=a\\nb'" << "dm10=a\nb" << after;
    // A line feed in an attribute refuses the write; the row logs only name=value, "at=v", without
    // the attributes.
    QTest::newRow("line feed in an attribute") << "document.cookie = 'at=v; Path=/\\nat2=w'" << "at=v" << after;
    QTest::newRow("carriage return") << "document.cookie = 'cr=a\\rb'" << "cr=a\rb" << after;
    // Split after \x07 so that the following "b" is not read as part of the hex escape.
    QTest::newRow("other control character") << "document.cookie = 'bel=a\\x07b'" << QStringLiteral("bel=a\x07" "b")
                                             << after;
    // A frame that has no address of its own still has its refused write logged.
    QTest::newRow("from a frame of no address") << "var f = document.createElement('iframe');"
                                                   " document.body.appendChild(f);"
                                                   " f.contentDocument.cookie = 'fr=a\\nfr2=b';"
                                                << "fr=a\nfr2=b" << after;
    // The engine's own setter stays out of the page's reach, also through a frame made later.
    QTest::newRow("the setter of a new frame") << "var f = document.createElement('iframe');"
                                                  " document.body.appendChild(f);"
                                                  " var p = f.contentWindow.Document.prototype, d;"
                                                  " while (p && !(d = Object.getOwnPropertyDescriptor(p, 'cookie')))"
                                                  " p = Object.getPrototypeOf(p);"
                                                  " d.set.call(document, 'sf=a\\nsf2=b');"
                                               << "sf=a\nsf2=b" << after;
    // Without the line feed the jar drops it as not valid for this host, unlogged: so with it.
    QTest::newRow("line feed after a cookie of another domain") << "document.cookie = 'x=1; domain=bank.test\\n'"
                                                                << "" << after;
    // A tab is accepted in a value, so tb is stored next to after.
    QTest::newRow("tab") << "document.cookie = 'tb=a\\tb'" << "" << QStringList{"after", "tb"};
    QTest::newRow("plain") << "document.cookie = 'pl=v'" << "" << QStringList{"after", "pl"};
}

void tst_CookieJar::scriptCookieTextWhole()
{
    QFETCH(QString, write);
    QFETCH(QString, logged);
    QFETCH(QStringList, stored);
    // A static counter gives each row its own page path on the shared server, since this test has
    // no row column.
    static int run = 0;
    const QString path = QStringLiteral("/script-%1").arg(++run);
    // After the write under test, after=1 is written and document.cookie is copied into the page
    // title.
    server.setPage(path, "<html><body><script>" + write.toUtf8() + ";" +
                             " document.cookie = 'after=1'; document.title = document.cookie;</script></body></html>");
    TestWindow w(config({}) + IniBuilder().group("general_settings").set("javascript", true).text());
    MyCookieJar* jar = w.tab->cookieJar();
    QSignalSpy events(jar, &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url(path)));
    // The page goes on: a plain write after the refused one is stored and read back.
    QTRY_VERIFY(w.tab->webView()->title().contains("after=1"));
    QStringList names;
    for (const QNetworkCookie& cookie : jar->cookies())
        names << QString::fromUtf8(cookie.name());
    names.sort();
    QCOMPARE(names, stored);
    if (logged.isEmpty()) {
        // Every event is an allowed store, one per stored name.
        QCOMPARE(events.count(), stored.size());
        for (const QList<QVariant>& event : events)
            QCOMPARE(event.first().toStringList().value(1), QStringLiteral("Allowed"));
        return;
    }
    QList<QStringList> blocked;
    for (const QList<QVariant>& event : events) {
        const QStringList row = event.first().toStringList();
        if (row.value(1) == QLatin1String("Blocked"))
            blocked << row;
    }
    // Exactly one blocked row; together with after's allowed row, that makes two events in all.
    QCOMPARE(blocked.size(), 1);
    const QStringList row = blocked.first();
    QCOMPARE(row.size(), 9);
    QCOMPARE(row.value(8), QStringLiteral("Control character in name or value"));
    QCOMPARE(row.value(4), logged);
    // The refused write is logged under the main document's host and path "/".
    QCOMPARE(row.value(2), QStringLiteral("127.0.0.1"));
    QCOMPARE(row.value(3), QStringLiteral("/"));
    QCOMPARE(events.count(), 2);
}

void tst_CookieJar::scriptCookieOfFrames_data()
{
    QTest::addColumn<QByteArray>("frame"); // the frame element; FRAME stands for the frame page's address
    QTest::addColumn<bool>("otherSite");   // the frame page is served as "localhost"
    QTest::addColumn<QString>("answered"); // what the frame's write answered
    QTest::addColumn<QString>("logged");   // the domain of the refused write's row; empty: no row
    QTest::newRow("frame of another site") << QByteArray("<iframe src='FRAME'></iframe>") << true << "written"
                                           << "localhost";
    // Without allow-same-origin the sandboxed frame's document has an opaque origin, so the engine
    // throws SecurityError on the write and the jar never sees it.
    QTest::newRow("sandboxed frame") << QByteArray("<iframe sandbox='allow-scripts' src='FRAME'></iframe>") << false
                                     << "SecurityError" << "";
    QTest::newRow("frame of this site") << QByteArray("<iframe src='FRAME'></iframe>") << false << "written"
                                        << "127.0.0.1";
}

// A frame's refused write is logged for the frame's own document, while its address still reads
// empty during its first scripts; one the engine itself refuses is not logged, and the frame gets
// the engine's answer.
void tst_CookieJar::scriptCookieOfFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, otherSite);
    QFETCH(QString, answered);
    QFETCH(QString, logged);
    static int run = 0;
    const QString framePath = QStringLiteral("/frame-%1").arg(++run);
    // The frame page records "written" when its write raises no exception, and otherwise the
    // exception's name.
    server.setPage(framePath, "<html><body><script>var answer; try { document.cookie = 'fw=a\\nfw2=b';"
                              " answer = 'written'; } catch (e) { answer = e.name; }</script></body></html>");
    QUrl frameUrl = server.url(framePath);
    if (otherSite)
        frameUrl.setHost("localhost");
    const QString path = QStringLiteral("/frames-%1").arg(run);
    // FRAME is replaced by the frame page's encoded URL, with localhost as its host in the
    // other-site row.
    server.setPage(path, "<html><body>" + frame.replace("FRAME", frameUrl.toEncoded()) + "</body></html>");
    TestWindow w(config({}) + IniBuilder().group("general_settings").set("javascript", true).text());
    MyCookieJar* jar = w.tab->cookieJar();
    QSignalSpy events(jar, &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url(path)));
    QWebFrame* main = w.tab->webView()->page()->mainFrame();
    // Waits until the frame exists and its script has stored an answer.
    QTRY_COMPARE(main->childFrames().size(), 1);
    QTRY_COMPARE(main->childFrames().first()->evaluateJavaScript("answer").toString(), answered);
    // Nothing is stored in any row, because the write carries a line feed.
    QVERIFY(jar->cookies().isEmpty());
    if (logged.isEmpty()) {
        QCOMPARE(events.count(), 0);
        return;
    }
    QCOMPARE(events.count(), 1);
    const QStringList row = events.first().first().toStringList();
    QCOMPARE(row.value(1), QStringLiteral("Blocked"));
    QCOMPARE(row.value(4), QStringLiteral("fw=a\nfw2=b"));
    QCOMPARE(row.value(2), logged);
}

// The page's own definition of the document's cookie property stands.
void tst_CookieJar::pageDefinesCookieProperty()
{
    // The page replaces the cookie accessor on Document.prototype with its own getter, which
    // returns "own", and a setter that discards the value; the title gets whatever document.cookie
    // reads, or the exception's name.
    server.setPage("/own-cookie-property",
                   "<html><body><script>var r; try { Object.defineProperty(Document.prototype, 'cookie',"
                   " {configurable: true, get: function () { return 'own'; }, set: function (v) {}});"
                   " document.cookie = 'x=1'; r = document.cookie; } catch (e) { r = e.name; }"
                   " document.title = r;</script></body></html>");
    TestWindow w(config({}) + IniBuilder().group("general_settings").set("javascript", true).text());
    QVERIFY(w.load(server.url("/own-cookie-property")));
    // The title reads "own", so the page's getter stood and defining it threw nothing.
    QTRY_COMPARE(w.tab->webView()->title(), QStringLiteral("own"));
    // The page's setter discarded x=1, so the jar holds nothing.
    QVERIFY(w.tab->cookieJar()->cookies().isEmpty());
}

// Expands to main(), creating the application object and running every test slot of tst_CookieJar.
QTEST_MAIN(tst_CookieJar)
#include "tst_cookiejar.moc"
