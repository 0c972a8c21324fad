#include <QDateTime>
#include <QDirIterator>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "ui_cookie.h"
#include "ui_mainwindow.h"
#include "widgets/mytreewidget.h"

using Rule = QStringList; // action, domain, path, name=value

namespace {

QString config(const QStringList& switches, const QList<Rule>& rules = {})
{
    IniBuilder ini;
    ini.group("global_cookies");
    for (const char* key : {"3rdparty", "session", "httponly", "secure"})
        ini.set(key, switches.contains(QLatin1String(key)));
    // A top-level array stands in a section of its own name, as QSettings writes it.
    if (!rules.isEmpty()) {
        ini.group("custom_cookies");
        for (int i = 0; i < rules.size(); ++i) {
            const QString entry = QString::number(i + 1) + QLatin1Char('\\');
            ini.raw(entry + "flags=" + QString::number(int(Qt::ItemIsSelectable | Qt::ItemIsEnabled)));
            const char* keys[] = {"action", "domain", "path", "name-value"};
            for (int column = 0; column < 4; ++column)
                ini.raw(entry + keys[column] + '=' + rules.at(i).value(column));
        }
        ini.set("size", rules.size());
    }
    return ini.text();
}

MyTreeWidget* view(QStackedWidget* stack, int index)
{
    return qobject_cast<MyTreeWidget*>(stack->widget(index));
}

QStringList rowTexts(const QTreeWidgetItem* item)
{
    QStringList texts;
    for (int column = 0; column < item->columnCount(); ++column)
        texts << item->text(column);
    return texts;
}

void setAddressBar(Browser* tab, const QString& text)
{
    tab->findChild<QLineEdit*>("URL_lineEdit")->setText(text);
}

} // namespace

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
    void tabsKeepTheirOwnCookies();
    void expiredCookieRemovesHeldOne();
    void clearButtons();
    void clearLogOnPageLoad_data();
    void clearLogOnPageLoad();

private:
    void checkNoFileHolds(const QString& folder, const QByteArray& text);
    HttpServer server;
};

void tst_CookieJar::initTestCase()
{
    QVERIFY(server.start());
}

void tst_CookieJar::decisions_data()
{
    QTest::addColumn<QByteArray>("setCookie");
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<QList<Rule>>("rules");
    QTest::addColumn<QString>("reason"); // empty: allowed
    QTest::addColumn<bool>("sentBack");

    const QStringList none;
    const QStringList all{"session", "httponly", "secure"};
    const Rule allowAll{"Allowed", "", "", ""};

    QTest::newRow("fresh start allows") << QByteArray("sid=1") << none << QList<Rule>() << "" << true;
    QTest::newRow("persistent, session only") << QByteArray("sid=1; Max-Age=3600") << QStringList{"session"}
                                              << QList<Rule>() << "non-session cookie" << false;
    QTest::newRow("session cookie, session only") << QByteArray("sid=1") << QStringList{"session"} << QList<Rule>()
                                                  << "" << true;
    QTest::newRow("no HttpOnly") << QByteArray("sid=1") << QStringList{"httponly"} << QList<Rule>()
                                 << "HttpOnly attribute not set" << false;
    QTest::newRow("HttpOnly") << QByteArray("sid=1; HttpOnly") << QStringList{"httponly"} << QList<Rule>() << ""
                              << true;
    QTest::newRow("HttpOnly tested before session") << QByteArray("sid=1; Max-Age=3600")
                                                    << QStringList{"session", "httponly"} << QList<Rule>()
                                                    << "HttpOnly attribute not set" << false;
    QTest::newRow("not Secure") << QByteArray("sid=1") << QStringList{"secure"} << QList<Rule>()
                                << "Secure attribute not set" << false;
    // Kept, but a Secure cookie never goes back over plain http.
    QTest::newRow("Secure") << QByteArray("sid=1; Secure") << QStringList{"secure"} << QList<Rule>() << "" << false;
    QTest::newRow("allow rule beats every switch") << QByteArray("sid=1; Max-Age=3600") << all
                                                   << QList<Rule>{allowAll} << "" << true;
    QTest::newRow("block rule") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "", "", ""}}
                                << "custom cookie rule" << false;
    QTest::newRow("empty action blocks") << QByteArray("sid=1") << none << QList<Rule>{{"", "", "", ""}}
                                         << "custom cookie rule" << false;
    QTest::newRow("pattern found anywhere") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "0.0", "/", "d="}}
                                            << "custom cookie rule" << false;
    QTest::newRow("letter case counts") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "", "", "SID"}} << ""
                                        << true;
    QTest::newRow("one pattern missing passes the rule over")
        << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "127", "/other", ""}} << "" << true;
    QTest::newRow("upper rule decides") << QByteArray("sid=1") << none
                                        << QList<Rule>{{"Allowed", "", "", "sid"}, {"Blocked", "", "", ""}} << "" << true;
    QTest::newRow("upper rule decides, blocking") << QByteArray("sid=1") << none
                                                  << QList<Rule>{{"Blocked", "", "", "sid"}, allowAll}
                                                  << "custom cookie rule" << false;
    QTest::newRow("broken pattern never matches") << QByteArray("sid=1") << none << QList<Rule>{{"Blocked", "(", "", ""}}
                                                  << "" << true;
    QTest::newRow("rule that allows, then switches skipped")
        << QByteArray("sid=1") << QStringList{"httponly"} << QList<Rule>{{"Allowed", "", "", "^sid="}} << "" << true;
    QTest::newRow("markup in a value is just text") << QByteArray("sid=<b>x</b>") << none << QList<Rule>() << ""
                                                    << true;
}

void tst_CookieJar::decisions()
{
    QFETCH(QByteArray, setCookie);
    QFETCH(QStringList, switches);
    QFETCH(QList<Rule>, rules);
    QFETCH(QString, reason);
    QFETCH(bool, sentBack);

    const QString tag = QString::fromLatin1(QTest::currentDataTag()).toHtmlEscaped().replace(' ', '-');
    const QString setPath = "/set-" + QString::number(qHash(tag));
    const QString nextPath = "/next-" + QString::number(qHash(tag));
    server.setPage(setPath, "<html><body>set</body></html>");
    server.addSetCookie(setPath, setCookie);
    server.setPage(nextPath, "<html><body>next</body></html>");

    TestWindow w(config(switches, rules));
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url(setPath)));
    QTRY_COMPARE(events.count(), 1);

    const QStringList row = events.first().first().toStringList();
    const QNetworkCookie sent = QNetworkCookie::parseCookies(setCookie).first();
    QCOMPARE(row.size(), reason.isEmpty() ? 8 : 9);
    QVERIFY(QDateTime::fromString(row.at(0), Qt::TextDate).isValid());
    QCOMPARE(row.at(1), reason.isEmpty() ? QStringLiteral("Allowed") : QStringLiteral("Blocked"));
    QCOMPARE(row.at(2), QStringLiteral("127.0.0.1"));
    QCOMPARE(row.at(3), QStringLiteral("/"));
    QCOMPARE(row.at(4), QString::fromUtf8(sent.name() + '=' + sent.value()));
    QCOMPARE(row.at(5).isEmpty(), sent.isSessionCookie());
    if (!sent.isSessionCookie())
        QVERIFY(QDateTime::fromString(row.at(5), Qt::TextDate).isValid());
    QCOMPARE(row.at(6), sent.isSecure() ? QStringLiteral("Yes") : QStringLiteral("No"));
    QCOMPARE(row.at(7), sent.isHttpOnly() ? QStringLiteral("Yes") : QStringLiteral("No"));
    if (!reason.isEmpty())
        QCOMPARE(row.at(8), reason);

    // The tab's log shows the row; the stored list and the jar hold the cookie only when allowed.
    Cookie* page = w.page<Cookie>();
    MyTreeWidget* log = view(page->ui->CookieList_stackedWidget, 0);
    QCOMPARE(log->topLevelItemCount(), 1);
    QCOMPARE(rowTexts(log->topLevelItem(0)), row.mid(0, 8));
    QCOMPARE(log->topLevelItem(0)->toolTip(1), reason.isEmpty() ? QStringLiteral("Allowed") : "Blocked: " + reason);
    QCOMPARE(w.tab->cookieJar()->cookies().size(), reason.isEmpty() ? 1 : 0);
    QCOMPARE(view(page->ui->AllowedCookies_stackedWidget, 0)->topLevelItemCount(), reason.isEmpty() ? 1 : 0);

    QVERIFY(w.load(server.url(nextPath)));
    QCOMPARE(server.requestsFor(nextPath).size(), 1);
    const QByteArray cookieHeader = server.requestsFor(nextPath).first().header("Cookie");
    QCOMPARE(cookieHeader.contains(sent.name() + '=' + sent.value()), sentBack);
}

void tst_CookieJar::eventRowAndStoredList()
{
    server.setPage("/two", "<html><body>two</body></html>");
    server.addSetCookie("/two", "first=1");
    server.addSetCookie("/two", "second=2; Path=/");
    TestWindow w(config({}));
    QList<QList<QNetworkCookie>> lists;
    connect(w.tab->cookieJar(), &MyCookieJar::updateAllCookiesList, this,
            [&](const QList<QNetworkCookie>& cookies) { lists << cookies; });
    QVERIFY(w.load(server.url("/two")));
    QTRY_COMPARE(lists.size(), 2);
    // Each list is sent after storing: it shows the cookie just accepted.
    QCOMPARE(lists.at(0).size(), 1);
    QCOMPARE(lists.at(0).first().name(), QByteArray("first"));
    QCOMPARE(lists.at(1).size(), 2);
    MyTreeWidget* stored = view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0);
    QCOMPARE(stored->topLevelItemCount(), 2);
    QCOMPARE(rowTexts(stored->topLevelItem(0)), (QStringList{"127.0.0.1", "/", "first=1"}));
}

void tst_CookieJar::thirdParty_data()
{
    QTest::addColumn<QString>("front");     // the front tab's address bar text
    QTest::addColumn<QString>("host");      // the background tab's server host
    QTest::addColumn<QByteArray>("setCookie");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("same host") << "http://127.0.0.1/" << "127.0.0.1" << QByteArray("a=1") << "127.0.0.1" << true;
    QTest::newRow("other host") << "http://localhost/" << "127.0.0.1" << QByteArray("a=1") << "127.0.0.1" << false;
    QTest::newRow("dots are not wildcards") << "http://127x0x0x1/" << "127.0.0.1" << QByteArray("a=1") << "127.0.0.1"
                                            << false;
    QTest::newRow("domain cookie of the host itself")
        << "http://localhost/" << "localhost" << QByteArray("a=1; Domain=localhost") << ".localhost" << true;
    QTest::newRow("domain cookie of a parent") << "http://www.localhost/" << "localhost"
                                               << QByteArray("a=1; Domain=localhost") << ".localhost" << true;
    QTest::newRow("no label boundary") << "http://xlocalhost/" << "localhost" << QByteArray("a=1; Domain=localhost")
                                       << ".localhost" << false;
    QTest::newRow("address without scheme") << "127.0.0.1" << "localhost" << QByteArray("a=1") << "localhost" << true;
    QTest::newRow("empty address bar") << "" << "localhost" << QByteArray("a=1") << "localhost" << true;
}

// A cookie for a background tab is judged against the tab in front.
void tst_CookieJar::thirdParty()
{
    QFETCH(QString, front);
    QFETCH(QString, host);
    QFETCH(QByteArray, setCookie);
    QFETCH(QString, domain);
    QFETCH(bool, allowed);

    const QString path = "/third-" + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag())));
    server.addSetCookie(path, setCookie);
    TestWindow w(config({}));
    Browser* background = w.window->newTab("about:blank");
    w.window->ui->Browser_tabWidget->setCurrentIndex(0);
    setAddressBar(w.tab, front);

    QSignalSpy events(background->cookieJar(), &MyCookieJar::cookieUpdated);
    QUrl url = server.url(path);
    url.setHost(host);
    QVERIFY(loadAndWait(background->webView(), url));
    QTRY_COMPARE(events.count(), 1);
    const QStringList row = events.first().first().toStringList();
    QCOMPARE(row.at(2), domain);
    QCOMPARE(row.at(1), allowed ? QStringLiteral("Allowed") : QStringLiteral("Blocked"));
    if (!allowed)
        QCOMPARE(row.at(8), QStringLiteral("3rd party cookie"));
    // The row went to the background tab's own log.
    QCOMPARE(view(w.page<Cookie>()->ui->CookieList_stackedWidget, 1)->topLevelItemCount(), 1);
    QCOMPARE(view(w.page<Cookie>()->ui->CookieList_stackedWidget, 0)->topLevelItemCount(), 0);
}

void tst_CookieJar::domainMatch_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("matches");
    QTest::newRow("equal") << "example.org" << "example.org" << true;
    QTest::newRow("leading dot, equal") << "example.org" << ".example.org" << true;
    QTest::newRow("subdomain") << "www.example.org" << ".example.org" << true;
    QTest::newRow("subdomain, host-only domain") << "www.example.org" << "example.org" << true;
    QTest::newRow("letter case") << "WWW.Example.org" << ".example.ORG" << true;
    QTest::newRow("suffix without dot") << "badexample.org" << ".example.org" << false;
    QTest::newRow("dot as any character") << "examplexorg" << "example.org" << false;
    QTest::newRow("parent of the domain") << "example.org" << ".www.example.org" << false;
    QTest::newRow("regex text in domain") << "a.example.org" << ".*" << false;
    QTest::newRow("empty domain") << "example.org" << "" << false;
    QTest::newRow("only a dot") << "example.org" << "." << false;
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
    TestWorkdir dir;
    MyCookieJar jar;
    QSignalSpy events(&jar, &MyCookieJar::cookieUpdated);
    QVERIFY(jar.setCookiesFromUrl(QNetworkCookie::parseCookies("a=1; Max-Age=60"), QUrl("http://127.0.0.1/")));
    QCOMPARE(jar.cookies().size(), 1);
    QCOMPARE(events.count(), 0);

    // With the page but no tab in front, the 3rd party test is skipped.
    TestWindow w(config({"session"}));
    w.window->removeBrowserTab(0);
    QVERIFY(!w.window->currentBrowser());
    MyCookieJar orphan;
    orphan.setMainWindow(w.window.get());
    QSignalSpy orphanEvents(&orphan, &MyCookieJar::cookieUpdated);
    QVERIFY(orphan.setCookiesFromUrl(QNetworkCookie::parseCookies("b=1"), QUrl("http://localhost/")));
    QCOMPARE(orphanEvents.first().first().toStringList().at(1), QStringLiteral("Allowed"));
    QVERIFY(!orphan.setCookiesFromUrl(QNetworkCookie::parseCookies("c=1; Max-Age=60"), QUrl("http://localhost/")));
    QCOMPARE(orphanEvents.last().first().toStringList().value(8), QStringLiteral("non-session cookie"));
    QCOMPARE(orphan.deleteAllCookies(), size_t(1));
    QCOMPARE(orphan.deleteAllCookies(), size_t(0));
}

// However many cookies a page sets, the jar keeps the newest few thousand.
void tst_CookieJar::boundedJar()
{
    TestWorkdir dir;
    MyCookieJar jar;
    const QUrl url("http://127.0.0.1/");
    for (int i = 0; i <= MyCookieJar::maxCookies; ++i)
        jar.setCookiesFromUrl({QNetworkCookie("c" + QByteArray::number(i), "v")}, url);
    const QList<QNetworkCookie> held = jar.cookies();
    QCOMPARE(held.size(), MyCookieJar::maxCookies);
    QCOMPARE(held.first().name(), QByteArray("c1"));
    QCOMPARE(held.last().name(), QByteArray("c") + QByteArray::number(MyCookieJar::maxCookies));
    // A cookie replacing one of the same name takes no extra place.
    jar.setCookiesFromUrl({QNetworkCookie("c5", "new")}, url);
    QCOMPARE(jar.cookies().size(), MyCookieJar::maxCookies);
    QCOMPARE(jar.cookies().first().name(), QByteArray("c1"));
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
        QVERIFY(loadAndWait(other->webView(), server.url("/own-next?other")));
        QVERIFY(server.requestsFor("/own-next").last().header("Cookie").isNull());
        QVERIFY(other->cookieJar()->cookies().isEmpty());

        w.window->ui->Browser_tabWidget->setCurrentIndex(0);
        QVERIFY(w.load(server.url("/own-next?first")));
        QCOMPARE(server.requestsFor("/own-next").last().header("Cookie"), QByteArray("owncookie=secret-value-17"));

        // Closing the tab ends its jar; a new tab starts without the cookie.
        QPointer<MyCookieJar> closedJar = w.tab->cookieJar();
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
    server.addSetCookie("/login", "session=abc");
    server.setPage("/logout", "<html><body>out</body></html>");
    server.addSetCookie("/logout", "session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    server.addSetCookie("/logout", "never=held; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    // Session-only blocks every persistent cookie, expired ones included.
    TestWindow w(config({"session"}));
    QVERIFY(w.load(server.url("/login")));
    QCOMPARE(w.tab->cookieJar()->cookies().size(), 1);
    QSignalSpy events(w.tab->cookieJar(), &MyCookieJar::cookieUpdated);
    QVERIFY(w.load(server.url("/logout")));
    QTRY_COMPARE(events.count(), 2);
    QVERIFY(w.tab->cookieJar()->cookies().isEmpty());
    QCOMPARE(view(w.page<Cookie>()->ui->AllowedCookies_stackedWidget, 0)->topLevelItemCount(), 0);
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
    QVERIFY(loadAndWait(second->webView(), server.url("/clear-a?second")));
    QCOMPARE(second->cookieJar()->cookies().size(), 2);

    // Clear Cookie List: the current tab's log only.
    page->ui->ClearCookieList_pushButton->click();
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

void tst_CookieJar::clearLogOnPageLoad()
{
    QFETCH(bool, clearOnLoad);
    const QString first = QStringLiteral("/load-first-%1").arg(clearOnLoad);
    const QString second = QStringLiteral("/load-second-%1").arg(clearOnLoad);
    server.setPage(first, "<html><body>1</body></html>");
    server.addSetCookie(first, "one=1");
    server.setPage(second, "<html><body>2</body></html>");
    TestWindow w(config({}) + IniBuilder().group("global_cookies").set("clear_cookie_list_on_each_page", clearOnLoad).text());
    MyTreeWidget* log = view(w.page<Cookie>()->ui->CookieList_stackedWidget, 0);
    QVERIFY(w.page<Cookie>()->clearsCookieListOnPageLoad() == clearOnLoad);
    QVERIFY(w.load(server.url(first)));
    QVERIFY(w.load(server.url(second)));
    QCOMPARE(log->topLevelItemCount(), clearOnLoad ? 0 : 1);
}

QTEST_MAIN(tst_CookieJar)
#include "tst_cookiejar.moc"
