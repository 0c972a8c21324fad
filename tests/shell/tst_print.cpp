/*
 * Tests the main window's print commands against pages served by a local HTTP server. loadTitled
 * puts a page with a chosen title into a tab. A ModalAnswerer then catches the modal print
 * preview, and the seePreview callback copies the printer's state into a SeenPreview and either
 * rejects the dialog or triggers its Print action. initTestCase points HOME at a temporary folder
 * and starts the server once, while init and cleanup build and destroy a fresh working directory
 * and main window around every test. The checks cover three things: the preview follows the tab in
 * front, PDF file names are derived from page titles, and no dialog opens once the window has no
 * tab.
 */
#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScreen>
#include <QTabWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "modalanswerer.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

// What the answerer saw of the preview dialog before it closed it.
struct SeenPreview {
    QString title;
    QString outputFileName;
    // The defaults stay in place when the answerer closed some other widget, so the later checks
    // on format, resolution and pages then fail.
    QPrinter::OutputFormat format = QPrinter::NativeFormat;
    int resolution = 0;
    int pages = 0;
};

class tst_Print : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void previewOfTheTabInFront();
    void pdfNamedAfterTitle_data();
    void pdfNamedAfterTitle();
    void commandsWithoutTab();

private:
    // Returns true only when loadFinished arrives within 10 s and its ok argument is true.
    bool loadTitled(Browser* tab, const QByteArray& title);
    // Records the preview, then either closes it or prints from it.
    static ModalAnswerer::Answer seePreview(SeenPreview* seen, bool print);

    // HOME points here for the whole run, and the PDF test checks that it is still empty
    // afterwards.
    QTemporaryDir home;
    HttpServer server;
    // Created in init and deleted in cleanup; its path is where a printed PDF is expected to land.
    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
};

void tst_Print::initTestCase()
{
    // The platform's print dialog falls back on the home directory; a stand-in catches
    // anything that would land there.
    QVERIFY(home.isValid());
    // HOME is set here, before init builds any window, so every dialog in every test sees the
    // temporary folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    // A single server serves all tests, and loadTitled adds a new page to it for each load.
    QVERIFY(server.start());
}

void tst_Print::init()
{
    dir = new TestWorkdir;
    window = new MainWindow;
    window->show();
    // Ctrl+P is sent to the window by keyClick, so the window must be active before any test runs.
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void tst_Print::cleanup()
{
    // Both pointers go back to null so the next init starts clean; deleting a null pointer does
    // nothing if init failed early.
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
}

bool tst_Print::loadTitled(Browser* tab, const QByteArray& title)
{
    // The path is numbered by the requests served so far, so after three requests it is "/page3",
    // and a later load uses a path not served before.
    const QString path = QStringLiteral("/page%1").arg(server.requests().size());
    // The title is put into the html unescaped, so entities in the test data such as &quot; or
    // &#x202E; are decoded by the web engine.
    server.setPage(path, "<html><head><title>" + title + "</title></head>"
                         "<body><h1>Printable</h1><p>Some text to print.</p></body></html>");
    // The spy is attached before load starts, so a load that finishes at once is still caught.
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    tab->webView()->load(server.url(path));
    // wait() returns false on timeout, and first().first() is the ok argument of the first
    // loadFinished.
    return loaded.wait(10000) && loaded.first().first().toBool();
}

ModalAnswerer::Answer tst_Print::seePreview(SeenPreview* seen, bool print)
{
    // The callback keeps a raw pointer, so the SeenPreview must outlive the answerer; each test
    // declares it before the answerer.
    return [seen, print](QWidget* widget) {
        auto* preview = qobject_cast<QPrintPreviewDialog*>(widget);
        // Any other modal widget is closed so that the test cannot hang; seen then keeps its
        // defaults.
        if (!preview) {
            widget->close();
            return;
        }
        seen->title = preview->windowTitle();
        // The file name and format are read before anything is printed, as the command set them
        // when it opened the preview.
        seen->outputFileName = preview->printer()->outputFileName();
        seen->format = preview->printer()->outputFormat();
        seen->resolution = preview->printer()->resolution();
        // pages stays 0 when the dialog has no QPrintPreviewWidget child.
        if (auto* pages = preview->findChild<QPrintPreviewWidget*>())
            seen->pages = pages->pageCount();
        QAction* printAction = nullptr;
        // The action is found by its text alone, and the last match wins; with no match the dialog
        // is rejected even when print is true.
        for (QAction* action : preview->findChildren<QAction*>()) {
            if (action->text() == QLatin1String("Print"))
                printAction = action;
        }
        // Print opens a QPrintDialog on top of the preview, which the PDF test answers with a
        // second answerer.
        if (print && printAction)
            printAction->trigger();
        else
            preview->reject();
    };
}

void tst_Print::previewOfTheTabInFront()
{
    QVERIFY(loadTitled(window->currentBrowser(), "First page"));
    // The new tab becomes the current one, so the preview must show "Second page" and not the page
    // in the first tab.
    Browser* second = window->newTab("about:blank");
    QVERIFY(loadTitled(second, "Second page"));

    SeenPreview seen;
    ModalAnswerer answer(seePreview(&seen, false));
    // The dialog's exec returns once the answerer has rejected it, so seen is filled by the next
    // line.
    QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenClassName(), QStringLiteral("QPrintPreviewDialog"));
    QCOMPARE(seen.title, QStringLiteral("Second page"));
    // The view painted the preview's pages, at screen resolution.
    QVERIFY(seen.pages >= 1);
    // A screen-resolution preview stays at or below 150, while the PDF test expects 600 or more.
    QVERIFY(seen.resolution <= 150);
}

void tst_Print::pdfNamedAfterTitle_data()
{
    QTest::addColumn<QByteArray>("title");  // as written in the page's html
    QTest::addColumn<QString>("fileName");

    QTest::newRow("plain") << QByteArray("Quarterly report") << "Quarterly report.pdf";
    QTest::newRow("slashes and colon") << QByteArray("News: 2024/05/17") << "News 20240517.pdf";
    QTest::newRow("every forbidden character")
        << QByteArray("a\\b/c:d*e?f&quot;g&lt;h&gt;i|j") << "abcdefghij.pdf";
    QTest::newRow("climbing out") << QByteArray("../../x") << "....x.pdf";
    QTest::newRow("others stay") << QByteArray("Caf\xc3\xa9 &amp; co. (2) #1") << "Caf\u00e9 & co. (2) #1.pdf";
    // An empty title leaves only the extension, which gives a hidden file named ".pdf".
    QTest::newRow("untitled") << QByteArray() << ".pdf";
    // A name that reads otherwise than it is, or holds what no name should.
    QTest::newRow("direction override") << QByteArray("Invoice &#x202E;fdp.exe") << "Invoice fdp.exe.pdf";
    // Each of the twelve bidirectional marks, embeddings, overrides and isolates is dropped,
    // leaving the letters a to l.
    QTest::newRow("direction marks and isolates")
        << QByteArray("a&#x200E;b&#x200F;c&#x202A;d&#x202B;e&#x202C;f&#x202D;g&#x2066;h&#x2067;i&#x2068;j&#x2069;k&#x61C;l")
        << "abcdefghijkl.pdf";
    // The engine itself makes the C0 ones spaces.
    QTest::newRow("control characters") << QByteArray("a\xc2\x80" "b\xc2\x85" "c\xc2\x9b" "d") << "abcd.pdf";
    // Cut to 255 bytes with ".pdf", between characters.
    QTest::newRow("300 characters") << QByteArray(300, 'a') << QString(251, 'a') + ".pdf";
    // The name is cut to at most 255 UTF-8 bytes including ".pdf": 251 one-byte characters + 4 =
    // 255, 125 two-byte characters give 250 + 4 = 254 where 126 would give 256, and 62 four-byte
    // characters give 248 + 4 = 252 where 63 would give 256.
    QTest::newRow("300 two-byte characters") << QByteArray("\xc3\xa9").repeated(300)
                                             << QString(125, QChar(0xe9)) + ".pdf";
    QTest::newRow("300 characters outside the first plane") << QByteArray("\xf0\x9f\x93\x84").repeated(300)
                                                            << QString::fromUtf8("\xf0\x9f\x93\x84").repeated(62) + ".pdf";
}

void tst_Print::pdfNamedAfterTitle()
{
    QFETCH(QByteArray, title);
    QFETCH(QString, fileName);

    Browser* tab = window->currentBrowser();
    QVERIFY(loadTitled(tab, title));
    // The title as the engine decoded it, used to show that the dialog's title is not the page's.
    const QString pageTitle = tab->webView()->title();

    SeenPreview seen;
    // The first answerer records the preview and triggers Print; the second one clicks Print in
    // the QPrintDialog that follows.
    ModalAnswerer preview(seePreview(&seen, true));
    ModalAnswerer printDialog(ModalAnswerer::clickButton("Print"));
    window->ui->actionPrint_as_PDF->trigger();

    QVERIFY(preview.answered());
    QVERIFY(printDialog.answered());
    QCOMPARE(printDialog.seenClassName(), QStringLiteral("QPrintDialog"));
    // Only the base name is compared here; the folder it landed in is checked through workdir
    // below.
    QCOMPARE(QFileInfo(seen.outputFileName).fileName(), fileName);
    QCOMPARE(seen.format, QPrinter::PdfFormat);
    QVERIFY(seen.resolution >= 600);
    QVERIFY(seen.pages >= 1);
    // The dialog keeps its own title.
    QVERIFY(seen.title != pageTitle || pageTitle.isEmpty());
    QVERIFY(!seen.title.isEmpty());

    // A real PDF in the working directory, and nothing anywhere else.
    QVERIFY(dir->readFile(fileName).startsWith("%PDF-"));
    const QDir workdir(dir->path());
    // QDir::Hidden is needed so that the untitled row's ".pdf" counts; exactly one PDF must exist.
    QCOMPARE(workdir.entryList({"*.pdf"}, QDir::Files | QDir::Hidden), QStringList{fileName});
    // No subfolder may appear, so a title with slashes created no folder.
    QCOMPARE(workdir.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    // The print dialog's home-directory fallback wrote nothing.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void tst_Print::commandsWithoutTab()
{
    // After the window's tab is closed there is no current browser, which QCOMPARE confirms.
    window->ui->actionClose_Tab->trigger();
    QCOMPARE(window->currentBrowser(), nullptr);

    // A dialog would hold the step until the answerer closed it; none may open.
    ModalAnswerer answer(ModalAnswerer::closeWidget());
    // All three ways in are tried: the shortcut, the Print action and Print as PDF.
    QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
    window->ui->actionPrint->trigger();
    window->ui->actionPrint_as_PDF->trigger();
    QVERIFY(!answer.answered());
    // No PDF was written without a dialog either.
    QCOMPARE(QDir(dir->path()).entryList({"*.pdf"}, QDir::Files | QDir::Hidden), QStringList());
}

QTEST_MAIN(tst_Print)
#include "tst_print.moc"
