#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QPointer>
#include <QTimer>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWebElement>
#include <QWebFrame>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebpage.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "modalanswerer.h"
#include "testcertificates.h"
#include "testwindow.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

class tst_WebView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void newWindowTargetOpensTab();
    void contextMenuOpensLinkInNewTab();
    void contextMenuOnLinkedImage();
    void plainContextMenuForText();
    void newWindowWithoutMainWindow();
    void copiedLinkBecomesDisplayText();
    void navigationDecisions_data();
    void navigationDecisions();
    void pageDialogsCanBeStopped_data();
    void pageDialogsCanBeStopped();
    void pageDialogTextIsBounded_data();
    void pageDialogTextIsBounded();
    void selfRequeryingPageCanBeStopped();
    void silencedPageCanBeLeft_data();
    void silencedPageCanBeLeft();
    void tabClosedWhileItsScriptWaits();
    void closingALoopingPageLetsLoadsGo_data();
    void closingALoopingPageLetsLoadsGo();
    void stayKeepsTheLock_data();
    void stayKeepsTheLock();

private:
    Browser* loadFirstTab(const QString& path);
    QPoint centerOf(Browser* tab, const QString& selector) const;
    QTabWidget* tabs() const { return window->ui->Browser_tabWidget; }
    static QTabWidget* tabs(const TestWindow& w) { return w.window->ui->Browser_tabWidget; }

    HttpServer server;
    HttpServer secure{HttpServer::Https};
    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
};

void tst_WebView::initTestCase()
{
    server.setPage("/links",
                   "<html><head><title>Links</title></head><body style='margin:0'>"
                   "<p><a id='blank' href='/target' target='_blank'>new window</a></p>"
                   "<p><a id='plain' href='/target'>same window</a></p>"
                   "<p id='text'>just text, nothing to open</p>"
                   "<p><a id='pic' href='/target'><img src='/image.png' width='60' height='60'></a></p>"
                   "</body></html>");
    server.setPage("/target", "<html><head><title>Target</title></head><body>t</body></html>");
    server.setPixel("/image.png");
    server.setPage("/requery", "<html><body><script>alert('again'); location.search = '?' + Date.now();</script>"
                               "</body></html>");
    // Asks without end, until the test marks the page (which only a failing test does).
    server.setPage("/loop", "<html><head><title>loop</title></head><body><script>setTimeout(function() {"
                            " while (!document.body.hasAttribute('data-stop')) alert('again');"
                            " document.title = 'ended'; }, 0);</script></body></html>");
    server.setPage("/loop-catching",
                   "<html><head><title>loop</title></head><body><script>setTimeout(function() {"
                   " var answered = 0, caught = 0;"
                   " while (!document.body.hasAttribute('data-stop')) {"
                   "  try { alert('again'); ++answered; } catch (e) { ++caught; }"
                   "  document.title = answered + ' ' + caught; } }, 0);</script></body></html>");
    server.setPage("/stay", "<html><head><title>Stay</title></head><body style='margin:0'>"
                            "<script>window.onbeforeunload = function() { return 'Stay here?'; };</script>"
                            "<p><a id='go' href='/target?clicked'>go</a></p></body></html>");
    QVERIFY(server.start());
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    secure.setPage("/stay", "<html><head><title>Stay</title></head><body style='margin:0'>"
                            "<script>window.onbeforeunload = function() { return 'Stay here?'; };</script>"
                            "<p><a id='go' href='/elsewhere-clicked-https'>go</a></p></body></html>");
    QVERIFY(secure.start());
}

void tst_WebView::init()
{
    dir = new TestWorkdir;
    window = new MainWindow;
    window->resize(1000, 700);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void tst_WebView::cleanup()
{
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
}

Browser* tst_WebView::loadFirstTab(const QString& path)
{
    Browser* tab = window->currentBrowser();
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    tab->webView()->load(server.url(path));
    if (!loaded.wait(10000))
        return nullptr;
    return tab;
}

QPoint tst_WebView::centerOf(Browser* tab, const QString& selector) const
{
    return tab->page()->mainFrame()->findFirstElement(selector).geometry().center();
}

void tst_WebView::newWindowTargetOpensTab()
{
    Browser* tab = loadFirstTab("/links");
    QVERIFY(tab);
    QSignalSpy clicked(tab->page(), SIGNAL(linkClicked(QUrl)));

    QTest::mouseClick(tab->webView(), Qt::LeftButton, Qt::NoModifier, centerOf(tab, "#blank"));

    QTRY_COMPARE(tabs()->count(), 2);
    auto* opened = qobject_cast<Browser*>(tabs()->widget(1));
    QCOMPARE(window->currentBrowser(), opened);
    QTRY_COMPARE(opened->webView()->url(), server.url("/target"));
    QTRY_COMPARE(opened->webView()->title(), QStringLiteral("Target"));
    QCOMPARE(tab->webView()->url(), server.url("/links"));
    QCOMPARE(clicked.count(), 0);
}

void tst_WebView::contextMenuOpensLinkInNewTab()
{
    Browser* tab = loadFirstTab("/links");
    QVERIFY(tab);
    const int before = server.requestCount("/target");

    ModalAnswerer answer(ModalAnswerer::triggerMenuAction("Open Link in New Tab"));
    const QPoint at = centerOf(tab, "#plain");
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tab->webView()->mapToGlobal(at));
    QApplication::sendEvent(tab->webView(), &event);
    QVERIFY(answer.answered());

    const QStringList entries = answer.seenMenuTexts();
    QCOMPARE(entries.value(1), QStringLiteral("Open Link in New Tab"));
    QVERIFY(!entries.contains("Open Image"));

    QCOMPARE(tabs()->count(), 2);
    auto* opened = qobject_cast<Browser*>(tabs()->widget(1));
    QTRY_COMPARE(opened->webView()->url(), server.url("/target"));
    QCOMPARE(opened->urlBarUrl(), server.url("/target"));
    QTRY_COMPARE(server.requestCount("/target"), before + 1);
    QCOMPARE(tab->webView()->url(), server.url("/links"));
}

void tst_WebView::contextMenuOnLinkedImage()
{
    Browser* tab = loadFirstTab("/links");
    QVERIFY(tab);
    const QPoint at = centerOf(tab, "#pic img");

    // Both groups, the link's first; "Open Image" opens the image, not the link.
    ModalAnswerer answer(ModalAnswerer::triggerMenuAction("Open Image"));
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tab->webView()->mapToGlobal(at));
    QApplication::sendEvent(tab->webView(), &event);
    QVERIFY(answer.answered());
    const QStringList entries = answer.seenMenuTexts();
    QVERIFY(entries.indexOf("Open Link in New Tab") >= 0);
    QVERIFY(entries.indexOf("Open Link in New Tab") < entries.indexOf("Open Image"));

    QCOMPARE(tabs()->count(), 2);
    auto* opened = qobject_cast<Browser*>(tabs()->widget(1));
    QTRY_COMPARE(opened->webView()->url(), server.url("/image.png"));

    // From the same menu, the link.
    window->ui->Browser_tabWidget->setCurrentIndex(0);
    ModalAnswerer again(ModalAnswerer::triggerMenuAction("Open Link in New Tab"));
    QContextMenuEvent second(QContextMenuEvent::Mouse, at, tab->webView()->mapToGlobal(at));
    QApplication::sendEvent(tab->webView(), &second);
    QVERIFY(again.answered());
    QCOMPARE(tabs()->count(), 3);
    QTRY_COMPARE(qobject_cast<Browser*>(tabs()->widget(2))->webView()->url(), server.url("/target"));
}

void tst_WebView::plainContextMenuForText()
{
    Browser* tab = loadFirstTab("/links");
    QVERIFY(tab);
    ModalAnswerer answer(ModalAnswerer::closeWidget(), 5000);
    const QPoint at = centerOf(tab, "#text");
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tab->webView()->mapToGlobal(at));
    QApplication::sendEvent(tab->webView(), &event);
    // The engine's own menu opened, and it holds none of our entries.
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenClassName(), QStringLiteral("QMenu"));
    QVERIFY(!answer.seenMenuTexts().isEmpty());
    QVERIFY(!answer.seenMenuTexts().contains("Open Link in New Tab"));
    QVERIFY(!answer.seenMenuTexts().contains("Open Image"));
    QCOMPARE(tabs()->count(), 1);
}

void tst_WebView::newWindowWithoutMainWindow()
{
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* tab = new Browser(&host, server.url("/links").toString());
    layout->addWidget(tab);
    host.resize(800, 600);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    QVERIFY(loaded.wait(10000));

    const int before = server.requestCount("/target");
    QTest::mouseClick(tab->webView(), Qt::LeftButton, Qt::NoModifier, centerOf(tab, "#blank"));
    // Open Link in New Tab asks for a window too: nothing opens, nothing crashes.
    tab->webView()->openLinkInNewTab();
    QCoreApplication::processEvents();
    QCOMPARE(tab->webView()->url(), server.url("/links"));
    QCOMPARE(server.requestCount("/target"), before);
    QCOMPARE(tabs()->count(), 1);
}

void tst_WebView::copiedLinkBecomesDisplayText()
{
    QClipboard* clipboard = QApplication::clipboard();
    auto* data = new QMimeData;
    data->setUrls({QUrl("http://127.0.0.1/caf%C3%A9?q=a%20b")});
    clipboard->setMimeData(data);
    QTRY_COMPARE(clipboard->text(), QStringLiteral("http://127.0.0.1/café?q=a b"));
    QVERIFY(!clipboard->mimeData()->hasUrls());
}

void tst_WebView::navigationDecisions_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("delegateAll");
    QTest::addColumn<bool>("withFrame");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("delegated");

    QTest::newRow("form submission") << int(QWebPage::NavigationTypeFormSubmitted) << true << true << true << false;
    QTest::newRow("reload") << int(QWebPage::NavigationTypeReload) << true << true << true << false;
    QTest::newRow("other") << int(QWebPage::NavigationTypeOther) << true << true << true << false;
    QTest::newRow("link, delegated") << int(QWebPage::NavigationTypeLinkClicked) << true << true << false << true;
    QTest::newRow("link to a new window") << int(QWebPage::NavigationTypeLinkClicked) << true << false << true << false;
    QTest::newRow("link, not delegated") << int(QWebPage::NavigationTypeLinkClicked) << false << true << true << false;
}

// The page's navigation decisions, driven through the engine's public entry point.
class ProbePage : public MyWebPage
{
public:
    using MyWebPage::acceptNavigationRequest;
};

void tst_WebView::navigationDecisions()
{
    QFETCH(int, type);
    QFETCH(bool, delegateAll);
    QFETCH(bool, withFrame);
    QFETCH(bool, accepted);
    QFETCH(bool, delegated);

    ProbePage page;
    page.setLinkDelegationPolicy(delegateAll ? QWebPage::DelegateAllLinks : QWebPage::DontDelegateLinks);
    QSignalSpy clicked(&page, SIGNAL(linkClicked(QUrl)));
    const QUrl url = server.url("/target");
    QCOMPARE(page.acceptNavigationRequest(withFrame ? page.mainFrame() : nullptr, QNetworkRequest(url),
                                          QWebPage::NavigationType(type)),
             accepted);
    QCOMPARE(clicked.count(), delegated ? 1 : 0);
    if (delegated)
        QCOMPARE(clicked.first().value(0).toUrl(), url);
}


namespace {
// Answers every dialog of a page as it comes up: OK, with "typed" in a prompt; checks the box
// that stops further dialogs where there is one, when asked to. Notes whether each had the box.
class DialogAnswerer : public QObject
{
public:
    explicit DialogAnswerer(bool stopWhenOffered) : stopWhenOffered(stopWhenOffered)
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (const QPointer<QDialog>& old : qAsConst(seen))
                if (old.data() == dialog)
                    return;
            seen << dialog;
            titles << dialog->windowTitle();
            QCheckBox* stop = dialog->findChild<QCheckBox*>();
            offered << (stop && stop->text() == QLatin1String("Don't let this page create more dialogs"));
            if (stop && this->stopWhenOffered)
                stop->setChecked(true);
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                input->setTextValue("typed");
                input->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                box->button(QMessageBox::Ok)->click();
            } else {
                dialog->reject();
            }
        });
        timer.start(20);
    }

    QStringList titles;
    QList<bool> offered;

private:
    bool stopWhenOffered;
    QTimer timer;
    QList<QPointer<QDialog>> seen;
};
} // namespace

void tst_WebView::pageDialogsCanBeStopped_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("answered");  // what the script gets while dialogs are shown
    QTest::addColumn<QString>("silenced");  // and once the user stopped them
    QTest::addColumn<QString>("title");
    QTest::newRow("alert") << "alert('again')" << "undefined" << "undefined" << "JavaScript Alert - ";
    QTest::newRow("confirm") << "confirm('again')" << "true" << "false" << "JavaScript Confirm - ";
    QTest::newRow("prompt") << "prompt('again', 'x')" << "typed" << "null" << "JavaScript Prompt - ";
}

// A page that asks again and again: from its second dialog on the user can stop it, and its
// further dialogs answer at once until its address changes.
void tst_WebView::pageDialogsCanBeStopped()
{
    QFETCH(QString, call);
    QFETCH(QString, answered);
    QFETCH(QString, silenced);
    QFETCH(QString, title);
    TestWindow w(IniBuilder().group("general_settings").set("javascript", true));
    w.window->show();
    QVERIFY(w.load(server.url("/target")));
    QWebFrame* frame = w.tab->page()->mainFrame();
    const QString loop = "var r = []; for (var i = 0; i < 6; ++i) r.push(String(" + call + ")); r.join(',');";

    DialogAnswerer answerer(true);
    QStringList expected{answered, answered};
    for (int i = 0; i < 4; ++i)
        expected << silenced;
    QCOMPARE(frame->evaluateJavaScript(loop).toString(), expected.join(','));
    QCOMPARE(answerer.offered, (QList<bool>{false, true}));
    QCOMPARE(answerer.titles.first(), title + server.host());

    // A page that changes its own address without loading another is the same page.
    frame->evaluateJavaScript("location.hash = 'further';");
    QCOMPARE(frame->evaluateJavaScript("String(" + call + ")").toString(), silenced);
    frame->evaluateJavaScript("history.pushState(null, '', '/pushed');");
    QCOMPARE(frame->url(), server.url("/pushed"));
    QCOMPARE(frame->evaluateJavaScript("String(" + call + ")").toString(), silenced);
    QCOMPARE(answerer.offered.size(), 2);

    // Another address of the same site, loaded anew, is still the page the user silenced.
    QVERIFY(w.load(server.url("/links?again")));
    QCOMPARE(frame->evaluateJavaScript("String(" + call + ")").toString(), silenced);
    QCOMPARE(answerer.offered.size(), 2);

    // Another site: dialogs come up again, the first without the box.
    QUrl otherSite = server.url("/links");
    otherSite.setHost("localhost");
    QVERIFY(w.load(otherSite));
    QCOMPARE(frame->evaluateJavaScript("String(" + call + ")").toString(), answered);
    QCOMPARE(answerer.offered, (QList<bool>{false, true, false}));
}

// A page that shows an alert and then gives itself a new query, again and again: each load is
// a new address of the same site, so the user can still stop it.
void tst_WebView::selfRequeryingPageCanBeStopped()
{
    TestWindow w(IniBuilder().group("general_settings").set("javascript", true));
    DialogAnswerer answerer(true);
    w.tab->webView()->load(server.url("/requery"));
    QVERIFY(server.waitForRequests("/requery", 2));
    // Once stopped it goes on reloading itself without a box.
    const int stoppedAt = server.requestCount("/requery");
    QVERIFY(server.waitForRequests("/requery", stoppedAt + 4, 20000));
    QCOMPARE(answerer.offered, (QList<bool>{false, true}));
}

void tst_WebView::silencedPageCanBeLeft_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("arrives");
    QTest::newRow("typed address") << "typed" << "/target?typed";
    QTest::newRow("back") << "back" << "/links";
    QTest::newRow("clicked link") << "clicked" << "/target?clicked";
}

// The engine asks a page's leave question through the same call as confirm(): once the user
// stopped the page's dialogs the tab can still leave it, while its own confirm() gets Cancel.
void tst_WebView::silencedPageCanBeLeft()
{
    QFETCH(QString, how);
    QFETCH(QString, arrives);
    TestWindow w(IniBuilder().group("general_settings").set("javascript", true));
    w.window->resize(1000, 700);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    auto* urlBar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    QVERIFY(urlBar);
    QWebFrame* frame = w.tab->page()->mainFrame();
    DialogAnswerer answerer(true);

    // The user stops its dialogs at the second.
    QVERIFY(w.load(server.url("/links")));
    QVERIFY(w.load(server.url("/stay")));
    frame->evaluateJavaScript("alert('again'); alert('again')");
    QCOMPARE(answerer.offered, (QList<bool>{false, true}));
    QCOMPARE(frame->evaluateJavaScript("String(confirm('sure?'))").toString(), QStringLiteral("false"));

    if (how == "typed") {
        urlBar->setText(server.url(arrives).toString());
        w.tab->returnPressed();
    } else if (how == "back") {
        w.tab->slot_backward();
    } else {
        QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, centerOf(w.tab, "#go"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(frame->url(), server.url(arrives), 10000);
    QCOMPARE(answerer.offered.size(), 2);
}

// Closing a tab whose script waits in a dialog: the tab goes from the screen at once, its
// further dialogs answer without a box, and it is deleted only once its script has returned.
void tst_WebView::tabClosedWhileItsScriptWaits()
{
    TestWindow w(IniBuilder().group("general_settings").set("javascript", true));
    QVERIFY(w.load(server.url("/target")));
    Browser* second = w.window->newTab(server.url("/target").toString());
    QVERIFY(loadAndWait(second->webView(), server.url("/target")));
    QWebFrame* frame = second->page()->mainFrame();
    QPointer<Browser> closed(second);

    int boxes = 0;
    bool aliveWhileLooping = false;
    QTimer driver;
    connect(&driver, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (++boxes == 1)
                w.window->closeTab(tabs(w)->indexOf(second));
            box->button(QMessageBox::Ok)->click();
            return;
        }
        // Three answers without a box since it closed: let the script end.
        if (closed && frame->title().toInt() >= 3) {
            aliveWhileLooping = !closed->isVisible() && tabs(w)->indexOf(closed) < 0;
            frame->documentElement().findFirst("body").setAttribute("data-stop", "1");
        }
    });
    driver.start(20);
    frame->evaluateJavaScript("var n = 0; while (!document.body.hasAttribute('data-stop') && n < 100) {"
                              " alert('again'); document.title = String(++n); }");
    QVERIFY(aliveWhileLooping);
    QCOMPARE(boxes, 1);
    QCOMPARE(tabs(w)->count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!closed, 10000);
}

void tst_WebView::closingALoopingPageLetsLoadsGo_data()
{
    QTest::addColumn<QString>("page");
    QTest::newRow("a loop on alert") << "/loop";
    QTest::newRow("a loop that catches what its alert throws") << "/loop-catching";
}

// While a page's script sits in a dialog the engine holds back the loads of every tab: a page
// that asks in a loop, silenced, holds them for good. Closing its tab ends its loop; one that
// catches the end goes on being answered, and the window with it.
void tst_WebView::closingALoopingPageLetsLoadsGo()
{
    QFETCH(QString, page);
    const bool catches = page == "/loop-catching";
    TestWindow w(IniBuilder().group("general_settings").set("javascript", true));
    QVERIFY(w.load(server.url("/target")));
    Browser* first = w.tab;
    auto* firstBar = first->findChild<QLineEdit*>("URL_lineEdit");
    Browser* looping = w.window->newTab(QString());
    QPointer<QWebFrame> loopFrame = looping->page()->mainFrame();
    DialogAnswerer answerer(true);
    server.clearRequests();

    // The test acts from a timer: once the loop runs, nothing returns to the test's own loop
    // before the script ends.
    enum { Silencing, Held, Closed, Done } state = Silencing;
    QUrl shownAtClose;
    QString answeredAfterCatch;
    QElapsedTimer sinceClosed;
    QTimer driver;
    connect(&driver, &QTimer::timeout, this, [&] {
        // The catching page's title: its answered calls, then those that threw.
        const QStringList counts = loopFrame ? loopFrame->title().split(' ') : QStringList();
        if (state == Silencing && answerer.offered.size() == 2) {
            firstBar->setText(server.url("/target?held").toString());
            first->returnPressed();
            state = Held;
        } else if (state == Held && server.requestCount("/target") > 0) {
            // Asked of the server, but the page does not get its answer.
            shownAtClose = first->webView()->url();
            w.window->closeTab(tabs(w)->indexOf(looping));
            firstBar->setText(server.url("/links?after-close").toString());
            first->returnPressed();
            sinceClosed.start();
            state = Closed;
        } else if (state == Closed && catches && counts.size() == 2 && counts.at(1) != "0") {
            // Caught once; once answered again it is still answered between the throws.
            if (answeredAfterCatch.isEmpty())
                answeredAfterCatch = counts.at(0);
            else if (counts.at(0) != answeredAfterCatch)
                state = Done;
        } else if (state == Closed && !catches && first->webView()->url() == server.url("/links?after-close")) {
            state = Done;
        }
        // Only a failing test gets here with the loop still running.
        if (state == Closed && sinceClosed.elapsed() > 15000)
            state = Done;
        if (state == Done && loopFrame)
            loopFrame->documentElement().findFirst("body").setAttribute("data-stop", "1");
    });
    driver.start(20);
    looping->webView()->load(server.url(page));
    QTRY_VERIFY_WITH_TIMEOUT(state == Done, 40000);
    QCOMPARE(shownAtClose, server.url("/target"));
    QVERIFY(sinceClosed.elapsed() <= 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!loopFrame, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(first->webView()->url(), server.url("/links?after-close"), 10000);
    QCOMPARE(first->webView()->title(), QStringLiteral("Links"));
}

void tst_WebView::stayKeepsTheLock_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("scheme");  // of the address typed or clicked
    QTest::newRow("typed https address") << "typed" << "https";
    QTest::newRow("typed http address") << "typed" << "http";
    QTest::newRow("clicked link") << "clicked" << "https";
}

// The user answers the leave question of a trusted https page with "stay": the tab stays on the
// page as it was, its lock and its address included.
void tst_WebView::stayKeepsTheLock()
{
    QFETCH(QString, how);
    QFETCH(QString, scheme);
    TestWindow w(IniBuilder()
                     .group("general_settings")
                     .set("javascript", true)
                     .set("auto_load_images", true)
                     .group("encryption")
                     .set("block_mixed_content", true));
    w.window->resize(1000, 700);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    const QUrl page = secure.url("/stay");
    QVERIFY(w.load(page));
    auto* lock = w.tab->findChild<QPushButton*>("encrypted_pushButton");
    auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    const QImage padlock = QIcon(":/icons/16x16/document-encrypt.png").pixmap(16, 16).toImage();
    auto onPage = [&] {
        return lock->toolTip() == QLatin1String("Encrypted") && lock->icon().pixmap(16, 16).toImage() == padlock &&
               w.tab->webView()->url() == page && bar->text() == page.toString() &&
               w.tab->urlBarUrl().scheme() == QLatin1String("https") &&
               w.tab->networkAccessManager()->urlBar() == page.toString() &&
               w.tab->networkAccessManager()->mixedContentBlocking();
    };
    QVERIFY(onPage());

    HttpServer& other = scheme == QLatin1String("https") ? secure : server;
    const QString otherPath = "/elsewhere-" + how + "-" + scheme;
    other.setPage(otherPath, "<html><head><title>Elsewhere</title></head><body>e</body></html>");
    const QUrl elsewhere = other.url(otherPath);
    ModalAnswerer stay(ModalAnswerer::clickStandardButton(QMessageBox::Cancel));
    if (how == QLatin1String("typed")) {
        bar->setText(elsewhere.toString());
        QTest::keyClick(bar, Qt::Key_Return);
    } else {
        QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, centerOf(w.tab, "#go"));
    }
    QVERIFY(stay.waitAnswered(15000));
    QVERIFY2(stay.seenTitle().startsWith("JavaScript Confirm - "), qPrintable(stay.seenTitle()));
    QTest::qWait(0);
    QCOMPARE(w.tab->page()->mainFrame()->requestedUrl(), page);
    QCOMPARE(w.tab->webView()->title(), QStringLiteral("Stay"));
    QVERIFY2(onPage(), qPrintable(lock->toolTip() + " " + bar->text()));
    QCOMPARE(other.requestCount(otherPath), 0);

    // The page shown is still https: plain content it asks for later stays blocked.
    const QString imagePath = "/after-stay-" + how + "-" + scheme + ".png";
    server.setPixel(imagePath);
    const QUrl plainImage = server.url(imagePath);
    QSignalSpy blocked(w.tab->networkAccessManager(), SIGNAL(halfEncryptedURLFound(QString)));
    w.tab->page()->mainFrame()->evaluateJavaScript("var i = new Image(); i.src = '" + plainImage.toString() + "';");
    QTRY_COMPARE_WITH_TIMEOUT(blocked.size(), 1, 10000);
    QCOMPARE(blocked.first().value(0).toString(), plainImage.toString());
    QCOMPARE(server.requestCount(imagePath), 0);
}

void tst_WebView::pageDialogTextIsBounded_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("shown");
    QTest::newRow("ordinary") << 10000 << 10000;
    QTest::newRow("a megabyte") << 1000000 << 10001;
}

// The page's text in its dialog: shown whole up to a bound, cut (with an ellipsis) beyond it.
void tst_WebView::pageDialogTextIsBounded()
{
    QFETCH(int, length);
    QFETCH(int, shown);
    TestWindow w(IniBuilder().group("general_settings").set("javascript", true));
    QVERIFY(w.load(server.url("/target")));
    for (const QString& call : {QString("alert"), QString("confirm"), QString("prompt")}) {
        ModalAnswerer answer(ModalAnswerer::closeWidget());
        w.tab->page()->mainFrame()->evaluateJavaScript(call + "(new Array(" + QString::number(length + 1) +
                                                       ").join('<'))");
        QVERIFY(answer.answered());
        QString text = answer.seenText();
        if (call == "prompt")
            text.replace("&&", "&");
        QCOMPARE(text.size(), shown);
        QVERIFY(text.startsWith("<<<<"));
    }
}

QTEST_MAIN(tst_WebView)
#include "tst_webview.moc"
