/*
 * Tests how a browser tab turns typed text into an address, how HTTPS enforcing in the encryption
 * group upgrades typed addresses and clicked links to https, and when a failed https load falls
 * back to http. Window builds a shown TestWindow from an ini that turns images on, sets scripts as
 * asked and sets https_enforcing. It types into the tab's address bar and waits for loadFinished.
 * Two HttpServer instances serve the pages, one of them over https with a test CA trusted in
 * initTestCase, while closed ports, BreakingServer and PlainOnlyServer make connections fail. Most
 * checks record every reply the tab's network manager finishes through recordReplies, then assert
 * either that no http address appears or that the http address follows the https one.
 */
#include <QLineEdit>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebElement>
#include <QWebFrame>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pages/encryption.h"
#include "shell/mainwindow.h"
#include "testcertificates.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_encryption.h"

// Typed addresses, clicked links and the fall back to http, with and without HTTPS enforcing.
class tst_HttpsEnforcing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void typedAddressGetsScheme_data();
    void typedAddressGetsScheme();
    void typedTextForms_data();
    void typedTextForms();
    void typedHostAndPortLoads_data();
    void typedHostAndPortLoads();
    void clickedLinkForcedToHttps();
    void failedHttpsPageFallsBackToHttp();
    void failedImageOfRequestedHostStays_data();
    void failedImageOfRequestedHostStays();
    void servedErrorPageDoesNotFallBack();
    void failedImageOfOtherHostDoesNothing();
    void cancelledLoadDoesNotFallBack();
    void fallbackOnlyWhereEnforcingUpgraded_data();
    void fallbackOnlyWhereEnforcingUpgraded();
    void pageOwnNavigationNeverFallsBack_data();
    void pageOwnNavigationNeverFallsBack();

private:
    // Test window whose config turns images on, turns scripts on or off as asked and sets
    // https_enforcing as asked; tab comes from TestWindow.
    struct Window : TestWindow {
        explicit Window(bool enforcing, bool scripts = false)
            : TestWindow(IniBuilder()
                             .group("general_settings")
                             .set("auto_load_images", true)
                             .set("javascript", scripts)
                             .group("encryption")
                             .set("https_enforcing", enforcing))
        {
            window->show();
        }
        // Types text into the tab's address bar and presses Return. Returns true when the web view
        // emits loadFinished within 15 seconds, whether the load succeeded or failed, so callers
        // check url and title separately.
        bool type(const QString& text)
        {
            QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
            auto* bar = tab->findChild<QLineEdit*>("URL_lineEdit");
            bar->setText(text);
            QTest::keyClick(bar, Qt::Key_Return);
            return loaded.wait(15000);
        }
    };
    // host:port/path with no scheme
    static QString bare(const HttpServer& server, const QString& path)
    {
        return server.host() + ":" + QString::number(server.port()) + path;
    }

    // The https server; the test CA that signs its certificate is trusted in initTestCase.
    HttpServer secure{HttpServer::Https};
    HttpServer plain;
};

void tst_HttpsEnforcing::initTestCase()
{
    // Certificates are created and their CA trusted before either server starts.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    QVERIFY(plain.start());
    QVERIFY(secure.start());
    // Both servers serve the same /page and /target, so tests tell which one answered by URL
    // scheme and request counts.
    for (HttpServer* server : {&plain, &secure}) {
        server->setPage("/page", "<html><head><title>page</title></head><body>p</body></html>");
        server->setPage("/target", "<html><head><title>target</title></head><body>t</body></html>");
    }
    // An http link to the https server: only forcing https makes it work.
    secure.setPage("/links", "<html><head><title>links</title></head><body><a id='l' href='http://" +
                                 bare(secure, "/target").toUtf8() + "'>go</a></body></html>");
    // Sends 600 bytes and never finishes the answer, so a load of it can be stopped while it is
    // still running.
    secure.setNeverEnding("/endless", QByteArray(600, ' '));
}

void tst_HttpsEnforcing::typedAddressGetsScheme_data()
{
    QTest::addColumn<bool>("enforcing");
    QTest::addColumn<bool>("withScheme");
    QTest::addColumn<QString>("expectedScheme");
    // The third row types http explicitly with enforcing on: an explicit scheme must be kept.
    QTest::newRow("bare, enforcing") << true << false << "https";
    QTest::newRow("bare, not enforcing") << false << false << "http";
    QTest::newRow("http typed, enforcing") << true << true << "http";
}

void tst_HttpsEnforcing::typedAddressGetsScheme()
{
    QFETCH(bool, enforcing);
    QFETCH(bool, withScheme);
    QFETCH(QString, expectedScheme);
    Window w(enforcing);
    // The expected scheme chooses the server. A wrong scheme therefore reaches a server that
    // cannot answer it, and the title or request count check fails.
    HttpServer& server = expectedScheme == "https" ? secure : plain;
    const QString text = withScheme ? server.url("/page?typed").toString() : bare(server, "/page?typed");
    server.clearRequests();
    QVERIFY(w.type(text));
    QCOMPARE(w.tab->webView()->url().scheme(), expectedScheme);
    // Exactly one request: there was no second attempt under the other scheme.
    QCOMPARE(server.requestCount("/page"), 1);
    QCOMPARE(w.tab->webView()->title(), QStringLiteral("page"));
}

void tst_HttpsEnforcing::typedTextForms_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("loaded");
    // Each row gives the typed text, the prefix given to an address without a scheme, and the
    // expected result; blanks around the text are trimmed before anything else.
    QTest::newRow("blanks around") << "  127.0.0.1:8080/p?x \t" << "http://" << "http://127.0.0.1:8080/p?x";
    QTest::newRow("name and port with a path") << "localhost:8080/p" << "http://" << "http://localhost:8080/p";
    // host:port with nothing after the port takes the prefix, here https.
    QTest::newRow("name and port") << "example.com:8443" << "https://" << "https://example.com:8443";
    QTest::newRow("name and port with a query") << "example.com:8443?q=1" << "http://" << "http://example.com:8443?q=1";
    QTest::newRow("bare host") << " example.com/a " << "https://" << "https://example.com/a";
    QTest::newRow("scheme kept") << " ftp://example.com/a" << "https://" << "ftp://example.com/a";
    // Text that already has a scheme, such as about: or mailto:, keeps it and gets no prefix.
    QTest::newRow("about: kept") << "about:blank" << "http://" << "about:blank";
    QTest::newRow("letters after the colon") << "mailto:someone@example.com" << "http://"
                                             << "mailto:someone@example.com";
    // An empty prefix adds no scheme, so the trimmed text is taken as the address.
    QTest::newRow("no Encryption page: as typed, trimmed") << " example.com:8443 " << "" << "example.com:8443";
}

// Only the address is worked out: nothing here is loaded.
void tst_HttpsEnforcing::typedTextForms()
{
    QFETCH(QString, typed);
    QFETCH(QString, prefix);
    QFETCH(QString, loaded);
    QCOMPARE(Browser::typedAddress(typed, prefix).toString(), loaded);
}

void tst_HttpsEnforcing::typedHostAndPortLoads_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("padding");
    QTest::newRow("localhost and port") << "localhost" << "" << "";
    QTest::newRow("with a scheme, blanks around") << "127.0.0.1" << "http://" << "  ";
}

void tst_HttpsEnforcing::typedHostAndPortLoads()
{
    QFETCH(QString, host);
    QFETCH(QString, scheme);
    QFETCH(QString, padding);
    Window w(false);
    // The data tag with blanks turned into dashes gives each row its own query, for example
    // "localhost and port" becomes /page?localhost-and-port.
    const QString query = "/page?" + QString(QTest::currentDataTag()).replace(' ', '-');
    const QString address = host + ":" + QString::number(plain.port()) + query;
    // Padding goes on both ends, outside any scheme, so trimming is checked with a real load.
    QVERIFY(w.type(padding + scheme + address + padding));
    // Enforcing is off, so host:port without a scheme loads as http.
    QCOMPARE(w.tab->webView()->url().toString(), "http://" + address);
    QCOMPARE(w.tab->webView()->title(), QStringLiteral("page"));
}

void tst_HttpsEnforcing::clickedLinkForcedToHttps()
{
    Window w(true);
    // /links holds an http link to the https server's own host and port.
    QVERIFY(w.type(secure.url("/links").toString()));
    secure.clearRequests();
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    // Clicks the centre of the link's rendered box, so the click goes through the page's own link
    // handling.
    const QPoint at = w.tab->page()->mainFrame()->findFirstElement("#l").geometry().center();
    QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(loaded.wait(15000));
    QCOMPARE(w.tab->webView()->url(), secure.url("/target"));
    // A single request: the link went straight to https.
    QCOMPARE(secure.requestCount("/target"), 1);
}

// A port nobody listens on: every connection to it is refused at once.
static quint16 closedPort()
{
    // Listens on a free local port and returns it; probe is closed when the function returns,
    // leaving nothing on that port.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Every address the tab's manager finished a reply for, in order.
static QSharedPointer<QList<QUrl>> recordReplies(Browser* tab)
{
    // The lambda holds the shared list, so the list lives as long as the connection and the test
    // reads the same list. tab is the connection's context, so the connection ends when the tab is
    // deleted.
    auto seen = QSharedPointer<QList<QUrl>>::create();
    QObject::connect(tab->networkAccessManager(), &QNetworkAccessManager::finished, tab,
                     [seen](QNetworkReply* reply) { seen->append(reply->url()); });
    return seen;
}

static bool anyPlainHttp(const QList<QUrl>& urls)
{
    // True if any recorded reply was over plain http.
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.scheme() == "http"; });
}

void tst_HttpsEnforcing::failedHttpsPageFallsBackToHttp()
{
    Window w(true);
    const quint16 port = closedPort();
    const auto replies = recordReplies(w.tab);
    auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    // No scheme, so enforcing makes the first attempt https.
    bar->setText("127.0.0.1:" + QString::number(port) + "/page");
    QTest::keyClick(bar, Qt::Key_Return);
    const QUrl https("https://127.0.0.1:" + QString::number(port) + "/page");
    const QUrl http("http://127.0.0.1:" + QString::number(port) + "/page");
    // Waits for the http attempt to appear, then checks the https attempt came before it.
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(http), 15000);
    QCOMPARE(replies->first(), https);
    // The http attempt failing too ends it: http replies never fall back.
    QCoreApplication::processEvents();
    // Only one https attempt: the failed http reply did not start the chain again.
    QCOMPARE(replies->count(https), 1);
}

void tst_HttpsEnforcing::failedImageOfRequestedHostStays_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("port refused") << true;
    QTest::newRow("missing image") << false;
}

// A resource of the typed host that fails is no reason to take the tab to its http address.
void tst_HttpsEnforcing::failedImageOfRequestedHostStays()
{
    QFETCH(bool, refused);
    Window w(true);
    // refused points the image at a closed port on the typed host; otherwise the image is a path
    // the https server does not serve.
    const QUrl image = refused ? QUrl("https://127.0.0.1:" + QString::number(closedPort()) + "/img.png")
                               : secure.url("/missing.png");
    const QString path = refused ? "/with-image" : "/with-missing-image";
    // The path differs per row so the two rows' pages do not overwrite each other on the shared
    // server.
    secure.setPage(path, "<html><head><title>img</title></head><body><img src='" + image.toEncoded() +
                             "'></body></html>");
    const auto replies = recordReplies(w.tab);
    QVERIFY(w.type(secure.url(path).toString()));
    // Waits until the image reply has finished, then runs pending events so any fall back it
    // started would already be recorded.
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(image), 15000);
    QCoreApplication::processEvents();
    for (const QUrl& url : *replies)
        QVERIFY2(url.scheme() != "http", qPrintable(url.toString()));
    // No load on its way elsewhere either.
    QCOMPARE(w.tab->page()->mainFrame()->requestedUrl(), secure.url(path));
    // The tab still shows the typed https page.
    QCOMPARE(w.tab->webView()->url(), secure.url(path));
}

// The page's host answered over https, with an error status: https is served, nothing falls back.
void tst_HttpsEnforcing::servedErrorPageDoesNotFallBack()
{
    Window w(true);
    const auto replies = recordReplies(w.tab);
    const QUrl missing = secure.url("/no-such-page");
    QVERIFY(w.type(missing.toString()));
    // QTRY_VERIFY polls with its default timeout, enough for a local server.
    QTRY_VERIFY(replies->contains(missing));
    QCoreApplication::processEvents();
    for (const QUrl& url : *replies)
        QVERIFY2(url.scheme() != "http", qPrintable(url.toString()));
    // The frame's requested URL is still the missing https page, so no other load was started.
    QCOMPARE(w.tab->page()->mainFrame()->requestedUrl(), missing);
    QCOMPARE(w.tab->webView()->url(), missing);
}

void tst_HttpsEnforcing::failedImageOfOtherHostDoesNothing()
{
    Window w(true);
    const QString port = QString::number(closedPort());
    const QUrl image("https://localhost:" + port + "/other.png");
    secure.setPage("/other-image", "<html><head><title>other</title></head><body><img src='" +
                                       image.toEncoded() + "'></body></html>");
    const auto replies = recordReplies(w.tab);
    QVERIFY(w.type(secure.url("/other-image").toString()));
    QTRY_VERIFY(replies->contains(image));
    QCoreApplication::processEvents();
    for (const QUrl& url : *replies)
        QVERIFY2(url.scheme() != "http", qPrintable(url.toString()));
    QCOMPARE(w.tab->webView()->url(), secure.url("/other-image"));
}

void tst_HttpsEnforcing::cancelledLoadDoesNotFallBack()
{
    Window w(true);
    const auto replies = recordReplies(w.tab);
    auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    bar->setText(secure.url("/endless").toString());
    QTest::keyClick(bar, Qt::Key_Return);
    // Stopping only after the server has seen the request ensures there is a reply in flight to
    // cancel.
    QVERIFY(secure.waitForRequest("/endless"));
    w.tab->webView()->stop();
    // The stopped reply still finishes and is recorded; none of the recorded replies may be http.
    QTRY_VERIFY(replies->contains(secure.url("/endless")));
    QCoreApplication::processEvents();
    for (const QUrl& url : *replies)
        QVERIFY2(url.scheme() != "http", qPrintable(url.toString()));
}

namespace {
// A port on which https breaks the way an attacker on the path can make it break: every
// connection reset at once, or the handshake stopped half way.
class BreakingServer : public QTcpServer
{
public:
    // Reset drops each connection on arrival; HalfHandshake answers the first bytes with a fixed
    // partial reply and closes.
    enum Way { Reset, HalfHandshake };
    explicit BreakingServer(Way way) : way(way)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                // Written as this->way because the constructor's parameter of the same name is not
                // captured by the lambda.
                if (this->way == Reset) {
                    // abort closes the socket at once, without an orderly shutdown.
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                // Waits for the client's first bytes before answering, so the reply comes after
                // the client has started the handshake.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    // The start of a ServerHello, then the end of the connection.
                    socket->write(QByteArray::fromHex("160303004a020000460303"));
                    socket->disconnectFromHost();
                });
                // Each socket deletes itself once the client side is gone.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    Way way;
};

// A plain http port as ordinary servers run one: a TLS handshake gets a 400 and the end of the
// connection, a plain request a page. Counts the plain requests.
class PlainOnlyServer : public QTcpServer
{
public:
    PlainOnlyServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray data = socket->readAll();
                    // A first byte of 0x16 takes the handshake branch; anything else counts as a
                    // plain request.
                    if (!data.startsWith('\x16'))
                        ++plainRequests;
                    socket->write(data.startsWith('\x16')
                                      ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                      : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Read by the test at the end: any non-zero value means an http request reached this port.
    int plainRequests = 0;
};
} // namespace

void tst_HttpsEnforcing::fallbackOnlyWhereEnforcingUpgraded_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("fallsBack");
    // An address typed as https fails in each of three ways, and none of them may fall back.
    for (const char* failure : {"refused", "reset", "half handshake"})
        QTest::newRow(qPrintable(QString("typed https, ") + failure)) << "typed https" << QString(failure) << false;
    QTest::newRow("the page's https link, reset") << "https link" << "reset" << false;
    // Typed without a scheme, so enforcing made it https; this is the case that falls back.
    QTest::newRow("typed without scheme, reset") << "typed bare" << "reset" << true;
    // The tab gets an http link and upgrades it to https at the click.
    QTest::newRow("http link upgraded at the click, refused") << "http link" << "refused" << true;
    // The page is served with an http href that enforcing must show as https in the loaded page.
    QTest::newRow("http link the page rewrote, half handshake") << "rewritten link" << "half handshake" << true;
}

// An address typed or written as https never falls back to http: anyone on the path can break
// its connection. Only one that enforcing made https does.
void tst_HttpsEnforcing::fallbackOnlyWhereEnforcingUpgraded()
{
    QFETCH(QString, how);
    QFETCH(QString, failure);
    QFETCH(bool, fallsBack);
    // Made for every row but listens only for the reset and half handshake rows; refused uses a
    // closed port.
    BreakingServer breaking(failure == "reset" ? BreakingServer::Reset : BreakingServer::HalfHandshake);
    quint16 port = 0;
    if (failure == "refused") {
        port = closedPort();
    } else {
        QVERIFY(breaking.listen(QHostAddress::LocalHost));
        port = breaking.serverPort();
    }
    // The tag made safe for a URL and an attribute: "typed https, reset" becomes
    // typed-https-reset; the apostrophe is removed because it would end the single-quoted href.
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',').remove('\'');
    // Each row gets its own target, so replies from earlier rows cannot match.
    const QString bareTarget = "127.0.0.1:" + QString::number(port) + "/target?" + tag;
    const QUrl https("https://" + bareTarget);
    const QUrl http("http://" + bareTarget);

    Window w(true);
    const auto replies = recordReplies(w.tab);
    // Made before any load so no loadFinished is missed.
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    if (how == "typed https" || how == "typed bare") {
        auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
        bar->setText(how == "typed bare" ? bareTarget : https.toString());
        QTest::keyClick(bar, Qt::Key_Return);
    } else if (how == "http link") {
        // Emitting the page's linkClicked directly makes the tab act as if the page reported a
        // click on the http address, with no page rendered.
        emit w.tab->page()->linkClicked(http);
    } else {
        const QString path = "/link-" + tag;
        const QUrl written = how == "https link" ? https : http;
        secure.setPage(path, "<html><head><title>link</title></head><body><a id='l' href='" + written.toEncoded() +
                                 "'>go</a></body></html>");
        QVERIFY(w.type(secure.url(path).toString()));
        // Both the https link and the rewritten http link must read as https in the loaded page
        // before the click.
        QCOMPARE(w.tab->page()->mainFrame()->findFirstElement("#l").attribute("href"), https.toString());
        // Drops the loadFinished from loading the link page, so the wait below sees only the
        // click's load.
        loaded.clear();
        const QPoint at = w.tab->page()->mainFrame()->findFirstElement("#l").geometry().center();
        QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, at);
    }
    // Every row first tries https.
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(https), 15000);
    if (fallsBack) {
        // Seeing the http attempt is enough; whether it succeeds is not checked.
        QTRY_VERIFY_WITH_TIMEOUT(replies->contains(http), 15000);
        return;
    }
    // With no fall back expected, waits for the load to end, then runs pending events so a late
    // fall back would still be recorded.
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    QCoreApplication::processEvents();
    QVERIFY2(!anyPlainHttp(*replies), qPrintable(QUrl::toStringList(*replies).join(' ')));
    // The frame is still on the https address, so no http load is on its way either.
    QCOMPARE(w.tab->page()->mainFrame()->requestedUrl().scheme(), QStringLiteral("https"));
}

void tst_HttpsEnforcing::pageOwnNavigationNeverFallsBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("otherPort");
    // Each way the page can leave, either cut off by its own server or sent to another port that
    // has no TLS.
    QTest::newRow("script location, cut off") << "script" << false;
    QTest::newRow("form POST, cut off") << "form" << false;
    QTest::newRow("server redirect, cut off") << "redirect" << false;
    QTest::newRow("script location, other port without TLS") << "script" << true;
    QTest::newRow("server redirect, other port without TLS") << "redirect" << true;
}

// The typed address went over https because enforcing made it so; where the page then goes is the
// page's (or its server's) https address, which never falls back, on any path or port of that host.
void tst_HttpsEnforcing::pageOwnNavigationNeverFallsBack()
{
    QFETCH(QString, how);
    QFETCH(bool, otherPort);
    // Gives each row its own paths on the shared server; spaces become dashes and commas are
    // dropped.
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    // Either the page's own server ends the answer half way, or a plain http server on another
    // port of the same host fails the handshake: both fall back when only the host is compared.
    QUrl target;
    // Made for every row but listens only in the other-port rows.
    PlainOnlyServer plainPort;
    if (otherPort) {
        QVERIFY(plainPort.listen(QHostAddress::LocalHost));
        // https on a port that speaks only plain http, so the handshake gets a 400 and the
        // connection ends.
        target = QUrl("https://127.0.0.1:" + QString::number(plainPort.serverPort()) + "/x-" + tag);
    } else {
        target = secure.url("/cut-" + tag);
        // The body is shorter than the claimed length, so the answer ends before it is complete.
        Response cut;
        cut.body = "<html><body>half";
        cut.claimedLength = 100000;
        secure.setResponse(target.path(), cut);
    }
    const QString start = "/start-" + tag;
    if (how == "redirect") {
        // The start page itself is a server redirect to the target.
        secure.setRedirect(start, target.toString());
    } else {
        // script sets location; form posts a one-field form that a script submits. Both need
        // JavaScript, which is why the Window below turns scripts on.
        const QByteArray go = how == "script"
                                  ? "<script>location = '" + target.toEncoded() + "';</script>"
                                  : "<form method='post' action='" + target.toEncoded() +
                                        "'><input name='a' value='b'></form><script>document.forms[0].submit();</script>";
        secure.setPage(start, "<html><head><title>start</title></head><body>" + go + "</body></html>");
    }

    Window w(true, true);
    const auto replies = recordReplies(w.tab);
    auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    // Typed without a scheme, so enforcing upgrades only the start page; the page's own next step
    // is what is checked.
    bar->setText(bare(secure, start));
    QTest::keyClick(bar, Qt::Key_Return);
    // Waits until the target's reply has finished, whatever its outcome.
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(target), 15000);
    // The first reply is the start page over https.
    QCOMPARE(replies->first(), secure.url(start));
    // A fall back loads at once, from the failed reply's handler.
    QCOMPARE(w.tab->page()->mainFrame()->requestedUrl().scheme(), QStringLiteral("https"));
    QCoreApplication::processEvents();
    // No http request was made at any point, including later ones, after pending events ran.
    QVERIFY2(!anyPlainHttp(*replies), qPrintable(QUrl::toStringList(*replies).join(' ')));
    // The plain port saw no plain request, so no fall back reached it directly either.
    QCOMPARE(plainPort.plainRequests, 0);
}

QTEST_MAIN(tst_HttpsEnforcing)
#include "tst_httpsenforcing.moc"
