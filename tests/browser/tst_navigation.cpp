/*
 * A Qt Test suite that drives a real MainWindow against a local HttpServer to check navigation:
 * redirect chains reaching the address bar, how the bar shows direction-control characters, the
 * Home button with back/forward history, and rewriting of search redirect links. initTestCase
 * registers the shared pages and redirects once, while init and cleanup build and tear down a
 * fresh work dir and window around each test. Tests load pages through typeAddress, which types
 * into the tab's bar and waits for the main frame's loadFinished.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWebElement>
#include <QWebFrame>
#include <QWebHistory>
#include <QtTest>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "shell/mainwindow.h"
#include "inibuilder.h"
#include "testworkdir.h"
#include "ui_general.h"

class tst_Navigation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void redirectShowsFinalAddress();
    void addressBarShowsDirectionControlsEncoded_data();
    void addressBarShowsDirectionControlsEncoded();
    void homeButtonAndHistory();
    void redirectLinksRewritten_data();
    void redirectLinksRewritten();
    void redirectLinksKeptWhenSwitchedOff();

private:
    // Looks the widget up by objectName inside the current tab only, so a same-named widget
    // elsewhere in the window is not returned.
    template <class T> T* child(const char* name) const { return tab()->findChild<T*>(name); }
    Browser* tab() const { return window->currentBrowser(); }
    bool typeAddress(const QUrl& url);
    bool loadLinksPage(const QString& href);

    HttpServer server;
    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
};

void tst_Navigation::initTestCase()
{
    server.setPage("/home", "<html><head><title>Home</title></head><body>home</body></html>");
    server.setPage("/other", "<html><head><title>Other</title></head><body>other</body></html>");
    server.setPage("/final", "<html><head><title>Final</title></head><body>final</body></html>");
    // Two hops, /start to /hop to /final, so the bar must show the end of the chain rather than an
    // intermediate address.
    server.setRedirect("/start", "/hop", 301);
    server.setRedirect("/hop", "/final", 302);
    QVERIFY(server.start());
}

void tst_Navigation::init()
{
    // Created anew for every test, so a setting one test changes, such as the rewriting checkbox,
    // starts from true again in the next.
    dir = new TestWorkdir(IniBuilder()
                              .group("general_settings")
                              .set("home_page", server.url("/home").toString())
                              .set("prevent_google_tracking_redirect_links", true));
    window = new MainWindow;
    window->resize(1000, 700);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Waiting for the home page here keeps its loadFinished from reaching a spy set up later by a
    // test.
    QTRY_COMPARE(tab()->webView()->title(), QStringLiteral("Home"));
}

void tst_Navigation::cleanup()
{
    // The window is deleted before the work dir it was created over.
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
}

bool tst_Navigation::typeAddress(const QUrl& url)
{
    // The spy exists before Return is pressed, so a load that ends quickly is still caught.
    QSignalSpy loaded(tab()->page()->mainFrame(), SIGNAL(loadFinished(bool)));
    auto* bar = child<QLineEdit>("URL_lineEdit");
    bar->setText(url.toString());
    QTest::keyClick(bar, Qt::Key_Return);
    // True only if some load ended within 10 s and the last one reported success, so a redirect
    // chain counts by its final load.
    return loaded.wait(10000) && loaded.last().value(0).toBool();
}

// The spy is connected after the tab's own handler, so when it fires the rewriting has run.
bool tst_Navigation::loadLinksPage(const QString& href)
{
    // Escaped so quotes or & in the href cannot break the attribute; the DOM reads it back
    // unescaped, e.g. &amp; returns as &.
    const QString body = "<html><body><a id='link' href=\"" + href.toHtmlEscaped() + "\">result</a></body></html>";
    // Each data row replaces /results with its own link.
    server.setPage("/results", body.toUtf8());
    return typeAddress(server.url("/results"));
}

void tst_Navigation::redirectShowsFinalAddress()
{
    QVERIFY(typeAddress(server.url("/start")));
    // The intermediate hop is requested exactly once.
    QCOMPARE(server.requestCount("/hop"), 1);
    auto* bar = child<QLineEdit>("URL_lineEdit");
    QCOMPARE(bar->text(), server.url("/final").toString());
    // Cursor at 0 keeps the start of a long address visible.
    QCOMPARE(bar->cursorPosition(), 0);
    QCOMPARE(tab()->webView()->title(), QStringLiteral("Final"));
}

void tst_Navigation::addressBarShowsDirectionControlsEncoded_data()
{
    QTest::addColumn<QString>("pathAndQuery");  // as sent
    QTest::addColumn<QString>("shown");         // after the host and port

    // "rev<U+202E>olleh" would read "rev" and "hello" turned around.
    QTest::newRow("in the path") << "/bidi/rev%E2%80%AEolleh" << "/bidi/rev%E2%80%AEolleh";
    QTest::newRow("isolates and marks") << "/bidi/a%E2%81%A6b%E2%80%8Fc%D8%9Cd" << "/bidi/a%E2%81%A6b%E2%80%8Fc%D8%9Cd";
    QTest::newRow("in the query") << "/bidi/q?x=%E2%80%AEab" << "/bidi/q?x=%E2%80%AEab";
    // Other text outside ASCII shows as it reads.
    QTest::newRow("beside other letters") << "/bidi/gr%C3%BC%C3%9F%E2%80%AE%D7%90"
                                          << QStringLiteral("/bidi/gr\u00fc\u00df%E2%80%AE\u05d0");
    // Plain non-ASCII letters show decoded, unlike the direction controls in the rows above.
    QTest::newRow("other letters alone") << "/bidi/caf%C3%A9" << QStringLiteral("/bidi/caf\u00e9");
}

void tst_Navigation::addressBarShowsDirectionControlsEncoded()
{
    QFETCH(QString, pathAndQuery);
    QFETCH(QString, shown);
    // The page is registered under the path alone, the part before '?', while the full query is
    // still sent in the request.
    server.setPage(pathAndQuery.section(QLatin1Char('?'), 0, 0), "<html><body>turned</body></html>");
    const QUrl address = server.url(pathAndQuery);
    QVERIFY(typeAddress(address));
    QCOMPARE(tab()->webView()->url(), address);
    QCOMPARE(tab()->urlBarText(), QStringLiteral("http://127.0.0.1:%1").arg(server.port()) + shown);
    // The text shown is still the exact address.
    QCOMPARE(tab()->urlBarUrl(), address);
}

void tst_Navigation::homeButtonAndHistory()
{
    auto* previous = child<QPushButton>("Previous_pushButton");
    auto* next = child<QPushButton>("Next_pushButton");
    // Only the home page is in history yet, so neither direction is possible.
    QVERIFY(!previous->isEnabled());
    QVERIFY(!next->isEnabled());

    QVERIFY(typeAddress(server.url("/other")));
    QVERIFY(previous->isEnabled());

    // Home loads the field's text as it stands now.
    general* page = findPage<general>(window);
    // Clearing first makes waitForRequest see a new /home request, not the one from init.
    server.clearRequests();
    child<QPushButton>("Home_pushButton")->click();
    QVERIFY(server.waitForRequest("/home"));
    QTRY_COMPARE(tab()->webView()->url(), server.url("/home"));
    QTRY_COMPARE(child<QLineEdit>("URL_lineEdit")->text(), server.url("/home").toString());

    page->ui->HomePage_lineEdit->setText(server.url("/final").toString());
    // The key goes to the window, not to the button, and must load the edited field's new text.
    QTest::keyClick(window, Qt::Key_Home, Qt::AltModifier);
    QTRY_COMPARE(tab()->webView()->url(), server.url("/final"));

    // History: home, other, home, final.
    QVERIFY(previous->isEnabled());
    // /final is the newest entry, so nothing lies ahead.
    QVERIFY(!next->isEnabled());
    previous->click();
    QTRY_COMPARE(tab()->webView()->url(), server.url("/home"));
    QTRY_VERIFY(next->isEnabled());
    previous->click();
    QTRY_COMPARE(tab()->webView()->url(), server.url("/other"));
    previous->click();
    QTRY_COMPARE(tab()->webView()->url(), server.url("/home"));
    QTRY_VERIFY(!previous->isEnabled());
    QVERIFY(next->isEnabled());
    // Index 0 is the home page loaded at startup.
    QCOMPARE(tab()->webView()->history()->currentItemIndex(), 0);
}

void tst_Navigation::redirectLinksRewritten_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("expected");

    // The q value is decoded once and cut before &sa=, so %3F, %3D and %26 become ?, = and &.
    QTest::newRow("encoded target") << "/url?q=https://target.example/page%3Fid%3D5%26lang%3Den&sa=U&ved=2ahUK"
                                    << "https://target.example/page?id=5&lang=en";
    QTest::newRow("http target") << "/url?q=http://target.example/&sa=U" << "http://target.example/";
    // The cut is at the last &sa=: "a&sa=1&b=2&sa=3" keeps "a&sa=1&b=2".
    QTest::newRow("up to the last &sa=") << "/url?q=https://target.example/a&sa=1&b=2&sa=3"
                                         << "https://target.example/a&sa=1&b=2";
    // %2526 decodes once to %26 and is not decoded again to &.
    QTest::newRow("decoded once") << "/url?q=https://target.example/?q%3Da%2526b&sa=U"
                                  << "https://target.example/?q=a%26b";
    QTest::newRow("UTF-8 target") << "/url?q=https://target.example/caf%C3%A9&sa=U"
                                  << QStringLiteral("https://target.example/caf\u00e9");
    QTest::newRow("absolute redirect link") << "https://search.example/url?q=https://target.example/&sa=U"
                                            << "https://target.example/";
    // Only the outer /url?q= prefix is stripped; the target's own /url?q= stays.
    QTest::newRow("absolute, target naming /url?q= itself")
        << "https://search.example/url?q=https://target.example/url?q=https://x.example/&sa=U"
        << "https://target.example/url?q=https://x.example/";
    // Links the rewriting leaves alone keep their percent-encoding.
    QTest::newRow("ordinary query") << "/search?q=a%26b" << "/search?q=a%26b";
    QTest::newRow("ordinary path") << "http://other.example/a%20b/c%2Fd" << "http://other.example/a%20b/c%2Fd";
    // No &sa=, a non-http target, q not first, or an empty href each leave the link untouched.
    QTest::newRow("redirect without &sa=") << "/url?q=https://target.example/%3Fx" << "/url?q=https://target.example/%3Fx";
    QTest::newRow("not an http target") << "/url?q=ftp://files.example/x%20y&sa=U" << "/url?q=ftp://files.example/x%20y&sa=U";
    QTest::newRow("q not first") << "/url?x=1&q=https://target.example/&sa=U" << "/url?x=1&q=https://target.example/&sa=U";
    QTest::newRow("empty href") << "" << "";
}

void tst_Navigation::redirectLinksRewritten()
{
    QFETCH(QString, href);
    QFETCH(QString, expected);
    QVERIFY(loadLinksPage(href));
    // Reads the attribute from the DOM as rewritten after load, not from the served source.
    QCOMPARE(tab()->page()->mainFrame()->findFirstElement("#link").attribute("href"), expected);
}

void tst_Navigation::redirectLinksKeptWhenSwitchedOff()
{
    // init turned the setting on, so one click turns it off for this test only.
    findPage<general>(window)->ui->PreventGoogleTrackingRedirectLinks_checkBox->click();
    const QString href = "/url?q=https://target.example/page%3Fid%3D5&sa=U";
    QVERIFY(loadLinksPage(href));
    QCOMPARE(tab()->page()->mainFrame()->findFirstElement("#link").attribute("href"), href);
}

// Creates the application and runs each private slot in turn, with init before and cleanup after
// each.
QTEST_MAIN(tst_Navigation)
#include "tst_navigation.moc"
