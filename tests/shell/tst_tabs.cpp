/*
 * Drives a main window through its tabs and checks that the widgets each tab owns in the per-tab
 * stacks follow it. init builds a fresh window and work directory for every test, while the HTTP
 * server started once in initTestCase serves the pages whose titles become tab texts. remember
 * records, for one tab, the widget each stack holds at that tab's index, and checkViews compares
 * every stack against those records. A test must therefore remember each tab it adds and drop the
 * records of tabs it closes before checking. Titles and hovered links arrive either by invoking a
 * Browser signal directly or by loading a real page.
 */
#include <QAbstractButton>
#include <QAction>
#include <QHash>
#include <QStatusBar>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "indexedrows.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

// What a tool tip shows: a text that looks like markup is rendered as rich text.
static QString shownText(const QString& tip)
{
    // Plain texts come back unchanged; for the markup rows the document renders the tip so it can
    // be compared with the page title as it would be displayed.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

class tst_Tabs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void newTabShortcutOpensBlankPage();
    void closeShortcutWithoutTabs();
    void backgroundCloseButtonDoesNothing();
    void closingMiddleTabKeepsViewsBesideTheirTabs();
    void draggingTabCarriesItsViews();
    void tabTextFromTitle_data();
    void tabTextFromTitle();
    void emptyTitleChangesNothing();
    void hoveredLinkInStatusBar();

private:
    Browser* tab(int index) const;
    void remember(Browser* browser);
    void checkViews() const;

    HttpServer server;
    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
    // For every tab, the entry each per-tab stack made for it.
    QHash<Browser*, QList<QWidget*>> views;
};

void tst_Tabs::initTestCase()
{
    QVERIFY(server.start());
}

void tst_Tabs::init()
{
    dir = new TestWorkdir;
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Records from the previous test's window point at deleted widgets, so they are cleared before
    // the new window's first tab is recorded.
    views.clear();
    remember(window->currentBrowser());
}

void tst_Tabs::cleanup()
{
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
}

Browser* tst_Tabs::tab(int index) const
{
    // QTabWidget::widget returns null for an index out of range and qobject_cast passes null on,
    // so callers get null past the last tab.
    return qobject_cast<Browser*>(window->ui->Browser_tabWidget->widget(index));
}

void tst_Tabs::remember(Browser* browser)
{
    // Must run while the tab is in the window: indexOf gives -1 otherwise, and each stack's
    // widget(-1) is null.
    const int index = window->ui->Browser_tabWidget->indexOf(browser);
    QList<QWidget*> entries;
    for (QStackedWidget* stack : window->perTabStacks())
        entries << stack->widget(index);
    views.insert(browser, entries);
}

// Every stack holds one entry per tab, at the tab's index, and shows the current tab's.
void tst_Tabs::checkViews() const
{
    QTabWidget* tabs = window->ui->Browser_tabWidget;
    const QList<QStackedWidget*> stacks = window->perTabStacks();
    for (int s = 0; s < stacks.size(); ++s) {
        QCOMPARE(stacks[s]->count(), tabs->count());
        QCOMPARE(stacks[s]->currentIndex(), tabs->currentIndex());
        // The stack index s also indexes the list remember built, so perTabStacks must return the
        // stacks in the same order both times.
        for (int i = 0; i < tabs->count(); ++i)
            QCOMPARE(stacks[s]->widget(i), views.value(tab(i)).value(s));
    }
}

void tst_Tabs::newTabShortcutOpensBlankPage()
{
    QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
    QCOMPARE(window->ui->Browser_tabWidget->count(), 2);
    Browser* added = window->currentBrowser();
    QCOMPARE(added, tab(1));
    QCOMPARE(added->urlBarUrl(), QUrl("about:blank"));
    QCOMPARE(added->webView()->url(), QUrl("about:blank"));
    // A blank page has no title, so the new tab's text stays empty.
    QCOMPARE(window->ui->Browser_tabWidget->tabText(1), QString());
    remember(added);
    checkViews();
}

void tst_Tabs::closeShortcutWithoutTabs()
{
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(window->ui->Browser_tabWidget->count(), 0);
    QCOMPARE(window->currentBrowser(), nullptr);
    // With no tab left, every stack must be empty and show index -1, matching the empty tab
    // widget's current index.
    views.clear();
    checkViews();

    // Nothing left to close: nothing happens.
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(window->ui->Browser_tabWidget->count(), 0);

    QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
    QCOMPARE(window->ui->Browser_tabWidget->count(), 1);
    QVERIFY(window->currentBrowser());
    remember(window->currentBrowser());
    checkViews();
}

void tst_Tabs::backgroundCloseButtonDoesNothing()
{
    Browser* second = window->newTab("about:blank");
    remember(second);
    QTabBar* bar = window->ui->Browser_tabWidget->tabBar();
    window->ui->Browser_tabWidget->setCurrentIndex(1);

    // The button of tab 0 is fetched once and clicked again below, after that tab comes to the
    // front.
    auto* closeFirst = qobject_cast<QAbstractButton*>(bar->tabButton(0, QTabBar::RightSide));
    QVERIFY(closeFirst);
    closeFirst->click();
    QCOMPARE(window->ui->Browser_tabWidget->count(), 2);
    checkViews();

    // Brought to the front, the same tab closes.
    window->ui->Browser_tabWidget->setCurrentIndex(0);
    // Taken before closing; QPointer turns null once the Browser is destroyed.
    QPointer<Browser> first = tab(0);
    closeFirst->click();
    QCOMPARE(window->ui->Browser_tabWidget->count(), 1);
    QCOMPARE(window->currentBrowser(), second);
    checkViews();
    QTRY_VERIFY(first.isNull()); // deleted later, from the event loop
}

void tst_Tabs::closingMiddleTabKeepsViewsBesideTheirTabs()
{
    Browser* first = tab(0);
    Browser* second = window->newTab("about:blank");
    remember(second);
    Browser* third = window->newTab("about:blank");
    remember(third);
    // Invoking the signal runs whatever the window connected to it, as a loaded page's title
    // would.
    QMetaObject::invokeMethod(first, "titleChanged", Q_ARG(QString, "first"));
    QMetaObject::invokeMethod(second, "titleChanged", Q_ARG(QString, "second"));
    QMetaObject::invokeMethod(third, "titleChanged", Q_ARG(QString, "third"));

    window->ui->Browser_tabWidget->setCurrentIndex(1);
    checkViews();
    window->ui->actionClose_Tab->trigger();

    QTabWidget* tabs = window->ui->Browser_tabWidget;
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tab(0), first);
    QCOMPARE(tab(1), third);
    // trimmed because the tab text is padded with spaces to a fixed width, as the title rows show.
    QCOMPARE(tabs->tabText(0).trimmed(), QStringLiteral("first"));
    QCOMPARE(tabs->tabText(1).trimmed(), QStringLiteral("third"));
    // Either neighbour of the closed tab may become current.
    QVERIFY(window->currentBrowser() == first || window->currentBrowser() == third);
    views.remove(second);
    checkViews();
}

void tst_Tabs::draggingTabCarriesItsViews()
{
    Browser* first = tab(0);
    remember(window->newTab("about:blank"));
    remember(window->newTab("about:blank"));
    QMetaObject::invokeMethod(first, "titleChanged", Q_ARG(QString, "dragged"));
    QTabWidget* tabs = window->ui->Browser_tabWidget;
    tabs->setCurrentIndex(0);
    checkViews();

    // A real drag: press on the first tab, move past the third, release.
    QTabBar* bar = tabs->tabBar();
    const QPoint from = bar->tabRect(0).center();
    // A third of a tab width beyond the third tab's centre, so the dragged tab moves past it
    // rather than stopping beside it.
    const QPoint to = bar->tabRect(2).center() + QPoint(bar->tabRect(2).width() / 3, 0);
    QMouseEvent press(QEvent::MouseButtonPress, from, bar->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(bar, &press);
    // Many small moves first cross the drag start distance and then carry the tab along, as a hand
    // drag would.
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
        const QPoint p = from + (to - from) * i / steps;
        // A move reports no button of its own but the left button held.
        QMouseEvent move(QEvent::MouseMove, p, bar->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, to, bar->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(bar, &release);

    // QTRY because the tab bar may settle the moved tab only after further events are processed.
    QTRY_COMPARE(tab(2), first);
    QCOMPARE(tabs->currentIndex(), 2);
    QCOMPARE(window->currentBrowser(), first);
    QCOMPARE(tabs->tabText(2).trimmed(), QStringLiteral("dragged"));
    checkViews();
}

void tst_Tabs::tabTextFromTitle_data()
{
    // IndexedRows supplies the row number that tabTextFromTitle fetches beside these two columns.
    IndexedRows newRow;
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // The tab text is the title cut or padded to 16 characters: 14 characters gain two spaces, 40
    // keep their first 16.
    newRow("14 characters") << "Fourteen chars" << "Fourteen chars  ";
    newRow("16 characters") << "Sixteen chars!!!" << "Sixteen chars!!!";
    newRow("40 characters") << "A title that is exactly forty characters" << "A title that is ";
    // The tab bar shows "&&" as one "&", not as a shortcut mark.
    newRow("ampersand") << "Fish & Chips" << "Fish && Chips    ";
    newRow("markup") << "<img src=\":/icons/64x64/thumbs-up-64x64.png\">CLEAN!"
                            << "<img src=\":/icon";
    // Cutting and padding come before "&" is doubled: "Fish & Chips" has 12 characters plus 4
    // spaces, then grows to 17; here the first 16 characters end at "<", and only then does
    // "&amp;" become "&&amp;".
    newRow("markup with an entity") << "<b>x</b> &amp; <i>y</i>" << "<b>x</b> &&amp; <";
}

// The title arrives from a real page loaded in a tab that is not in front.
void tst_Tabs::tabTextFromTitle()
{
    QFETCH(int, row);
    QFETCH(QString, title);
    QFETCH(QString, text);

    const QString path = "/title-" + QString::number(row);
    // The title is escaped into the page, so the page's title is the row's text literally, markup
    // included.
    server.setPage(path, "<html><head><title>" + title.toHtmlEscaped().toUtf8() + "</title></head><body>x</body></html>");

    Browser* front = tab(0);
    Browser* background = window->newTab("about:blank");
    window->ui->Browser_tabWidget->setCurrentIndex(0);
    // The spy exists before the load starts, so a quick finish is not missed.
    QSignalSpy loaded(background->webView(), SIGNAL(loadFinished(bool)));
    background->webView()->load(server.url(path));
    QVERIFY(loaded.wait(10000));

    QTabWidget* tabs = window->ui->Browser_tabWidget;
    // QTRY because the title may reach the tab only after loadFinished.
    QTRY_COMPARE(tabs->tabText(1), text);
    QCOMPARE(shownText(tabs->tabToolTip(1)), title);
    // The front tab stays untitled and in front while the background tab changes.
    QCOMPARE(tabs->tabText(0), QString());
    QCOMPARE(window->currentBrowser(), front);
}

void tst_Tabs::emptyTitleChangesNothing()
{
    Browser* browser = tab(0);
    QMetaObject::invokeMethod(browser, "titleChanged", Q_ARG(QString, "kept"));
    // An empty title reaches the same handler and is dropped.
    QMetaObject::invokeMethod(browser, "titleChanged", Q_ARG(QString, QString()));
    // "kept" plus 12 spaces fills the 16 characters.
    QCOMPARE(window->ui->Browser_tabWidget->tabText(0), QStringLiteral("kept            "));
    QCOMPARE(window->ui->Browser_tabWidget->tabToolTip(0), QStringLiteral("kept"));

    // A page whose title is empty leaves the text alone too.
    server.setPage("/untitled", "<html><head><title></title></head><body>x</body></html>");
    QSignalSpy loaded(browser->webView(), SIGNAL(loadFinished(bool)));
    browser->webView()->load(server.url("/untitled"));
    QVERIFY(loaded.wait(10000));
    QCOMPARE(window->ui->Browser_tabWidget->tabText(0), QStringLiteral("kept            "));

    // A sender that is no tab of the window finds no index.
    Browser stray(nullptr, "about:blank");
    // The window's slot runs, but its sender is found at no tab index, so no tab changes.
    connect(&stray, SIGNAL(titleChanged(QString)), window, SLOT(titleChanged(QString)));
    QMetaObject::invokeMethod(&stray, "titleChanged", Q_ARG(QString, "stray"));
    QCOMPARE(window->ui->Browser_tabWidget->tabToolTip(0), QStringLiteral("kept"));
}

void tst_Tabs::hoveredLinkInStatusBar()
{
    Browser* browser = tab(0);
    QMetaObject::invokeMethod(browser, "linkHovered", Q_ARG(QString, "http://127.0.0.1/x"), Q_ARG(QString, "t"),
                              Q_ARG(QString, "c"));
    // Only the link argument is shown; an empty link clears the message again.
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("http://127.0.0.1/x"));
    QMetaObject::invokeMethod(browser, "linkHovered", Q_ARG(QString, QString()), Q_ARG(QString, QString()),
                              Q_ARG(QString, QString()));
    QCOMPARE(window->statusBar()->currentMessage(), QString());
}

QTEST_MAIN(tst_Tabs)
#include "tst_tabs.moc"
