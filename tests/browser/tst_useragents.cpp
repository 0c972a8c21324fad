/*
 * Tests, through Qt Test, how the general settings page loads a tab-separated user agent list from
 * useragents.txt, how choosing rows by hand or at random fills the user agent field, and which
 * User-Agent header a loopback HTTP server receives. Each test builds a TestWorkdir, optionally
 * seeded with config.ini text and a list file, before it constructs a general page or a
 * MainWindow. initTestCase registers the /ua page and its stylesheet once on the shared server.
 * Each test that checks headers clears the recorded requests before loading. rowsOf flattens the
 * tree widget into a Rows value so whole tables compare with one QCOMPARE.
 */
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QSet>
#include <QTreeWidget>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_general.h"

using Rows = QList<QStringList>;
// Registering Rows as a metatype lets it serve as a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(Rows)

namespace {

// The engine's own user agent, as a page without any override gives it.
class PlainPage : public QWebPage
{
public:
    using QWebPage::userAgentForUrl;
};

// A literal with its NUL bytes, all but the terminating one.
template <size_t N> QByteArray bytes(const char (&text)[N])
{
    // N counts the terminating NUL, so N - 1 keeps every embedded NUL and drops only the last;
    // QByteArray built from a plain const char* would stop at the first NUL. For example,
    // bytes("A\0B") has N = 4 and yields 3 bytes.
    return QByteArray(text, int(N - 1));
}

// Items are read in their current display order, so a sorted tree gives sorted rows. Each row
// holds as many strings as the item has columns, so a line without a tab gives a one-element row.
Rows rowsOf(const QTreeWidget* tree)
{
    Rows rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        QStringList row;
        for (int c = 0; c < item->columnCount(); ++c)
            row << item->text(c);
        rows << row;
    }
    return rows;
}

} // namespace

class tst_UserAgents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void listFromFile_data();
    void listFromFile();
    void shippedList();
    void clickedRowFillsField();
    void manualAndRandomModes();
    void randomChoiceWithOneRow();
    void headerSent_data();
    void headerSent();
    void everyTabSendsCurrentField();
    void randomAgentPerLoad();

private:
    // One server serves every test; its pages are set once in initTestCase, and recorded requests
    // pile up until clearRequests is called.
    HttpServer server;
};

void tst_UserAgents::initTestCase()
{
    // The stylesheet link makes every load of /ua issue a second request, so header checks cover a
    // subresource as well as the main frame.
    server.setPage("/ua", "<html><head><title>UA</title><link rel='stylesheet' href='/ua.css'></head>"
                          "<body>agent</body></html>");
    server.setPage("/ua.css", "body { color: black; }", "text/css");
    QVERIFY(server.start());
}

void tst_UserAgents::listFromFile_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Rows>("rows");

    // Expected rows are given in ascending description order, which differs from the file order,
    // so the case fails unless the list is sorted.
    QTest::newRow("sorted by description") << true << QByteArray("Zeta\tZ/1.0\nAlpha\tA/1.0\nMid\tM/1.0\n")
                                           << Rows{{"Alpha", "A/1.0"}, {"Mid", "M/1.0"}, {"Zeta", "Z/1.0"}};
    QTest::newRow("leading tab trimmed away") << true << QByteArray("\tOnly/1.0 (X)\n") << Rows{{"Only/1.0 (X)"}};
    QTest::newRow("doubled tab reads as one") << true << QByteArray("Desc\t\tD/1.0\n") << Rows{{"Desc", "D/1.0"}};
    QTest::newRow("blank and white space lines") << true << QByteArray("\n   \n\t\t\nB\tB/1.0\n\n")
                                                 << Rows{{"B", "B/1.0"}};
    QTest::newRow("CR LF line ends") << true << QByteArray("B\tB/1.0\r\nA\tA/1.0\r\n")
                                     << Rows{{"A", "A/1.0"}, {"B", "B/1.0"}};
    QTest::newRow("surrounding spaces") << true << QByteArray("  A\tA/1.0 (x; y)  \n") << Rows{{"A", "A/1.0 (x; y)"}};
    QTest::newRow("NUL byte ends the line's text")
        << true << bytes("A\tA/1.0\0hidden\tH\nB\tB/1.0\n") << Rows{{"A", "A/1.0"}, {"B", "B/1.0"}};
    QTest::newRow("NUL byte first") << true << bytes("\0A\tA/1.0\nB\tB/1.0\n") << Rows{{"B", "B/1.0"}};
    QTest::newRow("no tab") << true << QByteArray("Description only\n") << Rows{{"Description only"}};
    QTest::newRow("more parts") << true << QByteArray("A\tA/1.0\textra\n") << Rows{{"A", "A/1.0", "extra"}};
    QTest::newRow("duplicates kept") << true << QByteArray("A\tA/1.0\nA\tA/1.0\n")
                                     << Rows{{"A", "A/1.0"}, {"A", "A/1.0"}};
    QTest::newRow("UTF-8") << true << QByteArray("Caf\xc3\xa9\tC/1.0\n") << Rows{{QStringLiteral("Caf\u00e9"), "C/1.0"}};
    QTest::newRow("no final line end") << true << QByteArray("A\tA/1.0") << Rows{{"A", "A/1.0"}};
    QTest::newRow("CR line ends") << true << QByteArray("B\tB/1.0\rA\tA/1.0\r") << Rows{{"A", "A/1.0"}, {"B", "B/1.0"}};
    // No user agent is longer than 4 KiB: a longer line (its trimmed text) is no entry.
    QTest::newRow("line of 4 KiB kept") << true << "  Long\t" + QByteArray(4091, 'x') + " \r\n"
                                        << Rows{{"Long", QString(4091, 'x')}};
    // Here the trimmed line is 5 + 4092 = 4097 bytes, one over the limit, so only A and B remain.
    QTest::newRow("line over 4 KiB skipped") << true << "A\tA/1.0\nLong\t" + QByteArray(4092, 'x') + "\nB\tB/1.0\n"
                                             << Rows{{"A", "A/1.0"}, {"B", "B/1.0"}};
    // Eight lines of over 1 MiB each, then a last line with no line end that must still be read.
    QTest::newRow("lines of 1 MB skipped") << true << ("Huge\t" + QByteArray(1 << 20, 'x') + "\n").repeated(8) + "B\tB/1.0"
                                           << Rows{{"B", "B/1.0"}};
    QTest::newRow("empty file") << true << QByteArray() << Rows{};
    // With present false nothing is written, so the page starts with no list file at all and the
    // tree must be empty.
    QTest::newRow("missing file") << false << QByteArray() << Rows{};
}

void tst_UserAgents::listFromFile()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(Rows, rows);
    TestWorkdir dir;
    // The list is written before the page is built, since the page reads it during construction.
    if (present)
        dir.writeFile("useragents.txt", content);
    QWidget host;
    general page(&host);
    QTreeWidget* tree = page.ui->UserAgent_treeWidget;
    QCOMPARE(rowsOf(tree), rows);
    // Sort state is checked only when a file existed; with no file the test makes no claim about
    // sorting.
    if (present) {
        QCOMPARE(tree->sortColumn(), 0);
        QCOMPARE(tree->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    }
    // Loading the list never picks a row, so the stored field is kept.
    QVERIFY(!tree->currentItem());
}

// The list that ships with the program: every line a description and a user agent.
void tst_UserAgents::shippedList()
{
    // QFINDTESTDATA gives an empty string when the file cannot be found, hence the check right
    // after.
    const QString shipped = QFINDTESTDATA("../../useragents.txt");
    QVERIFY(!shipped.isEmpty());
    QFile file(shipped);
    QVERIFY(file.open(QIODevice::ReadOnly));
    TestWorkdir dir;
    dir.writeFile("useragents.txt", file.readAll());
    QWidget host;
    general page(&host);
    const Rows rows = rowsOf(page.ui->UserAgent_treeWidget);
    // Needs at least five rows, each with exactly two columns and an agent starting with
    // "Mozilla/5.0 ("; a failing row is printed joined with " | ".
    QVERIFY(rows.size() >= 5);
    for (const QStringList& row : rows) {
        QCOMPARE(row.size(), 2);
        QVERIFY2(row.at(1).startsWith("Mozilla/5.0 ("), qPrintable(row.join(" | ")));
    }
}

void tst_UserAgents::clickedRowFillsField()
{
    TestWorkdir dir("[general_settings]\nuseragent=Stored/1.0\n");
    // "Alpha" has no tab; after sorting it comes first, so row 0 is Alpha and row 1 is Beta.
    dir.writeFile("useragents.txt", "Beta\tB/2.0 (a long user agent that is wider than the field)\nAlpha\n");
    QWidget host;
    general* page = new general(&host);
    host.resize(600, 700);
    page->resize(600, 700);
    // The window is shown and exposed so visualItemRect returns real geometry for the simulated
    // clicks.
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QTreeWidget* tree = page->ui->UserAgent_treeWidget;
    QLineEdit* field = page->ui->UserAgent_lineEdit;
    QCOMPARE(field->text(), QStringLiteral("Stored/1.0"));

    auto clickRow = [&](int row) {
        const QRect rect = tree->visualItemRect(tree->topLevelItem(row));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    };
    clickRow(1); // Beta
    QCOMPARE(field->text(), QStringLiteral("B/2.0 (a long user agent that is wider than the field)"));
    // Cursor position 0 keeps the start of an agent that is wider than the field visible.
    QCOMPARE(field->cursorPosition(), 0);

    // A row without a user agent empties the field: the engine's default goes out.
    clickRow(0); // Alpha
    QCOMPARE(field->text(), QString());
}

void tst_UserAgents::manualAndRandomModes()
{
    TestWorkdir dir("[general_settings]\nuseragent=Kept/1.0\nuseragent_random=true\n");
    dir.writeFile("useragents.txt", "A\tA/1.0\n");
    {
        QWidget host;
        general page(&host);
        QVERIFY(page.ui->UserAgentRandomly_radioButton->isChecked());
        QVERIFY(!page.ui->UserAgent_treeWidget->isEnabled());

        // Selecting manual mode enables the list; switching back to random disables it again
        // without touching the field.
        page.ui->UserAgentManually_radioButton->click();
        QVERIFY(page.ui->UserAgent_treeWidget->isEnabled());
        page.ui->UserAgentRandomly_radioButton->click();
        QVERIFY(!page.ui->UserAgent_treeWidget->isEnabled());
        QCOMPARE(page.ui->UserAgent_lineEdit->text(), QStringLiteral("Kept/1.0"));

        // A disabled list still follows random choice, and the field follows the list.
        page.randomUserAgent();
        QCOMPARE(page.ui->UserAgent_lineEdit->text(), QStringLiteral("A/1.0"));
    }
    // The randomly chosen user agent is the one stored.
    QSettings settings("config.ini", QSettings::IniFormat);
    QCOMPARE(settings.value("general_settings/useragent").toString(), QStringLiteral("A/1.0"));
    QCOMPARE(settings.value("general_settings/useragent_random").toString(), QStringLiteral("true"));
}

void tst_UserAgents::randomChoiceWithOneRow()
{
    TestWorkdir dir("[general_settings]\nuseragent=Typed/1.0\nuseragent_random=true\n");
    {
        QWidget host;
        general empty(&host);
        // No list file was written yet, so the field keeps the typed value from the config.
        empty.randomUserAgent(); // no list: nothing to choose
        QCOMPARE(empty.ui->UserAgent_lineEdit->text(), QStringLiteral("Typed/1.0"));
    }

    dir.writeFile("useragents.txt", "Only\tOnly/1.0\n");
    QWidget host;
    general page(&host);
    page.randomUserAgent();
    QCOMPARE(page.ui->UserAgent_lineEdit->text(), QStringLiteral("Only/1.0"));
    // The row drawn is already current: an edit by the user stays.
    page.ui->UserAgent_lineEdit->setText("Edited/1.0");
    // With one row, the second draw lands on the row that is already current, and the field is
    // expected to change only when the current row changes.
    page.randomUserAgent();
    QCOMPARE(page.ui->UserAgent_lineEdit->text(), QStringLiteral("Edited/1.0"));
}

void tst_UserAgents::headerSent_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("typed text") << QStringLiteral("Loopback-Agent/1.0 (Test; x)") << QByteArray("Loopback-Agent/1.0 (Test; x)");
    // An empty field is expected to send the engine's default, taken from a page that does not
    // override userAgentForUrl. The server is already started here because initTestCase runs
    // before data functions.
    QTest::newRow("empty field") << QString() << PlainPage().userAgentForUrl(server.url("/ua")).toUtf8();
    // A single space is not empty: it is sent, and reads as an empty header value.
    QTest::newRow("one space") << QStringLiteral(" ") << QByteArray("");
}

// The loopback server sees exactly what the field holds, for the page and what it loads.
void tst_UserAgents::headerSent()
{
    QFETCH(QString, field);
    QFETCH(QByteArray, header);
    TestWorkdir dir;
    MainWindow window;
    // findPage locates the general settings page that the main window owns.
    general* page = findPage<general>(&window);
    QVERIFY(page);
    page->ui->UserAgent_lineEdit->setText(field);

    // Cleared so the request counts below reflect only this load.
    server.clearRequests();
    Browser* tab = window.currentBrowser();
    QSignalSpy loaded(tab->page()->mainFrame(), SIGNAL(loadFinished(bool)));
    tab->webView()->load(server.url("/ua"));
    QVERIFY(loaded.wait(10000));
    // The stylesheet request is awaited on its own, apart from the main frame's loadFinished.
    QVERIFY(server.waitForRequest("/ua.css"));
    for (const QString& path : {QStringLiteral("/ua"), QStringLiteral("/ua.css")}) {
        const QList<RecordedRequest> requests = server.requestsFor(path);
        // Exactly one request per path, so the header checked comes from this load.
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests.first().hasHeader("User-Agent"));
        QCOMPARE(requests.first().header("User-Agent"), header);
    }
}

// The field is read at every request, by every tab.
void tst_UserAgents::everyTabSendsCurrentField()
{
    TestWorkdir dir("[general_settings]\nuseragent=First/1.0\n");
    MainWindow window;
    general* page = findPage<general>(&window);
    server.clearRequests();
    Browser* first = window.currentBrowser();
    QSignalSpy firstLoaded(first->page()->mainFrame(), SIGNAL(loadFinished(bool)));
    first->webView()->load(server.url("/ua"));
    QVERIFY(firstLoaded.wait(10000));
    // last() takes the newest request recorded for the path.
    QCOMPARE(server.requestsFor("/ua").last().header("User-Agent"), QByteArray("First/1.0"));

    page->ui->UserAgent_lineEdit->setText("Second/2.0");
    // The new tab loads the URL itself; waiting for two /ua requests since the clear covers the
    // first tab's load plus this one.
    Browser* second = window.newTab(server.url("/ua").toString());
    QVERIFY(server.waitForRequests("/ua", 2));
    QCOMPARE(server.requestsFor("/ua").last().header("User-Agent"), QByteArray("Second/2.0"));

    QSignalSpy reloaded(first->page()->mainFrame(), SIGNAL(loadFinished(bool)));
    // A reload of the first tab must also carry the changed field, not the agent it first loaded
    // with.
    first->webView()->reload();
    QVERIFY(reloaded.wait(10000));
    QCOMPARE(server.requestsFor("/ua").last().header("User-Agent"), QByteArray("Second/2.0"));
    // The second tab is kept only to be created; Q_UNUSED silences the unused variable warning.
    Q_UNUSED(second);
}

// In random mode every main-frame load draws a row, and that row's agent goes out with the load.
void tst_UserAgents::randomAgentPerLoad()
{
    TestWorkdir dir("[general_settings]\nuseragent=Start/0\nuseragent_random=true\n");
    QByteArray list;
    QSet<QByteArray> offered;
    // Six distinct agents are written as entries, and the same values go into offered so each sent
    // header can be checked against the list.
    for (int i = 1; i <= 6; ++i) {
        const QByteArray agent = "Random-Agent/" + QByteArray::number(i);
        list += "Entry " + QByteArray::number(i) + "\t" + agent + "\n";
        offered << agent;
    }
    dir.writeFile("useragents.txt", list);

    MainWindow window;
    general* page = findPage<general>(&window);
    Browser* tab = window.currentBrowser();
    server.clearRequests();
    QSet<QByteArray> seen;
    // Each load uses a distinct query, n = 0 to 11, and requestsFor("/ua") is expected to match
    // them despite the query string.
    for (int load = 0; load < 12; ++load) {
        // A new spy for each load, so the wait sees this load's loadFinished and not an earlier
        // one.
        QSignalSpy loaded(tab->page()->mainFrame(), SIGNAL(loadFinished(bool)));
        tab->webView()->load(server.url(QStringLiteral("/ua?n=%1").arg(load)));
        QVERIFY(loaded.wait(10000));
        const QByteArray sent = server.requestsFor("/ua").last().header("User-Agent");
        QVERIFY2(offered.contains(sent), sent.constData());
        // The field must show the agent that was drawn and sent for this load.
        QCOMPARE(page->ui->UserAgent_lineEdit->text().toUtf8(), sent);
        seen << sent;
    }
    // Only more than one distinct agent across twelve loads is required; a draw that never changes
    // fails.
    QVERIFY2(seen.size() > 1, "twelve loads drew the same row every time");
}

// QTEST_MAIN supplies main, and the moc include is needed because the Q_OBJECT class is declared
// in this .cpp file.
QTEST_MAIN(tst_UserAgents)
#include "tst_useragents.moc"
