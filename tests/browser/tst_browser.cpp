/*
 * Drives one Browser tab through its own widgets (address bar, navigation buttons, keys) against a
 * local HttpServer whose pages are set once in initTestCase, and checks what the tab, its web view
 * and its network manager report. Each test function gets a fresh TestWorkdir, host widget and tab
 * from init(), and cleanup() deletes them again, so only the server's request counts carry over
 * from one test to the next. Most tests load through typeAddress, which types into the bar and
 * waits for loadFinished. A few build extra tabs or a whole MainWindow of their own.
 */
#include <QAction>
#include <QLCDNumber>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebpage.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

// Pastes title and body in unescaped, so callers pass only markup they mean; page("Two") gives a
// document titled Two with an empty body.
static QString page(const QString& title, const QString& body = QString())
{
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A tab inside a plain widget: no main window, so every settings page reads as missing.
class tst_Browser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void typedAddressLoads();
    void backForwardAndHistoryButtons();
    void reloadAndStop();
    void f6TogglesFocus();
    void linkClickIsHandedToTab();
    void constructorLoadsAddressAsGiven();
    void verdictWithoutTrackerBlocker();
    void shortcutsActOnShownTabOnly();
    void tabBuildsOnePage();

private:
    // Finds a child of the current tab by object name and type; it gives null when either does not
    // match.
    template <class T> T* child(const char* name) const { return tab->findChild<T*>(name); }
    bool typeAddress(const QString& text);

    // Lives for the whole run, so its request counts add up across tests; most checks compare with
    // a count taken just before.
    HttpServer server;
    TestWorkdir* dir = nullptr;
    QWidget* host = nullptr;
    Browser* tab = nullptr;
};

void tst_Browser::initTestCase()
{
    // The link with id next is what linkClickIsHandedToTab clicks.
    server.setPage("/one", page("One", "<a id='next' href='/two'>two</a>").toUtf8());
    server.setPage("/two", page("Two").toUtf8());
    server.setPage("/three", page("Three").toUtf8());
    // Sends a head and an unclosed body and never ends the reply, so a load of it ends only when
    // stopped.
    server.setNeverEnding("/endless", "<html><head><title>Endless</title></head><body>");
    QVERIFY(server.start());
}

void tst_Browser::init()
{
    // Made before the tab and deleted only after the host and tab are gone.
    dir = new TestWorkdir;
    host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    // Parented to host, so deleting host deletes the tab; about:blank sends nothing to the server.
    tab = new Browser(host, "about:blank");
    layout->addWidget(tab);
    host->resize(800, 600);
    host->show();
    // Key clicks and focus checks need an active window; without the wait they could reach a
    // window not yet shown.
    QVERIFY(QTest::qWaitForWindowActive(host));
}

void tst_Browser::cleanup()
{
    // The tab goes with its host, so tab is only reset here; deleting it as well would delete it
    // twice.
    delete host;
    host = nullptr;
    tab = nullptr;
    delete dir;
    dir = nullptr;
}

bool tst_Browser::typeAddress(const QString& text)
{
    // The spy exists before Return is pressed, so a load that finishes quickly is still caught.
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    auto* bar = child<QLineEdit>("URL_lineEdit");
    // Selecting first makes the typed text replace the address already in the bar.
    bar->selectAll();
    QTest::keyClicks(bar, text);
    QTest::keyClick(bar, Qt::Key_Return);
    // True only if a load finished within ten seconds and the last one reported success; a timeout
    // or a failed load gives false.
    return loaded.wait(10000) && loaded.last().value(0).toBool();
}

void tst_Browser::typedAddressLoads()
{
    QVERIFY(typeAddress(server.url("/one").toString()));
    // An absolute count: it holds because this is the first test to request /one.
    QCOMPARE(server.requestCount("/one"), 1);
    QCOMPARE(tab->webView()->title(), QStringLiteral("One"));
    QCOMPARE(child<QLineEdit>("URL_lineEdit")->text(), server.url("/one").toString());
    // After the load, the bar's cursor must be back at the start of the address.
    QCOMPARE(child<QLineEdit>("URL_lineEdit")->cursorPosition(), 0);
    // The filter keeps the address-bar text, typed or shown.
    QCOMPARE(tab->networkAccessManager()->urlBar(), server.url("/one").toString());
    QCOMPARE(tab->urlBarUrl(), server.url("/one"));
    // The progress bar returns to 0 once the load is over.
    QCOMPARE(child<QProgressBar>("URL_progressBar")->value(), 0);
    // The encryption indicator says what the address says.
    QCOMPARE(child<QPushButton>("encrypted_pushButton")->toolTip(), QStringLiteral("Unencrypted"));
    // A plain http address leaves mixed-content blocking off.
    QVERIFY(!tab->networkAccessManager()->mixedContentBlocking());

    // The Go button does what Return does.
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    child<QLineEdit>("URL_lineEdit")->setText(server.url("/two").toString());
    child<QPushButton>("Go_pushButton")->click();
    QVERIFY(loaded.wait(10000));
    QCOMPARE(tab->webView()->title(), QStringLiteral("Two"));
}

void tst_Browser::backForwardAndHistoryButtons()
{
    auto* previous = child<QPushButton>("Previous_pushButton");
    auto* next = child<QPushButton>("Next_pushButton");
    // A new tab on about:blank has no history in either direction.
    QVERIFY(!previous->isEnabled());
    QVERIFY(!next->isEnabled());

    QVERIFY(typeAddress(server.url("/one").toString()));
    QVERIFY(typeAddress(server.url("/two").toString()));
    QVERIFY(previous->isEnabled());
    QVERIFY(!next->isEnabled());

    QSignalSpy urls(tab->webView(), SIGNAL(urlChanged(QUrl)));
    previous->click();
    // QTRY_ polls until the view has gone back or the wait times out, since going back does not
    // finish within the click.
    QTRY_COMPARE(tab->webView()->url(), server.url("/one"));
    QTRY_COMPARE(child<QLineEdit>("URL_lineEdit")->text(), server.url("/one").toString());
    QVERIFY(next->isEnabled());

    next->click();
    QTRY_COMPARE(tab->webView()->url(), server.url("/two"));
    QTRY_VERIFY(!next->isEnabled());
    QVERIFY(previous->isEnabled());
}

void tst_Browser::reloadAndStop()
{
    QVERIFY(typeAddress(server.url("/three").toString()));
    // Taken after the first load so the check counts only the reload's request.
    const int before = server.requestCount("/three");
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    child<QPushButton>("Reload_pushButton")->click();
    QVERIFY(loaded.wait(10000));
    // The reload must reach the server again, not be answered from a cache.
    QCOMPARE(server.requestCount("/three"), before + 1);

    // A body that never ends: Escape stops the load.
    loaded.clear();
    auto* bar = child<QLineEdit>("URL_lineEdit");
    bar->setText(server.url("/endless").toString());
    QTest::keyClick(bar, Qt::Key_Return);
    // Waits until the server has the request, so Escape stops a load that is already under way.
    QVERIFY(server.waitForRequest("/endless"));
    // The body never ends, so no load has finished yet.
    QVERIFY(loaded.isEmpty());
    // Escape is sent to the view; the stopped load must end with loadFinished(false).
    QTest::keyClick(tab->webView(), Qt::Key_Escape);
    QTRY_VERIFY(!loaded.isEmpty());
    QCOMPARE(loaded.last().value(0).toBool(), false);
}

void tst_Browser::f6TogglesFocus()
{
    auto* bar = child<QLineEdit>("URL_lineEdit");
    bar->setText("some text");
    // The switch is shared by all tabs, so the first press may go either way; presses alternate.
    bool sawBar = false, sawView = false;
    // Two presses: whichever place the first gives, the second must give the other, so both flags
    // end true.
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(host, Qt::Key_F6);
        if (bar->hasFocus()) {
            sawBar = true;
            // Focusing the bar by F6 selects all of its text.
            QCOMPARE(bar->selectedText(), QStringLiteral("some text"));
        } else {
            // The view may take focus a moment after the key, hence the polling check.
            QTRY_VERIFY(tab->webView()->hasFocus());
            sawView = true;
        }
    }
    QVERIFY(sawBar && sawView);
}

void tst_Browser::linkClickIsHandedToTab()
{
    QVERIFY(typeAddress(server.url("/one").toString()));
    // QWebPage emits linkClicked only when it delegates link clicks, so a count of one shows the
    // click was handed to the tab, which then loaded /two itself.
    QSignalSpy clicked(tab->page(), SIGNAL(linkClicked(QUrl)));
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    const int before = server.requestCount("/two");

    // An empty rectangle would mean the link is not laid out and the click would miss it.
    const QRect link = tab->page()->mainFrame()->findFirstElement("#next").geometry();
    QVERIFY(!link.isEmpty());
    QTest::mouseClick(tab->webView(), Qt::LeftButton, Qt::NoModifier, link.center());

    QVERIFY(loaded.wait(10000));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.first().value(0).toUrl(), server.url("/two"));
    QCOMPARE(tab->webView()->url(), server.url("/two"));
    QCOMPARE(server.requestCount("/two"), before + 1);
}

void tst_Browser::constructorLoadsAddressAsGiven()
{
    // No scheme is added by the constructor: the text goes to the engine as it stands.
    Browser other(host, server.url("/three").toString());
    QSignalSpy loaded(other.webView(), SIGNAL(loadFinished(bool)));
    QVERIFY(loaded.wait(10000));
    QCOMPARE(other.webView()->url(), server.url("/three"));
    // The bar shows the address text exactly as it was passed.
    QCOMPARE(other.findChild<QLineEdit*>("URL_lineEdit")->text(), server.url("/three").toString());

    Browser bare(host, "about:blank");
    // Checked with no wait: the tab reports about:blank as soon as it is constructed.
    QCOMPARE(bare.webView()->url(), QUrl("about:blank"));
}

void tst_Browser::verdictWithoutTrackerBlocker()
{
    QVERIFY(typeAddress(server.url("/one").toString()));
    auto* verdict = child<QPushButton>("Ok_pushButton");
    // With no tracker blocker the verdict button shows only blank text, a tooltip saying so, and a
    // fixed width of 100.
    QCOMPARE(verdict->text(), QStringLiteral("          "));
    QCOMPARE(verdict->toolTip(), QStringLiteral("Tracker blocker disabled!"));
    QCOMPARE(verdict->width(), 100);
    // The count still reaches the LCD when no blocker is active.
    tab->updateTrackersNumber(3);
    QCOMPARE(child<QLCDNumber>("lcdNumber")->intValue(), 3);
}

// In a window with two tabs, F6 and Escape reach only the tab in front.
void tst_Browser::shortcutsActOnShownTabOnly()
{
    // Declared before the window, so it is destroyed after it.
    TestWorkdir windowDir;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The tab the window starts with; the test relies on newTab putting the new tab in front,
    // which leaves this one hidden.
    Browser* hidden = window.currentBrowser();
    Browser* shown = window.newTab("about:blank");
    auto* shownBar = shown->findChild<QLineEdit*>("URL_lineEdit");
    auto* hiddenBar = hidden->findChild<QLineEdit*>("URL_lineEdit");

    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(&window, Qt::Key_F6);
        // Checked after each press: the hidden tab must never take focus in either place.
        QVERIFY(!hiddenBar->hasFocus());
        QVERIFY(!hidden->webView()->hasFocus());
    }
    QVERIFY(shownBar->hasFocus() || shown->webView()->hasFocus());

    // Both tabs load a body that never ends; Escape stops the one in front only.
    const int before = server.requestCount("/endless");
    // Different queries, so the two loads arrive as two requests of /endless.
    hidden->webView()->load(server.url("/endless?hidden"));
    shown->webView()->load(server.url("/endless?shown"));
    // Both loads must be under way before Escape is pressed.
    QVERIFY(server.waitForRequests("/endless", before + 2));
    // Made only now, so no earlier load of either tab is counted.
    QSignalSpy hiddenLoaded(hidden->webView(), SIGNAL(loadFinished(bool)));
    QSignalSpy shownLoaded(shown->webView(), SIGNAL(loadFinished(bool)));
    QTest::keyClick(&window, Qt::Key_Escape);
    QTRY_COMPARE(shownLoaded.count(), 1);
    QCOMPARE(shownLoaded.first().value(0).toBool(), false);
    QVERIFY(hiddenLoaded.isEmpty());
    // Without this, the hidden tab's load would stay open past the end of the test.
    hidden->webView()->stop();
}

namespace {
// Notes every child that leaves a web view or page: a page or manager made and thrown away again
// shows up here.
class ChildWatch : public QObject
{
public:
    // Installed on the application, so it sees the events of every object while it lives.
    ChildWatch() { qApp->installEventFilter(this); }
    ~ChildWatch() override { qApp->removeEventFilter(this); }
    int removed = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Counts ChildRemoved only when it reaches a web view or a page; a page or manager
        // replaced on one of them shows up as a removal.
        if (event->type() == QEvent::ChildRemoved && (qobject_cast<QWebView*>(watched) || qobject_cast<QWebPage*>(watched)))
            ++removed;
        // Never consumes the event.
        return false;
    }
};
} // namespace

// A tab makes its own page and manager before anything loads: none is made for a first address
// and then replaced. A tab made for about:blank is on about:blank.
void tst_Browser::tabBuildsOnePage()
{
    // Made before the tab, so every removal during the tab's construction is counted.
    ChildWatch watch;
    Browser other(host, "about:blank");
    QCOMPARE(watch.removed, 0);
    auto* own = qobject_cast<MyWebPage*>(other.page());
    QVERIFY(own);
    // The page must be a child of the view and use the same manager as the tab.
    QCOMPARE(own->parent(), other.webView());
    QCOMPARE(other.webView()->url(), QUrl("about:blank"));
    QCOMPARE(own->networkAccessManager(), other.networkAccessManager());
}

QTEST_MAIN(tst_Browser)
#include "tst_browser.moc"
