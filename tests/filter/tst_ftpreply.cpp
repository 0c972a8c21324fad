/*
 * Checks FtpReply, both as a standalone reply and inside the browser, against a local FtpServer
 * serving a temporary folder tree and against ScriptedFtp servers that send chosen answers.
 * initTestCase fills the tree and starts the server once, and every later slot reads from that
 * shared state. Most slots go through fetch, which waits for finished and then drains the body in
 * fixed pieces. The rest drive a TestWindow to check how listing pages render and navigate, or
 * script a server to check bounds, failures, timeouts and aborts.
 */
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/ftpreply.h"
#include "filter/mynetworkaccessmanager.h"
#include "ftpserver.h"
#include "scriptedftp.h"
#include "pages/trackerblocker.h"
#include "testwindow.h"
#include "ui_trackerblocker.h"

namespace {

// Returns 3 MiB that mixes CR LF, NUL, LF CR and random bytes. Any line-ending rewrite or stop at
// a NUL during transfer would change the bytes that fileFetchedWhole compares.
QByteArray binaryBody()
{
    QByteArray body;
    body.reserve(3 * 1024 * 1024);
    // A fixed seed gives the same body on every run, so a failure can be reproduced.
    QRandomGenerator random(15);
    while (body.size() < 3 * 1024 * 1024) {
        body += "\r\n";
        body += '\0';
        body += "\n\r";
        // Each pass adds six bytes, and 3145728 / 6 = 524288 passes land exactly on the size.
        body += char(random.bounded(256));
    }
    // Keeps the size exact even if a pass were to add a different number of bytes.
    body.truncate(3 * 1024 * 1024);
    return body;
}

// The fixed page text between the title and the heading path. Expected pages splice the URL in
// before it and the folder path after it.
const char styleAndHeading[] = "</title><style type=\"text/css\">  th { background-color: #aaaaaa; color: black }\n"
                               "  table { border: solid 1px #aaaaaa }\n"
                               "  tr.odd { background-color: #dddddd; color: black\n }\n"
                               "  tr.even { background-color: white; color: black\n }\n"
                               "  </style></head><body><h1>Listing for <bdi>";
// Closes the heading and opens the table with its Name and Size header row. Entry rows follow it.
const char tableHead[] =
    "</bdi></h1><table align=\"center\" cellspacing=\"0\" width=\"90%\"><tr><th>Name</th><th>Size</th></tr>";

} // namespace

// Qt Test runs the private slots in declaration order, starting with initTestCase, and all of them
// share root, server and binary.
class tst_FtpReply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listingPage();
    void parentRow_data();
    void parentRow();
    void passwordStaysOutOfPage();
    void sizeTexts_data();
    void sizeTexts();
    void fileFetchedWhole();
    void oneFileFolderIsListed();
    void failures_data();
    void failures();
    void deletedAtFinishedIsSafe();
    void filterAnswersFtpGetsOnly();
    void pageLinksIntoFolderAndBack();
    void shownNamesKeepTheirDirection();
    void folderPathKeepsItsDirection();
    void folderHoldingItsOwnName();
    void hostileListingsAreBounded_data();
    void hostileListingsAreBounded();
    void failedFetchDeliversNothing_data();
    void failedFetchDeliversNothing();
    void replyFailsOnSilentServer();
    void replyRefusesLineBreakBeforeConnecting();
    void replyAbortEndsOnce();

private:
    // Waits for the end; the body read in pieces of `piece` bytes, then -1 at the end.
    QByteArray fetch(const QString& path, QNetworkReply::NetworkError* error = nullptr, int piece = 1 << 20);
    // Writes body to a path under root, creating parent folders. A failing QVERIFY here returns
    // only from this helper, but the calling test is still marked failed.
    void makeFile(const QString& path, const QByteArray& body);

    // The tree the FtpServer serves. Every file the tests expect must be created under it before
    // the server starts.
    QTemporaryDir root;
    // Created and started in initTestCase and used by fetch and most slots.
    QScopedPointer<FtpServer> server;
    // Kept so the downloaded bin.dat can be compared byte for byte.
    QByteArray binary;
};

void tst_FtpReply::makeFile(const QString& path, const QByteArray& body)
{
    QFileInfo info(root.filePath(path));
    QVERIFY(QDir().mkpath(info.absolutePath()));
    QFile file(info.absoluteFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(body), qint64(body.size()));
}

// Builds names that stress escaping: HTML specials, a "javascript:" name, non-ASCII text, a space,
// bidi controls and a folder holding a file of its own name. The server starts only after the tree
// is complete.
void tst_FtpReply::initTestCase()
{
    QVERIFY(root.isValid());
    binary = binaryBody();
    makeFile("names/a&b <c> \"d\".txt", "abc");
    makeFile("names/javascript:alert(1)", "");
    // 1536 bytes, so the listing shows it as "1 K".
    makeFile(QString::fromUtf8("names/grüß.txt"), QByteArray(1536, 'g'));
    QVERIFY(QDir(root.path()).mkpath("names/sub dir"));
    QVERIFY(QDir(root.path()).mkpath("empty"));
    makeFile("nested/inner/leaf.txt", "leaf");
    makeFile("nested/top.txt", "top");
    makeFile("one/only.txt", "only");
    makeFile("same/same", "inner file");
    makeFile("bin.dat", binary);
    // U+202E reverses the display of the text after it, so the shown name could pass for a
    // different extension.
    makeFile(QString::fromUtf8("bidi/invoice\u202Efdp.exe"), "not a pdf");
    makeFile(QString::fromUtf8("turned/rev\u202Eolleh/in.txt"), "in");
    // Puts a different directional mark, embedding, override or isolate control between each pair
    // of letters.
    makeFile(QString::fromUtf8("bidi/a\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg\u2066h\u2067i\u2068j\u2069k.txt"), "all");
    server.reset(new FtpServer(root.path()));
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

// Builds the reply straight from a URL, with no manager. Failures come back as marker strings
// instead of aborting, so the caller's QCOMPARE shows which step went wrong.
QByteArray tst_FtpReply::fetch(const QString& path, QNetworkReply::NetworkError* error, int piece)
{
    FtpReply reply(server->url(path));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    if (!finished.wait(20000))
        return "(no finished)";
    // An empty read hands over no buffer and takes nothing.
    if (!reply.read(0).isEmpty())
        return "(empty read)";
    QByteArray body;
    QByteArray buffer(piece, 0);
    qint64 got;
    // A read of 0 means nothing right now; the loop stops there or at -1.
    while ((got = reply.read(buffer.data(), piece)) > 0)
        body += buffer.left(int(got));
    // After finished, the reply must report -1 (end of data), not 0.
    if (got != -1)
        return "(no end)";
    if (error)
        *error = reply.error();
    // Runs pending events so that a queued second finished would be counted.
    QTest::qWait(0);
    if (finished.count() != 1)
        return "(finished twice)";
    return body;
}

void tst_FtpReply::listingPage()
{
    // base ends in "/", and entry links are built on it.
    const QString base = server->url("/names/").toString();
    QNetworkReply::NetworkError error;
    // Asked without a trailing slash: the title keeps the address as given, while the heading and
    // the links gain the slash.
    const QByteArray page = fetch("/names", &error);
    QCOMPARE(error, QNetworkReply::NoError);
    // Names are escaped as text and percent-encoded as one segment in their links.
    const QString expected =
        "<html><head><title>" + server->url("/names").toString() + styleAndHeading + "/names/" + tableHead +
        "<tr><td><strong><a href=\"" + server->url("/").toString() +
        "\">Parent directory</a></strong></td><td></td></tr>"
        "<tr class=\"odd\"><td><a href=\"" + base + "a%26b %3Cc%3E %22d%22.txt\"><bdi>a&amp;b &lt;c&gt; &quot;d&quot;.txt</bdi></a></td><td>3 bytes</td></tr>"
        "<tr class=\"even\"><td><a href=\"" + base + QString::fromUtf8("grüß.txt\"><bdi>grüß.txt</bdi></a></td><td>1 K</td></tr>") +
        "<tr class=\"odd\"><td><a href=\"" + base + "javascript%3Aalert%281%29\"><bdi>javascript:alert(1)</bdi></a></td><td>0 bytes</td></tr>"
        "<tr class=\"even\"><td><a href=\"" + base + "sub dir\"><bdi>sub dir</bdi></a></td><td></td></tr>"
        "</table></body></html>";
    QCOMPARE(QString::fromUtf8(page), expected);

    // An empty folder still yields a complete page holding only the parent row.
    FtpReply reply(server->url("/empty/"));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(reply.header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("text/HTML; charset=UTF-8"));
    const QByteArray empty = reply.readAll();
    // Content-Length must match the bytes actually read.
    QCOMPARE(reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(empty.size()));
    QCOMPARE(QString::fromUtf8(empty),
             "<html><head><title>" + server->url("/empty/").toString() + styleAndHeading + "/empty/" + tableHead +
                 "<tr><td><strong><a href=\"" + server->url("/").toString() +
                 "\">Parent directory</a></strong></td><td></td></tr></table></body></html>");
}

void tst_FtpReply::parentRow_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("heading");
    // The parent's path, used to build its expected link.
    QTest::addColumn<QString>("parent");  // empty: no parent row

    QTest::newRow("root") << "/" << "/" << QString();
    // An empty path is treated as the root, which has no parent row.
    QTest::newRow("root, no slash") << "" << "/" << QString();
    QTest::newRow("one down") << "/nested/" << "/nested/" << "/";
    // The heading gains the slash, and the parent is the folder one level up with its slash.
    QTest::newRow("two down, no slash") << "/nested/inner" << "/nested/inner/" << "/nested/";
}

void tst_FtpReply::parentRow()
{
    QFETCH(QString, path);
    QFETCH(QString, heading);
    QFETCH(QString, parent);
    QNetworkReply::NetworkError error;
    const QString page = QString::fromUtf8(fetch(path, &error));
    QCOMPARE(error, QNetworkReply::NoError);
    QVERIFY2(page.contains("<h1>Listing for <bdi>" + heading + "</bdi></h1>"), qPrintable(page));
    // The title is the address exactly as requested, without an added slash.
    QVERIFY(page.contains("<title>" + server->url(path).toString() + "</title>"));
    const QString row = "<tr><td><strong><a href=\"" + server->url(parent).toString() + "\">Parent directory</a>";
    QCOMPARE(page.contains(row), !parent.isEmpty());
    // The parent row appears at most once.
    QCOMPARE(page.count(QLatin1String("Parent directory")), parent.isEmpty() ? 0 : 1);
    // Links lead inside the folder, also when the address lacks its last "/".
    if (path.startsWith("/nested"))
        QVERIFY(page.contains("<a href=\"" + server->url(heading).toString() +
                              (heading == "/nested/" ? "inner\"><bdi>inner</bdi></a>" : "leaf.txt\"><bdi>leaf.txt</bdi></a>")));
}

void tst_FtpReply::passwordStaysOutOfPage()
{
    // Credentials placed in the address.
    QUrl address = server->url("/nested/");
    address.setUserName("someone");
    address.setPassword("s3cret");
    FtpReply reply(address);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(reply.error(), QNetworkReply::NoError);  // logged in anonymously all the same
    const QString page = QString::fromUtf8(reply.readAll());
    QVERIFY(page.contains("<h1>Listing for <bdi>/nested/</bdi></h1>"));
    QVERIFY(!page.contains("s3cret"));
    // The user name is kept in the title and the links; only the password is dropped.
    QVERIFY2(page.contains("<title>ftp://someone@127.0.0.1:"), qPrintable(page.left(60)));
    QVERIFY(page.contains("<a href=\"ftp://someone@127.0.0.1:" + QString::number(server->port()) + "/nested/inner\">"));
}

void tst_FtpReply::sizeTexts_data()
{
    // Sizes use powers of 1024 and round down. For example, 5000000 / 1048576 = 4.77 gives "4 M",
    // and 1073741823 bytes is still 1023 M.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << qint64(0) << "0 bytes";
    QTest::newRow("512") << qint64(512) << "512 bytes";
    QTest::newRow("1023") << qint64(1023) << "1023 bytes";
    QTest::newRow("1024") << qint64(1024) << "1 K";
    QTest::newRow("1536") << qint64(1536) << "1 K";
    QTest::newRow("4096") << qint64(4096) << "4 K";
    QTest::newRow("5,000,000") << qint64(5000000) << "4 M";
    QTest::newRow("1 GiB - 1") << qint64(1073741823) << "1023 M";
    QTest::newRow("1 GiB") << qint64(1073741824) << "1 G";
}

void tst_FtpReply::sizeTexts()
{
    QFETCH(qint64, size);
    QFETCH(QString, text);
    // One folder per row, so each listing holds only the file "f".
    const QString folder = QStringLiteral("sizes/%1").arg(size);
    QVERIFY(QDir(root.path()).mkpath(folder));
    QFile file(root.filePath(folder + "/f"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));  // sparse: no gigabyte is written
    file.close();
    const QString page = QString::fromUtf8(fetch("/" + folder + "/"));
    // The size cell ends the row of "f".
    QVERIFY2(page.contains("f</bdi></a></td><td>" + text + "</td></tr>"), qPrintable(page.right(120)));
}

void tst_FtpReply::fileFetchedWhole()
{
    QNetworkReply::NetworkError error;
    // Reading in 7-byte pieces takes 449390 reads for 3145728 bytes, and the last read returns 5
    // bytes.
    const QByteArray small = fetch("/bin.dat", &error, 7);
    QCOMPARE(error, QNetworkReply::NoError);
    QCOMPARE(small.size(), binary.size());
    QVERIFY(small == binary);

    // Once finished, a small file is fully buffered: all 3 bytes are available before any read.
    FtpReply reply(server->url("/nested/top.txt"));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(reply.bytesAvailable(), qint64(3));
    QCOMPARE(reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(3));
    // Only listings carry a content type; a fetched file carries none.
    QVERIFY(!reply.header(QNetworkRequest::ContentTypeHeader).isValid());
    QCOMPARE(reply.readAll(), QByteArray("top"));
    QCOMPARE(reply.bytesAvailable(), qint64(0));
}

void tst_FtpReply::oneFileFolderIsListed()
{
    // Only the address naming the file fetches it; the folder holding it is a listing.
    const QString page = QString::fromUtf8(fetch("/one"));
    QVERIFY2(page.contains("<h1>Listing for <bdi>/one/</bdi></h1>"), qPrintable(page));
    QVERIFY(page.contains("><bdi>only.txt</bdi></a></td><td>4 bytes</td>"));
    // The address that names the file itself returns its bytes.
    QCOMPARE(fetch("/one/only.txt"), QByteArray("only"));
}

void tst_FtpReply::failures_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("missing path") << "/no/such/file";
    QTest::newRow("missing folder") << "/nope/";
    QTest::newRow("no host") << "ftp:///names/";
    // Stands for a port that has no listener.
    QTest::newRow("closed port") << "closed";
}

void tst_FtpReply::failures()
{
    QFETCH(QString, address);
    // For the "ftp:" row, server->url would put the test server's host in place of the missing
    // one, so the raw address is used instead.
    QUrl url = server->url(address);
    if (address.startsWith("ftp:"))
        url = QUrl(address);
    if (address == "closed") {
        // The probe only picks a free local port. It is destroyed at the end of this block, so the
        // connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url = QUrl(QStringLiteral("ftp://127.0.0.1:%1/").arg(probe.serverPort()));
    }
    FtpReply reply(url);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QSignalSpy errors(&reply, &QNetworkReply::errorOccurred);
    QVERIFY(finished.wait(20000));
    // Every failure kind here ends with the same error code and text.
    QCOMPARE(reply.error(), QNetworkReply::ContentNotFoundError);
    QCOMPARE(reply.errorString(), QStringLiteral("Unknown command"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(reply.readAll(), QByteArray());
    // Leaves time for a late second finished to show up.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
}

void tst_FtpReply::deletedAtFinishedIsSafe()
{
    // A listing, a file and a missing path, each ending a different way.
    for (const QString& path : {QStringLiteral("/names/"), QStringLiteral("/bin.dat"), QStringLiteral("/nope")}) {
        QPointer<FtpReply> reply = new FtpReply(server->url(path));
        // Deletes the reply inside its own finished handler. The QPointer turns null once the
        // reply is gone.
        connect(reply.data(), &QNetworkReply::finished, reply.data(), [&] { delete reply.data(); });
        QTRY_VERIFY_WITH_TIMEOUT(reply.isNull(), 20000);
    }
    // The server still answers: the sessions ended cleanly.
    QCOMPARE(fetch("/nested/top.txt"), QByteArray("top"));
}

void tst_FtpReply::filterAnswersFtpGetsOnly()
{
    TestWindow w;
    // A rule that matches everything: ftp GETs are answered before the tracker step.
    auto* blocker = w.page<trackerblocker>();
    QVERIFY(blocker);
    blocker->ui->BlockTrackers_checkBox->setChecked(true);
    auto* rule = new QTreeWidgetItem(blocker->ui->TrackerBlockerRules_treeWidget);
    // Empty rule text; the comment above takes it to match everything.
    rule->setText(0, QString());
    rule->setCheckState(0, Qt::Checked);

    // The web page's manager, which applies the tracker filter.
    QNetworkAccessManager* manager = w.tab->webView()->page()->networkAccessManager();
    QNetworkReply* get = manager->get(QNetworkRequest(server->url("/nested/top.txt")));
    // A GET on ftp comes back as an FtpReply.
    QVERIFY(qobject_cast<FtpReply*>(get));
    QSignalSpy finished(get, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(get->readAll(), QByteArray("top"));
    delete get;

    // A PUT is not answered as an FtpReply and goes elsewhere.
    QNetworkReply* put = manager->put(QNetworkRequest(server->url("/nested/put.txt")), QByteArray("x"));
    QVERIFY(!qobject_cast<FtpReply*>(put));
    QTRY_VERIFY_WITH_TIMEOUT(put->isFinished(), 20000);
    QVERIFY(put->error() != QNetworkReply::NoError);  // read-only server
    delete put;
    // Nothing was written into the served tree.
    QVERIFY(!QFile::exists(root.filePath("nested/put.txt")));
}

void tst_FtpReply::pageLinksIntoFolderAndBack()
{
    TestWindow w;
    w.window->resize(1000, 700);
    // The mouse clicks land on element geometry, so the window must be shown and active.
    w.window->show();
    QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
    bool ok = false;
    QVERIFY(w.load(server->url("/nested"), 20000, &ok));
    QVERIFY(ok);
    QWebFrame* frame = w.tab->webView()->page()->mainFrame();
    QCOMPARE(frame->title(), server->url("/nested").toString());
    QCOMPARE(frame->findFirstElement("h1").toPlainText(), QStringLiteral("Listing for /nested/"));

    // Clicks the first link whose text matches and waits for a successful load. Returns false if
    // no link matches.
    auto click = [&](const QString& text) {
        for (const QWebElement& a : frame->findAllElements("a")) {
            if (a.toPlainText() == text) {
                QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
                QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, a.geometry().center());
                return loaded.wait(20000) && loaded.last().value(0).toBool();
            }
        }
        return false;
    };
    QVERIFY(click("inner"));
    // Entry links carry no trailing slash.
    QCOMPARE(frame->url(), server->url("/nested/inner"));
    QCOMPARE(frame->findFirstElement("h1").toPlainText(), QStringLiteral("Listing for /nested/inner/"));
    QVERIFY(click("Parent directory"));
    // The parent link does carry its slash.
    QCOMPARE(frame->url(), server->url("/nested/"));
    QCOMPARE(frame->findFirstElement("h1").toPlainText(), QStringLiteral("Listing for /nested/"));
}

// A name cannot disguise what it is by turning its text around; its link still names the file.
void tst_FtpReply::shownNamesKeepTheirDirection()
{
    TestWindow w;
    bool ok = false;
    QVERIFY(w.load(server->url("/bidi/"), 20000, &ok));
    QVERIFY(ok);
    QWebFrame* frame = w.tab->webView()->page()->mainFrame();
    QMap<QString, QString> linked;  // shown text -> the name its link names
    // Only entry rows carry odd or even, so the parent row is skipped.
    for (const QWebElement& a : frame->findAllElements("tr.odd a, tr.even a")) {
        const QUrl href(a.attribute("href"));
        // Maps the shown text to the decoded last segment of the link's path.
        linked.insert(a.toPlainText(), href.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1));
        // The whole shown name sits inside its bdi element.
        QCOMPARE(a.findFirst("bdi").toPlainText(), a.toPlainText());
    }
    // The shown texts have every bidi control removed; QMap keeps the keys sorted.
    QCOMPARE(linked.keys(), (QStringList{QStringLiteral("abcdefghijk.txt"), QStringLiteral("invoicefdp.exe")}));
    QCOMPARE(linked.value("invoicefdp.exe"), QString::fromUtf8("invoice\u202Efdp.exe"));
    QCOMPARE(linked.value("abcdefghijk.txt"),
             QString::fromUtf8("a\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg\u2066h\u2067i\u2068j\u2069k.txt"));
    // The name taken from the link, controls included, still fetches the real file.
    QCOMPARE(fetch("/bidi/" + linked.value("invoicefdp.exe")), QByteArray("not a pdf"));
}

// A folder "rev<U+202E>olleh" would read "/rev/hello" in the heading, the title and the bar.
void tst_FtpReply::folderPathKeepsItsDirection()
{
    TestWindow w;
    const QUrl address = server->url(QString::fromUtf8("/turned/rev\u202Eolleh/"));
    bool ok = false;
    QVERIFY(w.load(address, 20000, &ok));
    QVERIFY(ok);
    QWebFrame* frame = w.tab->webView()->page()->mainFrame();
    const QWebElement heading = frame->findFirstElement("h1");
    // The heading shows the path without the control.
    QCOMPARE(heading.toPlainText(), QStringLiteral("Listing for /turned/revolleh/"));
    QCOMPARE(heading.findFirst("bdi").toPlainText(), QStringLiteral("/turned/revolleh/"));

    // The addresses show the control percent-encoded, and still name the folder exactly.
    const QString shown = QStringLiteral("ftp://127.0.0.1:%1/turned/rev%E2%80%AEolleh/").arg(server->port());
    QCOMPARE(frame->title(), shown);
    QCOMPARE(w.tab->urlBarText(), shown);
    // The bar's URL is the exact address, control included.
    QCOMPARE(w.tab->urlBarUrl(), address);
    QCOMPARE(frame->url(), address);
    const QWebElement entry = frame->findFirstElement("tr.odd a");
    QCOMPARE(entry.toPlainText(), QStringLiteral("in.txt"));
    // The entry link keeps the control, so it leads to the real file.
    QCOMPARE(QUrl(entry.attribute("href")), server->url(QString::fromUtf8("/turned/rev\u202Eolleh/in.txt")));
}

void tst_FtpReply::folderHoldingItsOwnName()
{
    // Its listing names one file of the folder's own name; fetching "/same" is refused, so the
    // listing already held is shown, and its link leads to the file.
    QNetworkReply::NetworkError error;
    const QString page = QString::fromUtf8(fetch("/same", &error));
    QCOMPARE(error, QNetworkReply::NoError);
    QVERIFY2(page.contains("<h1>Listing for <bdi>/same/</bdi></h1>"), qPrintable(page));
    QVERIFY(page.contains("<a href=\"" + server->url("/same/same").toString() + "\"><bdi>same</bdi></a></td><td>10 bytes</td>"));
    // The root listing links the folder "same" without a trailing slash.
    QVERIFY(QString::fromUtf8(fetch("/")).contains("<a href=\"" + server->url("/same").toString() + "\"><bdi>same</bdi></a>"));
    QCOMPARE(fetch("/same/same"), QByteArray("inner file"));
}

void tst_FtpReply::hostileListingsAreBounded_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("shownAtLeast");
    QTest::addColumn<int>("shownAtMost");
    // The cut-row text that must close the table.
    QTest::addColumn<QString>("cutRow");  // empty: the listing is whole

    // Two of the twelve names exceed 4 KiB by length alone. The 5000-byte name plus the nine
    // 8100-byte names makes 10 left out, so 2 rows are shown.
    QByteArray some = ScriptedFtp::fileLine("a.txt") + ScriptedFtp::fileLine(QByteArray(5000, 'L')) + ScriptedFtp::fileLine("b.txt");
    for (int i = 0; i < 9; ++i)
        some += ScriptedFtp::fileLine(QByteArray(8100, 'M'));
    QTest::newRow("names over 4 KiB left out")
        << some << 2 << 2 << "The listing was cut: 10 names longer than 4096 bytes were left out.";

    QByteArray many;
    // Reserved so building the data does not copy the array repeatedly.
    many.reserve(5 * 1024 * 1024);
    for (int i = 0; i < FtpReply::maxEntries + 10; ++i)
        many += ScriptedFtp::fileLine("e" + QByteArray::number(i));
    QTest::newRow("more entries than the bound")
        << many << FtpReply::maxEntries << FtpReply::maxEntries
        << QStringLiteral("The listing was cut: it holds more than %1 entries.").arg(FtpReply::maxEntries);

    QByteArray longText;
    // Names of roughly 4000 bytes, about 200 more than fit the byte bound. The range of shown rows
    // leaves room for the rest of each listing line.
    const int entries = int(FtpReply::maxListingBytes / 4000) + 200;
    for (int i = 0; i < entries; ++i)
        longText += ScriptedFtp::fileLine(QByteArray::number(i) + QByteArray(3990, 'n'));
    QTest::newRow("more text than the bound")
        << longText << entries - 400 << entries - 200 << "The listing was cut: it is longer than 16 MiB.";

    // A 4096-byte name is kept: only names longer than 4096 bytes are dropped.
    QTest::newRow("whole") << QByteArray(ScriptedFtp::fileLine("x") + ScriptedFtp::fileLine(QByteArray(4096, 'y'))) << 2 << 2 << QString();
}

void tst_FtpReply::hostileListingsAreBounded()
{
    QFETCH(QByteArray, listing);
    QFETCH(int, shownAtLeast);
    QFETCH(int, shownAtMost);
    QFETCH(QString, cutRow);

    ScriptedFtp hostile;
    hostile.serve(listing);
    // The served listing is returned for this path.
    FtpReply reply(hostile.url("/pub/"));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QCOMPARE(reply.error(), QNetworkReply::NoError);
    const QByteArray page = reply.readAll();
    // The page costs about what it shows, whatever the server sent.
    QVERIFY2(page.size() <= 3 * FtpReply::maxListingBytes, qPrintable(QString::number(page.size())));
    // The parent row and the cut row have no class, so this counts entry rows only.
    const int rows = page.count("<tr class=");
    QVERIFY2(rows >= shownAtLeast && rows <= shownAtMost, qPrintable(QString::number(rows)));
    const QByteArray end = "</table></body></html>";
    QVERIFY(page.endsWith(end));
    if (cutRow.isEmpty()) {
        QVERIFY(!page.contains("The listing was cut"));
    } else {
        // The cut row is the table's last row.
        QVERIFY2(page.endsWith("<tr><td colspan=\"2\">" + cutRow.toUtf8() + "</td></tr>" + end),
                 page.right(200).constData());
    }
}

void tst_FtpReply::failedFetchDeliversNothing_data()
{
    QTest::addColumn<int>("delivery");
    QTest::addColumn<QByteArray>("end");

    for (const int delivery : {int(FtpReply::Whole), int(FtpReply::Streamed)}) {
        const char* kind = delivery == FtpReply::Whole ? "whole" : "streamed";
        // An empty end means the server just closes after sending part of the data.
        QTest::addRow("%s, server closes mid-transfer", kind) << delivery << QByteArray();
        QTest::addRow("%s, transfer aborted", kind) << delivery << QByteArray("426 aborted\r\n");
    }
}

void tst_FtpReply::failedFetchDeliversNothing()
{
    QFETCH(int, delivery);
    QFETCH(QByteArray, end);

    ScriptedFtp hostile;
    // Announces 200000 bytes but sends 100000 before the given end.
    hostile.serve(ScriptedFtp::fileLine("f", 200000), QByteArray(100000, 'p'), end);
    FtpReply reply(hostile.url("/f"), FtpReply::Delivery(delivery));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QVERIFY(reply.error() != QNetworkReply::NoError);
    // Even a Streamed reply holds no bytes once it fails.
    QCOMPARE(reply.bytesAvailable(), qint64(0));
    QCOMPARE(reply.readAll(), QByteArray());
}

void tst_FtpReply::replyFailsOnSilentServer()
{
    // The local ScriptedFtp hides the member FtpServer inside this slot.
    ScriptedFtp server;
    // An empty answer to PASS leaves the login hanging.
    server.answers.insert("PASS", QByteArray());
    FtpReply reply(QUrl(QStringLiteral("ftp://127.0.0.1:%1/f").arg(server.port())));
    // In milliseconds, so the 10 s wait is well above it.
    reply.setTimeout(300);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply.error(), QNetworkReply::ContentNotFoundError);
    QCOMPARE(reply.errorString(), QStringLiteral("Unknown command"));
    // Waits past the timeout again to catch a second finished.
    QTest::qWait(500);
    QCOMPARE(finished.count(), 1);
}

void tst_FtpReply::replyRefusesLineBreakBeforeConnecting()
{
    ScriptedFtp server;
    // The path holds a percent-encoded CR LF followed by a second command.
    FtpReply reply(QUrl(QStringLiteral("ftp://127.0.0.1:%1/a%0D%0ADELE%20b").arg(server.port())));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply.error(), QNetworkReply::ContentNotFoundError);
    // The reply failed before opening any connection.
    QCOMPARE(server.connections, 0);
}

void tst_FtpReply::replyAbortEndsOnce()
{
    ScriptedFtp server;
    bool asked = false;
    // Opens the data transfer and sends 1000 bytes, but never completes it.
    server.transfer = [&](const QByteArray&) {
        asked = true;
        server.reply("150 opening\r\n");
        server.acceptData()->write(QByteArray(1000, 'x'));
    };
    // The listing never ends, so the reply is still waiting when it is aborted.
    FtpReply reply(QUrl(QStringLiteral("ftp://127.0.0.1:%1/f").arg(server.port())));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    // The transfer was requested, so the data connection is open.
    QTRY_VERIFY_WITH_TIMEOUT(asked, 10000);
    QVERIFY(!reply.isFinished());
    reply.abort();
    // abort emits finished at once, before returning.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply.error(), QNetworkReply::OperationCanceledError);
    // A second abort must not emit again.
    reply.abort();
    // The abort also drops the control connection on the server's side.
    QTRY_COMPARE_WITH_TIMEOUT(server.peer->state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(finished.count(), 1);
}

// Creates the application object that the widget tests need, then runs every slot.
QTEST_MAIN(tst_FtpReply)
#include "tst_ftpreply.moc"
