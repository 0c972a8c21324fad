/*
 * Drives the Proxy page in a TestWindow against real proxy processes and a local HttpServer, and
 * checks the route each page load takes. initTestCase sets alias once, and every test skips if no
 * such name exists. setThenClear loads one page through an HTTP or SOCKS5 proxy, clears the proxy
 * and loads another directly, using the server's recorded requests and the proxy's log as
 * evidence. hoppingPerPageChangesProxy lists two proxies and checks that each load goes only
 * through the proxy picked for it.
 */
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QtTest>

#include "browser/mywebview.h"
#include "httpserver.h"
#include "proxy/proxy.h"
#include "proxyservers.h"
#include "seededdraws.h"
#include "testwindow.h"
#include "ui_proxy.h"

// A real tab's loads through real proxies on loopback: tinyproxy (HTTP) and microsocks (SOCKS5).
// Qt never proxies loopback addresses, so pages are addressed by a name that /etc/hosts maps
// to 127.0.0.1.
class tst_ProxyTraffic : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // No application proxy is set before each test, so a proxy applied in one test cannot carry
    // into the next.
    void init() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
    void setThenClear_data();
    void setThenClear();
    void hoppingPerPageChangesProxy();

private:
    QUrl pageUrl(const HttpServer& server, const QString& pathAndQuery) const
    {
        return QUrl(QStringLiteral("http://%1:%2%3").arg(alias).arg(server.port()).arg(pathAndQuery));
    }
    // Returns the first recorded request whose target matches exactly, or a default-constructed
    // one if none does.
    static RecordedRequest requestFor(const HttpServer& server, const QByteArray& target)
    {
        for (const RecordedRequest& request : server.requests())
            if (request.target == target)
                return request;
        return RecordedRequest();
    }
    // True only if load returns true and also sets ok; ok starts false, so a load that never sets
    // it counts as a failure.
    static bool loadOk(TestWindow& w, const QUrl& url)
    {
        bool ok = false;
        return w.load(url, 20000, &ok) && ok;
    }

    QString alias;
};

void tst_ProxyTraffic::initTestCase()
{
    alias = ProxyServer::loopbackAlias();
    if (alias.isEmpty())
        QSKIP("/etc/hosts maps no name but localhost to 127.0.0.1");
}

void tst_ProxyTraffic::setThenClear_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("HTTP, tinyproxy") << int(ProxyServer::Tinyproxy);
    QTest::newRow("SOCKS5, microsocks") << int(ProxyServer::Microsocks);
}

void tst_ProxyTraffic::setThenClear()
{
    QFETCH(int, kind);
    const bool http = kind == ProxyServer::Tinyproxy;

    TestWindow w;
    ProxyServer proxyServer{ProxyServer::Kind(kind)};
    QVERIFY2(proxyServer.start(), qPrintable(proxyServer.errorString()));
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/through", "<html><body>through</body></html>");
    server.setPage("/direct", "<html><body>direct</body></html>");

    Proxy* page = w.page<Proxy>();
    (http ? page->ui->ProxyTypeHTTP_radioButton : page->ui->ProxyTypeSOCKS5_radioButton)->click();
    page->ui->Proxy_lineEdit->setText(proxyServer.host());
    page->ui->Proxy_spinBox->setValue(proxyServer.port());
    page->ui->SetProxy_pushButton->click();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), proxyServer.type());

    const QByteArray tag = http ? "http" : "socks";
    // The destination as written in both proxies' logs: alias, a colon, then the server's port.
    const QByteArray peer = (alias + ':' + QString::number(server.port())).toLatin1();
    QVERIFY(loadOk(w, pageUrl(server, "/through?" + tag)));
    const RecordedRequest through = requestFor(server, "/through?" + tag);
    QCOMPARE(through.method, QByteArray("GET"));
    // tinyproxy is expected to add a Via header and to log the absolute URL. For microsocks there
    // must be no Via header, and its log must name the connected peer.
    if (http) {
        QVERIFY2(through.header("Via").contains("tinyproxy"), through.header("Via").constData());
        QVERIFY(proxyServer.logContains("GET http://" + peer + "/through?" + tag));
    } else {
        QVERIFY(!through.hasHeader("Via"));
        QVERIFY(proxyServer.logContains("connected to " + peer));
    }
    // Counts the proxied requests so far; after Clear Proxy this count must not grow.
    const int proxiedBefore = proxyServer.log().count(http ? "Request (" : "connected to");

    page->ui->ClearProxy_pushButton->click();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QVERIFY(loadOk(w, pageUrl(server, "/direct?" + tag)));
    const RecordedRequest direct = requestFor(server, "/direct?" + tag);
    QCOMPARE(direct.method, QByteArray("GET"));
    QVERIFY(!direct.hasHeader("Via"));
    QCOMPARE(proxyServer.log().count(http ? "Request (" : "connected to"), proxiedBefore);
}

void tst_ProxyTraffic::hoppingPerPageChangesProxy()
{
    TestWindow w;
    ProxyServer first(ProxyServer::Tinyproxy);
    ProxyServer second(ProxyServer::Tinyproxy);
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/hop", "<html><body>hop</body></html>");

    Proxy* page = w.page<Proxy>();
    // Both proxies are added as host:port entries; emitting readyForProxyChecking must then leave
    // exactly these two rows in the tree.
    for (const ProxyServer* proxyServer : {&first, &second})
        page->addProxyEntry(proxyServer->host() + ':' + QString::number(proxyServer->port()));
    emit page->readyForProxyChecking();
    QTreeWidget* tree = page->ui->ProxyFetcherChecker_treeWidget;
    QCOMPARE(tree->topLevelItemCount(), 2);
    page->ui->ProxyHoppingPageLoad_radioButton->click();

    // Each load goes through the proxy that its own load start picked; the picks alternate.
    const QList<uint> draws = seededDraws(seedWithChangingPicks(2, 3), 3);
    for (int i = 0; i < draws.size(); ++i) {
        const QByteArray target = "/hop?load" + QByteArray::number(i);
        QVERIFY(loadOk(w, pageUrl(server, QString::fromLatin1(target))));
        QTreeWidgetItem* picked = tree->topLevelItem(int(draws.at(i) % 2));
        QCOMPARE(tree->currentItem(), picked);
        // The picked row's port column shows which server carried the load; the other server must
        // not have logged this target.
        const ProxyServer& used = picked->text(1) == QString::number(first.port()) ? first : second;
        const ProxyServer& unused = &used == &first ? second : first;
        QVERIFY2(used.logContains(target + " HTTP/1.1"), target.constData());
        QVERIFY(!unused.logContains(target + " HTTP/1.1"));
        QVERIFY(requestFor(server, target).header("Via").contains("tinyproxy"));
    }
}

QTEST_MAIN(tst_ProxyTraffic)
#include "tst_proxytraffic.moc"
