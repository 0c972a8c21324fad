/*
 * Covers the main window's settings round trips, how its settings pages are found and torn down,
 * and what happens at quit. The two probe widgets go into the General and Notification scroll
 * areas, where findPage locates them through their PageSlotOf value. Their destructors record in a
 * shared Sightings what the lookups and currentBrowser return at that moment, and shutdownOrder
 * then checks the teardown order. The quit tests destroy the window at a chosen point through
 * unique_ptr::reset. They watch the page's destroyed signal, cookie updates, or a process-end hook
 * installed with setProcessEnd. storedValue reads config.ini back from the current directory.
 */
#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>
#include <QSpinBox>
#include <QWebPage>
#include <QScrollArea>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "cookies/mycookiejar.h"
#include "proxy/proxy.h"
#include "proxy/worker.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"
#include "shell/startup.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "modalanswerer.h"
#include "pageload.h"
#include "proxyfixture.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"
#include "ui_proxy.h"

// Stand-ins for settings pages: each notes what the page lookups return while it is destroyed.
struct Sightings {
    // Each default is the opposite of the value the tests expect, so a destructor that never runs
    // or never records fails the checks.
    bool generalFound = true;
    bool lastFound = false;
    bool tabFound = true;
    bool ran = false;
};

class FirstProbe : public QWidget
{
    Q_OBJECT
public:
    // The probe takes no parent here; setWidget on a scroll area makes the scroll area its owner,
    // and it is deleted with the window.
    FirstProbe(MainWindow* w, Sightings* s) : window(w), seen(s) {}
    ~FirstProbe() override;
    MainWindow* window;
    Sightings* seen;
};

class LastProbe : public QWidget
{
    Q_OBJECT
public:
    LastProbe(MainWindow* w, Sightings* s) : window(w), seen(s) {}
    ~LastProbe() override;
    MainWindow* window;
    Sightings* seen;
};

// These specializations tell findPage which scroll area to search for each probe: General for
// FirstProbe, Notification for LastProbe.
template <> struct PageSlotOf<FirstProbe> { static constexpr PageSlot value = PageSlot::General; };
template <> struct PageSlotOf<LastProbe> { static constexpr PageSlot value = PageSlot::Notification; };

FirstProbe::~FirstProbe()
{
    // The first page goes while the last one still stands, and after every tab.
    seen->lastFound = findPage<LastProbe>(window) != nullptr;
    seen->tabFound = window->currentBrowser() != nullptr;
}

LastProbe::~LastProbe()
{
    // By the time the last page goes, the first page must already be gone, so this lookup is
    // expected to find nothing.
    seen->generalFound = findPage<FirstProbe>(window) != nullptr;
    seen->ran = true;
}

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void firstStart();
    void hideSettingsRoundTrip();
    void zoomFactorRoundTrip();
    void pagesFoundThroughScrollAreas();
    void shutdownOrder();
    void quitWritesSettingsBeforePagesGo_data();
    void quitWritesSettingsBeforePagesGo();
    void quitRunsNoPageScript();
    void quitWhileAPageAsksWithoutEnd_data();
    void quitWhileAPageAsksWithoutEnd();
};

// The key is looked up in the general_settings group. A missing key gives an invalid QVariant,
// which reads as 0.0 and as an empty string.
static QVariant storedValue(const QString& key)
{
    QSettings settings("config.ini", QSettings::IniFormat);
    return settings.value("general_settings/" + key);
}

void tst_MainWindow::firstStart()
{
    TestWorkdir dir; // only home_page: the window's own keys are missing, as on a first start
    {
        MainWindow window;
        window.setWindowState(Qt::WindowMaximized);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(window.windowTitle(), QStringLiteral("Brindlewick - 1.6.4"));
        QVERIFY(window.windowState() & Qt::WindowMaximized);
        QVERIFY(!window.ui->Settings_tabWidget->isHidden());
        QVERIFY(!window.ui->actionHide_Show_Settings->isChecked());
        // On a first start the settings tabs open at index 3, the Proxy page.
        QCOMPARE(window.ui->Settings_tabWidget->currentIndex(), 3);
        QCOMPARE(window.ui->Settings_tabWidget->tabText(3), QStringLiteral("&Proxy"));
        QCOMPARE(window.ui->Browser_tabWidget->count(), 1);
        QVERIFY(window.currentBrowser());
    }
    // These values are read only after the window's scope has ended, so they are what the window
    // wrote while it was destroyed.
    QCOMPARE(storedValue("zoom_factor").toDouble(), 0.0);
    QCOMPARE(storedValue("hide_settings").toString(), QStringLiteral("false"));
}

void tst_MainWindow::hideSettingsRoundTrip()
{
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\nhide_settings=true\n");
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(window.ui->Settings_tabWidget->isHidden());
        QVERIFY(window.ui->actionHide_Show_Settings->isChecked());

        // F12 toggles the settings pane, and the action's checked state follows it.
        QTest::keyClick(&window, Qt::Key_F12);
        QVERIFY(!window.ui->Settings_tabWidget->isHidden());
        QVERIFY(!window.ui->actionHide_Show_Settings->isChecked());
    }
    QCOMPARE(storedValue("hide_settings").toString(), QStringLiteral("false"));
}

void tst_MainWindow::zoomFactorRoundTrip()
{
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\nzoom_factor=1.5\n");
    {
        MainWindow window;
        // The stored factor is never applied to a view.
        QCOMPARE(window.currentBrowser()->webView()->zoomFactor(), 1.0);
        window.currentBrowser()->webView()->setZoomFactor(2.0);
    }
    // Changing the view's zoom to 2.0 is not written back, so the file still holds the 1.5 it
    // started with.
    QCOMPARE(storedValue("zoom_factor").toDouble(), 1.5);
}

void tst_MainWindow::pagesFoundThroughScrollAreas()
{
    TestWorkdir dir;
    Sightings seen;
    // The window is declared after seen, so it is destroyed first, and any probe destructor that
    // writes into seen still finds it alive.
    MainWindow window;
    auto* first = new FirstProbe(&window, &seen);
    window.ui->General_scrollArea->setWidget(first);

    QCOMPARE(findPage<FirstProbe>(&window), first);
    QCOMPARE(findPage<LastProbe>(&window), nullptr);  // no page in that scroll area
    QCOMPARE(findPage<FirstProbe>(nullptr), nullptr); // a tab without a window finds nothing

    // Lookups do not depend on where the user dragged the settings tabs.
    window.ui->Settings_tabWidget->tabBar()->moveTab(0, 7);
    QCOMPARE(findPage<FirstProbe>(&window), first);
}

void tst_MainWindow::shutdownOrder()
{
    TestWorkdir dir;
    Sightings seen;
    {
        MainWindow window;
        window.ui->General_scrollArea->setWidget(new FirstProbe(&window, &seen));
        window.ui->Notification_scrollArea->setWidget(new LastProbe(&window, &seen));
        // The construction order counts, not the order of the tabs on screen.
        window.ui->Settings_tabWidget->tabBar()->moveTab(7, 0);
        window.ui->Settings_tabWidget->tabBar()->moveTab(1, 7);
    }
    QVERIFY(seen.ran);
    QVERIFY2(!seen.tabFound, "tabs must be gone before the first page");
    QVERIFY2(seen.lastFound, "the last page must still stand while the first one goes");
    QVERIFY2(!seen.generalFound, "a page already destroyed must read as missing");
}

void tst_MainWindow::quitWritesSettingsBeforePagesGo_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("written");
    // Each row gives the key in config.ini, the objectName of the widget on its settings page, and
    // the value expected after quit. Check boxes are set to true and the spin box to 77.
    QTest::newRow("General") << "general_settings/dns_prefetch" << "DnsPrefetch_checkBox" << "true";
    QTest::newRow("Tracker Blocker") << "tracker_blocker/block_trackers" << "BlockTrackers_checkBox" << "true";
    QTest::newRow("Cookie Control") << "global_cookies/session" << "SessionCookie_checkBox" << "true";
    QTest::newRow("Proxy") << "proxy_settings/random_proxy_hopping_timeout" << "ProxyHopping_spinBox" << "77";
    QTest::newRow("Encryption") << "encryption/https_enforcing" << "HTTPSEnforcing_checkBox" << "true";
    QTest::newRow("Notification") << "notify/notify_enabled" << "notifications_checkBox" << "true";
}

// At quit every page's group is in the file before the first web page goes.
void tst_MainWindow::quitWritesSettingsBeforePagesGo()
{
    QFETCH(QString, key);
    QFETCH(QString, widget);
    QFETCH(QString, written);
    TestWorkdir dir;
    auto window = std::make_unique<MainWindow>();
    QWidget* field = window->findChild<QWidget*>(widget);
    QVERIFY(field);
    // Any field that is not a check box is taken to be a spin box; every row in the data names one
    // of the two.
    if (auto* box = qobject_cast<QCheckBox*>(field))
        box->setChecked(true);
    else
        qobject_cast<QSpinBox*>(field)->setValue(77);
    // If the page's destroyed signal never fires, this text stays and the comparison fails.
    QString seen = "page never went";
    // The file is read at the moment the current tab's page is destroyed, so this shows what had
    // been written before any page went.
    connect(window->currentBrowser()->page(), &QObject::destroyed, this, [&] {
        QSettings settings("config.ini", QSettings::IniFormat);
        seen = settings.value(key).toString();
    });
    // Destroys the window while the connection above is still in place.
    window.reset();
    QCOMPARE(seen, written);
    // And the page's own write as it went left the same.
    QSettings settings("config.ini", QSettings::IniFormat);
    QCOMPARE(settings.value(key).toString(), written);
}

// A page's unload handler does not run at quit: one that never returns would hang it.
void tst_MainWindow::quitRunsNoPageScript()
{
    HttpServer server;
    server.setPage("/leaving", "<html><head><title>leaving</title></head>"
                               "<body onunload=\"document.cookie = 'left=1'; alert('still here')\">bye</body></html>");
    QVERIFY(server.start());
    // JavaScript is switched on, so the page's unload handler would run if quitting executed it.
    TestWorkdir dir(IniBuilder().group("general_settings").set("javascript", true).text());
    auto window = std::make_unique<MainWindow>();
    QVERIFY(loadAndWait(window->currentBrowser()->webView(), server.url("/leaving")));
    // Any box that does come up is closed, so an alert from the handler cannot block quitting, and
    // answered() records that it appeared.
    ModalAnswerer answer(ModalAnswerer::closeWidget());
    bool ran = false;
    // The handler sets a cookie, so a cookie update during the quit shows that the script ran.
    connect(window->currentBrowser()->cookieJar(), &MyCookieJar::cookieUpdated, this, [&] { ran = true; });
    window.reset();
    QVERIFY(!ran);
    QVERIFY2(!answer.answered(), qPrintable(answer.seenText()));
}

void tst_MainWindow::quitWhileAPageAsksWithoutEnd_data()
{
    QTest::addColumn<bool>("silence");
    QTest::newRow("every box answered") << false;
    QTest::newRow("silenced") << true;
}

// A page whose script asks again and again never returns to let its page be torn down: the
// window keeps answering, and Ctrl+Q does the quit's work and ends the process from where it is.
void tst_MainWindow::quitWhileAPageAsksWithoutEnd()
{
    QFETCH(bool, silence);
    HttpServer server;
    server.setPage("/asking", "<html><body>asking</body></html>");
    // 400 chunks of 2000 bytes, one every 50 ms, take at least 20 seconds to send, so the download
    // is still under way when Ctrl+Q is pressed.
    Response slow;
    slow.contentType = "application/octet-stream";
    for (int i = 0; i < 400; ++i)
        slow.chunks << QByteArray(2000, 'd');
    slow.chunkIntervalMs = 50;
    server.setResponse("/slow/file", slow);
    QVERIFY(server.start());
    TestWorkdir dir(IniBuilder().group("general_settings").set("javascript", true).text());
    auto window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    Browser* tab = window->currentBrowser();
    QVERIFY(loadAndWait(tab->webView(), server.url("/asking")));
    QWebFrame* frame = tab->page()->mainFrame();
    window->findChild<QCheckBox*>("DnsPrefetch_checkBox")->setChecked(true);

    // A download and a proxy check under way at the quit.
    const QString target = dir.filePath("slow.bin");
    // The download's save dialog is answered with this path without showing a dialog;
    // downloadsDropped later checks that no file remains there.
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return target; });
    window->startDownload(server.url("/slow/file"));
    // Waiting for the request and for row 0 ensures the download has really started before the
    // quit.
    QVERIFY(server.waitForRequest("/slow/file"));
    QVERIFY(window->clientForRow(0));
    Proxy* proxyPage = findPage<Proxy>(window.get());
    ProxyFixture proxies(Worker::testHost);
    // The check runs against the fixture's proxy, and isChecking confirms the check is still in
    // progress when the quit comes.
    QVERIFY(proxies.addProxy(ProxyBehaviour::silentProxy()));
    for (const QString& entry : proxies.entries())
        proxyPage->addProxyEntry(entry);
    emit proxyPage->readyForProxyChecking();
    proxyPage->ui->CheckProxies_pushButton->click();
    QVERIFY(proxyPage->isChecking());

    // A program the browser started, as a list fetch may.
    auto* started = new QProcess(proxyPage);
    started->start("sleep", {"60"});
    QVERIFY(started->waitForStarted());

    // The script's loop tests for this attribute, so setting it lets evaluateJavaScript return.
    auto stopScript = [&] { frame->documentElement().findFirst("body").setAttribute("data-stop", "1"); };
    bool ended = false, downloadsDropped = false, checkStopped = false, scriptsOff = false, programEnded = false;
    qint64 endedAfter = -1;
    QString written;
    QElapsedTimer sinceQuit;
    // Installed in place of the real process end. It records the state at that moment, then stops
    // the script so the test can go on and check what was recorded.
    setProcessEnd([&] {
        ended = true;
        endedAfter = sinceQuit.elapsed();
        written = QSettings("config.ini", QSettings::IniFormat).value("general_settings/dns_prefetch").toString();
        downloadsDropped = !window->clientForRow(0) && !QFile::exists(target);
        checkStopped = !proxyPage->isChecking();
        // Only threads that are direct children of the proxy page are checked, and each one must
        // have finished.
        for (QThread* thread : proxyPage->findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly))
            checkStopped = checkStopped && thread->isFinished();
        scriptsOff = !tab->page()->settings()->testAttribute(QWebSettings::JavascriptEnabled);
        programEnded = started->state() == QProcess::NotRunning;
        stopScript();
    });

    // A QPointer to the previous box, so a box seen again on a later tick is not counted twice.
    QPointer<QMessageBox> last;
    int boxes = 0;
    int silencedFrom = -1;
    bool quitPressed = false, newTabPressed = false;
    QElapsedTimer sinceStart;
    sinceStart.start();
    QTimer driver;
    // The timer fires every 20 ms from inside the nested event loops that each alert runs, so it
    // drives the boxes while evaluateJavaScript has not returned.
    connect(&driver, &QTimer::timeout, this, [&] {
        // Whatever went wrong, the script ends and the test fails rather than hangs.
        if (sinceStart.elapsed() > 30000)
            stopScript();
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (box != last)
                ++boxes;
            last = box;
            // Without silencing, the first two boxes get OK and the third gets Ctrl+Q, which is
            // why the expected count is 3.
            if (!silence && boxes == 3 && !quitPressed) {
                // A shortcut reaches the active window only: the box may be modal before it is.
                if (QApplication::activeWindow() != box) {
                    box->activateWindow();
                    return;
                }
                quitPressed = true;
                sinceQuit.start();
                QTest::keyClick(box, Qt::Key_Q, Qt::ControlModifier);
                return;
            }
            // The check box is ticked before OK is pressed, so later alerts raise no box.
            // silencedFrom keeps the alert count the script had put in the title at that point.
            if (silence && box->checkBox()) {
                box->checkBox()->setChecked(true);
                silencedFrom = frame->title().toInt();
            }
            box->button(QMessageBox::Ok)->click();
            return;
        }
        // Silenced, the script goes on without a box; the window still takes the keyboard.
        if (silencedFrom < 0 || frame->title().toInt() < silencedFrom + 3)
            return;
        if (QApplication::activeWindow() != window.get()) {
            window->activateWindow();
            return;
        }
        // Ctrl+T is pressed first; a second tab appearing proves the window still handles keys
        // while the script runs, and only then is Ctrl+Q pressed.
        if (!newTabPressed) {
            newTabPressed = true;
            QTest::keyClick(window.get(), Qt::Key_T, Qt::ControlModifier);
        } else if (window->ui->Browser_tabWidget->count() == 2 && !quitPressed) {
            quitPressed = true;
            sinceQuit.start();
            QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
        }
    });
    driver.start(20);
    // The script blocks here until data-stop is set or it reaches 100000 alerts; everything else
    // in the test happens in the driver's timer until then.
    frame->evaluateJavaScript("var n = 0; while (!document.body.hasAttribute('data-stop') && n < 100000) {"
                              " alert('again'); document.title = String(++n); }");
    driver.stop();
    // The hook is removed so that later code ends the process normally.
    setProcessEnd(nullptr);
    FileDialogs::clearAnswer();

    QVERIFY(quitPressed);
    QVERIFY2(ended, "Ctrl+Q did not end the browser");
    // The process end must come within 5 seconds of Ctrl+Q being pressed.
    QVERIFY(endedAfter < 5000);
    QCOMPARE(boxes, silence ? 2 : 3);
    QCOMPARE(written, QStringLiteral("true"));
    QVERIFY(downloadsDropped);
    QVERIFY(checkStopped);
    QVERIFY(scriptsOff);
    QVERIFY(programEnded);
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
