/*
 * Checks the toolbar find field and its Highlight all and Case sensitive boxes against a small
 * page served locally, with one occurrence of "cat" per line, each in a different case. init loads
 * the page into the first tab and grabs an unmarked image of the view. changedBands compares later
 * grabs against that image row by row, so one selection shows as one band and every occurrence
 * highlighted shows as three. Some tests set a box with setChecked, which does not emit clicked.
 * This separates searches started by typing from those started by clicking a box or by Find Next
 * and Previous. The server starts once for the whole case, while every test gets its own window
 * and work directory.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolBar>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

class tst_Find : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void typedSearch_data();
    void typedSearch();
    void everyKeystrokeSearchesAfresh();
    void caseSensitiveClickRepeatsSearch();
    void uncheckingHighlightTakesMarksAway();
    void nextAndPrevious();
    void nextKeepsEarlierMarks();
    void searchesTheTabInFront();
    void withoutTab();

private:
    // Returns the tab once its view has finished loading the find page, or nullptr on a timeout or
    // a failed load, so callers can wrap it in QVERIFY.
    Browser* load(Browser* tab);
    // Rows of the view's rendering that differ from the unmarked page, counted as separate
    // bands: one band per marked or selected line.
    int changedBands(Browser* tab) const;
    // Appends to whatever the field already holds, with one key event per character; it never
    // clears the field first.
    void typeFindText(const QString& text);

    // The server lives as long as the test object, so the page set in initTestCase serves every
    // test.
    HttpServer server;
    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
    QLineEdit* findField = nullptr;
    QCheckBox* highlightAll = nullptr;
    QCheckBox* caseSensitive = nullptr;
    // Taken in init after the page loads and before any search; every changedBands count is
    // measured against it.
    QImage unmarked;
};

void tst_Find::initTestCase()
{
    // One occurrence per line, each in another case, far enough apart to tell the lines apart.
    server.setPage("/find",
                   "<html><head><title>Find</title></head>"
                   "<body style='font-size:20px'>"
                   "<p style='margin:30px'>one cat here</p>"
                   "<p style='margin:30px'>two Cat there</p>"
                   "<p style='margin:30px'>three CAT everywhere</p>"
                   "</body></html>");
    QVERIFY(server.start());
}

void tst_Find::init()
{
    dir = new TestWorkdir;
    window = new MainWindow;
    // A fixed size keeps every grab the same size as the unmarked one; otherwise changedBands
    // returns -1.
    window->resize(1000, 700);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));

    // The field is the first QLineEdit found under the toolbar.
    findField = window->ui->mainToolBar->findChild<QLineEdit*>();
    // The boxes are found by their label text, so a change of label makes the QVERIFYs below fail.
    for (QCheckBox* box : window->ui->mainToolBar->findChildren<QCheckBox*>()) {
        if (box->text() == QLatin1String("Highlight all"))
            highlightAll = box;
        else if (box->text() == QLatin1String("Case sensitive"))
            caseSensitive = box;
    }
    QVERIFY(findField);
    QVERIFY(highlightAll);
    QVERIFY(caseSensitive);

    QVERIFY(load(window->currentBrowser()));
    unmarked = window->currentBrowser()->webView()->grab().toImage();
}

void tst_Find::cleanup()
{
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
    findField = nullptr;
    highlightAll = nullptr;
    caseSensitive = nullptr;
}

Browser* tst_Find::load(Browser* tab)
{
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    tab->webView()->load(server.url("/find"));
    // The load counts as failed if loadFinished does not arrive within 10 seconds, or arrives with
    // false.
    if (!loaded.wait(10000) || !loaded.first().first().toBool())
        return nullptr;
    return tab;
}

int tst_Find::changedBands(Browser* tab) const
{
    const QImage now = tab->webView()->grab().toImage();
    // A size mismatch returns -1, which no expected count matches, so the comparison fails instead
    // of reading pixels out of range.
    if (now.size() != unmarked.size())
        return -1;
    int bands = 0;
    bool inBand = false;
    // A band is a run of consecutive changed rows. For example, if rows 40 to 60 and 120 to 140
    // differ and the rest match, the count is 2. A row stops being scanned at its first differing
    // pixel.
    for (int y = 0; y < now.height(); ++y) {
        bool changed = false;
        for (int x = 0; x < now.width() && !changed; ++x)
            changed = now.pixel(x, y) != unmarked.pixel(x, y);
        if (changed && !inBand)
            ++bands;
        inBand = changed;
    }
    return bands;
}

void tst_Find::typeFindText(const QString& text)
{
    // Without focus the key clicks might not reach the field and start the search.
    findField->setFocus();
    QTest::keyClicks(findField, text);
}

void tst_Find::typedSearch_data()
{
    QTest::addColumn<bool>("highlight");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("bands");

    // Without case matching, "CAT" selects the lower-case "cat" on the first line, because that is
    // the first occurrence in the page. Rows that highlight expect no selection, only marks.
    QTest::newRow("any case selects the first") << false << false << "CAT" << "cat" << 1;
    QTest::newRow("case sensitive selects the exact one") << false << true << "CAT" << "CAT" << 1;
    QTest::newRow("case sensitive without match") << false << true << "cAt" << "" << 0;
    QTest::newRow("highlight marks every line") << true << false << "cat" << "" << 3;
    QTest::newRow("highlight with case marks one") << true << true << "Cat" << "" << 1;
    QTest::newRow("nothing found") << false << false << "dog" << "" << 0;
}

void tst_Find::typedSearch()
{
    QFETCH(bool, highlight);
    QFETCH(bool, matchCase);
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(int, bands);

    // Set without a click: only the typing searches.
    highlightAll->setChecked(highlight);
    caseSensitive->setChecked(matchCase);
    typeFindText(text);

    Browser* tab = window->currentBrowser();
    // selectedText shows which occurrence the search landed on; an empty string means nothing is
    // selected.
    QCOMPARE(tab->webView()->selectedText(), selected);
    QCOMPARE(changedBands(tab), bands);
}

void tst_Find::everyKeystrokeSearchesAfresh()
{
    Browser* tab = window->currentBrowser();
    // Set before typing, so each keystroke below searches case-sensitively.
    caseSensitive->setChecked(true);

    // "C" alone is found in "Cat"; the next keystroke makes "CA", only in "CAT".
    typeFindText("C");
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("C"));
    typeFindText("A");
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("CA"));
    // No match: the earlier selection is gone too.
    typeFindText("x");
    QCOMPARE(tab->webView()->selectedText(), QString());
    QCOMPARE(changedBands(tab), 0);

    // With marks on, emptying the field takes them all away.
    findField->clear();
    // Unlike setChecked, click() emits clicked, so Highlight all takes effect through the same
    // path a user's click would.
    caseSensitive->setChecked(false);
    highlightAll->click();
    typeFindText("cat");
    QCOMPARE(changedBands(tab), 3);
    // The field is emptied by a keystroke, so the search runs on an empty string.
    findField->selectAll();
    QTest::keyClick(findField, Qt::Key_Backspace);
    QCOMPARE(findField->text(), QString());
    QCOMPARE(changedBands(tab), 0);
}

void tst_Find::caseSensitiveClickRepeatsSearch()
{
    Browser* tab = window->currentBrowser();
    typeFindText("CAT");
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));

    // Clicking the box searches again with the text already in the field, so the selection moves
    // from "cat" to "CAT".
    QTest::mouseClick(caseSensitive, Qt::LeftButton);
    QVERIFY(caseSensitive->isChecked());
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("CAT"));

    QTest::mouseClick(caseSensitive, Qt::LeftButton);
    QVERIFY(!caseSensitive->isChecked());
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));
    // One band is the selection alone; the click left no other marks.
    QCOMPARE(changedBands(tab), 1);
}

void tst_Find::uncheckingHighlightTakesMarksAway()
{
    Browser* tab = window->currentBrowser();
    typeFindText("cat");
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));

    // Checking the box searches again: every occurrence marked, no selection.
    QTest::mouseClick(highlightAll, Qt::LeftButton);
    QCOMPARE(tab->webView()->selectedText(), QString());
    QCOMPARE(changedBands(tab), 3);

    // Unchecking it: the marks go and the first occurrence is selected.
    QTest::mouseClick(highlightAll, Qt::LeftButton);
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));
    QCOMPARE(changedBands(tab), 1);
    // Without the selection the page looks as it did before any search.
    tab->webView()->findText(QString());
    QCOMPARE(changedBands(tab), 0);
}

void tst_Find::nextAndPrevious()
{
    Browser* tab = window->currentBrowser();
    typeFindText("cat");
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));

    // F3 and actionFindForward both move to the next occurrence, and Shift+F3 and
    // actionFindBackward both move to the previous one.
    QTest::keyClick(window, Qt::Key_F3);
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("Cat"));
    window->ui->actionFindForward->trigger();
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("CAT"));

    QTest::keyClick(window, Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("Cat"));
    window->ui->actionFindBackward->trigger();
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));

    // The boxes count at once, though nobody clicked them: no lower-case "cat" follows, so
    // the selection stays where it is instead of moving on to "Cat".
    caseSensitive->setChecked(true);
    window->ui->actionFindForward->trigger();
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));
    caseSensitive->setChecked(false);
    window->ui->actionFindForward->trigger();
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("Cat"));
}

void tst_Find::nextKeepsEarlierMarks()
{
    Browser* tab = window->currentBrowser();
    QTest::mouseClick(highlightAll, Qt::LeftButton);
    typeFindText("cat");
    QCOMPARE(changedBands(tab), 3);

    // Unchecked without a click: Find Next selects, and the marks stay.
    highlightAll->setChecked(false);
    // Find Next uses the current box states, so with highlighting off it selects the first "cat".
    window->ui->actionFindForward->trigger();
    QCOMPARE(tab->webView()->selectedText(), QStringLiteral("cat"));
    window->ui->actionFindBackward->trigger();
    QCOMPARE(changedBands(tab), 3);

    // The next typed search clears with the flags last used, which had no highlight, so
    // it takes the selection away but leaves the marks.
    findField->clear();
    QCOMPARE(tab->webView()->selectedText(), QString());
    QCOMPARE(changedBands(tab), 3);
}

void tst_Find::searchesTheTabInFront()
{
    Browser* first = window->currentBrowser();
    // The new tab becomes current, so the typed search below goes to it and not to the first tab.
    Browser* second = window->newTab("about:blank");
    QVERIFY(load(second));

    typeFindText("Cat");
    QCOMPARE(second->webView()->selectedText(), QStringLiteral("cat"));
    QCOMPARE(first->webView()->selectedText(), QString());

    // Find Next searches whichever tab is current with the field's text, and leaves the other
    // tab's selection as it was.
    window->ui->Browser_tabWidget->setCurrentWidget(first);
    window->ui->actionFindForward->trigger();
    QCOMPARE(first->webView()->selectedText(), QStringLiteral("cat"));
    QCOMPARE(second->webView()->selectedText(), QStringLiteral("cat"));
}

// The only tab is closed, so every find path below runs with currentBrowser() returning null and
// must leave the window usable.
void tst_Find::withoutTab()
{
    window->ui->actionClose_Tab->trigger();
    QCOMPARE(window->currentBrowser(), nullptr);

    typeFindText("cat");
    QTest::mouseClick(highlightAll, Qt::LeftButton);
    QTest::mouseClick(caseSensitive, Qt::LeftButton);
    window->ui->actionFindForward->trigger();
    window->ui->actionFindBackward->trigger();
    // The field keeps its text even though there was no page to search.
    QCOMPARE(findField->text(), QStringLiteral("cat"));

    // Find... needs no tab.
    window->ui->Browser_tabWidget->setFocus();
    QVERIFY(!findField->hasFocus());
    QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
    // QTRY_VERIFY waits, because the focus may move only after further events are processed.
    QTRY_VERIFY(findField->hasFocus());
}

QTEST_MAIN(tst_Find)
#include "tst_find.moc"
