#include <QAbstractButton>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTreeWidget>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "cookies/mycookiejar.h"
#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "filter/mynetworkaccessmanager.h"
#include "ftpserver.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "shell/filedialogs.h"
#include "testcertificates.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_encryption.h"
#include "ui_trackerblocker.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"

namespace {

// Answers every "SSL Error!" box, each with the next of the answers (the last one for every box
// after them), and counts them.
class SslBoxes : public QObject
{
public:
    explicit SslBoxes(const QList<QMessageBox::StandardButton>& answers) : answers(answers)
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->windowTitle() != QLatin1String("SSL Error!") || box == last || (ready && !ready()))
                return;
            last = box;
            ++count;
            if (before)
                before();
            const QMessageBox::StandardButton button = this->answers.value(count - 1, this->answers.last());
            if (QAbstractButton* answer = box->button(button))
                answer->click();
            else
                box->reject();
        });
        timer.start(10);
    }
    int count = 0;
    // A box waits for its answer until ready() says so; before() runs right before the answer.
    std::function<bool()> ready;
    std::function<void()> before;

private:
    QList<QMessageBox::StandardButton> answers;
    QTimer timer;
    QPointer<QMessageBox> last;
};

// A window with scripts and images on; the tab's lock and address bar as the user sees them.
struct Window : TestWindow {
    Window()
        : TestWindow(IniBuilder()
                         .group("general_settings")
                         .set("auto_load_images", true)
                         .set("javascript", true))
    {
        window->resize(1000, 700);
        window->show();
    }
    static void type(Browser* tab, const QUrl& url)
    {
        auto* bar = tab->findChild<QLineEdit*>("URL_lineEdit");
        bar->setText(url.toString());
        QTest::keyClick(bar, Qt::Key_Return);
    }
    void type(const QUrl& url) const { type(tab, url); }
    static bool locked(Browser* tab)
    {
        auto* lock = tab->findChild<QPushButton*>("encrypted_pushButton");
        const QImage padlock = QIcon(":/icons/16x16/document-encrypt.png").pixmap(16, 16).toImage();
        const bool shown = lock->icon().pixmap(16, 16).toImage() == padlock;
        if (shown != (lock->toolTip() == QLatin1String("Encrypted")))
            qWarning("the lock's icon and tooltip disagree: %s", qPrintable(lock->toolTip()));
        return shown;
    }
    QString title() const { return tab->webView()->title(); }
};

QByteArray page(const QByteArray& title, const QByteArray& body = QByteArray())
{
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// Kept by the engine and any cache for ten minutes, as ordinary servers allow.
Response cacheable(const QByteArray& body)
{
    Response response;
    response.body = body;
    response.headers << qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=600"));
    response.headers << qMakePair(QByteArray("Last-Modified"), QByteArray("Mon, 07 Dec 2026 10:00:00 GMT"));
    return response;
}

} // namespace

// How long what a Yes trusted lasts in a tab, and what shows the lock.
class tst_TabTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void trustedCopyAskedAgain_data();
    void trustedCopyAskedAgain();
    void lockFollowsTheDocument_data();
    void lockFollowsTheDocument();
    void leftPageAsksNothing_data();
    void leftPageAsksNothing();
    void linkLoadsWhileDownloadRuns();
    void freshManagerServesTheTab();

private:
    HttpServer untrusted{HttpServer::Https};
    HttpServer secure{HttpServer::Https};
    HttpServer plain;
    // Two ports under one self-signed certificate other than `untrusted`'s.
    HttpServer other{HttpServer::Https};
    HttpServer otherPort{HttpServer::Https};
    QTemporaryDir ftpRoot;
    std::unique_ptr<FtpServer> ftp;
};

void tst_TabTrust::initTestCase()
{
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    untrusted.useUntrustedCertificate(true);
    QVERIFY(untrusted.start());
    QVERIFY(secure.start());
    QVERIFY(plain.start());
    const auto selfSigned = TestCertificates::flawedCertificate(TestCertificates::SelfSigned);
    QVERIFY(!selfSigned.first.isNull());
    for (HttpServer* server : {&other, &otherPort}) {
        server->setCertificate(selfSigned.first, selfSigned.second);
        QVERIFY(server->start());
    }
    secure.setPage("/between", page("between"));
    QVERIFY(ftpRoot.isValid());
    QFile note(ftpRoot.filePath("note.txt"));
    QVERIFY(note.open(QIODevice::WriteOnly) && note.write("a note\n") > 0);
    note.close();
    ftp.reset(new FtpServer(ftpRoot.path()));
    QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
}

void tst_TabTrust::trustedCopyAskedAgain_data()
{
    QTest::addColumn<bool>("leave");   // the first tab goes elsewhere before the second visit
    QTest::addColumn<bool>("newTab");  // the second visit is in a tab of its own
    QTest::newRow("typed again after another page") << true << false;
    QTest::newRow("in a new tab, the first one gone elsewhere") << true << true;
    QTest::newRow("in a new tab beside the trusted page") << false << true;
}

// A self-signed page that may be kept for ten minutes, accepted with Yes: a later visit asks
// again and its No keeps every request off the host, instead of the engine showing its copy.
void tst_TabTrust::trustedCopyAskedAgain()
{
    QFETCH(bool, leave);
    QFETCH(bool, newTab);
    const QString path = "/kept-" + QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    untrusted.setResponse(path, cacheable(page("Kept", "kept for ten minutes")));
    const QUrl kept = untrusted.url(path);

    Window w;
    SslBoxes boxes({QMessageBox::Yes, QMessageBox::No});
    w.type(kept);
    QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("Kept"), 15000);
    QCOMPARE(boxes.count, 1);
    QCOMPARE(untrusted.requestCount(path), 1);
    if (leave) {
        w.type(secure.url("/between"));
        QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("between"), 15000);
    }

    Browser* later = newTab ? w.window->newTab("about:blank") : w.tab;
    QTRY_COMPARE_WITH_TIMEOUT(later->webView()->url(), newTab ? QUrl("about:blank") : secure.url("/between"), 15000);
    QSignalSpy loaded(later->webView(), SIGNAL(loadFinished(bool)));
    Window::type(later, kept);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    QCOMPARE(boxes.count, 2);
    QCOMPARE(untrusted.requestCount(path), 1);
    QVERIFY(later->webView()->title() != QLatin1String("Kept"));
    QVERIFY(!Window::locked(later));
}

void tst_TabTrust::lockFollowsTheDocument_data()
{
    QTest::addColumn<bool>("selfSigned");  // the first page is self-signed, accepted with Yes
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("locked");
    QTest::newRow("self-signed, pushState") << true << "pushState" << false;
    QTest::newRow("self-signed, replaceState") << true << "replaceState" << false;
    QTest::newRow("self-signed, fragment") << true << "fragment" << false;
    QTest::newRow("trusted, pushState") << false << "pushState" << true;
    QTest::newRow("trusted, fragment") << false << "fragment" << true;
    QTest::newRow("trusted, reloaded") << false << "reload" << true;
    QTest::newRow("trusted, then about:blank") << false << "about:blank" << false;
    QTest::newRow("trusted, then a data: page") << false << "data" << false;
    QTest::newRow("trusted, then an ftp: file") << false << "ftp" << false;
    QTest::newRow("trusted, again from the engine's memory cache") << false << "memory cache" << false;
}

// The lock tells of the document shown: one whose own reply the tab saw end without errors over
// a connection nobody forgave. A script or a fragment changing its address keeps its verdict.
void tst_TabTrust::lockFollowsTheDocument()
{
    QFETCH(bool, selfSigned);
    QFETCH(QString, then);
    QFETCH(bool, locked);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',').remove(':').remove('\'');
    HttpServer& host = selfSigned ? untrusted : secure;
    const QString path = "/document-" + tag;
    host.setResponse(path, cacheable(page("document")));
    const QUrl first = host.url(path);

    Window w;
    SslBoxes boxes({QMessageBox::Yes});
    w.type(first);
    QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("document"), 15000);
    QCOMPARE(boxes.count, selfSigned ? 1 : 0);
    QCOMPARE(Window::locked(w.tab), !selfSigned);

    QWebFrame* frame = w.tab->page()->mainFrame();
    QUrl expected;
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    if (then == "pushState" || then == "replaceState") {
        expected = host.url("/moved-" + tag);
        frame->evaluateJavaScript("history." + then + "({}, '', '" + expected.path() + "')");
    } else if (then == "fragment") {
        expected = first;
        expected.setFragment("part");
        frame->evaluateJavaScript("location.hash = 'part'");
    } else if (then == "reload") {
        expected = first;
        w.tab->webView()->reload();
        QTRY_COMPARE_WITH_TIMEOUT(host.requestCount(path), 2, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    } else if (then == "about:blank") {
        expected = QUrl("about:blank");
        w.type(expected);
    } else if (then == "data") {
        expected = QUrl("data:text/html,<title>data</title>");
        w.type(expected);
    } else if (then == "ftp") {
        expected = ftp->url("/note.txt");
        w.type(expected);
    } else {
        w.type(secure.url("/between"));
        QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("between"), 15000);
        expected = first;
        loaded.clear();
        w.type(first);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
        // Shown without a request: the copy the engine kept.
        QCOMPARE(host.requestCount(path), 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->url().scheme(), expected.scheme(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->url(), expected, 15000);
    QCOMPARE(Window::locked(w.tab), locked);
}

void tst_TabTrust::leftPageAsksNothing_data()
{
    QTest::addColumn<bool>("earlierYes");  // the page left got a Yes
    QTest::newRow("nothing trusted") << false;
    QTest::newRow("after a Yes") << true;
}

// The tab leaves a page for one that takes its time to answer; as it goes, the page asks for
// images of another self-signed host on two ports. Their certificate errors are of the page
// left: no question, no request reaches the host, and the next page loads. The manager a Yes made
// the tab let go of goes once its replies have ended.
void tst_TabTrust::leftPageAsksNothing()
{
    QFETCH(bool, earlierYes);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-');
    const QString firstImage = "/first-" + tag + ".png", lateImage = "/late-" + tag + ".png";
    untrusted.setPixel(firstImage);
    for (HttpServer* server : {&other, &otherPort})
        server->setPixel(lateImage);
    const QByteArray late = "var a = new Image(); a.src = '" + other.url(lateImage).toEncoded() +
                            "'; var b = new Image(); b.src = '" + otherPort.url(lateImage).toEncoded() + "';";
    QByteArray body = "<script>window.onunload = function() { " + late + " };</script>";
    if (earlierYes)
        body += "<img src='" + untrusted.url(firstImage).toEncoded() + "'>";
    secure.setPage("/leaving-" + tag, page("leaving", body));
    // The next page answers when the test says so.
    QTcpServer next;
    QVERIFY(next.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> held;
    connect(&next, &QTcpServer::newConnection, this, [&] { held = next.nextPendingConnection(); });
    const QUrl nextPage("http://127.0.0.1:" + QString::number(next.serverPort()) + "/next");

    Window w;
    const QPointer<MyNetworkAccessManager> first = w.tab->networkAccessManager();
    SslBoxes boxes({QMessageBox::Yes});
    w.type(secure.url("/leaving-" + tag));
    QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("leaving"), 15000);
    const int asked = earlierYes ? 1 : 0;
    QTRY_COMPARE_WITH_TIMEOUT(untrusted.requestCount(firstImage), asked, 15000);
    QCOMPARE(boxes.count, asked);

    w.type(nextPage);
    QTRY_VERIFY_WITH_TIMEOUT(held, 15000);
    QCOMPARE(w.tab->networkAccessManager() != first, earlierYes);
    QSignalSpy errors(w.tab->networkAccessManager(), SIGNAL(sslErrors(QNetworkReply*,QList<QSslError>)));
    QList<QUrl> ended;
    connect(w.tab->networkAccessManager(), &QNetworkAccessManager::finished, this,
            [&](QNetworkReply* reply) { ended << reply->url(); });
    const QByteArray nextBody = page("next");
    held->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                QByteArray::number(nextBody.size()) + "\r\n\r\n" + nextBody);
    held->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("next"), 15000);
    // Whether the engine hands an unload handler's loads to the network at all depends on how far
    // the page's teardown has come (on a quiet machine it hands both): wait for those it handed.
    const auto lateInFlight = [&] {
        for (QNetworkReply* reply : w.tab->networkAccessManager()->findChildren<QNetworkReply*>())
            if (reply->url().path() == lateImage && !reply->isFinished())
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!lateInFlight(), 15000);
    QVERIFY(errors.size() <= 2);
    QCOMPARE(boxes.count, asked);
    QCOMPARE(other.requestCount(lateImage) + otherPort.requestCount(lateImage), 0);
    QCOMPARE(w.title(), QStringLiteral("next"));
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull() == earlierYes, 15000);
}

// After a Yes, a download from the self-signed host runs; a link to another page of that host
// loads meanwhile, and Reload loads it again once the download is done.
void tst_TabTrust::linkLoadsWhileDownloadRuns()
{
    Response file;
    file.contentType = "application/octet-stream";
    file.headers << qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"f.bin\""));
    QByteArray body;
    for (int i = 0; i < 150; ++i) {
        file.chunks << QByteArray(2000, char('a' + i % 26));
        body += file.chunks.last();
    }
    file.chunkIntervalMs = 20;
    untrusted.setResponse("/dl/f.bin", file);
    untrusted.setPage("/dl/other", page("other"));
    untrusted.setPage("/dl/start",
                      page("start", "<p><a id='file' href='/dl/f.bin'>file</a></p><p><a id='other' href='/dl/other'>"
                                    "other</a></p>"));

    Window w;
    const QString target = w.dir.filePath("f.bin");
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return target; });
    struct ClearAnswer {
        ~ClearAnswer() { FileDialogs::clearAnswer(); }
    } clearAnswer;
    SslBoxes boxes({QMessageBox::Yes});
    w.type(untrusted.url("/dl/start"));
    QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("start"), 15000);
    auto click = [&](const QString& id) {
        const QPoint at = w.tab->page()->mainFrame()->findFirstElement("#" + id).geometry().center();
        QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, at);
    };
    click("file");
    QTreeWidget* rows = w.page<downloads>()->torrentView();
    QTRY_COMPARE_WITH_TIMEOUT(rows->topLevelItemCount(), 1, 15000);
    const TorrentClient* client = w.window->clientForRow(0);
    QVERIFY(client);
    const QPointer<MyNetworkAccessManager> downloading = w.tab->networkAccessManager();

    click("other");
    QTRY_COMPARE_WITH_TIMEOUT(w.title(), QStringLiteral("other"), 15000);
    QVERIFY(!client->stopped);
    QCOMPARE(w.tab->urlBarText(), untrusted.url("/dl/other").toString());
    QCOMPARE(untrusted.requestCount("/dl/other"), 1);

    QTRY_VERIFY_WITH_TIMEOUT(client->stopped, 30000);
    QCOMPARE(rows->topLevelItem(0)->text(4), QStringLiteral("Complete"));
    QVERIFY(w.dir.readFile("f.bin") == body);
    QCOMPARE(untrusted.requestCount("/dl/f.bin"), 1);
    // The manager that served the download goes with it.
    QTRY_VERIFY_WITH_TIMEOUT(!downloading, 15000);

    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    w.tab->findChild<QPushButton*>("Reload_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    QCOMPARE(untrusted.requestCount("/dl/other"), 2);
    QCOMPARE(w.title(), QStringLiteral("other"));
}

// The manager the tab goes on with after letting go of a Yes serves all of it: the page, its
// frames, its scripts' cookies in the tab's jar, the Blocked Trackers and Blocked Content lists,
// the address bar's state and the disk cache; the one before goes once its replies have ended.
void tst_TabTrust::freshManagerServesTheTab()
{
    TestWorkdir rules;
    rules.writeFile("rules.txt", "blocked-tracker\n");
    const QString rulesFile = rules.filePath("rules.txt");
    TestWindow w(IniBuilder()
                     .group("general_settings")
                     .set("auto_load_images", true)
                     .set("javascript", true)
                     .group("tracker_blocker")
                     .set("block_trackers", true)
                     .set("tracker_blocker_file", rulesFile)
                     .group("encryption")
                     .set("block_mixed_content", true)
                     .group("cache")
                     .set("cache_type", 1)
                     .set("cache_dir", "./store"));
    w.window->show();
    untrusted.setPage("/asked", page("asked"));
    plain.setPixel("/plain.png");
    secure.setPixel("/ok.png");
    secure.setPixel("/blocked-tracker.png");
    secure.setPage("/frame", page("frame", "<script>document.cookie = 'fromframe=1';</script>"));
    secure.setPage("/fresh", page("fresh", "<iframe src='/frame'></iframe><img src='/ok.png'><img src='" +
                                               plain.url("/plain.png").toEncoded() +
                                               "'><img src='/blocked-tracker.png'>"
                                               "<script>document.cookie = 'fromscript=1';</script>"));
    secure.setPage("/after", page("after"));

    SslBoxes boxes({QMessageBox::Yes});
    Window::type(w.tab, untrusted.url("/asked"));
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("asked"), 15000);
    QCOMPARE(boxes.count, 1);
    const QPointer<MyNetworkAccessManager> first = w.tab->networkAccessManager();
    auto* firstCache = qobject_cast<QNetworkDiskCache*>(first->cache());
    QVERIFY(firstCache);
    const QString cacheFolder = firstCache->cacheDirectory();
    QList<QUrl> seenByFirst;
    connect(first, &QNetworkAccessManager::finished, this, [&](QNetworkReply* reply) { seenByFirst << reply->url(); });
    QSignalSpy changed(w.tab, &Browser::networkAccessManagerChanged);

    secure.clearRequests();
    Window::type(w.tab, secure.url("/fresh"));
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("fresh"), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(secure.requestCount("/ok.png"), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(w.tab->cookieJar()->cookiesForUrl(secure.url("/")).size() == 2, 15000);
    MyNetworkAccessManager* now = w.tab->networkAccessManager();
    QCOMPARE(changed.size(), 1);
    QVERIFY(now != first.data());
    QCOMPARE(w.tab->page()->networkAccessManager(), now);
    for (const char* path : {"/fresh", "/frame", "/ok.png", "/blocked-tracker.png"})
        QVERIFY2(!seenByFirst.contains(secure.url(path)), path);
    QCOMPARE(secure.requestCount("/frame"), 1);
    QCOMPARE(secure.requestCount("/blocked-tracker.png"), 0);
    QCOMPARE(plain.requestCount("/plain.png"), 0);
    QCOMPARE(now->cookieJar(), static_cast<QNetworkCookieJar*>(w.tab->cookieJar()));

    // The lists and the indicators of the tab follow the manager it goes on with.
    auto* trackers = qobject_cast<QTreeWidget*>(
        w.page<trackerblocker>()->ui->TrackerBlocker_stackedWidget->currentWidget());
    auto* mixed = qobject_cast<QTreeWidget*>(w.page<encryption>()->ui->BlockedMCB_stackedWidget->currentWidget());
    QVERIFY(trackers && mixed);
    QTRY_COMPARE_WITH_TIMEOUT(trackers->topLevelItemCount(), 1, 15000);
    QCOMPARE(trackers->topLevelItem(0)->text(0), secure.url("/blocked-tracker.png").toString());
    QTRY_COMPARE_WITH_TIMEOUT(mixed->topLevelItemCount(), 1, 15000);
    QCOMPARE(mixed->topLevelItem(0)->text(0), plain.url("/plain.png").toString());
    QCOMPARE(now->trackers(), 1);
    QCOMPARE(now->urlBar(), w.tab->urlBarText());
    QVERIFY(now->mixedContentBlocking());
    auto* cache = qobject_cast<QNetworkDiskCache*>(now->cache());
    QVERIFY(cache && cache != firstCache);
    QCOMPARE(cache->cacheDirectory(), cacheFolder);

    // The next request carries what the page's scripts stored.
    Window::type(w.tab, secure.url("/after"));
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("after"), 15000);
    const QByteArray cookies = secure.requestsFor("/after").value(0).header("Cookie");
    QVERIFY2(cookies.contains("fromscript=1") && cookies.contains("fromframe=1"), cookies.constData());
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 15000);
}

QTEST_MAIN(tst_TabTrust)
#include "tst_tabtrust.moc"
