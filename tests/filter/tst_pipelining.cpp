/*
 * One data-driven test decides when the request filter marks a request as pipelining-allowed. Each
 * row builds a fresh TestWindow, sets the General page's box and the Proxy page's host field, and
 * may take the Proxy page out of its scroll area. It then sends one request through the tab's
 * manager and reads the attribute from the request the reply carries.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QNetworkReply>
#include <QtTest>

#include <memory>

#include "browser/general.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "proxy/proxy.h"
#include "browser/mywebview.h"
#include "testwindow.h"
#include "ui_general.h"
#include "ui_mainwindow.h"
#include "ui_proxy.h"

// The request filter allows HTTP pipelining only with the General page's box checked, while the
// Proxy page's host field is empty, and never for POST or without the Proxy page.
class tst_Pipelining : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(server.start()); }
    void condition_data();
    void condition();

private:
    // Serves every row's request.
    HttpServer server;
};

void tst_Pipelining::condition_data()
{
    QTest::addColumn<bool>("box");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<bool>("proxyPage");
    QTest::addColumn<bool>("pipelined");

    QTest::newRow("box off") << false << QString() << QByteArray("GET") << true << false;
    QTest::newRow("GET, no host") << true << QString() << QByteArray("GET") << true << true;
    QTest::newRow("HEAD, no host") << true << QString() << QByteArray("HEAD") << true << true;
    QTest::newRow("POST, no host") << true << QString() << QByteArray("POST") << true << false;
    // Only the field counts, not whether a proxy was applied.
    QTest::newRow("host typed") << true << QStringLiteral("127.0.0.1") << QByteArray("GET") << true << false;
    // A host field holding only a space still counts as filled.
    QTest::newRow("blank host") << true << QStringLiteral(" ") << QByteArray("GET") << true << false;
    QTest::newRow("no Proxy page") << true << QString() << QByteArray("GET") << false << false;
}

void tst_Pipelining::condition()
{
    QFETCH(bool, box);
    QFETCH(QString, host);
    QFETCH(QByteArray, operation);
    QFETCH(bool, proxyPage);
    QFETCH(bool, pipelined);

    TestWindow w;
    w.page<general>()->ui->HttpPipeline_checkBox->setChecked(box);
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    page->ui->Proxy_lineEdit->setText(host);
    if (!proxyPage)
        delete w.window->ui->Proxy_scrollArea->takeWidget();

    // The data tag makes each row's path distinct, for example "/pipelining?box_off".
    const QString path = QStringLiteral("/pipelining?") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    QNetworkRequest request(server.url(path));
    QNetworkAccessManager* manager = w.tab->networkAccessManager();
    // POST sends the body "a=1", HEAD uses head, and anything else is a GET.
    std::unique_ptr<QNetworkReply> reply(operation == "POST" ? manager->post(request, QByteArray("a=1"))
                                         : operation == "HEAD" ? manager->head(request)
                                                               : manager->get(request));
    // Read from the reply's request, which carries the attribute as the filter left it.
    QCOMPARE(reply->request().attribute(QNetworkRequest::HttpPipeliningAllowedAttribute).toBool(), pipelined);
    // Waits up to ten seconds so the reply is not destroyed while its request is still running.
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
}

QTEST_MAIN(tst_Pipelining)
#include "tst_pipelining.moc"
