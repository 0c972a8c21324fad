/*
 * Checks the cipher report that a browser tab emits through cipherDetailsChanged for https pages.
 * The expected HTML is rebuilt here field by field from the live cipher and certificate, with the
 * same padding, rule and headings, and compared whole. Three servers feed it: an HttpServer over
 * https with the test CA's certificate, a plain http one for redirects and address changes, and
 * OwnCertificateServer, which serves one page under a self-signed certificate whose subject holds
 * markup. Each test opens its own MainWindow through Started, and cleanup() restores the default
 * SSL configuration saved once in initTestCase.
 */
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>

#include "browser/browser.h"
#include "browser/cipherreport.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "pageload.h"
#include "modalanswerer.h"
#include "shell/mainwindow.h"
#include "testcertificates.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"

namespace {

// The rule under every heading: 61 underscores, then a line break.
const QString rule = QString(61, QLatin1Char('_')) + QStringLiteral("<br>");
// What a report starts with when it has no cipher; noCipherWarning compares against it verbatim.
const QString warningLine =
    QStringLiteral("<b style=\"color:red\">!!!WARNING!!! NO CIPHER FOUND! POSSIBLY USING NULL CIPHER!!!</b>");

// A label and its value; labels are padded to 32 characters, a leading "<br>" not counted.
QString item(const QString& label, const QString& value, bool lineBreak = true)
{
    // leftJustified pads with spaces to 32 and never cuts a longer label. So item("Protocol:", v)
    // gives "<br>Protocol:", then 23 spaces, then v, as exactReport checks; a label of 32
    // characters or more gets no padding.
    return (lineBreak ? QStringLiteral("<br>") : QString()) + label.leftJustified(32) + value;
}

QString fingerprint(const QSslCertificate& certificate)
{
    // The SHA-1 digest in upper-case hex: 20 bytes give 40 digits.
    const QString hex = QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex().toUpper());
    QStringList pairs;
    for (int i = 0; i < hex.size(); i += 2)
        pairs << hex.mid(i, 2);
    // 20 pairs joined by 19 colons make the 59 characters that exactReport checks.
    return pairs.join(QLatin1Char(':'));
}

QString cipherPart(const QString& host, const QSslCipher& cipher)
{
    // The host, an empty line, the heading and the rule; the first item takes no leading break
    // because the rule already ends in one.
    return host + "<br>" + "<br><b>Cipher Info</b><br>" + rule + item("Cipher:", cipher.name(), false) +
           item("Protocol:", cipher.protocolString()) + item("Authentication:", cipher.authenticationMethod()) +
           item("Encryption:", cipher.encryptionMethod()) + item("Key exchange:", cipher.keyExchangeMethod()) +
           item("Bits (used/supported):",
                QString::number(cipher.usedBits()) + "/" + QString::number(cipher.supportedBits()));
}

// `issuer` and `subject` hold the expected field lines, `key` the key heading's "<length> bit <kind>".
QString certificatePart(const QSslCertificate& certificate, const QString& issuer, const QString& subject,
                        const QString& key)
{
    // The fingerprint comes right after the rule, with no leading break. The lone "\n" after the
    // blacklist line belongs to the expected text, and the blacklist value here is always No.
    return "<br><br><b>Certificate Info</b><br>" + rule + item("Fingerprint:", fingerprint(certificate), false) +
           item("Version:", QString::fromLatin1(certificate.version())) +
           item("Serial Number:", QString::fromLatin1(certificate.serialNumber())) +
           item("Effective date:", certificate.effectiveDate().toString(Qt::TextDate)) +
           item("Expiry date:", certificate.expiryDate().toString(Qt::TextDate)) + item("Blacklisted:", "No") + "\n" +
           "<br><b>Issuer Info</b>" + issuer + "<br><br><b>Subject Info</b>" + subject +
           "<br><br><b>Public Key Info (" + key + ")</b><br>" + rule + QString::fromLatin1(certificate.publicKey().toPem());
}

// The report of a page served with the test CA's server certificate.
QString knownReport(const QString& host, const QSslCipher& cipher)
{
    // Field lines of the CA-issued server certificate: the test CA as issuer, and a subject named
    // 127.0.0.1.
    const QString issuer = item("Organization (O):", "Brindlewick Tests") + item("Common Name (CN):", "Brindlewick Test CA");
    const QString subject = item("Organization (O):", "Brindlewick Tests") + item("Common Name (CN):", "127.0.0.1");
    // Wrapping in pre keeps the padding spaces, so the values line up in the view.
    return "<pre>" + cipherPart(host, cipher) +
           certificatePart(TestCertificates::serverCertificate(), issuer, subject, "2048 bit RSA") + "</pre>";
}

// The configuration a fresh connection from this process gets from a server.
QSslConfiguration connectionTo(quint16 port)
{
    // A separate connection, used only to learn the cipher and certificate the server negotiates
    // with this process; callers then compare the tab's report against them.
    QSslSocket socket;
    QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
    socket.connectToHostEncrypted("127.0.0.1", port);
    // On a timeout it gives an empty configuration, whose null cipher the callers' checks catch.
    if (!encrypted.wait(10000))
        return QSslConfiguration();
    return socket.sslConfiguration();
}

// An https server with a certificate of the test's own, answering every request with one page.
class OwnCertificateServer : public QTcpServer
{
public:
    QSslCertificate certificate;
    QSslKey key;
    QByteArray page;
    QSslCipher cipher; // of the last connection that was encrypted

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Parented to the server, so sockets still open are deleted with it.
        auto* socket = new QSslSocket(this);
        // A descriptor the socket cannot take is dropped, and the socket is freed at once.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        // No certificate is asked of the browser.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        // The cipher is recorded at the moment of encryption, while the session is up.
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { cipher = socket->sessionCipher(); });
        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            // Bytes are kept per socket until a whole header block has come, so a request split
            // over several reads is answered once.
            QByteArray& buffer = buffers[socket];
            buffer += socket->readAll();
            // Each header block ending in an empty line counts as one request and gets the same
            // page; request bodies are not read.
            while (buffer.contains("\r\n\r\n")) {
                buffer.remove(0, buffer.indexOf("\r\n\r\n") + 4);
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              QByteArray::number(page.size()) + "\r\n\r\n" + page);
            }
        });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        // Dropping the buffer when its socket goes keeps a later socket at the same address from
        // finding stale bytes.
        connect(socket, &QObject::destroyed, this, [this, socket] { buffers.remove(socket); });
        // Starts the server side of the handshake; readyRead then carries decrypted requests.
        socket->startServerEncryption();
    }

private:
    QHash<QObject*, QByteArray> buffers;
};

// The engine shows a page once 512 bytes of it have come, or at its end: a padded page is shown
// while its reply is still open, a small one only after its reply has finished.
QByteArray page(const QByteArray& title, const QByteArray& body = QByteArray())
{
    // A comment of 1024 dashes takes the page past 512 bytes, so the engine shows it while the
    // reply is still open.
    return "<html><head><title>" + title + "</title></head><body>" + body + "<!--" + QByteArray(1024, '-') +
           "--></body></html>";
}

QByteArray smallPage(const QByteArray& title)
{
    // Well under 512 bytes, so it is shown only once its reply has finished.
    return "<html><head><title>" + title + "</title></head><body>small</body></html>";
}

} // namespace

class tst_CipherReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void exactReport_data();
    void exactReport();
    void nextPageReplacesReport_data();
    void nextPageReplacesReport();
    void subResourceNeverChangesReport_data();
    void subResourceNeverChangesReport();
    void addressChange_data();
    void addressChange();
    void redirectGivesFinalReport_data();
    void redirectGivesFinalReport();
    void peerTextsAreEscaped();
    void noCipherWarning();
    void stoppedLoadKeepsNoReports();

private:
    // Members are destroyed in reverse order, so the window goes before its working directory; the
    // directory's settings turn images on and add any extra lines given.
    struct Started {
        explicit Started(const QString& extra = QString())
            : dir("[general_settings]\nauto_load_images=true\n" + extra), window(new MainWindow)
        {
            tab = window->currentBrowser();
            // The report view is the stacked widget's page at the tab's index in the tab widget;
            // qobject_cast gives null if that page is not a QTextEdit, which exactReport checks.
            view = qobject_cast<QTextEdit*>(
                window->ui->cipherDetails_stackedWidget->widget(window->ui->Browser_tabWidget->indexOf(tab)));
        }
        bool load(const QUrl& url)
        {
            bool ok = false;
            // True only if the load finished within 15 seconds and reported success.
            return loadAndWait(tab->webView(), url, 15000, &ok) && ok;
        }
        TestWorkdir dir;
        std::unique_ptr<MainWindow> window;
        Browser* tab = nullptr;
        QTextEdit* view = nullptr;
    };

    bool makeMarkupCertificate();

    HttpServer secure{HttpServer::Https};
    HttpServer plain;
    OwnCertificateServer markup;
    // Saved after the test CA is trusted, so each cleanup puts back a configuration that still
    // trusts it.
    QSslConfiguration original;
};

void tst_CipherReport::initTestCase()
{
    // Certificates are made and their CA trusted before anything connects, so pages from secure
    // load with no SSL error.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    original = QSslConfiguration::defaultConfiguration();

    QVERIFY(secure.start());
    // The same https server under the name localhost. Images and redirect targets use it, so any
    // report built for them would name localhost, not 127.0.0.1.
    const QString other = "https://localhost:" + QString::number(secure.port());
    secure.setPage("/page", page("Page"));
    Response closing;
    closing.body = page("Closing");
    closing.headers << qMakePair(QByteArray("Connection"), QByteArray("close"));
    // Its reply carries Connection: close, so the connection is gone once the reply has finished.
    secure.setResponse("/close", closing);
    secure.setPixel("/pixel.png");
    // The image comes from the localhost name while the page comes from 127.0.0.1.
    secure.setPage("/images", page("Images", "<img src='" + other.toUtf8() + "/pixel.png'>"));
    secure.setPage("/images-small", "<html><body><img src='" + other.toUtf8() + "/pixel.png'></body></html>");
    secure.setPage("/final", page("Final"));
    secure.setPage("/small", smallPage("Small"));
    secure.setRedirect("/redirect", other + "/final");
    secure.setRedirect("/redirect-small", other + "/small");

    QVERIFY(plain.start());
    plain.setPage("/plain", page("Plain"));
    // Redirects from plain http to the https server's localhost name.
    plain.setRedirect("/go", other + "/final");
    plain.setRedirect("/go-small", other + "/small");

    QVERIFY(makeMarkupCertificate());
    markup.page = page("Markup");
    // Listens on a free loopback port, which peerTextsAreEscaped reads back.
    QVERIFY(markup.listen(QHostAddress::LocalHost));
}

// Self-signed, with markup and two organisational units in its subject, and an EC key.
bool tst_CipherReport::makeMarkupCertificate()
{
    // Removed when it goes out of scope; by then the certificate and key are already in memory.
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    QFile config(dir.filePath("markup.cnf"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // The O value and one OU hold markup and an ampersand, which the report must escape; CN and
    // the IP subject alternative name are both 127.0.0.1.
    config.write("[ req ]\n"
                 "distinguished_name = dn\n"
                 "prompt = no\n"
                 "x509_extensions = ext\n"
                 "[ dn ]\n"
                 "O = <b>x</b>\n"
                 "0.OU = Unit & one\n"
                 "1.OU = <i>two</i>\n"
                 "CN = 127.0.0.1\n"
                 "[ ext ]\n"
                 "basicConstraints = critical, CA:FALSE\n"
                 "keyUsage = critical, digitalSignature, keyCertSign\n"
                 "extendedKeyUsage = serverAuth\n"
                 "subjectAltName = IP:127.0.0.1\n");
    config.close();
    // Runs openssl in the temporary directory and waits up to a minute; a failed run prints its
    // merged output and gives false.
    auto openssl = [&](const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("openssl", args);
        const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
                        process.exitCode() == 0;
        if (!ok)
            qWarning("openssl %s: %s", qPrintable(args.join(' ')), process.readAll().constData());
        return ok;
    };
    // Makes a P-256 EC key first, then a self-signed certificate from it, valid for two days.
    if (!openssl({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", "markup.key"}) ||
        !openssl({"req", "-x509", "-new", "-config", "markup.cnf", "-key", "markup.key", "-days", "2", "-sha256",
                  "-out", "markup.crt"}))
        return false;
    QFile certificate(dir.filePath("markup.crt"));
    QFile key(dir.filePath("markup.key"));
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    markup.certificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
    // A null certificate or key means the fixture could not be built, and initTestCase fails.
    markup.key = QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    return !markup.certificate.isNull() && !markup.key.isNull();
}

void tst_CipherReport::cleanup()
{
    // Restores the configuration saved in initTestCase, so no SSL change a test made reaches the
    // next test.
    QSslConfiguration::setDefaultConfiguration(original);
}

void tst_CipherReport::exactReport_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("connection kept open") << "/page";
    // The finished reply then has no session cipher; the one of its encrypted moment is shown.
    QTest::newRow("server closes the connection") << "/close";
    // Its reply finishes before the view shows its address.
    QTest::newRow("small page") << "/small";
}

void tst_CipherReport::exactReport()
{
    QFETCH(QString, path);
    Started s;
    QVERIFY(s.view);
    // Made before the load, so a report emitted during it is counted.
    QSignalSpy reports(s.tab, SIGNAL(cipherDetailsChanged(QString)));
    QVERIFY(s.load(secure.url(path)));
    // Exactly one report per load; QTRY_ allows it to come after loadFinished.
    QTRY_COMPARE(reports.count(), 1);
    const QString report = reports.last().value(0).toString();

    // Taken from a fresh connection, not from the tab, so the comparison rests on the server
    // choosing the same cipher for both.
    const QSslCipher cipher = connectionTo(secure.port()).sessionCipher();
    QVERIFY(!cipher.isNull());
    QCOMPARE(report, knownReport("127.0.0.1", cipher));

    // The widths the values line up at, and the fingerprint's form.
    QVERIFY(report.contains("<br>Protocol:" + QString(23, ' ') + cipher.protocolString()));
    // "Fingerprint:" is 12 characters, so 20 spaces pad it to 32; then come 20 hex pairs joined by
    // colons.
    const QRegularExpression pairs("Fingerprint: {20}((?:[0-9A-F]{2}:){19}[0-9A-F]{2})<br>");
    const QRegularExpressionMatch match = pairs.match(report);
    QVERIFY(match.hasMatch());
    QCOMPARE(match.captured(1).size(), 59);

    // The tab's view shows it.
    const QString shown = s.view->toPlainText();
    // The view renders the HTML, so breaks become newlines and the plain text starts with the host
    // line.
    QVERIFY2(shown.startsWith("127.0.0.1\n"), qPrintable(shown));
    // "Cipher:" is 7 characters, padded with 25 spaces.
    QVERIFY(shown.contains("Cipher:" + QString(25, ' ') + cipher.name()));
    QVERIFY(shown.contains("Public Key Info (2048 bit RSA)"));
}

void tst_CipherReport::nextPageReplacesReport_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("padded page") << "/final";
    QTest::newRow("small page") << "/small";
}

void tst_CipherReport::nextPageReplacesReport()
{
    // A report left from the page before would name the other host and its certificate.
    QFETCH(QString, path);
    Started s;
    QVERIFY(s.load(secure.url("/page")));
    QVERIFY(s.view->toPlainText().startsWith("127.0.0.1\n"));

    QSignalSpy reports(s.tab, SIGNAL(cipherDetailsChanged(QString)));
    QUrl next = secure.url(path);
    // The same server under its other name; a report kept from the first page would still start
    // with 127.0.0.1.
    next.setHost("localhost");
    QVERIFY(s.load(next));
    QTRY_COMPARE(reports.count(), 1);
    QCOMPARE(reports.last().value(0).toString(), knownReport("localhost", connectionTo(secure.port()).sessionCipher()));
    QVERIFY(s.view->toPlainText().startsWith("localhost\n"));
}

void tst_CipherReport::subResourceNeverChangesReport_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("padded page") << "/images";
    QTest::newRow("small page") << "/images-small";
}

void tst_CipherReport::subResourceNeverChangesReport()
{
    // The image comes from another host name of the same server: its own report would name "localhost".
    QFETCH(QString, path);
    Started s;
    QSignalSpy reports(s.tab, SIGNAL(cipherDetailsChanged(QString)));
    secure.clearRequests();
    QVERIFY(s.load(secure.url(path)));
    // The image was fetched exactly once, from the localhost name.
    QCOMPARE(secure.requestCount("/pixel.png"), 1);
    // Exactly one report, and it names the page's own host.
    QCOMPARE(reports.count(), 1);
    QVERIFY(reports.last().value(0).toString().startsWith("<pre>127.0.0.1<br>"));
    QVERIFY(s.view->toPlainText().startsWith("127.0.0.1\n"));
}

void tst_CipherReport::addressChange_data()
{
    QTest::addColumn<QString>("address"); // empty: the http fixture's page
    QTest::addColumn<bool>("cleared");
    QTest::newRow("http page clears it") << "" << true;
    QTest::newRow("about:blank leaves it") << "about:blank" << false;
}

void tst_CipherReport::addressChange()
{
    QFETCH(QString, address);
    QFETCH(bool, cleared);
    Started s;
    QVERIFY(s.load(secure.url("/page")));
    const QString shown = s.view->toPlainText();
    QVERIFY(shown.startsWith("127.0.0.1\n"));

    // An empty address picks the plain server's page.
    const QUrl next = address.isEmpty() ? plain.url("/plain") : QUrl(address);
    s.tab->webView()->load(next);
    // Waits until the view is on the new address; the report view must then be empty for http and
    // unchanged for about:blank.
    QTRY_COMPARE(s.tab->webView()->url(), next);
    QCOMPARE(s.view->toPlainText(), cleared ? QString() : shown);
}

void tst_CipherReport::redirectGivesFinalReport_data()
{
    QTest::addColumn<QUrl>("address");
    QTest::addColumn<QString>("finalPath");
    QTest::newRow("from https to a padded page") << secure.url("/redirect") << "/final";
    QTest::newRow("from https to a small page") << secure.url("/redirect-small") << "/small";
    QTest::newRow("from http to a padded page") << plain.url("/go") << "/final";
    QTest::newRow("from http to a small page") << plain.url("/go-small") << "/small";
}

void tst_CipherReport::redirectGivesFinalReport()
{
    QFETCH(QUrl, address);
    QFETCH(QString, finalPath);
    Started s;
    QSignalSpy reports(s.tab, SIGNAL(cipherDetailsChanged(QString)));
    QVERIFY(s.load(address));
    // Every row ends on the localhost name of the https server.
    QUrl final = secure.url(finalPath);
    final.setHost("localhost");
    QCOMPARE(s.tab->webView()->url(), final);
    // Empty reports along the way are allowed; the wait ends once a non-empty one has come.
    QTRY_VERIFY(!reports.isEmpty() && !reports.last().value(0).toString().isEmpty());

    QStringList built;
    for (const QList<QVariant>& emitted : reports)
        if (!emitted.value(0).toString().isEmpty())
            built << emitted.value(0).toString();
    // Only one non-empty report: one built for the redirecting https page itself would make two.
    QCOMPARE(built.size(), 1);
    const QSslCipher cipher = connectionTo(secure.port()).sessionCipher();
    QCOMPARE(built.first(), knownReport("localhost", cipher));
    QVERIFY(s.view->toPlainText().startsWith("localhost\n"));
}

void tst_CipherReport::peerTextsAreEscaped()
{
    Started s;
    QSignalSpy reports(s.tab, SIGNAL(cipherDetailsChanged(QString)));
    // Answers the SSL error box for the self-signed certificate with Yes, so the load goes on.
    ModalAnswerer answer(ModalAnswerer::clickStandardButton(QMessageBox::Yes));
    QUrl url("https://127.0.0.1/");
    // The port markup listens on is chosen when it starts listening.
    url.setPort(markup.serverPort());
    QVERIFY(s.load(url));
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenTitle(), QStringLiteral("SSL Error!"));
    QCOMPARE(reports.count(), 1);

    // Self-signed: issuer and subject are the same; both units follow the one label, in the order the
    // library gives them; no e-mail line.
    const QStringList units = markup.certificate.subjectInfo(QSslCertificate::OrganizationalUnitName);
    // Compared as a set, because the library may give the two units in either order.
    QCOMPARE(QSet<QString>(units.begin(), units.end()), (QSet<QString>{"Unit & one", "<i>two</i>"}));
    // O is escaped on its own. The units are joined with nothing between them and escaped as one
    // string, so & becomes &amp; and the italic tags become entities.
    const QString fields = item("Organization (O):", "&lt;b&gt;x&lt;/b&gt;") + item("Common Name (CN):", "127.0.0.1") +
                           item("Organizational Unit Name (OU):", units.join(QString()).toHtmlEscaped());
    // The label is 30 characters, so the padding is two spaces.
    QVERIFY(item("Organizational Unit Name (OU):", "").endsWith("(OU):  "));
    // An EC key is neither RSA nor DSA: the heading names only its length.
    const QString expected =
        "<pre>" + cipherPart("127.0.0.1", markup.cipher) + certificatePart(markup.certificate, fields, fields, "256 bit ") +
        "</pre>";
    // markup.cipher is set when the connection is encrypted; a null one would mean it never was.
    QVERIFY(!markup.cipher.isNull());
    QCOMPARE(reports.last().value(0).toString(), expected);

    const QString shown = s.view->toPlainText();
    // In the view the escaped markup reads as literal text, not as bold.
    QVERIFY2(shown.contains("Organization (O):" + QString(15, ' ') + "<b>x</b>"), qPrintable(shown));
    QVERIFY(shown.contains("Organizational Unit Name (OU):  " + units.join(QString())));
}

void tst_CipherReport::noCipherWarning()
{
    // No cipher and no certificate: the warning alone.
    QCOMPARE(cipherReport(QUrl("https://127.0.0.1/"), QSslConfiguration(), QSslCipher()),
             "<pre>" + warningLine + "</pre>");

    // No cipher but a certificate: the certificate section still follows the warning.
    const QSslConfiguration connection = connectionTo(secure.port());
    // The fresh connection gives a real peer certificate, while the cipher passed below is null.
    QVERIFY(!connection.peerCertificate().isNull());
    const QString issuer = item("Organization (O):", "Brindlewick Tests") + item("Common Name (CN):", "Brindlewick Test CA");
    const QString subject = item("Organization (O):", "Brindlewick Tests") + item("Common Name (CN):", "127.0.0.1");
    // With a null cipher, the warning takes the place of the host and cipher section, and the
    // certificate section still follows.
    QCOMPARE(cipherReport(QUrl("https://127.0.0.1/"), connection, QSslCipher()),
             "<pre>" + warningLine +
                 certificatePart(TestCertificates::serverCertificate(), issuer, subject, "2048 bit RSA") + "</pre>");
}

// A stopped load leaves the page that is shown, whose own https requests are no report to keep.
void tst_CipherReport::stoppedLoadKeepsNoReports()
{
    secure.setPage("/tick", "t");
    // The page requests /tick every 20 ms with a growing query, so requests keep coming for as
    // long as it is shown.
    secure.setPage("/polling", page("Polling", "<script>var n = 0; setInterval(function() {"
                                               "var x = new XMLHttpRequest(); x.open('GET', '/tick?stopped' + n++);"
                                               "x.send(); }, 20);</script>"));
    // Accepts and never answers: the load stays on its way until it is stopped.
    QTcpServer silent;
    // Accepts connections and never answers them.
    QVERIFY(silent.listen(QHostAddress::LocalHost));

    // Scripts must run for the page to poll.
    Started s("javascript=true\n");
    QVERIFY(s.load(secure.url("/polling")));
    // Polling is running before the next load starts.
    QVERIFY(secure.waitForRequest("/tick"));
    const QUrl shown = s.tab->webView()->url();
    s.tab->webView()->load(QUrl("http://127.0.0.1:" + QString::number(silent.serverPort()) + "/never"));
    // Once the connection is waiting at the silent server, the load is under way when it is
    // stopped.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
    s.tab->webView()->stop();

    const int before = secure.requestCount("/tick");
    // Ten more ticks after the stop show that the first page is still live and keeps making https
    // requests.
    QVERIFY(secure.waitForRequests("/tick", before + 10));
    // The stopped load left the view on the polling page.
    QCOMPARE(s.tab->webView()->url(), shown);
    // Even after those https requests of the shown page, the tab must hold no early report.
    QVERIFY(!s.tab->holdsEarlyReport());
}

QTEST_MAIN(tst_CipherReport)
#include "tst_cipherreport.moc"
