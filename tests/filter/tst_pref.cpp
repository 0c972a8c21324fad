/*
 * Tests the spoofed Google PREF cookie. They check the random value's layout and its timestamps
 * and ID, the null value of a manager with no page, and which hosts count as Google. They also
 * check which requests carry the Cookie header and how the header is merged with the jar's own
 * cookies. Network tests route the tab through the fixture as an HTTP proxy, so pages are
 * registered and looked up under their full URLs.
 */
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QtTest>

#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "indexedrows.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "ui_cookie.h"

class tst_Pref : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void valueParts_data();
    void valueParts();
    void nullWithoutPage();
    void googleHost_data();
    void googleHost();
    void outgoingHeader_data();
    void outgoingHeader();
    void randomValueEveryRequest();
    void jarCookiesGoAlong();
    void emptyManualField_data();
    void emptyManualField();

private:
    // Requests of the tab go to the fixture as if it were a proxy: the Google host is never looked up.
    void throughFixture(TestWindow& w) const
    {
        // The proxy's port is the fixture's own, so every request reaches it with the absolute URL
        // as its target.
        w.tab->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server.port()));
    }
    HttpServer server;
};

void tst_Pref::initTestCase()
{
    QVERIFY(server.start());
}

void tst_Pref::valueParts_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("fi") << "fi";
    QTest::newRow("de") << "de";
    QTest::newRow("empty") << "";
    QTest::newRow("outside Latin-1") << QString::fromUtf8("жж");
}

void tst_Pref::valueParts()
{
    QFETCH(QString, language);
    TestWindow w;
    QComboBox* combo = w.page<Cookie>()->ui->SpoofGooglePREFCookie_comboBox;
    // An empty language clears the selection, and a language missing from the list, such as the
    // Cyrillic row, is added first.
    if (language.isEmpty()) {
        combo->setCurrentIndex(-1);
    } else if (combo->findText(language) < 0) {
        combo->addItem(language);
        combo->setCurrentText(language);
    } else {
        combo->setCurrentText(language);
    }
    QCOMPARE(combo->currentText(), language);

    // The current second, read before and after, bounds the TM and LM fields.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
    const QString value = w.tab->networkAccessManager()->randomGooglePREFCookie();
    const qint64 after = QDateTime::currentMSecsSinceEpoch() / 1000;

    // FF, NR, GBV and SG are fixed, LD is the chosen language, TM and LM are decimal seconds, and
    // S is sixteen characters.
    const QRegularExpression form("^PREF=ID=([0-9a-f]{16}):FF=4:LD=(.*):NR=50:TM=(\\d+):LM=(\\d+):GBV=1:SG=1:S=(.{16})$");
    const QRegularExpressionMatch parts = form.match(value);
    QVERIFY2(parts.hasMatch(), qPrintable(value));
    QCOMPARE(parts.captured(2), language);
    const qint64 tm = parts.captured(3).toLongLong();
    const qint64 lm = parts.captured(4).toLongLong();
    // LM never exceeds TM, and both lie within the seconds read around the call.
    QVERIFY(before <= lm && lm <= tm && tm <= after);
    // 77 is the fixed part: 24 for "PREF=ID=" and the ID, 34 for the fixed fields and labels, and
    // 19 for ":S=" and S. "fi" with ten-digit TM and LM gives 77+2+10+10=99.
    QCOMPARE(value.size(), 77 + language.size() + parts.captured(3).size() + parts.captured(4).size());

    // The ID is the MD5 of some millisecond of the second.
    QStringList ids;
    for (int ms = 0; ms < 1000; ++ms)
        ids << QCryptographicHash::hash(QByteArray::number(ms), QCryptographicHash::Md5).toHex().left(16);
    QVERIFY(ids.contains(parts.captured(1)));

    // S: Base64 of the value before it, as Latin-1 bytes; its 16 characters cover only the first
    // 12 bytes, "PREF=ID=" and four digits of the ID.
    const QString prefix = value.left(value.size() - 16);
    QCOMPARE(parts.captured(5), QString::fromLatin1(prefix.toLatin1().toBase64().left(16)));
    QCOMPARE(parts.captured(5), QString::fromLatin1(value.left(12).toLatin1().toBase64()));
}

void tst_Pref::nullWithoutPage()
{
    MyNetworkAccessManager manager;
    // A manager with no page returns a null string, not just an empty one.
    QVERIFY(manager.randomGooglePREFCookie().isNull());
}

void tst_Pref::googleHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("spoofed");
    // A match needs "google" either at the start or after at least two characters. It also needs
    // at least two characters after it, and the case must match.
    QTest::newRow("begins with google") << "google.com" << true;
    QTest::newRow("subdomain") << "www.google.de" << true;
    QTest::newRow("two before") << "xxgoogle.com" << true;
    QTest::newRow("one before") << "xgoogle.com" << false;
    QTest::newRow("two after") << "google.x" << true;
    QTest::newRow("one after") << "googlex" << false;
    QTest::newRow("none after") << "mail.google" << false;
    QTest::newRow("later occurrence counts") << "xgoogle.google.com" << true;
    QTest::newRow("other host") << "example.org" << false;
    QTest::newRow("letter case") << "www.Google.com" << false;
    // Forty letters before a host ending in "google", which has nothing after it, so the answer is
    // no.
    QTest::newRow("long host ending in google")
        << QString(40, 'a') + "googlx.google" << false;
}

void tst_Pref::googleHost()
{
    QFETCH(QString, host);
    QFETCH(bool, spoofed);
    QCOMPARE(MyNetworkAccessManager::isGoogleHost(host), spoofed);
    // The same verdict as the pattern the rule is written as, where that pattern finishes.
    if (host.size() < 30)
        QCOMPARE(QRegularExpression("^(.+.)*google.{2,3}").match(host).hasMatch(), spoofed);
}

void tst_Pref::outgoingHeader_data()
{
    QTest::addColumn<bool>("spoof");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("expected");
    // The .invalid hosts are never resolved, because the fixture stands in as the proxy.
    QTest::newRow("google host") << true << "www.google.invalid" << true;
    QTest::newRow("switched off") << false << "www.google.invalid" << false;
    QTest::newRow("other host") << true << "www.example.invalid" << false;
}

void tst_Pref::outgoingHeader()
{
    QFETCH(bool, spoof);
    QFETCH(QString, host);
    QFETCH(bool, expected);
    TestWindow w;
    throughFixture(w);
    Cookie* page = w.page<Cookie>();
    page->ui->SpoofGooglePREFCookie_checkBox->setChecked(spoof);
    // The manual value is the exact header expected whenever spoofing applies.
    page->ui->SpoofGooglePREFCookie_lineEdit->setText("PREF=ID=manual:LD=fi");

    // Each row's own path keeps the requests of other rows out of its count.
    const QString target = "http://" + host + "/pref-" + QTest::currentDataTag();
    server.setPage(target, "<html><body>pref</body></html>");
    QVERIFY(w.load(QUrl(target)));
    const QList<RecordedRequest> seen = server.requestsFor(target);
    QCOMPARE(seen.size(), 1);
    // Without spoofing, no Cookie value arrives at all.
    QCOMPARE(seen.first().header("Cookie"), expected ? QByteArray("PREF=ID=manual:LD=fi") : QByteArray());
}

void tst_Pref::randomValueEveryRequest()
{
    TestWindow w;
    throughFixture(w);
    Cookie* page = w.page<Cookie>();
    page->ui->SpoofGooglePREFCookie_checkBox->setChecked(true);
    // Random mode with language "de", so every request should get a freshly made value.
    page->ui->RandomSpoofGooglePREFCookie_radioButton->setChecked(true);
    page->ui->SpoofGooglePREFCookie_comboBox->setCurrentText("de");

    const QString target = "http://www.google.invalid/random";
    server.setPage(target, "<html><body>random</body></html>");
    QStringList shown;
    for (int i = 0; i < 3; ++i) {
        const QString before = page->googlePREFCookie();
        // A new query each round makes each load a fresh request.
        QVERIFY(w.load(QUrl(target + "?round=" + QString::number(i))));
        const QString now = page->googlePREFCookie();
        QVERIFY(now != before);
        QVERIFY(now.contains(":LD=de:"));
        // The new value is written into the field with the cursor at its start.
        QCOMPARE(page->ui->SpoofGooglePREFCookie_lineEdit->cursorPosition(), 0);
        // The header sent is exactly the value now shown on the page.
        QCOMPARE(server.requestsFor(target).last().header("Cookie"), now.toLatin1());
        shown << now;
    }
}

// The jar's own cookies for the host still go along; its PREF gives way to the spoofed one.
void tst_Pref::jarCookiesGoAlong()
{
    // Both setCookiesFromUrl calls below must succeed under this cookie setting.
    TestWindow w(IniBuilder().group("global_cookies").set("3rdparty", true));
    throughFixture(w);
    Cookie* page = w.page<Cookie>();
    page->ui->SpoofGooglePREFCookie_checkBox->setChecked(true);
    page->ui->SpoofGooglePREFCookie_lineEdit->setText("PREF=ID=mine");
    const QUrl address("http://www.google.invalid/with-jar");
    QVERIFY(w.tab->cookieJar()->setCookiesFromUrl(QNetworkCookie::parseCookies("NID=42"), address));
    QVERIFY(w.tab->cookieJar()->setCookiesFromUrl(QNetworkCookie::parseCookies("PREF=theirs"), address));
    server.setPage(address.toString(), "<html><body>jar</body></html>");
    QVERIFY(w.load(address));
    const QByteArray header = server.requestsFor(address.toString()).last().header("Cookie");
    // The spoofed PREF comes first in the header, ahead of the jar's cookies.
    QVERIFY2(header.startsWith("PREF=ID=mine"), header.constData());
    QVERIFY(header.contains("NID=42"));
    QVERIFY(!header.contains("theirs"));
}

// An empty manual field adds no empty part: the jar's other cookies go alone, and with none of them
// no Cookie header goes at all.
void tst_Pref::emptyManualField_data()
{
    // Rows made through IndexedRows also carry the row number fetched below as row.
    IndexedRows newRow;
    QTest::addColumn<QStringList>("jar");
    QTest::addColumn<QByteArray>("header"); // null: no Cookie header
    newRow("jar cookie") << QStringList{"NID=42"} << QByteArray("NID=42");
    newRow("two jar cookies") << QStringList{"NID=42", "SID=7"} << QByteArray("NID=42; SID=7");
    newRow("empty jar") << QStringList() << QByteArray();
    // The jar's own PREF is dropped even with the field empty, which leaves nothing to send.
    newRow("only the jar's PREF") << QStringList{"PREF=theirs"} << QByteArray();
}

void tst_Pref::emptyManualField()
{
    QFETCH(int, row);
    QFETCH(QStringList, jar);
    QFETCH(QByteArray, header);
    TestWindow w(IniBuilder().group("global_cookies").set("3rdparty", true));
    throughFixture(w);
    Cookie* page = w.page<Cookie>();
    page->ui->SpoofGooglePREFCookie_checkBox->setChecked(true);
    page->ui->SpoofGooglePREFCookie_lineEdit->clear();
    // The row number gives each row its own address, so cookies and recorded requests stay apart.
    const QUrl address("http://www.google.invalid/empty-" + QString::number(row));
    for (const QString& cookie : jar)
        QVERIFY(w.tab->cookieJar()->setCookiesFromUrl(QNetworkCookie::parseCookies(cookie.toLatin1()), address));
    server.setPage(address.toString(), "<html><body>empty</body></html>");
    QVERIFY(w.load(address));
    const QList<RecordedRequest> seen = server.requestsFor(address.toString());
    QCOMPARE(seen.size(), 1);
    // hasHeader tells an absent header from an empty one, and a null expected value means absent.
    QCOMPARE(seen.last().hasHeader("Cookie"), !header.isNull());
    QCOMPARE(seen.last().header("Cookie"), header);
}

QTEST_MAIN(tst_Pref)
#include "tst_pref.moc"
