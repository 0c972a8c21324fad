#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QVBoxLayout>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pageload.h"
#include "modalanswerer.h"
#include "testworkdir.h"

// The tab's questions: the self-signed certificate and the login dialog, answered by the test.
class tst_Tls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void selfSignedQuestion_data();
    void selfSignedQuestion();
    void questionOutlivesReply_data();
    void questionOutlivesReply();
    void loginSendsCredentials();
    void loginCancelledLeavesUnauthorised();

private:
    bool load(const QUrl& url, bool* ok = nullptr);

    HttpServer untrusted{HttpServer::Https};
    HttpServer plain;
    TestWorkdir* dir = nullptr;
    QWidget* host = nullptr;
    Browser* tab = nullptr;
};

void tst_Tls::initTestCase()
{
    untrusted.useUntrustedCertificate(true);
    untrusted.setPage("/secure", "<html><head><title>Secure</title></head><body>ok</body></html>");
    QVERIFY(untrusted.start());

    Response secret;
    secret.body = "<html><head><title>Secret</title></head><body>in</body></html>";
    secret.basicAuthUser = "alice";
    secret.basicAuthPassword = "s3cret:pw";
    secret.authRealm = "vault";
    plain.setResponse("/secret", secret);
    QVERIFY(plain.start());
}

void tst_Tls::init()
{
    dir = new TestWorkdir;
    host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    tab = new Browser(host, "about:blank");
    layout->addWidget(tab);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host));
}

void tst_Tls::cleanup()
{
    delete host;
    delete dir;
}

bool tst_Tls::load(const QUrl& url, bool* ok)
{
    return loadAndWait(tab->webView(), url, 15000, ok);
}

void tst_Tls::selfSignedQuestion_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes loads the page") << true;
    QTest::newRow("No fails it") << false;
}

void tst_Tls::selfSignedQuestion()
{
    QFETCH(bool, yes);
    QSignalSpy errors(tab->networkAccessManager(), SIGNAL(sslErrors(QNetworkReply*,QList<QSslError>)));
    untrusted.clearRequests();
    ModalAnswerer answer(ModalAnswerer::clickStandardButton(yes ? QMessageBox::Yes : QMessageBox::No));
    const QUrl url = untrusted.url("/secure?" + QString::number(yes));
    bool ok = false;
    QVERIFY(load(url, &ok));
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenTitle(), QStringLiteral("SSL Error!"));

    // The question lists every error up to the self-signed one.
    QVERIFY(!errors.isEmpty());
    const auto list = errors.first().value(1).value<QList<QSslError>>();
    QString expected = "The following SSL errors occured:\n\n";
    for (const QSslError& error : list) {
        expected += "\t" + error.errorString() + "\n";
        if (error.error() == QSslError::SelfSignedCertificate)
            break;
    }
    expected += "\nDo you still want to continue?";
    QCOMPARE(answer.seenText(), expected);

    QCOMPARE(ok, yes);
    if (yes)
        QCOMPARE(tab->webView()->title(), QStringLiteral("Secure"));
    QCOMPARE(untrusted.requestCount("/secure") > 0, yes);
}

void tst_Tls::questionOutlivesReply_data()
{
    selfSignedQuestion_data();
}

// The page goes elsewhere while the question is open, which drops the pending reply.
void tst_Tls::questionOutlivesReply()
{
    QFETCH(bool, yes);
    QPointer<QNetworkReply> pending;
    bool dropped = false;
    ModalAnswerer answer([&](QWidget* box) {
        for (QNetworkReply* reply : tab->networkAccessManager()->findChildren<QNetworkReply*>())
            if (reply->url().path() == QLatin1String("/secure"))
                pending = reply;
        if (pending) {
            tab->webView()->load(QUrl("about:blank"));
            QDeadlineTimer deadline(10000);
            while (pending && !deadline.hasExpired())
                QTest::qWait(20);
            dropped = pending.isNull();
        }
        ModalAnswerer::clickStandardButton(yes ? QMessageBox::Yes : QMessageBox::No)(box);
    });
    tab->webView()->load(untrusted.url("/secure?gone" + QString::number(yes)));
    QVERIFY(answer.waitAnswered(15000));
    QVERIFY(dropped);
    QTRY_COMPARE(tab->webView()->url(), QUrl("about:blank"));
    // The tab still works after the answer.
    QVERIFY(load(plain.url("/after?gone" + QString::number(yes))));
}

void tst_Tls::loginSendsCredentials()
{
    QString prompt;
    Qt::TextFormat format = Qt::AutoText;
    ModalAnswerer answer([&](QWidget* dialog) {
        QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>();
        QCOMPARE(fields.size(), 2);
        fields[0]->setText("alice");
        fields[1]->setText("s3cret:pw");
        QCOMPARE(fields[1]->echoMode(), QLineEdit::Password);
        for (QLabel* label : dialog->findChildren<QLabel*>())
            if (label->text().startsWith("Enter with")) {
                prompt = label->text();
                format = label->textFormat();
            }
        ModalAnswerer::clickStandardButton(QMessageBox::Ok)(dialog);
    });
    bool ok = false;
    QVERIFY(load(plain.url("/secret"), &ok));
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenTitle(), QStringLiteral("HTTP Authentication"));
    QCOMPARE(prompt, "Enter with username and password for: " + plain.url("/secret").toString());
    QCOMPARE(format, Qt::PlainText);
    QVERIFY(ok);
    QCOMPARE(tab->webView()->title(), QStringLiteral("Secret"));
    const QList<RecordedRequest> requests = plain.requestsFor("/secret");
    QCOMPARE(requests.last().header("Authorization"), "Basic " + QByteArray("alice:s3cret:pw").toBase64());
}

void tst_Tls::loginCancelledLeavesUnauthorised()
{
    plain.clearRequests();
    ModalAnswerer answer(ModalAnswerer::clickStandardButton(QMessageBox::Cancel));
    QVERIFY(load(plain.url("/secret?cancel")));
    QVERIFY(answer.answered());
    QCOMPARE(tab->webView()->title(), QStringLiteral("401 Unauthorized"));
    for (const RecordedRequest& request : plain.requestsFor("/secret"))
        QVERIFY(!request.hasHeader("Authorization"));
}

QTEST_MAIN(tst_Tls)
#include "tst_tls.moc"
