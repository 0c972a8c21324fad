/*
 * Drives a Browser tab through TLS certificate failures and HTTP basic authentication, checking
 * which boxes come up, what they say, which requests reach the test servers and which replies
 * finish. initTestCase starts every server once, so tests keep their requests apart with per-test
 * paths, queries or data tags, and some restart a server so that fresh connections present its
 * certificate again. init builds a host widget around a tab on about:blank and cleanup deletes it;
 * tests using Window or TestWindow get a window of their own with settings built by IniBuilder.
 * QuestionCounter and ModalAnswerer answer the modal boxes, while recordReplies collects finished
 * reply addresses across manager replacements so tests can wait for a request to end and then
 * count questions and server hits.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSettings>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWebElement>
#include <QWebFrame>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "pageload.h"
#include "modalanswerer.h"
#include "shell/filedialogs.h"
#include "shell/startup.h"
#include "testcertificates.h"
#include "testwindow.h"
#include "testworkdir.h"

namespace {

// Answers every "SSL Error!" box and counts them, however many come up: with the answers in
// order, the last one for every box after them.
class QuestionCounter : public QObject
{
public:
    // A single answer becomes a one-element list, so every box gets that same button.
    explicit QuestionCounter(QMessageBox::StandardButton button) : QuestionCounter(QList<QMessageBox::StandardButton>{button}) {}
    // Polling starts at construction and lives as long as the counter, whose QTimer member stops
    // with it; answers must hold at least one button, since the lambda reads answers.last().
    explicit QuestionCounter(const QList<QMessageBox::StandardButton>& answers) : answers(answers)
    {
        // The timer also fires inside the nested event loop of an open box, so each tick looks at
        // whatever modal widget is active at that moment.
        connect(&timer, &QTimer::timeout, this, [this] {
            // Only message boxes titled "SSL Error!" are handled; login dialogs and other modals
            // are left for ModalAnswerer or stay open.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->windowTitle() != QLatin1String("SSL Error!"))
                return;
            // A box already answered can still be the active modal until its loop returns, so it
            // is skipped here; a QPointer to a deleted box reads null, so a new box at the same
            // address is not taken for the old one.
            for (const QPointer<QMessageBox>& old : qAsConst(seen))
                if (old.data() == box)
                    return;
            // The box is recorded before answering, so count() already includes it when the answer
            // and the before hook run.
            seen << box;
            texts << box->text();
            // Counts the visible SSL boxes among the top-level widgets at this moment; tests
            // compare mostAtOnce with 1 to show that boxes never stack.
            int shown = 0;
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (qobject_cast<QMessageBox*>(widget) && widget->isVisible() &&
                    widget->windowTitle() == QLatin1String("SSL Error!"))
                    ++shown;
            mostAtOnce = qMax(mostAtOnce, shown);
            // Runs while this box is still open, with count() already including it, so a test can
            // act in the middle of a question.
            if (before)
                before();
            // count() - 1 is this box's position: with {Yes, No} the first box gets Yes, the
            // second No, and the third asks for index 2, which value() turns into the default
            // answers.last(), No.
            const QMessageBox::StandardButton button = this->answers.value(count() - 1, this->answers.last());
            // A box without the chosen button is closed through reject() instead, so polling never
            // waits on it.
            if (QAbstractButton* answer = box->button(button))
                answer->click();
            else
                box->reject();
        });
        timer.start(20);
    }
    // One entry in texts per distinct box, so this is the number of questions asked.
    int count() const { return texts.size(); }

    // Each box's text, in the order the boxes appeared.
    QStringList texts;
    int mostAtOnce = 0;  // SSL boxes on screen together
    std::function<void()> before;  // runs before each answer

private:
    QList<QMessageBox::StandardButton> answers;
    QTimer timer;
    QList<QPointer<QMessageBox>> seen;
};

// Every address the tab's managers finished a reply for, in order: the tab goes on with a fresh
// manager once it let go of what a Yes trusted.
QSharedPointer<QList<QUrl>> recordReplies(Browser* tab)
{
    // The list is shared by both lambdas and the caller, so it outlives any manager the tab
    // replaces; tab is the connection context, so recording stops when the tab is destroyed.
    auto seen = QSharedPointer<QList<QUrl>>::create();
    auto record = [seen](QNetworkReply* reply) { seen->append(reply->url()); };
    // Hooks the manager in use now; later managers are hooked as networkAccessManagerChanged
    // announces them, or replies after a letting go would never be recorded and waits on them
    // would time out.
    QObject::connect(tab->networkAccessManager(), &QNetworkAccessManager::finished, tab, record);
    QObject::connect(tab, &Browser::networkAccessManagerChanged, tab, [tab, record](MyNetworkAccessManager* manager) {
        QObject::connect(manager, &QNetworkAccessManager::finished, tab, record);
    });
    return seen;
}

// URLs without an explicit port report -1 and so never match a server port.
int countPort(const QList<QUrl>& urls, quint16 port)
{
    return int(std::count_if(urls.begin(), urls.end(), [port](const QUrl& url) { return url.port() == port; }));
}

// Used to prove that no address fell back to plain http.
bool anyPlainHttp(const QList<QUrl>& urls)
{
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.scheme() == "http"; });
}

// Debian's openssl s_server under a certificate this process's TLS refuses to serve (a weak key
// or signature), at the lowest security level; it answers with a status page.
class WeakTlsServer
{
public:
    // Writes the pair as PEM into the temporary directory, runs openssl s_server on a port the OS
    // picks and reads the port back; false on an invalid directory, a failed write, a process not
    // started within 30 s, or no ACCEPT line before 30 s pass or the process stops.
    bool start(const QPair<QSslCertificate, QSslKey>& pair)
    {
        // Both files sit in the QTemporaryDir and go with it when the server object is destroyed.
        QFile cert(dir.filePath("cert.pem"));
        QFile key(dir.filePath("key.pem"));
        if (!dir.isValid() || !cert.open(QIODevice::WriteOnly) || cert.write(pair.first.toPem()) < 0 ||
            !key.open(QIODevice::WriteOnly) || key.write(pair.second.toPem()) < 0)
            return false;
        // Closing flushes the PEM data before openssl reads the files.
        cert.close();
        key.close();
        // Merged channels let the ACCEPT line be found whichever stream openssl writes it to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the OS choose, -www answers each request with a status page, and SECLEVEL=0
        // lets openssl use the weak key or signature at all.
        process.start("/usr/bin/openssl", {"s_server", "-accept", "127.0.0.1:0", "-cert", cert.fileName(), "-key",
                                           key.fileName(), "-www", "-cipher", "DEFAULT@SECLEVEL=0"});
        if (!process.waitForStarted(30000))
            return false;
        // The captured group is the port number the OS chose.
        static const QRegularExpression accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
        QByteArray output;
        QDeadlineTimer deadline(30000);
        // Output is accumulated across 100 ms reads so that a line split between reads still
        // matches.
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            output += process.readAll();
            const QRegularExpressionMatch match = accept.match(QString::fromLatin1(output));
            if (match.hasMatch()) {
                port = match.captured(1).toUShort();
                return true;
            }
        }
        // The collected output is logged to show why openssl failed.
        qWarning("openssl s_server did not start: %s", output.constData());
        return false;
    }
    // Kills openssl and waits so that no server process outlives the test run.
    ~WeakTlsServer()
    {
        process.kill();
        process.waitForFinished(10000);
    }
    // Built from the learned port; before a successful start the port is still 0.
    QUrl url(const QString& path) const { return QUrl("https://127.0.0.1:" + QString::number(port) + path); }

private:
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
};

} // namespace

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
    void resourceCertificateErrorKeepsPage_data();
    void resourceCertificateErrorKeepsPage();
    void mainPageCertificateErrorAsks_data();
    void mainPageCertificateErrorAsks();
    void selfSignedAskedOncePerCertificate_data();
    void selfSignedAskedOncePerCertificate();
    void oneQuestionAtATime();
    void oneQuestionInTheWindow_data();
    void oneQuestionInTheWindow();
    void noAfterYesHonoured();
    void leftWhileAskedAfterYes();
    void selfSignedPageAskedAgain_data();
    void selfSignedPageAskedAgain();
    void lockShowsTheDocument_data();
    void lockShowsTheDocument();
    void plainHttpQuestionNamesAddress_data();
    void plainHttpQuestionNamesAddress();
    void weakCertificateReason_data();
    void weakCertificateReason();
    void downloadOutlivesLettingGo_data();
    void downloadOutlivesLettingGo();
    void selfSignedQuestionNamesHost_data();
    void selfSignedQuestionNamesHost();
    void answerHoldsForTheDocument_data();
    void answerHoldsForTheDocument();
    void quitUnderCertificateQuestion();
    void certificatePageAskedOnce_data();
    void certificatePageAskedOnce();

private:
    // Waits up to 15 s for the fixture tab's view to finish loading url; ok, when given, receives
    // whether the page load succeeded.
    bool load(const QUrl& url, bool* ok = nullptr);
    HttpServer* flawedServer(const QString& kind);
    QUrl flawedUrl(const QString& kind, const QString& pathAndQuery);

    // A test window whose settings turn on automatic image loading and set https_enforcing as
    // asked; it is shown on construction and its tab is w.tab, apart from the fixture tab.
    struct Window : TestWindow {
        explicit Window(bool enforcing)
            : TestWindow(IniBuilder()
                             .group("general_settings")
                             .set("auto_load_images", true)
                             .group("encryption")
                             .set("https_enforcing", enforcing))
        {
            window->show();
        }
        // Types the address into the bar, as the user would, so it is the requested host.
        void type(const QUrl& url)
        {
            // The address bar is looked up by object name on the window's tab.
            auto* bar = tab->findChild<QLineEdit*>("URL_lineEdit");
            bar->setText(url.toString());
            // Return starts the load from the typed text, as pressing Enter would.
            QTest::keyClick(bar, Qt::Key_Return);
        }
        // The lock button's tooltip; tests compare it with "Encrypted".
        QString lock() const { return tab->findChild<QPushButton*>("encrypted_pushButton")->toolTip(); }
    };

    // Tests treat its certificate as self-signed: selfSignedQuestion expects the listed errors to
    // stop at SelfSignedCertificate.
    HttpServer untrusted{HttpServer::Https};
    // Plain http; it serves the page behind basic authentication.
    HttpServer plain;
    // The "trusted" kind: its certificate is left as the server's default and it holds most pages
    // built by the tests.
    HttpServer secure{HttpServer::Https};
    // One server per kind of certificate that fails the check.
    HttpServer expired{HttpServer::Https};
    // Serves a certificate made for elsewhere.test, so the host name does not match.
    HttpServer wrongHost{HttpServer::Https};
    HttpServer unknownIssuer{HttpServer::Https};
    HttpServer otherSelfSigned{HttpServer::Https};
    WeakTlsServer weakKey;
    WeakTlsServer sha1Signed;
    // All three are created in init and deleted in cleanup; the tab is a child of host and goes
    // with it.
    TestWorkdir* dir = nullptr;
    QWidget* host = nullptr;
    Browser* tab = nullptr;
};

// Pages registered here stay for every test, which is why tests use their own queries or paths on
// the same servers.
void tst_Tls::initTestCase()
{
    untrusted.useUntrustedCertificate(true);
    untrusted.setPage("/secure", "<html><head><title>Secure</title></head><body>ok</body></html>");
    QVERIFY(untrusted.start());

    // /secret needs user alice and a password that itself holds a colon, so the expected
    // Authorization value is the user, one colon and the whole password.
    Response secret;
    secret.body = "<html><head><title>Secret</title></head><body>in</body></html>";
    secret.basicAuthUser = "alice";
    secret.basicAuthPassword = "s3cret:pw";
    secret.authRealm = "vault";
    plain.setResponse("/secret", secret);
    QVERIFY(plain.start());

    // The CA is trusted before any server uses a certificate, so only the flawed ones fail the
    // check.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    // The keys of the six certificates below, made at once.
    TestCertificates::prepareKeys(6);
    const auto expiredPair = TestCertificates::flawedCertificate(TestCertificates::Expired);
    const auto unknownPair = TestCertificates::flawedCertificate(TestCertificates::UnknownIssuer);
    const auto otherHost = TestCertificates::hostCertificate("elsewhere.test");
    // A null certificate means it could not be made; checked before any server uses it.
    QVERIFY(!expiredPair.first.isNull() && !unknownPair.first.isNull() && !otherHost.first.isNull());
    // Certificates are set before the servers start.
    expired.setCertificate(expiredPair.first, expiredPair.second);
    unknownIssuer.setCertificate(unknownPair.first, unknownPair.second);
    wrongHost.setCertificate(otherHost.first, otherHost.second);
    const auto weakPair = TestCertificates::flawedCertificate(TestCertificates::WeakKey);
    const auto sha1Pair = TestCertificates::flawedCertificate(TestCertificates::Sha1Signature);
    QVERIFY(!weakPair.first.isNull() && !sha1Pair.first.isNull());
    // These two need /usr/bin/openssl to start.
    QVERIFY(weakKey.start(weakPair));
    QVERIFY(sha1Signed.start(sha1Pair));
    // The same /page on these four lets flawedUrl build a page address for each kind.
    for (HttpServer* server : {&secure, &expired, &wrongHost, &unknownIssuer}) {
        server->setPage("/page", "<html><head><title>page</title></head><body>p</body></html>");
        QVERIFY(server->start());
    }
    const auto selfPair = TestCertificates::flawedCertificate(TestCertificates::SelfSigned);
    QVERIFY(!selfPair.first.isNull());
    otherSelfSigned.setCertificate(selfPair.first, selfPair.second);
    otherSelfSigned.setPage("/page", "<html><head><title>page</title></head><body>p</body></html>");
    QVERIFY(otherSelfSigned.start());
    // Fifty pixel images on both self-signed servers; tests vary the query, and requestCount
    // counts by path.
    for (int i = 0; i < 50; ++i) {
        untrusted.setPixel(QStringLiteral("/photos/%1.png").arg(i));
        otherSelfSigned.setPixel(QStringLiteral("/photos/%1.png").arg(i));
    }
}

// Maps a row's kind to its server; any kind not listed, "unknown issuer" included, gets
// unknownIssuer.
HttpServer* tst_Tls::flawedServer(const QString& kind)
{
    if (kind == "expired")
        return &expired;
    if (kind == "wrong host")
        return &wrongHost;
    if (kind == "trusted")
        return &secure;
    if (kind == "self-signed")
        return &otherSelfSigned;
    return &unknownIssuer;
}


// The openssl servers answer every address with their status page.
QUrl tst_Tls::flawedUrl(const QString& kind, const QString& pathAndQuery)
{
    // The path is dropped, so every address for these kinds is "/" on the openssl server and tests
    // cannot tell their rows apart by query.
    if (kind == "weak key")
        return weakKey.url("/");
    if (kind == "SHA-1 signature")
        return sha1Signed.url("/");
    return flawedServer(kind)->url(pathAndQuery);
}

// A fresh workdir and tab per test, so answers given in one test do not carry into the next.
void tst_Tls::init()
{
    dir = new TestWorkdir;
    host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    tab = new Browser(host, "about:blank");
    layout->addWidget(tab);
    host->show();
    // The host must be exposed before loads and boxes are expected.
    QVERIFY(QTest::qWaitForWindowExposed(host));
}

void tst_Tls::cleanup()
{
    // Deleting host deletes the tab inside it.
    delete host;
    delete dir;
}

bool tst_Tls::load(const QUrl& url, bool* ok)
{
    // A failed load still counts as finished; the page's own success goes into ok.
    return loadAndWait(tab->webView(), url, 15000, ok);
}

void tst_Tls::selfSignedQuestion_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes loads the page") << true;
    QTest::newRow("No fails it") << false;
}

// The spy records the error list the manager reports, from which the expected question text is
// rebuilt.
void tst_Tls::selfSignedQuestion()
{
    QFETCH(bool, yes);
    QSignalSpy errors(tab->networkAccessManager(), SIGNAL(sslErrors(QNetworkReply*,QList<QSslError>)));
    // Cleared so requestCount below counts only this load.
    untrusted.clearRequests();
    ModalAnswerer answer(ModalAnswerer::clickStandardButton(yes ? QMessageBox::Yes : QMessageBox::No));
    // The query differs by row, so each row loads a distinct address.
    const QUrl url = untrusted.url("/secure?" + QString::number(yes));
    bool ok = false;
    QVERIFY(load(url, &ok));
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenTitle(), QStringLiteral("SSL Error!"));

    // The question lists every error up to the self-signed one.
    QVERIFY(!errors.isEmpty());
    // Argument 1 of the first signal is the QList<QSslError>.
    const auto list = errors.first().value(1).value<QList<QSslError>>();
    QString expected = "The following SSL errors occured:\n\n";
    // For errors [A, SelfSigned, B] the expected text lists A and SelfSigned, each after a tab,
    // and stops; the host and port follow the closing question.
    for (const QSslError& error : list) {
        expected += "\t" + error.errorString() + "\n";
        if (error.error() == QSslError::SelfSignedCertificate)
            break;
    }
    expected += "\nDo you still want to continue?\n\n" + untrusted.host() + ":" + QString::number(untrusted.port());
    QCOMPARE(answer.seenText(), expected);

    // No makes the load fail; Yes loads the Secure page.
    QCOMPARE(ok, yes);
    if (yes)
        QCOMPARE(tab->webView()->title(), QStringLiteral("Secure"));
    // With No no request reaches /secure, since the connection is dropped before any request is
    // sent.
    QCOMPARE(untrusted.requestCount("/secure") > 0, yes);
}

void tst_Tls::questionOutlivesReply_data()
{
    // Same Yes and No rows.
    selfSignedQuestion_data();
}

// The page goes elsewhere while the question is open, which drops the pending reply.
void tst_Tls::questionOutlivesReply()
{
    // Everything below runs inside the answer callback while the box is still open.
    QFETCH(bool, yes);
    QPointer<QNetworkReply> pending;
    bool dropped = false;
    ModalAnswerer answer([&](QWidget* box) {
        // The pending reply is found among the manager's children by path.
        for (QNetworkReply* reply : tab->networkAccessManager()->findChildren<QNetworkReply*>())
            if (reply->url().path() == QLatin1String("/secure"))
                pending = reply;
        if (pending) {
            // Navigating away drops the reply; the wait ends once the QPointer reads null, which
            // is what dropped records.
            tab->webView()->load(QUrl("about:blank"));
            QDeadlineTimer deadline(10000);
            while (pending && !deadline.hasExpired())
                QTest::qWait(20);
            dropped = pending.isNull();
        }
        // Only now is the box answered, after its reply is gone.
        ModalAnswerer::clickStandardButton(yes ? QMessageBox::Yes : QMessageBox::No)(box);
    });
    tab->webView()->load(untrusted.url("/secure?gone" + QString::number(yes)));
    QVERIFY(answer.waitAnswered(15000));
    QVERIFY(dropped);
    // The answer must not bring the untrusted page back.
    QTRY_COMPARE(tab->webView()->url(), QUrl("about:blank"));
    // The tab still works after the answer.
    QVERIFY(load(plain.url("/after?gone" + QString::number(yes))));
}

void tst_Tls::loginSendsCredentials()
{
    QString prompt;
    Qt::TextFormat format = Qt::AutoText;
    // The callback fills the dialog, records its prompt and only then clicks Ok.
    ModalAnswerer answer([&](QWidget* dialog) {
        QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>();
        // Exactly two fields are expected: the first takes the user, the second the masked
        // password.
        QCOMPARE(fields.size(), 2);
        fields[0]->setText("alice");
        fields[1]->setText("s3cret:pw");
        QCOMPARE(fields[1]->echoMode(), QLineEdit::Password);
        // The label starting with "Enter with" holds the prompt; its format must be plain text, so
        // the address shown is never read as markup.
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
    // The last request for /secret is the retry carrying the credentials, for example "Basic "
    // followed by the base64 of "alice:s3cret:pw".
    QCOMPARE(requests.last().header("Authorization"), "Basic " + QByteArray("alice:s3cret:pw").toBase64());
}

void tst_Tls::loginCancelledLeavesUnauthorised()
{
    // Cleared so that only this test's requests are checked for the header.
    plain.clearRequests();
    ModalAnswerer answer(ModalAnswerer::clickStandardButton(QMessageBox::Cancel));
    QVERIFY(load(plain.url("/secret?cancel")));
    QVERIFY(answer.answered());
    // Cancel leaves the server's 401 page shown.
    QCOMPARE(tab->webView()->title(), QStringLiteral("401 Unauthorized"));
    for (const RecordedRequest& request : plain.requestsFor("/secret"))
        QVERIFY(!request.hasHeader("Authorization"));
}

void tst_Tls::resourceCertificateErrorKeepsPage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("enforcing");
    // Each kind twice: with https enforcing on and with it off.
    for (const char* kind : {"expired", "wrong host", "unknown issuer"}) {
        QTest::newRow(qPrintable(QString(kind) + ", enforcing")) << QString(kind) << true;
        QTest::newRow(qPrintable(QString(kind) + ", not enforcing")) << QString(kind) << false;
    }
}

// A trusted page holding a resource whose certificate fails: the resource just fails.
void tst_Tls::resourceCertificateErrorKeepsPage()
{
    QFETCH(QString, kind);
    QFETCH(bool, enforcing);
    HttpServer* flawed = flawedServer(kind);
    // The data tag becomes part of the address, for example "expired, enforcing" gives
    // "expired-enforcing".
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QUrl hijack = flawed->url("/hijack.html?" + tag);
    const QString path = "/holder-" + tag;
    // The trusted holder page embeds one image from the flawed server.
    secure.setPage(path, "<html><head><title>holder</title></head><body><img src='" + hijack.toEncoded() +
                             "'></body></html>");
    Window w(enforcing);
    // Answers No if asked, though no question is expected at all.
    QuestionCounter questions(QMessageBox::No);
    const auto replies = recordReplies(w.tab);
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    w.type(secure.url(path));
    // Waits for the image reply to finish and then for the page load, before checking that nothing
    // else happened.
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(hijack), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    // Gives queued events one pass before the checks.
    QCoreApplication::processEvents();
    // On failure the message lists every finished reply.
    QVERIFY2(!anyPlainHttp(*replies), qPrintable(QUrl::toStringList(*replies).join(' ')));
    QCOMPARE(questions.count(), 0);
    // No load on its way elsewhere either.
    QCOMPARE(w.tab->page()->mainFrame()->requestedUrl(), secure.url(path));
    QCOMPARE(w.tab->webView()->url(), secure.url(path));
    QCOMPARE(w.tab->webView()->title(), QStringLiteral("holder"));
}

void tst_Tls::mainPageCertificateErrorAsks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("enforcing");
    QTest::addColumn<bool>("yes");
    for (const char* kind : {"expired", "wrong host", "unknown issuer"}) {
        // Rows with enforcing on and both answers, plus one row with enforcing off answered No.
        QTest::newRow(qPrintable(QString(kind) + ", No")) << QString(kind) << true << false;
        QTest::newRow(qPrintable(QString(kind) + ", Yes")) << QString(kind) << true << true;
    }
    QTest::newRow("expired, not enforcing, No") << "expired" << false << false;
}

// A page whose certificate fails shows its errors and goes to plain http only when the user says so.
void tst_Tls::mainPageCertificateErrorAsks()
{
    QFETCH(QString, kind);
    QFETCH(bool, enforcing);
    QFETCH(bool, yes);
    HttpServer* flawed = flawedServer(kind);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QUrl page = flawed->url("/page?" + tag);
    QUrl plainForm = page;
    plainForm.setScheme("http");

    Window w(enforcing);
    QSignalSpy errors(w.tab->networkAccessManager(), SIGNAL(sslErrors(QNetworkReply*,QList<QSslError>)));
    QuestionCounter questions(yes ? QMessageBox::Yes : QMessageBox::No);
    const auto replies = recordReplies(w.tab);
    w.type(page);
    // With Yes the http form must also be tried before the checks.
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(page), 15000);
    if (yes)
        QTRY_VERIFY_WITH_TIMEOUT(replies->contains(plainForm), 15000);
    QCoreApplication::processEvents();

    // One question, whose text starts with every reported error, each after a tab; unlike the
    // self-signed box, the list is not cut short.
    QCOMPARE(questions.count(), 1);
    QVERIFY(!errors.isEmpty());
    QString listed = "The following SSL errors occured:\n\n";
    for (const QSslError& error : errors.first().value(1).value<QList<QSslError>>())
        listed += "\t" + error.errorString() + "\n";
    QVERIFY2(questions.texts.first().startsWith(listed), qPrintable(questions.texts.first()));
    QCOMPARE(replies->contains(plainForm), yes);
    // QList::count counts exact matches, so Yes tries the http form exactly once.
    QCOMPARE(replies->count(plainForm), yes ? 1 : 0);
    // The https form was tried once: declining is no reason to fall back on its own.
    QCOMPARE(replies->count(page), 1);
}

void tst_Tls::selfSignedAskedOncePerCertificate_data()
{
    selfSignedQuestion_data();
}

// Fifty images from a self-signed host: one question, whose answer holds until the address changes.
void tst_Tls::selfSignedAskedOncePerCertificate()
{
    QFETCH(bool, yes);
    // Builds a page of 50 images from the self-signed host; the query keeps the addresses of each
    // gallery apart.
    auto gallery = [this](const QString& query) {
        QByteArray images;
        for (int i = 0; i < 50; ++i)
            images += "<img src='" + untrusted.url(QStringLiteral("/photos/%1.png?%2").arg(i).arg(query)).toEncoded() + "'>";
        return "<html><head><title>gallery</title></head><body>" + images + "</body></html>";
    };
    // Page paths differ by row, so the Yes and No rows never share a page.
    const QString tag = yes ? "yes" : "no";
    secure.setPage("/gallery-" + tag, gallery(tag));
    secure.setPage("/gallery-again-" + tag, gallery("again-" + tag));

    Window w(false);
    QuestionCounter questions(yes ? QMessageBox::Yes : QMessageBox::No);
    const auto replies = recordReplies(w.tab);
    untrusted.clearRequests();
    w.type(secure.url("/gallery-" + tag));
    // All 50 image replies must finish, within 30 s, before the question is counted.
    QTRY_COMPARE_WITH_TIMEOUT(countPort(*replies, untrusted.port()), 50, 30000);
    QCOMPARE(questions.count(), 1);
    // Yes lets all 50 through; No keeps every request off the host.
    QCOMPARE(untrusted.requests().size(), yes ? 50 : 0);

    // Another address: the certificate is asked about again, once. Fresh connections, so that
    // the server presents it again.
    untrusted.stop();
    QVERIFY(untrusted.start());
    // Cleared so the count of 50 refers to the second gallery only.
    replies->clear();
    w.type(secure.url("/gallery-again-" + tag));
    QTRY_COMPARE_WITH_TIMEOUT(countPort(*replies, untrusted.port()), 50, 30000);
    QCOMPARE(questions.count(), 2);
    // Requests are not cleared in between, so Yes gives 50 + 50 = 100.
    QCOMPARE(untrusted.requests().size(), yes ? 100 : 0);
}

// Images from two self-signed hosts: each certificate is asked about, one box after the other.
void tst_Tls::oneQuestionAtATime()
{
    // Twenty images per self-signed host, interleaved, 40 in all.
    QByteArray images;
    for (int i = 0; i < 20; ++i)
        for (HttpServer* server : {&untrusted, &otherSelfSigned})
            images += "<img src='" + server->url(QStringLiteral("/photos/%1.png?two").arg(i)).toEncoded() + "'>";
    secure.setPage("/two-hosts", "<html><head><title>two</title></head><body>" + images + "</body></html>");
    // Restarted so that this test's connections present the certificate afresh.
    untrusted.stop();
    QVERIFY(untrusted.start());
    untrusted.clearRequests();
    otherSelfSigned.clearRequests();

    Window w(false);
    QuestionCounter questions(QMessageBox::Yes);
    const auto replies = recordReplies(w.tab);
    w.type(secure.url("/two-hosts"));
    // Waits until all 40 image replies from both hosts have finished.
    QTRY_COMPARE_WITH_TIMEOUT(countPort(*replies, untrusted.port()) + countPort(*replies, otherSelfSigned.port()), 40,
                              30000);
    QCOMPARE(questions.count(), 2);
    // One box at most on screen proves the second question waited for the first.
    QCOMPARE(questions.mostAtOnce, 1);
    QCOMPARE(untrusted.requests().size(), 20);
    QCOMPARE(otherSelfSigned.requests().size(), 20);
}

void tst_Tls::oneQuestionInTheWindow_data()
{
    QTest::addColumn<int>("tabs");
    QTest::newRow("10 tabs") << 10;
    // More than may wait for the open question: those beyond are refused without one.
    QTest::newRow("24 tabs") << 24;
}

// Tabs whose pages show self-signed images: their questions come one after the other.
void tst_Tls::oneQuestionInTheWindow()
{
    // Each tab loads its own page with three self-signed images, and every answer is No.
    QFETCH(int, tabs);
    Window w(false);
    QuestionCounter questions(QMessageBox::No);
    int finished = 0;
    for (int tab = 0; tab < tabs; ++tab) {
        // Addresses of their own: the engine would share one load of an image between pages.
        QByteArray images;
        for (int i = 0; i < 3; ++i)
            images += "<img src='" +
                      otherSelfSigned.url(QStringLiteral("/photos/%1.png?window-%2-%3").arg(i).arg(tabs).arg(tab)).toEncoded() + "'>";
        const QString path = QStringLiteral("/window-%1-%2").arg(tabs).arg(tab);
        secure.setPage(path, "<html><head><title>window</title></head><body>" + images + "</body></html>");
        // newTab returns the new tab; only its replies whose query starts with "window-" are
        // counted.
        Browser* opened = w.window->newTab(secure.url(path).toString());
        connect(opened->networkAccessManager(), &QNetworkAccessManager::finished, this, [&finished](QNetworkReply* reply) {
            if (reply->url().query().startsWith(QLatin1String("window-")))
                ++finished;
        });
    }
    // Three images per tab must finish, within 60 s.
    QTRY_COMPARE_WITH_TIMEOUT(finished, 3 * tabs, 60000);
    // Each tab asks about the certificate once at most, and never over another tab's box.
    if (tabs == 10)
        QCOMPARE(questions.count(), 10);
    QVERIFY(questions.count() <= tabs);
    QCOMPARE(questions.mostAtOnce, 1);
    // All answers are No, so no request of this test may reach the server.
    for (const RecordedRequest& request : otherSelfSigned.requests())
        QVERIFY2(!request.target.contains("window-"), request.target.constData());
}

// A Yes on one page is no Yes on the next: a No there keeps every request off the host.
void tst_Tls::noAfterYesHonoured()
{
    // Fresh connections, so the server presents its certificate to this test.
    untrusted.stop();
    // Two pages, each with one image from the same self-signed host.
    QVERIFY(untrusted.start());
    untrusted.setPixel("/yes-then-no-1.png");
    untrusted.setPixel("/yes-then-no-2.png");
    const QUrl first = untrusted.url("/yes-then-no-1.png");
    const QUrl second = untrusted.url("/yes-then-no-2.png");
    secure.setPage("/p1", "<html><head><title>p1</title></head><body><img src='" + first.toEncoded() + "'></body></html>");
    secure.setPage("/p2", "<html><head><title>p2</title></head><body><img src='" + second.toEncoded() + "'></body></html>");

    Window w(false);
    // The first question gets Yes and the second No.
    QuestionCounter questions({QMessageBox::Yes, QMessageBox::No});
    const auto replies = recordReplies(w.tab);
    w.type(secure.url("/p1"));
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(first), 15000);
    // The Yes let the first image through exactly once.
    QCOMPARE(untrusted.requestCount("/yes-then-no-1.png"), 1);

    w.type(secure.url("/p2"));
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(second), 15000);
    QCOMPARE(questions.count(), 2);
    // Despite the earlier Yes for the same host, the No kept the second image's request away.
    QCOMPARE(untrusted.requestCount("/yes-then-no-2.png"), 0);
    // Letting go of the trusted connections left the page's own load alone.
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("p2"), 15000);
}

// The tab leaves the page while a question holds its manager: what the earlier Yes trusted is
// let go once the question is answered.
void tst_Tls::leftWhileAskedAfterYes()
{
    // Both self-signed servers are restarted so that both present their certificates afresh.
    untrusted.stop();
    QVERIFY(untrusted.start());
    otherSelfSigned.stop();
    QVERIFY(otherSelfSigned.start());
    auto page = [](const QString& title, const QList<QUrl>& images) {
        QByteArray html = "<html><head><title>" + title.toUtf8() + "</title></head><body>";
        for (const QUrl& image : images)
            html += "<img src='" + image.toEncoded() + "'>";
        return html + "</body></html>";
    };
    // Every pixel exists on both servers, though each page asks each host for one of them.
    for (const char* name : {"left-1", "left-2", "later-1", "later-2"}) {
        untrusted.setPixel(QStringLiteral("/%1.png").arg(name));
        otherSelfSigned.setPixel(QStringLiteral("/%1.png").arg(name));
    }
    secure.setPage("/left", page("left", {untrusted.url("/left-1.png"), otherSelfSigned.url("/left-2.png")}));
    secure.setPage("/later", page("later", {untrusted.url("/later-1.png"), otherSelfSigned.url("/later-2.png")}));

    Window w(false);
    // The first question gets Yes and every later one No.
    QuestionCounter questions({QMessageBox::Yes, QMessageBox::No});
    const auto replies = recordReplies(w.tab);
    // On the second box, while it is still open, the tab is sent to /later, so its No comes after
    // leaving.
    questions.before = [&] {
        if (questions.count() == 2)
            w.type(secure.url("/later"));
    };
    w.type(secure.url("/left"));
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("later"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(untrusted.url("/later-1.png")) &&
                                 replies->contains(otherSelfSigned.url("/later-2.png")), 15000);
    // Two questions for /left and two for /later: the later page's images are asked about again
    // instead of riding on the earlier Yes.
    QCOMPARE(questions.count(), 4);
    // Neither of /later's images reached its server.
    QCOMPARE(untrusted.requestCount("/later-1.png") + otherSelfSigned.requestCount("/later-2.png"), 0);
}

void tst_Tls::selfSignedPageAskedAgain_data()
{
    QTest::addColumn<QUrl>("between");
    // secure is already started when data rows are built, so its url is usable here.
    QTest::newRow("another https page") << secure.url("/page?between");
    QTest::newRow("about:blank") << QUrl("about:blank");
}

// A self-signed page accepted once is asked about again after the tab was elsewhere.
void tst_Tls::selfSignedPageAskedAgain()
{
    QFETCH(QUrl, between);
    // The data tag keeps the address per row, for example "again-about:blank".
    const QUrl page = untrusted.url("/secure?again-" + QString(QTest::currentDataTag()).replace(' ', '-'));
    Window w(false);
    QuestionCounter questions({QMessageBox::Yes, QMessageBox::No});
    const auto replies = recordReplies(w.tab);
    w.type(page);
    // The first visit is answered Yes and loads the Secure page.
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("Secure"), 15000);
    QCOMPARE(questions.count(), 1);
    w.type(between);
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->url(), between, 15000);
    // Requests to /secure so far, including those of the accepted visit.
    const int served = untrusted.requestCount("/secure");

    w.type(page);
    // The second visit's reply makes two in the list; it is answered No, so the server sees no new
    // request.
    QTRY_COMPARE_WITH_TIMEOUT(replies->count(page), 2, 15000);
    QCOMPARE(questions.count(), 2);
    QCOMPARE(untrusted.requestCount("/secure"), served);
}

void tst_Tls::lockShowsTheDocument_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("locked");
    // Two trusted rows that differ only in the "reloaded" suffix, which the test reads from the
    // tag.
    QTest::newRow("trusted") << "trusted" << false << true;
    QTest::newRow("trusted, reloaded") << "trusted" << false << true;
    for (const char* kind : {"expired", "wrong host", "unknown issuer", "weak key", "SHA-1 signature", "self-signed"})
        QTest::newRow(qPrintable(QString(kind) + ", No")) << QString(kind) << false << false;
    QTest::newRow("self-signed, Yes") << "self-signed" << true << false;
    // Over the connection the Yes trusted, without errors of its own.
    QTest::newRow("self-signed, Yes, reloaded") << "self-signed" << true << false;
    // "refused" is handled by the test itself, not by flawedUrl.
    QTest::newRow("refused port") << "refused" << false << false;
}

// The lock beside an https address tells of the document shown, not of the scheme.
void tst_Tls::lockShowsTheDocument()
{
    QFETCH(QString, kind);
    QFETCH(bool, yes);
    QFETCH(bool, locked);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    QUrl page;
    if (kind == "refused") {
        // The probe takes a free port and is destroyed at the end of this block, so nothing
        // listens there when the page loads.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        page = QUrl("https://127.0.0.1:" + QString::number(probe.serverPort()) + "/page");
    } else {
        page = flawedUrl(kind, "/page?lock-" + tag);
    }
    Window w(false);
    QuestionCounter questions(yes ? QMessageBox::Yes : QMessageBox::No);
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    w.type(page);
    // Waits for the load to end, failed or not, and for the view to show the page's address.
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->url(), page, 15000);
    // Only the trusted document gets the "Encrypted" tooltip.
    QCOMPARE(w.lock() == QLatin1String("Encrypted"), locked);
    if (yes)
        QCOMPARE(w.tab->webView()->title(), QStringLiteral("page"));
    // Reloaded rows reload and check again: the trusted page asks nothing, and the self-signed Yes
    // row asks no more than its first question.
    if (QString(QTest::currentDataTag()).endsWith("reloaded")) {
        loaded.clear();
        w.tab->webView()->reload();
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
        QCOMPARE(questions.count(), yes ? 1 : 0);
        QCOMPARE(w.lock() == QLatin1String("Encrypted"), locked);
    }
}

void tst_Tls::plainHttpQuestionNamesAddress_data()
{
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<int>("queryLength");
    QTest::newRow("the page") << false << 0;
    QTest::newRow("a redirect to it") << true << 0;
    QTest::newRow("an address of 20,000 characters") << false << 20000;
}

// Yes loads the http form of the address that failed, a redirect's target included, and the
// question names it.
void tst_Tls::plainHttpQuestionNamesAddress()
{
    QFETCH(bool, redirected);
    QFETCH(int, queryLength);
    // For example "redirected", or "direct" followed by 20,000 'q' characters that make the
    // address long.
    const QString tag = (redirected ? "redirected" : "direct") + QString(queryLength, 'q');
    const QUrl target = expired.url("/page?named-" + tag);
    QUrl typed = target;
    if (redirected) {
        // The trusted host redirects to the flawed address, so the question must name the target,
        // not the typed address.
        secure.setRedirect("/hop-" + tag, target.toString());
        typed = secure.url("/hop-" + tag);
    }
    QUrl plainTarget = target;
    plainTarget.setScheme("http");

    Window w(false);
    QuestionCounter questions(QMessageBox::Yes);
    const auto replies = recordReplies(w.tab);
    w.type(typed);
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(plainTarget), 15000);
    QCOMPARE(questions.count(), 1);
    const QString question = questions.texts.first();
    if (queryLength == 0) {
        // A short address appears in full at the end of the question.
        QVERIFY2(question.endsWith("Load it unencrypted over plain http?\n\n" + plainTarget.toString()), qPrintable(question));
    } else {
        // A box shows the start and the end of an address too long for it.
        const QString named = question.mid(question.indexOf("plain http?\n\n") + 13);
        // 1003 = the first 500 characters, three more between them, and the last 500.
        QCOMPARE(named.size(), 1003);
        QVERIFY(named.startsWith(plainTarget.toString().left(500)));
        QVERIFY(named.endsWith(plainTarget.toString().right(500)));
    }
    QUrl plainTyped = typed;
    plainTyped.setScheme("http");
    // After a redirect the typed address is never retried over http.
    QVERIFY(!redirected || !replies->contains(plainTyped));
}

void tst_Tls::weakCertificateReason_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // Weak key and SHA-1 rows expect the browser's own wording; the expired row expects Qt's error
    // string.
    QTest::newRow("weak key") << "weak key" << "The certificate's key is too weak: 1024 bit RSA";
    QTest::newRow("SHA-1 signature") << "SHA-1 signature" << "The certificate's signature is too weak: sha1WithRSAEncryption";
    QTest::newRow("expired") << "expired" << QSslError(QSslError::CertificateExpired).errorString();
}

// Certificates refused for a weak key or signature are listed by what is weak in them.
void tst_Tls::weakCertificateReason()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QUrl page = flawedUrl(kind, "/page?reason");
    Window w(false);
    QuestionCounter questions(QMessageBox::No);
    const auto replies = recordReplies(w.tab);
    w.type(page);
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(page), 15000);
    QCOMPARE(questions.count(), 1);
    // The reason must appear as its own tab-indented line, and the generic unspecified error must
    // not appear.
    QVERIFY2(questions.texts.first().contains("\t" + reason + "\n"), qPrintable(questions.texts.first()));
    QVERIFY(!questions.texts.first().contains(QSslError(QSslError::UnspecifiedError).errorString()));
}

void tst_Tls::downloadOutlivesLettingGo_data()
{
    QTest::addColumn<bool>("otherHost");  // the attachment lies on another trusted host
    QTest::addColumn<bool>("yesFirst");   // the Yes comes before the download starts, else while it runs
    QTest::newRow("Yes, then a download from the page's host") << false << true;
    QTest::newRow("Yes, then a download from another host") << true << true;
    QTest::newRow("Yes while a download runs, then another page") << false << false;
}

// Letting go of the connections a Yes trusted ends the tab's requests in flight: not the one
// the downloads took over, and the next request to the self-signed host is asked again.
void tst_Tls::downloadOutlivesLettingGo()
{
    // The tag drops commas and apostrophes, for example "the page's host" becomes
    // "the-pages-host".
    QFETCH(bool, otherHost);
    QFETCH(bool, yesFirst);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',').remove('\'');
    untrusted.stop();
    QVERIFY(untrusted.start());
    const QString yesImage = "/dl-yes-" + tag + ".png", noImage = "/dl-no-" + tag + ".png",
                  againImage = "/dl-again-" + tag + ".png";
    // Each page's self-signed image has a pixel of its own.
    for (const QString& image : {yesImage, noImage, againImage})
        untrusted.setPixel(image);

    // Held after its first piece until the pages visited meanwhile are done, so it outlasts them
    // however slow the machine.
    Response file;
    file.contentType = "application/octet-stream";
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"f.bin\"")));
    QByteArray body;
    // 100 chunks of 2000 bytes, 200,000 bytes in all, cycling through a to z; body keeps them to
    // compare with the saved file.
    for (int i = 0; i < 100; ++i) {
        file.chunks << QByteArray(2000, char('a' + i % 26));
        body += file.chunks.last();
    }
    file.chunkIntervalMs = 1;
    // The server holds the response after its first piece until release is called with this key.
    file.heldBy = "download-" + tag.toUtf8();
    const QString filePath = "/dl/" + tag + "/f.bin";
    secure.setResponse(filePath, file);
    QUrl fileUrl = secure.url(filePath);
    // Same server and port under another host name.
    if (otherHost)
        fileUrl.setHost("localhost");
    const QByteArray link = "<p><a id='file' href='" + fileUrl.toEncoded() + "'>file</a></p>";
    // The link comes first in a page without margins, so its centre lies inside the window for the
    // click.
    auto page = [&](const QString& title, const QString& image) {
        QByteArray html = "<html><head><title>" + title.toUtf8() + "</title></head><body style='margin:0'>" + link;
        if (!image.isEmpty())
            html += "<img src='" + untrusted.url(image).toEncoded() + "'>";
        return html + "</body></html>";
    };
    const QString yesPage = "/dl/" + tag + "/yes", noPage = "/dl/" + tag + "/no", startPage = "/dl/" + tag + "/start";
    secure.setPage(yesPage, page("yes", yesImage));
    secure.setPage(noPage, page("no", noImage));
    secure.setPage(startPage, page("start", QString()));
    const QString againPage = "/dl/" + tag + "/again";
    secure.setPage(againPage, page("again", againImage));

    Window w(false);
    // Resized so the link is on screen to click.
    w.window->resize(1000, 700);
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    const QString target = w.dir.filePath("f.bin");
    // The save dialog answers with the target path; ClearAnswer resets it at scope exit, also when
    // a check returns early.
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return target; });
    struct ClearAnswer {
        ~ClearAnswer() { FileDialogs::clearAnswer(); }
    } clearAnswer;
    // The first question gets Yes and the rest No.
    QuestionCounter questions({QMessageBox::Yes, QMessageBox::No});
    const auto replies = recordReplies(w.tab);
    // The download shows as one row in this tree.
    QTreeWidget* rows = w.page<downloads>()->torrentView();
    auto visit = [&](const QString& path, const QString& title) {
        w.type(secure.url(path));
        QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), title, 15000);
    };
    auto clickFile = [&] {
        // Clicks the centre of the #file link's geometry on the view.
        const QPoint at = w.tab->page()->mainFrame()->findFirstElement("#file").geometry().center();
        QTest::mouseClick(w.tab->webView(), Qt::LeftButton, Qt::NoModifier, at);
        QTRY_COMPARE_WITH_TIMEOUT(rows->topLevelItemCount(), 1, 15000);
    };

    // yesFirst decides whether the download starts after the Yes or before it.
    if (yesFirst) {
        visit(yesPage, "yes");
        QTRY_VERIFY_WITH_TIMEOUT(replies->contains(untrusted.url(yesImage)), 15000);
        clickFile();
    } else {
        visit(startPage, "start");
        clickFile();
        visit(yesPage, "yes");
        QTRY_VERIFY_WITH_TIMEOUT(replies->contains(untrusted.url(yesImage)), 15000);
    }
    QCOMPARE(questions.count(), 1);
    QCOMPARE(untrusted.requestCount(yesImage), 1);
    // The row's client must exist for the running and stopped checks.
    const TorrentClient* client = w.window->clientForRow(0);
    QVERIFY(client);

    // The next page's image from the self-signed host: asked again and refused, also while the
    // download runs on the connections the Yes trusted, which stay with the manager let go of.
    bool runningAtLeave = false;
    // Records, when the next page starts loading, whether the download still runs; disconnected
    // after the visit so that later loads do not overwrite it.
    const auto leaving = connect(w.tab->page()->mainFrame(), &QWebFrame::loadStarted, this,
                                 [&] { runningAtLeave = !client->stopped; });
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    visit(noPage, "no");
    disconnect(leaving);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    // Only when the Yes came during the download must the download still be running at the moment
    // of leaving.
    if (!yesFirst)
        QVERIFY(runningAtLeave);
    // Releasing the held chunks lets the download finish; its row must read "Complete" and the
    // saved file must equal body.
    secure.release(file.heldBy);
    QTRY_VERIFY_WITH_TIMEOUT(client->stopped, 30000);
    QCOMPARE(rows->topLevelItem(0)->text(4), QStringLiteral("Complete"));
    QVERIFY(w.dir.readFile("f.bin") == body);
    // The second question was for noPage's image, answered No, so its request never reached the
    // host.
    QCOMPARE(questions.count(), 2);
    QCOMPARE(untrusted.requestCount(noImage), 0);

    // Once it is done, the next page asks again.
    const int asked = questions.count();
    loaded.clear();
    visit(againPage, "again");
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(untrusted.url(againImage)), 15000);
    QCOMPARE(questions.count(), asked + 1);
    QCOMPARE(untrusted.requestCount(againImage), 0);
    // One request for the file: the download was not restarted by letting go of the trusted
    // connections.
    QCOMPARE(secure.requestCount(filePath), 1);
}

void tst_Tls::selfSignedQuestionNamesHost_data()
{
    QTest::addColumn<bool>("image");
    QTest::newRow("the page's own certificate") << false;
    QTest::newRow("an image's, of another host") << true;
}

// The self-signed question says whose certificate it is about: the page's or an image's host.
void tst_Tls::selfSignedQuestionNamesHost()
{
    QFETCH(bool, image);
    // Restarted so the certificate is presented afresh.
    otherSelfSigned.stop();
    QVERIFY(otherSelfSigned.start());
    QUrl asked = otherSelfSigned.url("/page?named");
    QUrl typed = asked;
    if (image) {
        // The image is fetched through localhost, so the question must name localhost:port rather
        // than the page's 127.0.0.1.
        asked = otherSelfSigned.url("/photos/0.png?named");
        asked.setHost("localhost");
        secure.setPage("/named-image", "<html><head><title>named</title></head><body><img src='" + asked.toEncoded() +
                                           "'></body></html>");
        typed = secure.url("/named-image");
    }
    Window w(false);
    QuestionCounter questions(QMessageBox::No);
    const auto replies = recordReplies(w.tab);
    w.type(typed);
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(asked), 15000);
    QCOMPARE(questions.count(), 1);
    // The question must end with host and port of the asked address.
    const QString host = asked.host() + ":" + QString::number(asked.port());
    QVERIFY2(questions.texts.first().endsWith("\nDo you still want to continue?\n\n" + host),
             qPrintable(questions.texts.first()));
}

void tst_Tls::answerHoldsForTheDocument_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("questionsAfter");
    // Same-document changes keep one question; only a reload makes a new document and a second
    // question.
    QTest::newRow("replaceState, another query") << "history.replaceState(null, '', '?replaced')" << 1;
    QTest::newRow("pushState, another path") << "history.pushState(null, '', '/pushed-doc')" << 1;
    QTest::newRow("a fragment") << "location.hash = 'further'" << 1;
    QTest::newRow("a new document at the same address") << "location.reload()" << 2;
}

// A No holds for the document it was given on, whatever its address becomes meanwhile; the next
// document is asked again.
void tst_Tls::answerHoldsForTheDocument()
{
    QFETCH(QString, change);
    QFETCH(int, questionsAfter);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QUrl first = untrusted.url("/photos/1.png?doc-" + tag);
    const QUrl second = untrusted.url("/photos/2.png?doc-" + tag);
    const QString path = "/doc-" + tag;
    secure.setPage(path, "<html><head><title>doc</title></head><body><img src='" + first.toEncoded() +
                             "'></body></html>");
    // A window with JavaScript on, so the changes can be run as scripts.
    TestWindow w(IniBuilder()
                     .group("general_settings")
                     .set("auto_load_images", true)
                     .set("javascript", true));
    w.window->show();
    QuestionCounter questions(QMessageBox::No);
    const auto replies = recordReplies(w.tab);
    untrusted.clearRequests();
    // The first image is asked about and refused.
    QVERIFY(w.load(secure.url(path)));
    QTRY_VERIFY_WITH_TIMEOUT(replies->contains(first), 15000);
    QCOMPARE(questions.count(), 1);

    QWebFrame* frame = w.tab->page()->mainFrame();
    // A same-document change, then a second image appended by script; its reply must finish
    // without a new question.
    if (questionsAfter == 1) {
        frame->evaluateJavaScript(change);
        frame->evaluateJavaScript("var i = new Image(); i.src = '" + second.toString() + "'; document.body.appendChild(i);");
        QTRY_VERIFY_WITH_TIMEOUT(replies->contains(second), 15000);
    } else {
        // Cleared so the wait sees the first image fetched again by the reloaded document.
        replies->clear();
        frame->evaluateJavaScript(change);
        QTRY_VERIFY_WITH_TIMEOUT(replies->contains(first), 15000);
    }
    QCoreApplication::processEvents();
    QCOMPARE(questions.count(), questionsAfter);
    // Both answers were No, so neither photo path was ever requested.
    QCOMPARE(untrusted.requestCount("/photos/1.png") + untrusted.requestCount("/photos/2.png"), 0);
}

// A page that changes its query every 200 ms and adds a self-signed image each time: one question
// for its document. Ctrl+Q to a certificate question quits as under a page's dialog: the settings
// are written and the process ends from where it is.
void tst_Tls::quitUnderCertificateQuestion()
{
    // Both servers are restarted so that their certificates are presented afresh.
    untrusted.stop();
    QVERIFY(untrusted.start());
    otherSelfSigned.stop();
    QVERIFY(otherSelfSigned.start());
    untrusted.clearRequests();
    const QByteArray imageBase = untrusted.url("/photos/").toEncoded();
    // Every 200 ms the script replaces the query with ?n=N and appends image N % 50 with query
    // quit-N.
    secure.setPage("/requerying", "<html><head><title>requerying</title></head><body><script>"
                                  "var n = 0; setInterval(function() { ++n;"
                                  " history.replaceState(null, '', '?n=' + n);"
                                  " var i = new Image(); i.src = '" + imageBase + "' + (n % 50) + '.png?quit-' + n;"
                                  " document.body.appendChild(i); }, 200);</script></body></html>");
    TestWindow w(IniBuilder()
                     .group("general_settings")
                     .set("auto_load_images", true)
                     .set("javascript", true));
    w.window->resize(1000, 700);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
    // Turning prefetch on makes the settings value read at process end prove that the settings
    // were written.
    w.window->findChild<QCheckBox*>("DnsPrefetch_checkBox")->setChecked(true);
    // Counts finished replies from the first self-signed host on the tab's current manager.
    int images = 0;
    connect(w.tab->networkAccessManager(), &QNetworkAccessManager::finished, this, [&](QNetworkReply* reply) {
        if (reply->url().port() == untrusted.port())
            ++images;
    });

    bool ended = false;
    qint64 endedAfter = -1;
    QString written;
    QElapsedTimer sinceQuit;
    // Replaces the process end: records that it came, how long after Ctrl+Q, and the prefetch
    // value then in config.ini; ClearProcessEnd removes the hook at scope exit.
    setProcessEnd([&] {
        ended = true;
        endedAfter = sinceQuit.elapsed();
        written = QSettings("config.ini", QSettings::IniFormat).value("general_settings/dns_prefetch").toString();
    });
    struct ClearProcessEnd {
        ~ClearProcessEnd() { setProcessEnd(nullptr); }
    } clearProcessEnd;
    QuestionCounter questions(QMessageBox::No);
    bool quitOnActiveBox = false;
    // On the second box the test waits for the box to become active and then presses Ctrl+Q to it.
    questions.before = [&] {
        if (questions.count() != 2)
            return;
        // A shortcut reaches only the active window.
        QWidget* box = QApplication::activeModalWidget();
        quitOnActiveBox = QTest::qWaitForWindowActive(box, 10000);
        sinceQuit.start();
        QTest::keyClick(box, Qt::Key_Q, Qt::ControlModifier);
    };
    QVERIFY(w.load(secure.url("/requerying")));
    // At least ten image replies finish, about two seconds of requerying, while the single
    // question still holds.
    QTRY_VERIFY_WITH_TIMEOUT(images >= 10, 30000);
    QCOMPARE(questions.count(), 1);
    // The No kept every image request away from the host.
    QCOMPARE(untrusted.requests().size(), 0);

    // Another certificate: a question of its own, to which the user presses Ctrl+Q.
    const QUrl other = otherSelfSigned.url("/photos/0.png?quit");
    // An image from the second self-signed host brings its own question.
    w.tab->page()->mainFrame()->evaluateJavaScript("var o = new Image(); o.src = '" + other.toString() +
                                                   "'; document.body.appendChild(o);");
    QTRY_VERIFY_WITH_TIMEOUT(questions.count() == 2, 15000);
    QVERIFY(quitOnActiveBox);
    QVERIFY2(ended, "Ctrl+Q did not end the browser");
    // The process must end within 5 s of the shortcut.
    QVERIFY(endedAfter < 5000);
    QCOMPARE(written, QStringLiteral("true"));
}

void tst_Tls::certificatePageAskedOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("afterYes");  // a Yes to a self-signed page came first
    // Five kinds, each alone and after a Yes to a self-signed page.
    for (const char* kind : {"expired", "wrong host", "unknown issuer", "weak key", "SHA-1 signature"}) {
        QTest::newRow(qPrintable(QString(kind))) << QString(kind) << false;
        QTest::newRow(qPrintable(QString(kind) + ", after a Yes elsewhere")) << QString(kind) << true;
    }
}

// A page whose certificate fails is asked about once: after the No nothing asks the same again,
// up to the next page.
void tst_Tls::certificatePageAskedOnce()
{
    QFETCH(QString, kind);
    QFETCH(bool, afterYes);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QUrl page = flawedUrl(kind, "/page?once-" + tag);
    // Restarted so the Yes row's self-signed page is asked about afresh.
    untrusted.stop();
    QVERIFY(untrusted.start());
    TestWindow w(IniBuilder()
                     .group("general_settings")
                     .set("auto_load_images", true)
                     .set("javascript", true));
    w.window->show();
    // With afterYes the first question gets Yes and the flawed page's No; otherwise every answer
    // is No.
    QuestionCounter questions(afterYes ? QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No}
                                       : QList<QMessageBox::StandardButton>{QMessageBox::No});
    const auto replies = recordReplies(w.tab);
    // The self-signed page is loaded and accepted first; before records how many questions that
    // took.
    if (afterYes)
        QVERIFY(w.load(untrusted.url("/secure?once-" + tag)));
    const int before = questions.count();
    QSignalSpy loaded(w.tab->webView(), SIGNAL(loadFinished(bool)));
    // The address is typed into the bar, as the user would, and the test waits for the load to
    // end.
    auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    bar->setText(page.toString());
    QTest::keyClick(bar, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
    // Loading the next page must not raise the question again: one more question in all, one reply
    // for the flawed page and no plain-http address.
    QVERIFY(w.load(secure.url("/page?after-" + tag)));
    QCOMPARE(questions.count(), before + 1);
    QCOMPARE(replies->count(page), 1);
    QVERIFY2(!anyPlainHttp(*replies), qPrintable(QUrl::toStringList(*replies).join(' ')));
}

QTEST_MAIN(tst_Tls)
#include "tst_tls.moc"
