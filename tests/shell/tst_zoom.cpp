/*
 * Checks the main window's zoom commands: Ctrl+Plus and Ctrl+Minus step the current tab's web view
 * zoom factor by 0.1 until a bound, each tab keeps its own factor, and the commands still fire
 * when no tab is open. Before each test function, init() creates a fresh work directory and a
 * shown, active main window. After it, cleanup() deletes the window and then the directory.
 */
#include <QAction>
#include <QTabWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

class tst_Zoom : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stepsUpToTheBound_data();
    void stepsUpToTheBound();
    void otherTabsKeepTheirZoom();
    void withoutTab();

private:
    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
};

void tst_Zoom::init()
{
    dir = new TestWorkdir;
    window = new MainWindow;
    window->show();
    // Waits until the window is active so the key clicks sent later are delivered to it.
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void tst_Zoom::cleanup()
{
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
}

void tst_Zoom::stepsUpToTheBound_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<double>("step");
    QTest::addColumn<double>("bound");

    // Each row gives the key pressed with Ctrl, the change expected per press and the bound past
    // which no further step is taken.
    QTest::newRow("zoom in") << int(Qt::Key_Plus) << 0.1 << 3.0;
    QTest::newRow("zoom out") << int(Qt::Key_Minus) << -0.1 << 0.3;
}

void tst_Zoom::stepsUpToTheBound()
{
    QFETCH(int, key);
    QFETCH(double, step);
    QFETCH(double, bound);

    MyWebView* view = window->currentBrowser()->webView();
    QCOMPARE(view->zoomFactor(), 1.0);

    // The engine keeps the factor as a float, so each step lands on the float nearest to
    // the sum; the bound is tested before the step.
    const auto belowBound = [&](double factor) { return step > 0 ? factor < bound : factor > bound; };
    double expected = 1.0;
    int steps = 0;
    // Forty presses is more than the 21 steps needed upward. The loop ends early at the first
    // press that leaves the factor unchanged.
    for (int press = 0; press < 40; ++press) {
        const double before = expected;
        if (belowBound(expected)) {
            // Rounding through float matches the stored value, so the exact QCOMPARE holds; e.g.
            // 1.0 + 0.1 becomes float(1.1), not the double 1.1.
            expected = static_cast<float>(expected + step);
            ++steps;
        }
        QTest::keyClick(window, Qt::Key(key), Qt::ControlModifier);
        QCOMPARE(view->zoomFactor(), expected);
        // A press that changed nothing shows the bound was passed; further presses would only
        // repeat the same check.
        if (expected == before)
            break;
    }
    // Twenty float steps in end just short of 3.0, so a twenty-first goes on to about 3.1;
    // seven out end just below 0.3.
    QCOMPARE(steps, step > 0 ? 21 : 7);
    // After the last step the factor is at or past the bound, and no more than one step beyond it.
    QVERIFY(!belowBound(expected));
    QVERIFY(qAbs(expected - bound) < 0.1 + 1e-6);
}

void tst_Zoom::otherTabsKeepTheirZoom()
{
    Browser* first = window->currentBrowser();
    Browser* second = window->newTab("about:blank");
    QCOMPARE(window->currentBrowser(), second);

    window->ui->actionZoom_in->trigger();
    window->ui->actionZoom_in->trigger();
    // Two steps up from 1.0, each rounded through float as in the loop test.
    QCOMPARE(second->webView()->zoomFactor(), double(float(float(1.0 + 0.1) + 0.1)));
    QCOMPARE(first->webView()->zoomFactor(), 1.0);

    // Making the first tab current makes the zoom-out action act on it alone, so the second tab
    // keeps its factor.
    window->ui->Browser_tabWidget->setCurrentWidget(first);
    window->ui->actionZoom_Out->trigger();
    QCOMPARE(first->webView()->zoomFactor(), double(float(1.0 - 0.1)));
    QCOMPARE(second->webView()->zoomFactor(), double(float(float(1.0 + 0.1) + 0.1)));
}

void tst_Zoom::withoutTab()
{
    // Closing the tab leaves currentBrowser() null, which is the case the zoom commands must cope
    // with here.
    window->ui->actionClose_Tab->trigger();
    QCOMPARE(window->currentBrowser(), nullptr);
    // The keys reach the zoom commands, which find no tab to act on.
    QSignalSpy zoomedIn(window->ui->actionZoom_in, SIGNAL(triggered(bool)));
    QSignalSpy zoomedOut(window->ui->actionZoom_Out, SIGNAL(triggered(bool)));
    QTest::keyClick(window, Qt::Key_Plus, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Minus, Qt::ControlModifier);
    // Each key press triggers its action exactly once, even with no browser to zoom.
    QCOMPARE(zoomedIn.count(), 1);
    QCOMPARE(zoomedOut.count(), 1);
}

QTEST_MAIN(tst_Zoom)
#include "tst_zoom.moc"
