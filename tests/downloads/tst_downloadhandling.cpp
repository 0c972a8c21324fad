/*
 * Drives the main window's download handling end to end against local HTTP, HTTPS and scripted FTP
 * servers, then checks what a user would see: the save dialog request, the rows of the downloads
 * tree, notification popups, the saved file, the server's request counts and the page the download
 * came from. Each test gets a fresh TestWindow in init and loses it in cleanup. The save dialog is
 * replaced by an answer function, so no real dialog opens, and answer() records each request in
 * asked. Rows are read by column: 0 name (tooltip: full path), 1 size text, 2 percent, 3
 * start/stop button (tooltip), 4 status (tooltip: error text). takePopups reads the shown popups
 * and closes them, so tests call it to clear older popups before the step they check.
 */
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QLineEdit>
#include <QTcpServer>
#include <QTreeWidget>
#include <QWebFrame>
#include <QtTest>

#include <sys/resource.h>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "filecount.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "scriptedftp.h"
#include "shell/filedialogs.h"
#include "shell/startup.h"
#include "testcertificates.h"
#include "testwindow.h"
#include "ui_mainwindow.h"
#include "ui_notification.h"

// Registering Response as a metatype lets progressTexts_data put whole responses into a QTest data
// column.
Q_DECLARE_METATYPE(Response)

namespace {

// Deterministic filler, so a saved file can be compared byte for byte with the served body. Each
// byte is one of 26 values from seed upward. With seed 'a', byte 0 is 'a', byte 1 is 'h' (7 % 26)
// and byte 97 is 'e' ((679 + 1) % 26 = 4). A different seed gives two bodies of equal size
// different contents.
QByteArray pattern(int size, char seed = 'a')
{
    // Leaving the array uninitialized is harmless here, because the loop below writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + (i * 7 + i / 97) % 26);
    return data;
}

// What a test reads off one shown Notify widget.
struct Popup {
    QString title;
    QString text;  // as the label shows it
    // Copied from Notify::showTimeout: whether that popup shows its countdown, which duplicates()
    // checks per case.
    bool showTimeout;
};

// Popups shown by the window, taken: each is closed once read.
QList<Popup> takePopups(QWidget* window)
{
    QList<Popup> popups;
    // Hidden popups are skipped, so popups already closed by an earlier take are not counted
    // again.
    for (Notify* popup : window->findChildren<Notify*>()) {
        if (popup->isHidden())
            continue;
        // The info label holds rich text. Running it through a QTextDocument gives the plain text
        // a user sees, so it can be compared with a row's tooltip, and markup inside a file name
        // can be checked to show literally.
        QTextDocument shown;
        shown.setHtml(popup->findChild<QLabel*>("info_label")->text());
        // Only the first line of the title label is kept as the title.
        popups << Popup{popup->findChild<QLabel*>("title_label")->text().section(QLatin1Char('\n'), 0, 0),
                        shown.toPlainText(), popup->showTimeout};
        // Closing hides the popup, which is what makes the next takePopups skip it.
        popup->close();
    }
    return popups;
}

// The titles in the order the popups were found, for comparing with an expected list.
QStringList titles(const QList<Popup>& popups)
{
    QStringList out;
    for (const Popup& p : popups)
        out << p.title;
    return out;
}

// A body of pieces chunks of 2000 pattern bytes each, sent interval ms apart. For example, 400
// pieces at 25 ms is 800000 bytes over about 10 s. That is long enough to catch a row in
// "Downloading ..." and act on it before it ends.
Response slowBody(int pieces, int interval, char seed = 'a')
{
    Response r;
    r.contentType = "application/octet-stream";
    for (int i = 0; i < pieces; ++i)
        r.chunks << pattern(2000, seed);
    // The server spaces the chunks by this interval, which is what keeps the transfer running.
    r.chunkIntervalMs = interval;
    return r;
}

// An octet-stream response whose Content-Disposition header marks it as a download. The header
// value is passed through unchanged, so tests can feed malformed or hostile file names.
Response attachment(const QByteArray& body, const QByteArray& disposition)
{
    Response r;
    r.contentType = "application/octet-stream";
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Disposition"), disposition));
    return r;
}

} // namespace

// Registered through QDesktopServices::setUrlHandler as the handler for file URLs. It records each
// URL the window asks to open instead of starting an application. setUrlHandler finds open by its
// name, so it must stay a slot with this signature.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// The main window's downloads: save dialog, rows, duplicates, popups, cancel, restart, opening.
class tst_DownloadHandling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void proposedNameAndCancelledDialog_data();
    void proposedNameAndCancelledDialog();
    void pageDownloads_data();
    void pageDownloads();
    void progressTexts_data();
    void progressTexts();
    void cancelAndRestartFromTheButton();
    void duplicates_data();
    void duplicates();
    void popupGates_data();
    void popupGates();
    void popupTextsAreInert();
    void openFinishedFileOnly();
    void replyGoneWhileDialogOpen();
    void replyGoneWithItsTabWhileDownloading();
    void ftpFileOfATabTransferredOnce_data();
    void ftpFileOfATabTransferredOnce();
    void replyFinishedBehindDialog();
    void shutdownDropsRunningDownloads();
    void replyBoundedBehindDialog_data();
    void replyBoundedBehindDialog();
    void startWhileCommittingWritesNothing();
    void digestFollowsTheNewestSelection();
    void completedNameTakesAnotherAddress_data();
    void completedNameTakesAnotherAddress();
    void oneRunWritesAFile_data();
    void oneRunWritesAFile();
    void failedRunTellsOfTheEarlierFile_data();
    void failedRunTellsOfTheEarlierFile();
    void downloadLeavesThePageAsItWas_data();
    void downloadLeavesThePageAsItWas();
    void otherFailuresKeepTheirErrorPage();
    void lockStaysThroughADownload_data();
    void lockStaysThroughADownload();

private:
    // Ticks the notification page's checkboxes: master gates every download popup, the next three
    // gate each kind, and showTimeout gates the countdown.
    void setPopups(bool master, bool start, bool complete, bool error, bool showTimeout = true);
    // Every save dialog answers `path` (empty = cancelled); the requests are kept.
    void answer(const QString& path);
    // The downloads page's tree. Its rows are the downloads, and clientForRow gives the job behind
    // a row.
    QTreeWidget* tree() const { return window->page<downloads>()->torrentView(); }
    QTreeWidgetItem* row(int i) const { return tree()->topLevelItem(i); }
    // Scrolling the index into view first makes the returned point one that a click on the
    // viewport actually lands on.
    QPoint cellCentre(int rowIndex, int column) const
    {
        const QModelIndex index = tree()->model()->index(rowIndex, column);
        tree()->scrollTo(index);
        return tree()->visualRect(index).center();
    }
    // Real mouse clicks need the window shown and exposed, with the Downloads tab current.
    void showDownloads();

    // Plain HTTP server shared by every test of the run: started once in initTestCase and never
    // reset. Tests therefore use paths of their own to keep request counts apart.
    HttpServer server;
    // HTTPS server for pages that must load as encrypted. Its CA is trusted in initTestCase.
    HttpServer secure{HttpServer::Https};
    // Recreated for each test in init and destroyed in cleanup. shutdownDropsRunningDownloads
    // resets its inner window early to test shutdown.
    std::unique_ptr<TestWindow> window;
    // Every save dialog request the answer function saw in the current test, in order. It is
    // cleared in init.
    QList<FileDialogs::Request> asked;
};

void tst_DownloadHandling::initTestCase()
{
    // QNetworkReply* must be a registered metatype to travel through queued connections and signal
    // spies.
    qRegisterMetaType<QNetworkReply*>();
    // The CA is made and trusted before the HTTPS server starts, so its pages count as trusted, as
    // lockStaysThroughADownload expects.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    QVERIFY(server.start());
    QVERIFY(secure.start());
}

void tst_DownloadHandling::init()
{
    // A new window per test, so no row, job or setting leaks from one test into the next.
    window.reset(new TestWindow);
    asked.clear();
    // Every popup kind on and the countdown shown. Tests that do not call setPopups see all
    // popups.
    setPopups(true, true, true, true);
}

void tst_DownloadHandling::cleanup()
{
    // The answer function is dropped before the window goes. Several tests install answers that
    // capture their own local variables by reference, and those locals end with the test.
    FileDialogs::clearAnswer();
    window.reset();
}

void tst_DownloadHandling::setPopups(bool master, bool start, bool complete, bool error, bool showTimeout)
{
    notification* page = window->page<notification>();
    page->ui->notifications_checkBox->setChecked(master);
    page->ui->notifyDownloadStart_checkBox->setChecked(start);
    page->ui->notifyDownloadComplete_checkBox->setChecked(complete);
    page->ui->notifyDownloadError_checkBox->setChecked(error);
    page->ui->showNotifyTimeout_checkBox->setChecked(showTimeout);
}

void tst_DownloadHandling::answer(const QString& path)
{
    // The path is captured by value, so the answer outlives the caller's string. An empty path
    // stands for a cancelled dialog. The request is stored before answering, so asked also holds
    // cancelled requests.
    FileDialogs::setAnswer([this, path](const FileDialogs::Request& request) {
        asked << request;
        return path;
    });
}

void tst_DownloadHandling::showDownloads()
{
    // The window is sized large enough that the tree's columns are on screen for cellCentre.
    window->window->ui->Settings_tabWidget->setCurrentWidget(window->window->ui->Downloads);
    window->window->resize(1400, 900);
    window->window->show();
    // Without an exposed window, QTest mouse clicks would not reach the viewport.
    QVERIFY(QTest::qWaitForWindowExposed(window->window.get()));
}

void tst_DownloadHandling::proposedNameAndCancelledDialog_data()
{
    // path: the served address. disposition: the header, where empty means none. name: the
    // proposed file name. filterStart: how the dialog's filter string must begin.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("filterStart");

    // A quoted name is taken as is, and its type contributes a filter entry of its own before
    // "Any".
    QTest::newRow("quoted name") << "/name/quoted" << QByteArray("attachment; filename=\"report.pdf\"") << "report.pdf"
                                 << "PDF document (*.pdf)";
    // An unquoted filename is not picked out of the header: the proposed name is the header's
    // whole value.
    QTest::newRow("unquoted name: the whole header")
        << "/name/unquoted" << QByteArray("attachment; filename=report.pdf") << "attachment; filename=report.pdf"
        << "";
    // Only the last path component survives, so the proposal can never point outside the chosen
    // folder.
    QTest::newRow("folders dropped") << "/name/folders" << QByteArray("attachment; filename=\"../../up/secret.txt\"")
                                     << "secret.txt" << "plain text document (*.txt";
    // Backslashes count as folder separators as well: "a\\b\\c.txt" gives "c.txt".
    QTest::newRow("backslash folders dropped")
        << "/name/backslash" << QByteArray("attachment; filename=\"a\\\\b\\\\c.txt\"") << "c.txt" << "";
    // A type without file-name patterns adds no entry of its own before "Any".
    QTest::newRow("parent folder alone") << "/name/dots" << QByteArray("attachment; filename=\"..\"") << ""
                                         << "Any (*.*)";
    // octet-stream has no file-name patterns, so the filter starts straight with "Any (*.*)".
    QTest::newRow("type without patterns") << "/name/octet" << QByteArray("attachment; filename=\"r9.bin\"")
                                           << "r9.bin" << "Any (*.*)";
    // The tab and the \x01 byte are removed, leaving "ab.txt".
    QTest::newRow("control characters dropped")
        << "/name/control" << QByteArray("attachment; filename=\"a\tb\x01.txt\"") << "ab.txt" << "";
    // Direction controls would show "invoice<U+202E>fdp.exe" as "invoiceexe.pdf".
    QTest::newRow("direction controls dropped")
        << "/name/bidi" << QByteArray("attachment; filename=\"in\xE2\x80\x8Evo\xE2\x80\x8F"
                                      "ice\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
                                      "fdp\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9.exe\"")
        << "invoicefdp.exe" << "";
    // Without the header, the name is the address's last path segment, percent-decoded:
    // "my%20notes.txt" becomes "my notes.txt".
    QTest::newRow("from the address") << "/files/my%20notes.txt" << QByteArray() << "my notes.txt" << "";
    // An address ending in "/" has an empty last segment, so nothing is proposed.
    QTest::newRow("address ending in a slash") << "/files/folder/" << QByteArray() << "" << "Any (*.*)";
}

void tst_DownloadHandling::proposedNameAndCancelledDialog()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, disposition);
    QFETCH(QString, name);
    QFETCH(QString, filterStart);

    // Without a header, the slow body keeps the reply running while the window takes it. With a
    // header, the short body is enough.
    if (disposition.isEmpty())
        server.setResponse(path, slowBody(50, 50));
    else
        server.setResponse(path, attachment("body", disposition));
    // An empty answer makes the dialog count as cancelled.
    answer(QString());

    // A manager of the test's own stands in for a page's. Its reply is handed to the window as
    // unsupported content, as a page would hand it over.
    QNetworkAccessManager pageManager;
    QPointer<QNetworkReply> reply = pageManager.get(QNetworkRequest(server.url(path)));
    QSignalSpy headers(reply.data(), &QNetworkReply::metaDataChanged);
    // metaDataChanged means the headers, and so Content-Disposition, have arrived before the
    // handover.
    QVERIFY(headers.wait(10000));
    // The dialog answer runs inside this call, so asked is filled by the next line.
    window->window->slot_unsupportedContent(reply);

    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).kind, FileDialogs::Kind::SaveFileName);
    QCOMPARE(asked.at(0).caption, QStringLiteral("Save File"));
    // The proposed name travels in the request's directory field as current folder + "/" + name.
    // For "parent folder alone" that is the folder followed by a bare "/".
    QCOMPARE(asked.at(0).directory, QDir::currentPath() + QLatin1Char('/') + name);
    const QString filter = asked.at(0).filter;
    // The filter string's shape: it always ends in "Any (*.*)" and never starts with ";;". It is
    // either only that entry, or other entries followed by ";;Any (*.*)".
    QVERIFY2(filter.startsWith(filterStart), qPrintable(filter));
    QVERIFY2(filter.endsWith(QStringLiteral("Any (*.*)")) && !filter.startsWith(QStringLiteral(";;")),
             qPrintable(filter));
    QVERIFY2(filter == QStringLiteral("Any (*.*)") || filter.endsWith(QStringLiteral(");;Any (*.*)")),
             qPrintable(filter));

    // A cancelled dialog leaves no trace, and the page's reply does not download on into memory.
    QCOMPARE(tree()->topLevelItemCount(), 0);
    // No row and no job: the cancelled dialog created nothing.
    QVERIFY(window->window->clientForRow(0) == nullptr);
    QVERIFY(takePopups(window->window.get()).isEmpty());
    // QPointer turns null once the reply object is deleted. Waiting for that shows the window
    // disposes of the reply instead of letting it read on into memory.
    QTRY_VERIFY(reply.isNull());
    // One request: nothing was fetched again after the cancel.
    QCOMPARE(server.requestCount(path), 1);
}

void tst_DownloadHandling::pageDownloads_data()
{
    // how: "attachment" (the page's reply taken over), "unsupported" (a type the page cannot show)
    // or "link" (a saved link). requests: the requests the server should see for that route.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("requests");
    QTest::newRow("attachment taken over") << "attachment" << 1;
    // Two requests: the page's own load, then a fresh fetch for the download.
    QTest::newRow("unsupported type fetched anew") << "unsupported" << 2;
    // One request: a saved link is never loaded by the page.
    QTest::newRow("saved link") << "link" << 1;
}

void tst_DownloadHandling::pageDownloads()
{
    QFETCH(QString, how);
    QFETCH(int, requests);

    // 150000 bytes shows as 146.48 KB (150000 / 1024 = 146.48), the size text checked below.
    const QByteArray body = pattern(150000, 'k');
    const QString path = QStringLiteral("/page/") + how;
    if (how == QLatin1String("attachment")) {
        server.setResponse(path, attachment(body, "attachment; filename=\"data.bin\""));
    } else {
        Response r;
        r.contentType = "application/x-brindlewick-test";
        r.body = body;
        server.setResponse(path, r);
    }
    const QString target = window->dir.filePath(QStringLiteral("saved.bin"));
    answer(target);

    // Emitting downloadRequested is what a page does for "save link".
    if (how == QLatin1String("link"))
        emit window->tab->page()->downloadRequested(QNetworkRequest(server.url(path)));
    else
        window->tab->webView()->load(server.url(path));

    // The page load and the handover are asynchronous, hence the retries with a long timeout.
    QTRY_COMPARE_WITH_TIMEOUT(tree()->topLevelItemCount(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Complete"), 15000);
    QCOMPARE(row(0)->text(0), QStringLiteral("saved.bin"));
    QCOMPARE(row(0)->toolTip(0), target);
    // The size text is "received / total".
    QCOMPARE(row(0)->text(1), QStringLiteral("146.48 KB / 146.48 KB"));
    QCOMPARE(row(0)->text(2), QStringLiteral("100"));
    // Once finished, the button offers a restart.
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Start download"));
    QCOMPARE(window->dir.readFile(QStringLiteral("saved.bin")), body);
    QCOMPARE(server.requestCount(path), requests);
    QCOMPARE(titles(takePopups(window->window.get())),
             (QStringList{QStringLiteral("Download Started"), QStringLiteral("Download Complete")}));

    // The finished row's file information: at once without the digest, which is read on its own
    // thread and added when ready.
    tree()->setCurrentItem(row(0));
    QPlainTextEdit* box = window->window->ui->fileInformation_plainTextEdit;
    // At first the information has six lines, without the digest.
    QCOMPARE(box->toPlainText().split('\n').size(), 6);
    // The seventh line, the digest, comes later from the digest thread.
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText().split('\n').size(), 7, 10000);
    const QStringList lines = box->toPlainText().split('\n');
    QCOMPARE(lines.first(), QStringLiteral("Name:\tsaved.bin"));
    // The digest line carries the hex SHA-1 of the exact served body.
    QCOMPARE(lines.last(),
             QStringLiteral("SHA1:\t") + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex());
}

void tst_DownloadHandling::progressTexts_data()
{
    // response: what the server sends. size: the row's final size text. status: the start of the
    // final status text.
    QTest::addColumn<Response>("response");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("status");

    // 6 chunks of 2000 bytes = 12000 bytes, and 12000 / 1024 = 11.72 KB.
    Response withLength = slowBody(6, 60);
    QTest::newRow("with length") << withLength << "11.72 KB / 11.72 KB" << "Complete";
    Response noLength = withLength;
    // UntilClose sends no length: the body ends when the connection closes.
    noLength.framing = Response::UntilClose;
    // The total is unknown until the network library reports what it got at the end.
    QTest::newRow("without length") << noLength << "11.72 KB / 11.72 KB" << "Complete";
    Response cut = withLength;
    // 20000 bytes are announced but only 12000 are sent, so the reply ends short and the run
    // fails. The size text is then "0".
    cut.claimedLength = 20000;
    QTest::newRow("body cut short") << cut << "0" << "Error! ";
    Response missing;
    // A 404 fails the run before any body is saved.
    missing.status = 404;
    QTest::newRow("404") << missing << "0" << "Error! ";
}

void tst_DownloadHandling::progressTexts()
{
    QFETCH(Response, response);
    QFETCH(QString, size);
    QFETCH(QString, status);

    // The path comes from the data tag with spaces made dashes, e.g. "/progress/body-cut-short".
    // Each row therefore gets its own path on the shared server.
    const QString path = QStringLiteral("/progress/") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    server.setResponse(path, response);
    answer(window->dir.filePath(QStringLiteral("p.bin")));

    QStringList sizes, statuses;
    // Records every size text and every change of status (repeats in a row dropped) that the row
    // went through. After the wait, only the final state would be visible.
    connect(tree(), &QTreeWidget::itemChanged, this, [&](QTreeWidgetItem* item, int column) {
        if (column == 1)
            sizes << item->text(1);
        if (column == 4 && (statuses.isEmpty() || statuses.last() != item->text(4)))
            statuses << item->text(4);
    });
    // The dialog answer runs inside startDownload and the row is made at once, so row 0 can be
    // read on the very next line.
    window->window->startDownload(server.url(path));
    QCOMPARE(row(0)->text(4), QStringLiteral("Starting ..."));
    QCOMPARE(row(0)->text(2), QStringLiteral("0"));
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Cancel download"));

    // stopped becomes true when a run ends, whether it succeeded or failed.
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 15000);
    QTRY_VERIFY(row(0)->text(4).startsWith(status));
    QCOMPARE(row(0)->text(1), size);
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Start download"));
    // A failing run must never show "Complete" on its way to the error.
    QVERIFY(!statuses.contains(QStringLiteral("Complete")) || status == QLatin1String("Complete"));
    const QList<Popup> popups = takePopups(window->window.get());
    if (status == QLatin1String("Complete")) {
        QVERIFY2(statuses.contains(QStringLiteral("Downloading ...")), qPrintable(statuses.join('|')));
        // Without a length, some intermediate size text showed the total as "-1 B".
        if (QByteArray(QTest::currentDataTag()) == "without length")
            QVERIFY2(std::any_of(sizes.cbegin(), sizes.cend(),
                                 [](const QString& text) { return text.endsWith(QStringLiteral(" / -1 B")); }),
                     qPrintable(sizes.join('|')));
        // All 12000 bytes reached the file.
        QCOMPARE(window->dir.readFile(QStringLiteral("p.bin")).size(), 12000);
    } else {
        // On failure, column 4's tooltip holds the message. The status reads "Error! " plus that
        // message, and the error popup repeats it.
        const QString text = row(0)->toolTip(4);
        QVERIFY(!text.isEmpty());
        QCOMPARE(row(0)->text(4), QStringLiteral("Error! ") + text);
        QCOMPARE(row(0)->text(2), QStringLiteral("0"));
        QCOMPARE(titles(popups).last(), QStringLiteral("Error!"));
        QCOMPARE(popups.last().text, text);
        // A failed first download leaves no file at the target.
        QVERIFY(!QFile::exists(window->dir.filePath(QStringLiteral("p.bin"))));
    }
}

void tst_DownloadHandling::cancelAndRestartFromTheButton()
{
    server.setResponse("/button/file", slowBody(400, 25));
    // An existing file at the target. A cancelled run must leave its contents alone.
    window->dir.writeFile(QStringLiteral("b.bin"), "keep me");
    answer(window->dir.filePath(QStringLiteral("b.bin")));
    window->window->startDownload(server.url("/button/file"));
    // The window is shown only now, because the clicks below need it exposed.
    showDownloads();
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Downloading ..."), 10000);
    // The "Download Started" popup is cleared so only the cancel's popup is counted below.
    takePopups(window->window.get());

    // A click anywhere but on the button's column does nothing.
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, cellCentre(0, 0));
    QVERIFY(!window->window->clientForRow(0)->stopped);

    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, cellCentre(0, 3));
    QVERIFY(window->window->clientForRow(0)->stopped);
    // A cancel empties the size text and resets the percent to 0.
    QCOMPARE(row(0)->text(1), QString());
    QCOMPARE(row(0)->text(2), QStringLiteral("0"));
    QCOMPARE(row(0)->text(4), QStringLiteral("Cancelled"));
    QVERIFY(!row(0)->toolTip(4).isEmpty());
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Start download"));
    const QList<Popup> popups = takePopups(window->window.get());
    QCOMPARE(titles(popups), QStringList{QStringLiteral("Error!")});
    // The cancel is reported as an error popup whose text equals the status tooltip.
    QCOMPARE(popups.first().text, row(0)->toolTip(4));
    QCOMPARE(window->dir.readFile(QStringLiteral("b.bin")), QByteArray("keep me"));

    // Pressed again, the same row downloads anew.
    server.setPage("/button/file", "fresh content", "application/octet-stream");
    QTest::mouseClick(tree()->viewport(), Qt::RightButton, Qt::NoModifier, cellCentre(0, 3));
    QCOMPARE(row(0)->text(4), QStringLiteral("Starting..."));
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Cancel download"));
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Complete"), 10000);
    // The restart reused the existing row instead of adding one.
    QCOMPARE(tree()->topLevelItemCount(), 1);
    QCOMPARE(window->dir.readFile(QStringLiteral("b.bin")), QByteArray("fresh content"));
}

void tst_DownloadHandling::duplicates_data()
{
    // first: the state the first download of the path is left in. rows: the rows expected after a
    // second start. popup: the title of the only popup shown. countdown: whether that popup shows
    // its countdown.
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("popup");
    QTest::addColumn<bool>("countdown");
    // A second start of a running path is turned away with a countdown popup, and nothing is
    // requested.
    QTest::newRow("running") << "running" << 1 << "Already Downloading!" << true;
    // A second start of a completed path restarts the old row in place.
    QTest::newRow("completed") << "completed" << 1 << "File Already Downloaded " << false;
    // One row per path: a new download takes the row of a failed or cancelled one.
    QTest::newRow("failed") << "failed" << 1 << "Download Started" << false;
    QTest::newRow("cancelled") << "cancelled" << 1 << "Download Started" << false;
}

void tst_DownloadHandling::duplicates()
{
    QFETCH(QString, first);
    QFETCH(int, rows);
    QFETCH(QString, popup);
    QFETCH(bool, countdown);

    const QString path = QStringLiteral("/dup/") + first;
    // Each state has its own path and response: 404 for failed, a tiny page for completed, and a
    // slow body for running and cancelled.
    if (first == QLatin1String("failed"))
        server.setError(path, 404);
    else if (first == QLatin1String("completed"))
        server.setPage(path, "done", "application/octet-stream");
    else
        server.setResponse(path, slowBody(400, 25));
    // The countdown setting is off here, so the "running" case's countdown must come from that
    // popup itself.
    setPopups(true, true, true, true, false);
    const QString target = window->dir.filePath(QStringLiteral("same.bin"));
    answer(target);

    window->window->startDownload(server.url(path));
    // The first job is kept so its identity and state can be checked after the second start.
    const TorrentClient* firstClient = window->window->clientForRow(0);
    if (first == QLatin1String("running"))
        QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Downloading ..."), 10000);
    else if (first == QLatin1String("cancelled"))
        window->window->startstopDownload(tree()->model()->index(0, 3));
    else
        QTRY_VERIFY_WITH_TIMEOUT(firstClient->stopped, 10000);
    // The first run's popups are cleared, so exactly the second start's popup remains.
    takePopups(window->window.get());
    // Requests so far, so the new run's fetch can be told apart from the old run's.
    const int requestsBefore = server.requestCount(path);

    window->window->startDownload(server.url(path));
    QCOMPARE(tree()->topLevelItemCount(), rows);
    const QList<Popup> popups = takePopups(window->window.get());
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups.first().title, popup);
    QCOMPARE(popups.first().showTimeout, countdown);
    // Every outcome's popup names the target file.
    QCOMPARE(popups.first().text.contains(QStringLiteral("same.bin")), true);

    if (first == QLatin1String("completed")) {
        // The old row restarts in place.
        QVERIFY(!firstClient->stopped);
        // The restart made the second request for the path.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(path), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(firstClient->completed, 10000);
        QCOMPARE(row(0)->text(4), QStringLiteral("Complete"));
    }
    if (first == QLatin1String("failed") || first == QLatin1String("cancelled")) {
        // A new job in the old one's place, the row's button acting on it.
        QVERIFY(window->window->clientForRow(0) != firstClient);
        QVERIFY(!window->window->clientForRow(0)->stopped);
        QVERIFY(window->window->clientForRow(1) == nullptr);
        QCOMPARE(row(0)->text(4), QStringLiteral("Starting ..."));
        // The new run's status tooltip starts empty, without the old error.
        QCOMPARE(row(0)->toolTip(4), QString());
        // It reports to that row: the new run fails again, or downloads.
        if (first == QLatin1String("failed"))
            QTRY_VERIFY_WITH_TIMEOUT(row(0)->text(4).startsWith(QStringLiteral("Error! ")), 10000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Downloading ..."), 10000);
        QVERIFY(server.requestCount(path) > requestsBefore);
    }
    // Turning away the duplicate made no request.
    if (first == QLatin1String("running"))
        QCOMPARE(server.requestCount(path), 1);
}

void tst_DownloadHandling::popupGates_data()
{
    QTest::addColumn<bool>("master");
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("succeeds");
    // shown: the popup titles expected, in order, for the given switches and outcome.
    QTest::addColumn<QStringList>("shown");

    // With the master switch off, no download popup shows, whatever the others say.
    QTest::newRow("master off") << false << true << true << true << true << QStringList();
    QTest::newRow("start off") << true << false << true << true << true << QStringList{"Download Complete"};
    QTest::newRow("complete off") << true << true << false << true << true << QStringList{"Download Started"};
    // A failing run shows "Download Started" and then "Error!".
    QTest::newRow("error on") << true << true << true << true << false << QStringList{"Download Started", "Error!"};
    QTest::newRow("error off") << true << true << true << false << false << QStringList{"Download Started"};
}

void tst_DownloadHandling::popupGates()
{
    QFETCH(bool, master);
    QFETCH(bool, start);
    QFETCH(bool, complete);
    QFETCH(bool, error);
    QFETCH(bool, succeeds);
    QFETCH(QStringList, shown);

    server.setPage("/gates/ok", "fine", "application/octet-stream");
    server.setError("/gates/missing", 404);
    setPopups(master, start, complete, error);
    answer(window->dir.filePath(QStringLiteral("g.bin")));
    // succeeds picks the served page or the 404 path.
    window->window->startDownload(server.url(succeeds ? "/gates/ok" : "/gates/missing"));
    // Waiting for stopped covers both outcomes before the popups are read.
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 10000);
    QCOMPARE(titles(takePopups(window->window.get())), shown);
}

void tst_DownloadHandling::popupTextsAreInert()
{
    // Both the error body and the chosen file name contain markup. The popups must show them as
    // literal text.
    server.setError("/inert/missing", 404, "<b>not here</b>");
    answer(window->dir.filePath(QStringLiteral("<b>x&amp;<br>.bin")));
    window->window->startDownload(server.url("/inert/missing"));
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 10000);
    const QList<Popup> popups = takePopups(window->window.get());
    QCOMPARE(popups.size(), 2);
    // The start popup shows the file name's tags and entity exactly as typed, so none of them was
    // interpreted.
    QCOMPARE(popups.at(0).text, QStringLiteral("File <b>x&amp;<br>.bin is being downloaded."));
    // The error popup's text equals the row's tooltip, character for character.
    QCOMPARE(popups.at(1).text, row(0)->toolTip(4));
}

void tst_DownloadHandling::openFinishedFileOnly()
{
    OpenedUrls opened;
    // File URLs now reach opened instead of an application.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    server.setPage("/open/done", "done", "application/octet-stream");
    server.setResponse("/open/slow", slowBody(400, 25));
    // '#' and '?' would start a fragment and a query in a URL. The final comparison of toLocalFile
    // with this path shows the URL was built as a local file path.
    const QString done = window->dir.filePath(QStringLiteral("a #1?.bin"));
    answer(done);
    window->window->startDownload(server.url("/open/done"));
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->completed, 10000);
    answer(window->dir.filePath(QStringLiteral("running.bin")));
    window->window->startDownload(server.url("/open/slow"));

    // A double-click on the running row 1 opens nothing. On the completed row 0 it opens the file,
    // whichever column was hit.
    emit tree()->itemDoubleClicked(row(1), 0);
    emit tree()->itemDoubleClicked(row(0), 4);
    // The handler is removed before the comparisons, so it never points at opened after the test
    // returns.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(done)});
    QCOMPARE(opened.urls.first().toLocalFile(), done);
}

void tst_DownloadHandling::replyGoneWhileDialogOpen()
{
    // The body is named for what happens: the reply is gone, so the saved bytes come from a second
    // fetch.
    server.setResponse("/gone/file", attachment("second fetch", "attachment; filename=\"gone.bin\""));
    // The manager is on the heap so the answer can delete it, which also deletes the reply it
    // owns.
    auto* pageManager = new QNetworkAccessManager;
    QNetworkReply* reply = pageManager->get(QNetworkRequest(server.url("/gone/file")));
    QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
    QVERIFY(headers.wait(10000));
    const QString target = window->dir.filePath(QStringLiteral("gone.bin"));
    // The tab closes while its dialog is open: its manager and reply go with it.
    FileDialogs::setAnswer([&](const FileDialogs::Request&) {
        delete pageManager;
        return target;
    });
    window->window->slot_unsupportedContent(reply);
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Complete"), 10000);
    QCOMPARE(window->dir.readFile(QStringLiteral("gone.bin")), QByteArray("second fetch"));
    // Two requests: the page's, then the download's own.
    QCOMPARE(server.requestCount("/gone/file"), 2);
}

void tst_DownloadHandling::replyGoneWithItsTabWhileDownloading()
{
    Response slow = slowBody(400, 25);
    slow.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"tab.bin\"")));
    server.setResponse("/closedtab/file", slow);
    answer(window->dir.filePath(QStringLiteral("tab.bin")));
    // A tab of its own, so closing it leaves window->tab for later use.
    Browser* tab = window->window->newTab(QStringLiteral("about:blank"));
    tab->webView()->load(server.url("/closedtab/file"));
    QTRY_COMPARE_WITH_TIMEOUT(tree()->topLevelItemCount(), 1, 15000);
    // The tab's reply is now feeding the row.
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Downloading ..."), 10000);
    takePopups(window->window.get());

    // QPointer turns null once the tab object is deleted.
    QPointer<Browser> closing(tab);
    window->window->closeTab(window->window->ui->Browser_tabWidget->indexOf(tab));
    QTRY_VERIFY_WITH_TIMEOUT(closing.isNull(), 10000);
    // The message the row must show once the page its reply came from is gone.
    const QString text = QStringLiteral("Download interrupted: the page it came from was closed");
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Error! ") + text, 10000);
    QVERIFY(window->window->clientForRow(0)->stopped);
    QCOMPARE(row(0)->toolTip(4), text);
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Start download"));
    QCOMPARE(titles(takePopups(window->window.get())), QStringList{QStringLiteral("Error!")});
    // The interrupted first download leaves no file behind.
    QVERIFY(!QFile::exists(window->dir.filePath(QStringLiteral("tab.bin"))));
}

void tst_DownloadHandling::ftpFileOfATabTransferredOnce_data()
{
    // listing: the directory line the server lists for the file. sent: the bytes actually sent.
    // status: the expected status text.
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("status");  // of the first run and of the restart

    // The listing and the transfer agree: 300000 bytes.
    QTest::newRow("as listed") << ScriptedFtp::fileLine("tool.bin", 300000) << 300000 << "Complete";
    // The server ends each transfer with 226 as if all had come.
    QTest::newRow("short of the listed size")
        << ScriptedFtp::fileLine("tool.bin", 2000000) << 1000000
        << "Error! Download incomplete: 1000000 of 2000000 bytes received; the earlier file is kept";
    // 2000000 bytes arrive where 1000000 were listed, and the run fails the same way.
    QTest::newRow("longer than the listed size")
        << ScriptedFtp::fileLine("tool.bin", 1000000) << 2000000
        << "Error! More arrived than was announced: 2000000 bytes received, 1000000 announced; the earlier "
           "file is kept";
    // A link is listed with its own size: only the server's end of the transfer counts.
    QTest::newRow("link") << QByteArray("lrwxrwxrwx 1 owner group 9 Jan  1 12:00 tool.bin -> t/real.bin\r\n")
                          << 300000 << "Complete";
}

// The tab's listing fetch already holds the whole file when the page finds it cannot show it.
void tst_DownloadHandling::ftpFileOfATabTransferredOnce()
{
    QFETCH(QByteArray, listing);
    QFETCH(int, sent);
    QFETCH(QString, status);
    ScriptedFtp ftp;
    // Bytes (i * 131) % 256: i = 1 gives 131, i = 2 gives 6 (262 - 256).
    QByteArray body(sent, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char((i * 131) % 256);
    ftp.serve(listing, body);
    const bool completes = status == QLatin1String("Complete");
    // An earlier file exists only in the failing cases, which is the file the expected message
    // says is kept.
    if (!completes)
        window->dir.writeFile(QStringLiteral("tool.bin"), "earlier file");
    const QString target = window->dir.filePath(QStringLiteral("tool.bin"));
    answer(target);
    window->tab->webView()->load(ftp.url("/tool.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(tree()->topLevelItemCount(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 15000);
    QCOMPARE(asked.size(), 1);
    // The proposed name comes from the address's last segment.
    QCOMPARE(asked.first().directory, QDir::currentPath() + QStringLiteral("/tool.bin"));
    // One RETR: the download used the transfer the tab had started, without a second one.
    QCOMPARE(ftp.commands.count("RETR /tool.bin"), 1);

    // A restart from the row fetches it anew through the client's own session, with the same outcome.
    for (int run = 1; run <= 2; ++run) {
        QCOMPARE(row(0)->text(4), status);
        if (completes) {
            // The reply finished behind the dialog: the row still shows what arrived.
            QCOMPARE(row(0)->text(1), formatSize(sent) + QStringLiteral(" / ") + formatSize(sent));
            QCOMPARE(row(0)->text(2), QStringLiteral("100"));
            QVERIFY(window->dir.readFile(QStringLiteral("tool.bin")) == body);
        } else {
            QCOMPARE(row(0)->text(1), QStringLiteral("0"));
            QCOMPARE(window->dir.readFile(QStringLiteral("tool.bin")), QByteArray("earlier file"));
        }
        if (run == 2)
            break;
        // The restart fetches anew, so a second RETR is expected.
        window->window->startstopDownload(tree()->model()->index(0, 3));
        QVERIFY(!window->window->clientForRow(0)->stopped);
        QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 15000);
        QCOMPARE(ftp.commands.count("RETR /tool.bin"), 2);
    }
}

void tst_DownloadHandling::replyFinishedBehindDialog()
{
    server.setResponse("/behind/file", attachment("all there", "attachment; filename=\"behind.bin\""));
    QNetworkAccessManager pageManager;
    QNetworkReply* reply = pageManager.get(QNetworkRequest(server.url("/behind/file")));
    QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
    QVERIFY(headers.wait(10000));
    const QString target = window->dir.filePath(QStringLiteral("behind.bin"));
    // The answer holds the dialog open until the reply has finished. An empty answer (cancel)
    // comes if it does not finish within 10 s.
    FileDialogs::setAnswer([&](const FileDialogs::Request&) {
        // The dialog's own event loop lets the reply finish meanwhile.
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
            return QString();
        return target;
    });
    window->window->slot_unsupportedContent(reply);
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Complete"), 10000);
    QCOMPARE(window->dir.readFile(QStringLiteral("behind.bin")), QByteArray("all there"));
    // One request: the finished reply's data was used, not fetched again.
    QCOMPARE(server.requestCount("/behind/file"), 1);
    // Its progress came before the client listened: the row shows what arrived all the same.
    QCOMPARE(row(0)->text(1), QStringLiteral("9 B / 9 B"));
    QCOMPARE(row(0)->text(2), QStringLiteral("100"));
    const TorrentClient* done = window->window->clientForRow(0);
    QCOMPARE(done->bytesReceived, qint64(9));
    QCOMPARE(done->totalBytes, qint64(9));
}

void tst_DownloadHandling::shutdownDropsRunningDownloads()
{
    server.setResponse("/shutdown/file", slowBody(400, 25));
    const QString target = window->dir.filePath(QStringLiteral("late.bin"));
    answer(target);
    window->window->startDownload(server.url("/shutdown/file"));
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Downloading ..."), 10000);
    // Destroying the window ends the run mid-transfer.
    window->window.reset();
    // Nothing was saved under the chosen name.
    QVERIFY(!QFile::exists(target));
    // The save file is unnamed: had it been kept, it would still be open.
    QVERIFY(openFileSizesBelow(window->dir.path()).isEmpty());
    // Only config.ini remains in the folder: no partial or temporary file, not even a hidden one.
    QCOMPARE(QDir(window->dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("config.ini")});
}

void tst_DownloadHandling::replyBoundedBehindDialog_data()
{
    QTest::addColumn<qint64>("fileSizeLimit");  // 0: none
    QTest::newRow("saved whole") << qint64(0);
    // Past the bound the reply held when the dialog closed.
    QTest::newRow("file size limit") << qint64(12 * 1024 * 1024);
}

void tst_DownloadHandling::replyBoundedBehindDialog()
{
    // A tab's attachment: the web engine takes a while before it hands the reply over, and the
    // dialog then stays open until the reply's bound is full; the reply holds its bound, not the
    // body, and the client that takes it over reads on from there.
    QFETCH(qint64, fileSizeLimit);
    prepareProcess();
    // 40 MiB: far more than the read buffer limit. An unbounded reply would hold much more than
    // the bound by the time the dialog closes.
    const QByteArray body = pattern(40 * 1024 * 1024, 'w');
    const QString path = QStringLiteral("/bounded/") + (fileSizeLimit > 0 ? "limited" : "whole");
    server.setResponse(path, attachment(body, "attachment; filename=\"big.bin\""));
    const QUrl url = server.url(path);
    const QString target = window->dir.filePath(QStringLiteral("big.bin"));
    // held stays -1 until the answer runs and is -2 if the reply was not found. Otherwise it holds
    // what the reply had buffered.
    qint64 bufferSize = -1, held = -1;
    bool finished = false, filled = false;
    FileDialogs::setAnswer([&](const FileDialogs::Request&) {
        QNetworkReply* reply = nullptr;
        // The tab's reply for this address, found among its manager's children.
        for (QNetworkReply* r : window->tab->webView()->page()->networkAccessManager()->findChildren<QNetworkReply*>()) {
            if (r->url() == url)
                reply = r;
        }
        if (!reply) {
            held = -2;
            return QString();
        }
        // The dialog stays open until the reply has finished or has filled its bound.
        filled = QTest::qWaitFor(
            [&] { return reply->isFinished() || reply->bytesAvailable() >= TorrentClient::readBufferLimit; }, 10000);
        bufferSize = reply->readBufferSize();
        held = reply->bytesAvailable();
        finished = reply->isFinished();
        return target;
    });

    // RLIMIT_FSIZE is saved, and Restore's destructor puts it back on every exit, including a
    // failed QVERIFY that returns early.
    rlimit saved;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_FSIZE, &limit); }
    } restore{saved};
    if (fileSizeLimit > 0) {
        rlimit tight = saved;
        // Lowering the soft file size limit makes writes past 12 MiB fail, as a full disk or a
        // quota would.
        tight.rlim_cur = rlim_t(fileSizeLimit);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
    }

    window->tab->webView()->load(url);
    // Waits for the answer to run, since the page takes its time before handing the reply over.
    QTRY_VERIFY_WITH_TIMEOUT(held != -1, 15000);
    QVERIFY(held >= 0 && filled);
    // The reply's buffer was already bound to the client's limit while the dialog was open.
    QCOMPARE(bufferSize, TorrentClient::readBufferLimit);
    // The reply had not finished: it had held back the rest of the body.
    QVERIFY(!finished);
    // The network library fills the bound in pieces of its own, so it may overshoot a little;
    // unbounded, the reply would hold the whole body.
    QVERIFY2(held <= 2 * TorrentClient::readBufferLimit, qPrintable(QString::number(held)));

    QTRY_VERIFY_WITH_TIMEOUT(tree()->topLevelItemCount() == 1 && window->window->clientForRow(0)->stopped, 30000);
    // One request: the client read the rest from the same reply.
    QCOMPARE(server.requestCount(path), 1);
    if (fileSizeLimit == 0) {
        QCOMPARE(row(0)->text(4), QStringLiteral("Complete"));
        QVERIFY(window->dir.readFile(QStringLiteral("big.bin")) == body);
        return;
    }
    // The message names the target and the bytes written, which equal the limit.
    QCOMPARE(row(0)->text(4), QStringLiteral("Error! Cannot write file %1: File too large (%2 bytes written)")
                                  .arg(target)
                                  .arg(fileSizeLimit));
    // The failed first write leaves no file behind.
    QVERIFY(!QFile::exists(target));
}

void tst_DownloadHandling::startWhileCommittingWritesNothing()
{
    // 20 chunks of 2000 bytes = 40000 bytes, the size checked at the end.
    Response slow = slowBody(20, 20);
    slow.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"c.bin\"")));
    server.setResponse("/committing/file", slow);
    answer(window->dir.filePath(QStringLiteral("c.bin")));
    QNetworkAccessManager pageManager;
    QNetworkReply* reply = pageManager.get(QNetworkRequest(server.url("/committing/file")));
    QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
    QVERIFY(headers.wait(10000));
    window->window->slot_unsupportedContent(reply);
    // The dialog answer already ran inside slot_unsupportedContent, so the row exists at once.
    QCOMPARE(tree()->topLevelItemCount(), 1);

    // Right after the client has taken the body's end, its file is still being committed:
    // cancel, then press start again.
    QStringList seen;
    // This connection is made after the window's own, so it runs just after the client has taken
    // the body's end.
    connect(reply, &QNetworkReply::finished, this, [&] {
        const QModelIndex button = tree()->model()->index(0, 3);
        window->window->startstopDownload(button);
        seen << row(0)->text(4);
        window->window->startstopDownload(button);
        seen << row(0)->text(4);
    });
    QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Complete"), 15000);
    // The second press also leaves the row "Cancelled", so no new run started while the file was
    // committed.
    QCOMPARE(seen, (QStringList{QStringLiteral("Cancelled"), QStringLiteral("Cancelled")}));
    // The commit still completes: the row ends "Complete" and the file holds all 40000 bytes.
    QCOMPARE(window->dir.readFile(QStringLiteral("c.bin")).size(), 40000);
}

void tst_DownloadHandling::digestFollowsTheNewestSelection()
{
    // A 3 MiB file takes longer to hash, so row 1 can be selected before row 0's digest is ready.
    server.setPage("/digest/a", pattern(3 * 1024 * 1024, 'a'), "application/octet-stream");
    server.setPage("/digest/b", "bee", "application/octet-stream");
    answer(window->dir.filePath(QStringLiteral("a.bin")));
    window->window->startDownload(server.url("/digest/a"));
    answer(window->dir.filePath(QStringLiteral("b.bin")));
    window->window->startDownload(server.url("/digest/b"));
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->completed && window->window->clientForRow(1)->completed,
                             10000);

    QPlainTextEdit* box = window->window->ui->fileInformation_plainTextEdit;
    QStringList shown;
    // Records every text the box shows, so a stale digest shown for only a moment is caught too.
    connect(box, &QPlainTextEdit::textChanged, this, [&] { shown << box->toPlainText(); });
    // The first row is left before its digest is ready: it is never shown.
    tree()->setCurrentItem(row(0));
    tree()->setCurrentItem(row(1));
    const QString digestB = QStringLiteral("SHA1:\t") + QCryptographicHash::hash("bee", QCryptographicHash::Sha1).toHex();
    QTRY_VERIFY_WITH_TIMEOUT(box->toPlainText().endsWith(digestB), 10000);
    // Processing pending events lets a late digest for row 0 arrive in shown before the check.
    QTest::qWait(0);
    // Any text that carried a digest must belong to b.bin.
    for (const QString& text : qAsConst(shown)) {
        if (text.contains(QStringLiteral("SHA1:")))
            QVERIFY2(text.startsWith(QStringLiteral("Name:\tb.bin")), qPrintable(text));
    }
    QVERIFY(box->toPlainText().startsWith(QStringLiteral("Name:\tb.bin")));
}

void tst_DownloadHandling::completedNameTakesAnotherAddress_data()
{
    // pageReply: whether the second address arrives as a page's reply or as a saved link.
    QTest::addColumn<bool>("pageReply");  // else a saved link
    QTest::newRow("page reply taken over") << true;
    QTest::newRow("saved link") << false;
}

// A completed download's file replaced by the download of another address: that address is what
// lands in the file, in the old row's place.
void tst_DownloadHandling::completedNameTakesAnotherAddress()
{
    QFETCH(bool, pageReply);
    const QString tag = pageReply ? QStringLiteral("reply") : QStringLiteral("link");
    // Different addresses under the same tag. Both downloads are saved to the same chosen file.
    const QString first = "/other/" + tag + "/r1m.bin", second = "/other/" + tag + "/r9.bin";
    // 1000000 bytes first, then 3 MiB, which shows as "3.00 MB / 3.00 MB".
    const QByteArray old = pattern(1000000, 'o'), chosen = pattern(3 * 1024 * 1024, 'n');
    server.setPage(first, old, "application/octet-stream");
    server.setResponse(second, attachment(chosen, "attachment; filename=\"r9.bin\""));
    const QString target = window->dir.filePath(QStringLiteral("same.bin"));
    answer(target);
    window->window->startDownload(server.url(first));
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->completed, 15000);
    QCOMPARE(window->dir.readFile(QStringLiteral("same.bin")), old);
    // QPointer turns null once the first job is deleted.
    QPointer<const TorrentClient> firstClient = window->window->clientForRow(0);
    takePopups(window->window.get());

    QNetworkAccessManager pageManager;
    if (pageReply) {
        QNetworkReply* reply = pageManager.get(QNetworkRequest(server.url(second)));
        QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
        QVERIFY(headers.wait(10000));
        window->window->slot_unsupportedContent(reply);
    } else {
        emit window->tab->page()->downloadRequested(QNetworkRequest(server.url(second)));
    }
    // The new address took the completed row instead of adding one.
    QCOMPARE(tree()->topLevelItemCount(), 1);
    const TorrentClient* replacing = window->window->clientForRow(0);
    QVERIFY(replacing != firstClient);
    // Only "Download Started": no "already downloaded" popup for a different address.
    QCOMPARE(titles(takePopups(window->window.get())), QStringList{QStringLiteral("Download Started")});
    QTRY_VERIFY_WITH_TIMEOUT(replacing->completed, 15000);
    QCOMPARE(row(0)->text(4), QStringLiteral("Complete"));
    QCOMPARE(row(0)->text(1), QStringLiteral("3.00 MB / 3.00 MB"));
    QVERIFY(window->dir.readFile(QStringLiteral("same.bin")) == chosen);
    // Each address was requested once, so the new one did not fall back to the old address.
    QCOMPARE(server.requestCount(first), 1);
    QCOMPARE(server.requestCount(second), 1);
    // The replaced job is gone; the row's button acts on the new one.
    QTRY_VERIFY(firstClient.isNull());
    // The restart requests the new address, and the old one stays at one request.
    window->window->startstopDownload(tree()->model()->index(0, 3));
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(second), 2, 15000);
    QCOMPARE(server.requestCount(first), 1);

    // The same address again keeps the restart of its row.
    QTRY_VERIFY_WITH_TIMEOUT(replacing->completed, 15000);
    takePopups(window->window.get());
    window->window->startDownload(server.url(second));
    // The same address again keeps the row's job and restarts it.
    QCOMPARE(window->window->clientForRow(0), replacing);
    QCOMPARE(titles(takePopups(window->window.get())), QStringList{QStringLiteral("File Already Downloaded ")});
    // The third request is that restart.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(second), 3, 15000);
}

void tst_DownloadHandling::oneRunWritesAFile_data()
{
    // What writes the file, under another spelling of its path (a linked folder): a run, a run of
    // another address in a completed row's place, or a commit that a cancel came too late for.
    QTest::addColumn<QString>("writer");
    QTest::addColumn<bool>("fromDialog");  // else the Start button of a failed row on that file
    // Six rows: each writer, once pressed from the failed row and once from a save dialog.
    for (const char* writer : {"running", "replacing", "committing"}) {
        QTest::addRow("%s, Start", writer) << writer << false;
        QTest::addRow("%s, save dialog", writer) << writer << true;
    }
}

// Two runs on one file would both end "Complete", the file holding only one's bytes.
void tst_DownloadHandling::oneRunWritesAFile()
{
    QFETCH(QString, writer);
    QFETCH(bool, fromDialog);
    // The tag makes per-row paths on the shared server, e.g. "running-Start".
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QString failing = "/one/" + tag + "/a", writing = "/one/" + tag + "/b", earlier = "/one/" + tag + "/b0",
                  later = "/one/" + tag + "/c";
    // real/ exists with a placeholder, and link/ is a symbolic link to it. real/same.bin and
    // link/same.bin are then one file under two spellings.
    window->dir.writeFile(QStringLiteral("real/placeholder"), "");
    QVERIFY(QFile::link(window->dir.filePath(QStringLiteral("real")), window->dir.filePath(QStringLiteral("link"))));
    const QString real = window->dir.filePath(QStringLiteral("real/same.bin"));
    const QString linked = window->dir.filePath(QStringLiteral("link/same.bin"));

    // First a failed row on real/same.bin, the row whose button is pressed below.
    server.setError(failing, 404);
    answer(real);
    window->window->startDownload(server.url(failing));
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 10000);
    QVERIFY(row(0)->text(4).startsWith(QStringLiteral("Error! ")));
    const TorrentClient* failed = window->window->clientForRow(0);
    // Its address now serves content, so a start allowed through would succeed.
    server.setPage(failing, "from a", "application/octet-stream");
    server.setPage(later, "from c", "application/octet-stream");

    // The writer's dialog answers with the linked spelling of the same file.
    answer(linked);
    Response slow = slowBody(200, 25, 'w');
    // replacing: a completed row for another address on the same file is what the writer then
    // takes over.
    if (writer == QLatin1String("replacing")) {
        server.setPage(earlier, "earlier", "application/octet-stream");
        window->window->startDownload(server.url(earlier));
        QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(1) && window->window->clientForRow(1)->completed, 10000);
        QCOMPARE(window->dir.readFile(QStringLiteral("real/same.bin")), QByteArray("earlier"));
    }
    // committing: a short attachment handed over as a page reply, so its end can be caught while
    // the file is committed.
    if (writer == QLatin1String("committing")) {
        slow = slowBody(20, 20, 'w');
        slow.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"same.bin\"")));
    }
    server.setResponse(writing, slow);

    // Pressed or asked while the other run writes: turned away, nothing requested.
    auto act = [&] {
        if (fromDialog) {
            answer(real);
            window->window->startDownload(server.url(later));
        } else {
            window->window->startstopDownload(tree()->model()->index(0, 3));
        }
    };
    QList<Popup> popups;
    QStringList failedRowSaid;
    QNetworkAccessManager pageManager;
    if (writer == QLatin1String("committing")) {
        QNetworkReply* reply = pageManager.get(QNetworkRequest(server.url(writing)));
        QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
        QVERIFY(headers.wait(10000));
        window->window->slot_unsupportedContent(reply);
        QCOMPARE(tree()->topLevelItemCount(), 2);
        takePopups(window->window.get());
        // The client has taken the body's end and commits the file: a cancel comes too late.
        connect(reply, &QNetworkReply::finished, this, [&] {
            window->window->startstopDownload(tree()->model()->index(1, 3));
            takePopups(window->window.get());
            act();
            popups = takePopups(window->window.get());
            failedRowSaid << row(0)->text(4);
        });
        // Non-empty popups mean the handler above has run.
        QTRY_VERIFY_WITH_TIMEOUT(!popups.isEmpty(), 15000);
    } else {
        window->window->startDownload(server.url(writing));
        QTRY_COMPARE_WITH_TIMEOUT(row(1)->text(4), QStringLiteral("Downloading ..."), 10000);
        QVERIFY(!window->window->clientForRow(1)->stopped);
        takePopups(window->window.get());
        act();
        popups = takePopups(window->window.get());
        failedRowSaid << row(0)->text(4);
    }
    // Turned away with the duplicate popup, even though the spelling differs.
    QCOMPARE(titles(popups), QStringList{QStringLiteral("Already Downloading!")});
    QCOMPARE(popups.first().text, QStringLiteral("Downloading to file same.bin already in progress ..."));
    QVERIFY(popups.first().showTimeout);
    QCOMPARE(tree()->topLevelItemCount(), 2);
    // The failed row kept its job, still stopped and still showing its error.
    QCOMPARE(window->window->clientForRow(0), failed);
    QVERIFY(failed->stopped);
    QVERIFY2(failedRowSaid.first().startsWith(QStringLiteral("Error! ")), qPrintable(failedRowSaid.first()));
    QCOMPARE(row(0)->toolTip(3), QStringLiteral("Start download"));

    // Once the other run has ended, the same press or download goes ahead.
    if (writer == QLatin1String("committing")) {
        QTRY_COMPARE_WITH_TIMEOUT(row(1)->text(4), QStringLiteral("Complete"), 15000);
        QVERIFY(window->dir.readFile(QStringLiteral("real/same.bin")) == slow.chunks.join());
    } else {
        // For the other writers, the running one is cancelled. The file then holds "earlier" when
        // a completed file was there before, and no bytes from the cancelled run otherwise.
        window->window->startstopDownload(tree()->model()->index(1, 3));
        QCOMPARE(row(1)->text(4), QStringLiteral("Cancelled"));
        QCOMPARE(window->dir.readFile(QStringLiteral("real/same.bin")),
                 writer == QLatin1String("replacing") ? QByteArray("earlier") : QByteArray());
    }
    // The refused action made no request.
    QCOMPARE(server.requestCount(failing), 1);
    QCOMPARE(server.requestCount(later), 0);
    takePopups(window->window.get());
    // The same action now goes ahead. Even from the dialog, it takes the failed row on that file,
    // so there are still two rows.
    act();
    QCOMPARE(tree()->topLevelItemCount(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->completed, 10000);
    QCOMPARE(row(0)->text(4), QStringLiteral("Complete"));
    QCOMPARE(window->dir.readFile(QStringLiteral("real/same.bin")),
             fromDialog ? QByteArray("from c") : QByteArray("from a"));
    // From the dialog, later is fetched once. From the button, failing gets its second request.
    QCOMPARE(server.requestCount(fromDialog ? later : failing), fromDialog ? 1 : 2);
}

void tst_DownloadHandling::failedRunTellsOfTheEarlierFile_data()
{
    // "another address" in a completed row's place, "restart" of the row from its button, "first"
    // download with no file before it.
    QTest::addColumn<QString>("how");
    QTest::newRow("another address") << "another address";
    QTest::newRow("restart") << "restart";
    QTest::newRow("first download") << "first";
}

// A failed run leaves an earlier file as it was, and its row says so; a later download to that
// path takes the failed row.
void tst_DownloadHandling::failedRunTellsOfTheEarlierFile()
{
    QFETCH(QString, how);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString old = "/kept/" + tag + "/old", failing = "/kept/" + tag + "/failing", later = "/kept/" + tag + "/later";
    // earlier: whether a completed file is at the path before the failing run.
    const bool earlier = how != QLatin1String("first");
    answer(window->dir.filePath(QStringLiteral("same.bin")));
    if (earlier) {
        server.setPage(old, "earlier bytes", "application/octet-stream");
        window->window->startDownload(server.url(old));
        QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->completed, 10000);
        takePopups(window->window.get());
    }
    server.setError(failing, 404);
    if (how == QLatin1String("restart")) {
        // restart: the old address now fails, and the row's button restarts it.
        server.setError(old, 404);
        window->window->startstopDownload(tree()->model()->index(0, 3));
    } else {
        window->window->startDownload(server.url(failing));
    }
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 10000);
    QCOMPARE(tree()->topLevelItemCount(), 1);
    const QString text = row(0)->toolTip(4);
    // The message ends in "; the earlier file is kept" exactly when there was an earlier file.
    QVERIFY2(text.endsWith(QStringLiteral("; the earlier file is kept")) == earlier, qPrintable(text));
    QCOMPARE(row(0)->text(4), QStringLiteral("Error! ") + text);
    const QList<Popup> popups = takePopups(window->window.get());
    QCOMPARE(titles(popups).last(), QStringLiteral("Error!"));
    QCOMPARE(popups.last().text, text);
    QCOMPARE(window->dir.readFile(QStringLiteral("same.bin")), earlier ? QByteArray("earlier bytes") : QByteArray());
    // With no earlier file, the failed first download leaves no file at all.
    QCOMPARE(QFile::exists(window->dir.filePath(QStringLiteral("same.bin"))), earlier);

    server.setPage(later, "later bytes", "application/octet-stream");
    window->window->startDownload(server.url(later));
    // The later download takes the failed row, and its tooltip is cleared of the old error.
    QCOMPARE(tree()->topLevelItemCount(), 1);
    QCOMPARE(row(0)->toolTip(4), QString());
    QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->completed, 10000);
    QCOMPARE(row(0)->text(4), QStringLiteral("Complete"));
    QCOMPARE(window->dir.readFile(QStringLiteral("same.bin")), QByteArray("later bytes"));
}

void tst_DownloadHandling::downloadLeavesThePageAsItWas_data()
{
    QTest::addColumn<QString>("how");      // "typed", "clicked", or "new tab" (a tab with no page yet)
    QTest::addColumn<QString>("content");  // "attachment", "unsupported" (fetched anew), "cancelled"
    // https: whether the page and the file come from the HTTPS server.
    QTest::addColumn<bool>("https");

    QTest::newRow("typed attachment") << "typed" << "attachment" << false;
    QTest::newRow("clicked attachment") << "clicked" << "attachment" << false;
    QTest::newRow("typed, attachment after a redirect") << "typed" << "redirected" << false;
    QTest::newRow("typed, type the page cannot show") << "typed" << "unsupported" << false;
    QTest::newRow("clicked, dialog cancelled") << "clicked" << "cancelled" << false;
    QTest::newRow("https page, typed attachment") << "typed" << "attachment" << true;
    QTest::newRow("tab without a page") << "new tab" << "attachment" << false;
}

void tst_DownloadHandling::downloadLeavesThePageAsItWas()
{
    QFETCH(QString, how);
    QFETCH(QString, content);
    QFETCH(bool, https);
    // Both servers serve the same layout, so one test body covers the two schemes.
    HttpServer& host = https ? secure : server;
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QString pagePath = "/kept/" + tag + "/page", filePath = "/kept/" + tag + "/file";
    host.setPage(pagePath, "<html><head><title>Before</title></head><body>kept text</body></html>");
    // The file address answers with a type the page cannot show, with a redirect to an attachment,
    // or with the attachment itself.
    if (content == QLatin1String("unsupported")) {
        host.setPage(filePath, "raw", "application/x-brindlewick-test");
    } else if (content == QLatin1String("redirected")) {
        host.setRedirect(filePath, filePath + "/moved");
        host.setResponse(filePath + "/moved", attachment("abc", "attachment; filename=\"k.bin\""));
    } else {
        host.setResponse(filePath, attachment("abc", "attachment; filename=\"k.bin\""));
    }
    // "cancelled" answers the dialog with an empty path.
    answer(content == QLatin1String("cancelled") ? QString() : window->dir.filePath(QStringLiteral("k.bin")));

    const QUrl page = host.url(pagePath), file = host.url(filePath);
    Browser* tab = window->tab;
    auto* progress = tab->findChild<QProgressBar*>("URL_progressBar");
    if (how != QLatin1String("new tab")) {
        // An ordinary page's load shows on the bar while it runs.
        QSignalSpy shown(progress, &QProgressBar::valueChanged);
        // window->load waits for the page. The spy shows the bar rose above 0 during the load and
        // is back at 0 afterwards.
        QVERIFY(window->load(page));
        QVERIFY(std::any_of(shown.cbegin(), shown.cend(), [](const QList<QVariant>& v) { return v.at(0).toInt() > 0; }));
        QCOMPARE(progress->value(), 0);
    } else {
        // A null tab marks the case with no page yet: the download becomes a new tab's first load.
        tab = nullptr;
    }
    QSignalSpy* ended = nullptr;
    std::unique_ptr<QSignalSpy> endedSpy;
    if (tab) {
        endedSpy.reset(new QSignalSpy(tab->webView(), SIGNAL(loadFinished(bool))));
        ended = endedSpy.get();
        if (how == QLatin1String("typed")) {
            tab->findChild<QLineEdit*>("URL_lineEdit")->setText(file.toString());
            // returnPressed acts as Enter in the address bar.
            tab->returnPressed();
        } else {
            tab->handlelinkClicked(file);
        }
    } else {
        // A new tab opened straight on the file address.
        tab = window->window->newTab(file.toString());
    }

    if (content == QLatin1String("cancelled")) {
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 15000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(tree()->topLevelItemCount(), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Complete"), 15000);
    }
    // A new tab has no page to finish, so the wait is for its bar to stop showing the file's
    // address.
    if (ended)
        QTRY_VERIFY_WITH_TIMEOUT(ended->count() >= 1, 15000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!tab->findChild<QLineEdit*>("URL_lineEdit")->text().startsWith("http"), 15000);
    // Events queued as the load ended are processed before the checks.
    QTest::qWait(0);

    QWebFrame* frame = tab->page()->mainFrame();
    const int index = window->window->ui->Browser_tabWidget->indexOf(tab);
    auto* bar = tab->findChild<QLineEdit*>("URL_lineEdit");
    // The load ended when its reply went to the downloads: the bar reads as after any finished page.
    QCOMPARE(tab->findChild<QProgressBar*>("URL_progressBar")->value(), 0);
    // A tab that only ever loaded a download stays blank, with an empty bar.
    if (how == QLatin1String("new tab")) {
        QCOMPARE(tab->webView()->title(), QString());
        QCOMPARE(frame->toPlainText(), QString());
        QCOMPARE(bar->text(), QString());
        return;
    }
    QCOMPARE(tab->webView()->title(), QStringLiteral("Before"));
    QCOMPARE(window->window->ui->Browser_tabWidget->tabText(index).trimmed(), QStringLiteral("Before"));
    QCOMPARE(frame->toPlainText(), QStringLiteral("kept text"));
    QCOMPARE(tab->webView()->url(), page);
    QCOMPARE(bar->text(), page.toString());
    // The bar's cursor is at the start, as after any finished page.
    QCOMPARE(bar->cursorPosition(), 0);
    QCOMPARE(tab->urlBarUrl(), page);
    // The page still shown is an https page: its mixed content stays blocked.
    QCOMPARE(tab->networkAccessManager()->mixedContentBlocking(), https);
}

// Only a load whose reply went to the downloads goes without its error page.
void tst_DownloadHandling::otherFailuresKeepTheirErrorPage()
{
    server.setPage("/failing/page", "<html><head><title>Before</title></head><body>kept text</body></html>");
    QVERIFY(window->load(server.url("/failing/page")));
    // Listening and then closing gives a port nothing listens on, so the load is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/nothing").arg(closed.serverPort()));
    closed.close();
    bool ok = true;
    // load returns once the load ended, and ok tells whether it succeeded.
    QVERIFY(window->load(refused, 15000, &ok));
    QVERIFY(!ok);
    // An error page replaced the old page's title.
    QTRY_VERIFY(window->tab->webView()->title() != QStringLiteral("Before"));
    // The error page names the refused address.
    QVERIFY2(window->tab->page()->mainFrame()->toPlainText().contains(refused.toString()),
             qPrintable(window->tab->page()->mainFrame()->toPlainText()));
    // The failed load made no download.
    QCOMPARE(tree()->topLevelItemCount(), 0);
}

void tst_DownloadHandling::lockStaysThroughADownload_data()
{
    QTest::addColumn<QString>("how");      // "typed", "clicked", or "typed again" (the page's address)
    QTest::addColumn<QString>("outcome");  // "complete", "cut short" (the reply fails), "cancelled" (the dialog)
    QTest::newRow("clicked attachment") << "clicked" << "complete";
    QTest::newRow("typed attachment") << "typed" << "complete";
    QTest::newRow("clicked, the download fails") << "clicked" << "cut short";
    QTest::newRow("typed, dialog cancelled") << "typed" << "cancelled";
    // The page's own address answers with an attachment this time.
    QTest::newRow("typed again, the page's address fails as a download") << "typed again" << "cut short";
    QTest::newRow("typed again, the page's address downloads") << "typed again" << "complete";
}

// A download from a trusted https page leaves the page's lock, while it runs and after it ends.
void tst_DownloadHandling::lockStaysThroughADownload()
{
    QFETCH(QString, how);
    QFETCH(QString, outcome);
    // The tag loses spaces, commas and the apostrophe of "page's" to make a path segment.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',').remove('\'');
    const QString pagePath = "/locked/" + tag + "/page", filePath = "/locked/" + tag + "/file";
    secure.setPage(pagePath, "<html><head><title>Before</title></head><body>kept text</body></html>");
    Response file = slowBody(100, 20);
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"l.bin\"")));
    // 300000 bytes are announced and 100 × 2000 = 200000 are sent, so the reply ends short.
    if (outcome == QLatin1String("cut short"))
        file.claimedLength = 300000;
    secure.setResponse(filePath, file);
    answer(outcome == QLatin1String("cancelled") ? QString() : window->dir.filePath(QStringLiteral("l.bin")));

    const QUrl page = secure.url(pagePath);
    const QUrl fileUrl = how == QLatin1String("typed again") ? page : secure.url(filePath);
    Browser* tab = window->tab;
    QVERIFY(window->load(page));
    // After the page has loaded, its own address is made to answer with the attachment for the
    // next request.
    if (how == QLatin1String("typed again"))
        secure.setResponse(pagePath, file);
    auto* lock = tab->findChild<QPushButton*>("encrypted_pushButton");
    auto* bar = tab->findChild<QLineEdit*>("URL_lineEdit");
    // The padlock image the lock button must show while the page is encrypted.
    const QImage padlock = QIcon(":/icons/16x16/document-encrypt.png").pixmap(16, 16).toImage();
    // The lock's tooltip and icon, the view's address, the bar's text and the title all still
    // belong to the page.
    auto lockedOnPage = [&] {
        return lock->toolTip() == QLatin1String("Encrypted") && lock->icon().pixmap(16, 16).toImage() == padlock &&
               tab->webView()->url() == page && bar->text() == page.toString() &&
               tab->webView()->title() == QLatin1String("Before");
    };
    QVERIFY(lockedOnPage());

    QSignalSpy ended(tab->webView(), SIGNAL(loadFinished(bool)));
    if (how != QLatin1String("clicked")) {
        bar->setText(fileUrl.toString());
        // The Return key goes through the bar itself rather than a direct call.
        QTest::keyClick(bar, Qt::Key_Return);
    } else {
        tab->handlelinkClicked(fileUrl);
    }
    if (outcome == QLatin1String("cancelled")) {
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 15000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(tree()->topLevelItemCount(), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(row(0)->text(4), QStringLiteral("Downloading ..."), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 15000);
        // The check runs while the download is still running, then again after it ends.
        QVERIFY(!window->window->clientForRow(0)->stopped);
        QVERIFY2(lockedOnPage(), qPrintable(lock->toolTip() + " " + bar->text()));
        QTRY_VERIFY_WITH_TIMEOUT(window->window->clientForRow(0)->stopped, 15000);
        // Only the "cut short" cases end in an error.
        QCOMPARE(row(0)->text(4).startsWith(QLatin1String("Error! ")), outcome == QLatin1String("cut short"));
    }
    // Events queued at the end are processed, so a late change to the lock would show in the check
    // below.
    QTest::qWait(0);
    QVERIFY2(lockedOnPage(), qPrintable(lock->toolTip() + " " + bar->text()));
    // The page stays https, so mixed content stays blocked.
    QVERIFY(tab->networkAccessManager()->mixedContentBlocking());
}

// Creates the application and runs every private slot in order, init before and cleanup after each
// one. The moc include is needed because Q_OBJECT classes are declared in this .cpp.
QTEST_MAIN(tst_DownloadHandling)
#include "tst_downloadhandling.moc"
