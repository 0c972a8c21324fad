/*
 * Qt Test cases for the encryption page's cipher list. Each case writes an encryption/cipher array
 * into config.ini, opens a MainWindow through Started, and checks the page's tree rows, their
 * colours and the cipher list of the process-wide default QSslConfiguration. Moving rows with the
 * up and down buttons or switching their check boxes should reinstall the checked rows, in order,
 * at once; handshakes with a local PreferenceServer show which cipher a real connection then
 * agrees on. Saving is checked by destroying the window with Started::exit and reading the array
 * back. Because the default configuration is global, initTestCase records it and cleanup restores
 * it after every case.
 */
#include <QPushButton>
#include <QSettings>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "pages/encryption.h"
#include "shell/mainwindow.h"
#include "testcertificates.h"
#include "inibuilder.h"
#include "testworkdir.h"
#include "ui_encryption.h"
#include "widgets/colors.h"

namespace {

// One entry of the stored cipher array; an invalid pfs leaves the key out.
struct Stored {
    QString name;
    QString protocol;
    QVariant pfs;
    bool enabled;
};

// Writes each entry's name, its pfs only when valid, its protocol and enabled as the text true or
// false; size is passed on to IniBuilder::array as given, so a caller can store a size that
// differs from the number of entries, as saveWritesOverInPlace does with 2.
QString cipherConfig(const QList<Stored>& entries, int size = -1)
{
    QList<IniBuilder::Entry> array;
    for (const Stored& e : entries) {
        IniBuilder::Entry entry{{"name", e.name}};
        if (e.pfs.isValid())
            entry.append(qMakePair(QString("pfs"), QString(e.pfs.toBool() ? "true" : "false")));
        entry.append(qMakePair(QString("protocol"), e.protocol));
        entry.append(qMakePair(QString("enabled"), QString(e.enabled ? "true" : "false")));
        array << entry;
    }
    return IniBuilder().group("encryption").array("cipher", array, size);
}

// With the defaults, a checked row with pfs true, taken from a real cipher's name and its library
// protocol text.
Stored stored(const QSslCipher& cipher, bool enabled = true, const QVariant& pfs = true)
{
    return {cipher.name(), cipher.protocolString(), pfs, enabled};
}

// The library's supported ciphers that an RSA server can agree on over TLS 1.2.
QList<QSslCipher> rsaTls12Ciphers()
{
    QList<QSslCipher> found;
    for (const QSslCipher& c : QSslConfiguration::supportedCiphers())
        if (c.protocolString() == "TLSv1.2" && c.name().startsWith("ECDHE-RSA-"))
            found << c;
    return found;
}

// The first supported cipher the predicate accepts, or a null cipher when none does;
// rowColours_data then gets an empty name, and that row is skipped.
QSslCipher supportedCipher(const std::function<bool(const QSslCipher&)>& wanted)
{
    for (const QSslCipher& c : QSslConfiguration::supportedCiphers())
        if (wanted(c))
            return c;
    return QSslCipher();
}

// A null cipher shows as (none), and others as name plus protocol text, which tells apart one name
// under two protocols.
QStringList names(const QList<QSslCipher>& ciphers)
{
    QStringList list;
    for (const QSslCipher& c : ciphers)
        list << (c.isNull() ? QStringLiteral("(none)") : c.name() + " " + c.protocolString());
    return list;
}

// The list now in the default configuration, which the page is expected to replace as the rows
// change.
QStringList installed()
{
    return names(QSslConfiguration::defaultConfiguration().ciphers());
}

QStringList rowNames(QTreeWidget* tree)
{
    QStringList list;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        list << tree->topLevelItem(i)->text(0);
    return list;
}

// Installs a list the program never makes, to tell whether something installed another.
QStringList installSentinel()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // A one-cipher list; the returned text is what a later installed() should still give if
    // nothing was installed in between.
    configuration.setCiphers({QSslConfiguration::supportedCiphers().last()});
    QSslConfiguration::setDefaultConfiguration(configuration);
    return installed();
}

// An invalid colour stands for the default text colour (no foreground set).
QColor foreground(QTreeWidgetItem* row, int column)
{
    const QVariant value = row->data(column, Qt::ForegroundRole);
    return value.isValid() ? value.value<QBrush>().color() : QColor();
}

// A TLS 1.2 server that follows the client's order of preference, offering every cipher itself.
class PreferenceServer : public QTcpServer
{
public:
    // The socket of the latest connection, set before its handshake ends, so callers wait for
    // isEncrypted.
    QSslSocket* accepted = nullptr;
    // TLS 1.2 unless a case changes it; tls13OnlyFromACheckedRow widens it to 1.2 or later.
    QSsl::SslProtocol protocol = QSsl::TlsV1_2;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // The server is the socket's parent, so each socket lives until the server is destroyed.
        auto* socket = new QSslSocket(this);
        // If the descriptor cannot be taken, the connection is dropped and its socket deleted.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        QSslConfiguration configuration = socket->sslConfiguration();
        configuration.setProtocol(protocol);
        // Offers every supported cipher, so only the client's list limits the choice.
        configuration.setCiphers(QSslConfiguration::supportedCiphers());
        // The server follows the client's order, so the first cipher in the client's list that the
        // server supports is chosen.
        configuration.setSslOption(QSsl::SslOptionDisableServerCipherPreference, true);
        configuration.setLocalCertificate(TestCertificates::serverCertificate());
        configuration.setPrivateKey(TestCertificates::serverKey());
        // No certificate is asked of the client.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        socket->startServerEncryption();
        accepted = socket;
    }
};

} // namespace

// The default configuration is global and the page writes into it, so cleanup restores it after
// every case.
class tst_Ciphers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void protocolTexts_data();
    void protocolTexts();
    void everySupportedCipherLoads();
    void loadShowsStoredRows();
    void toggleAndMoveInstallCheckedRowsInOrder();
    void moveAtTheEdgeDoesNothing_data();
    void moveAtTheEdgeDoesNothing();
    void rowColours_data();
    void rowColours();
    void encryptionColourIsCaseSensitive_data();
    void encryptionColourIsCaseSensitive();
    void unknownCiphersSurviveLoadAndSave();
    void saveWritesOverInPlace();
    void firstStart_data();
    void firstStart();
    void handshakeAgreesOnFirstCheckedRow_data();
    void handshakeAgreesOnFirstCheckedRow();
    void tls13OnlyFromACheckedRow_data();
    void tls13OnlyFromACheckedRow();

private:
    // dir is declared before window, so the config is written before the MainWindow that reads it
    // is made.
    struct Started {
        explicit Started(const QString& config) : dir(config), window(new MainWindow)
        {
            page = findPage<encryption>(window.get());
            // The tree is null when the page is not found, so each case checks s.tree before using
            // it.
            tree = page ? page->ui->Ciphers_treeWidget : nullptr;
        }
        // The pages write their groups as the window goes.
        void exit() { window.reset(); }
        TestWorkdir dir;
        std::unique_ptr<MainWindow> window;
        encryption* page = nullptr;
        QTreeWidget* tree = nullptr;
    };

    // The TLS 1.2 cipher name both ends agreed on, or an empty text on any failure, with the
    // reason sent to qWarning.
    QString handshake(PreferenceServer& server);
    // Unlike handshake, it also reports TLS 1.3, and gives only the protocol text for it.
    static QString agreed(PreferenceServer& server);

    // The default configuration as it was before any case.
    QSslConfiguration original;
};

void tst_Ciphers::initTestCase()
{
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    original = QSslConfiguration::defaultConfiguration();
    // The cases index three ECDHE-RSA TLS 1.2 ciphers, and a skip in initTestCase skips the whole
    // test.
    if (rsaTls12Ciphers().size() < 3)
        QSKIP("the TLS library offers fewer than three ECDHE-RSA ciphers for TLS 1.2");
}

// Runs after every case, so a list installed by one page never reaches the next case.
void tst_Ciphers::cleanup()
{
    QSslConfiguration::setDefaultConfiguration(original);
}

void tst_Ciphers::protocolTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("protocol");
    QTest::newRow("SSLv3") << "SSLv3" << int(QSsl::SslV3);
    // TLSv1 maps to TLS 1.0.
    QTest::newRow("TLSv1") << "TLSv1" << int(QSsl::TlsV1_0);
    QTest::newRow("TLSv1.1") << "TLSv1.1" << int(QSsl::TlsV1_1);
    QTest::newRow("TLSv1.2") << "TLSv1.2" << int(QSsl::TlsV1_2);
    QTest::newRow("TLSv1.3") << "TLSv1.3" << int(QSsl::TlsV1_3);
    // Only the exact texts are known: an empty text, another case or a leading space gives
    // UnknownProtocol.
    QTest::newRow("empty") << "" << int(QSsl::UnknownProtocol);
    QTest::newRow("other case") << "tlsv1.2" << int(QSsl::UnknownProtocol);
    QTest::newRow("padded") << " TLSv1.2" << int(QSsl::UnknownProtocol);
}

void tst_Ciphers::protocolTexts()
{
    QFETCH(QString, text);
    QFETCH(int, protocol);
    QCOMPARE(int(encryption::protocolFromText(text)), protocol);
}

void tst_Ciphers::everySupportedCipherLoads()
{
    // Whatever protocol text the library gives a cipher, the lookup finds it again.
    const QList<QSslCipher> supported = QSslConfiguration::supportedCiphers();
    QList<Stored> entries;
    // Every supported cipher becomes a checked row with PFS, in the library's order.
    for (const QSslCipher& c : supported)
        entries << stored(c);
    Started s(cipherConfig(entries));
    QVERIFY(s.tree);
    QCOMPARE(s.tree->topLevelItemCount(), supported.size());
    for (int i = 0; i < supported.size(); ++i) {
        QTreeWidgetItem* row = s.tree->topLevelItem(i);
        const QSslCipher& c = supported.at(i);
        const QString context = c.name() + " " + c.protocolString();
        // Column 0 is the name, 2 the protocol, 3 authentication, 4 encryption and 5 key exchange;
        // column 1 holds the PFS text.
        QVERIFY2(row->text(0) == c.name() && row->text(2) == c.protocolString(), qPrintable(context));
        QVERIFY2(row->text(3) == c.authenticationMethod() && !row->text(3).isEmpty(), qPrintable(context));
        QVERIFY2(row->text(4) == c.encryptionMethod(), qPrintable(context));
        QVERIFY2(row->text(5) == c.keyExchangeMethod(), qPrintable(context));
    }
    // Every row is checked and known, so all of them are installed in the stored order.
    QCOMPARE(installed(), names(supported));
}

void tst_Ciphers::loadShowsStoredRows()
{
    const QList<QSslCipher> real = rsaTls12Ciphers();
    // The rows are checked with pfs true, unchecked with pfs false, and checked with no pfs key.
    Started s(cipherConfig({stored(real[0], true, true), stored(real[1], false, false), stored(real[2], true, QVariant())}));
    QVERIFY(s.tree);
    QCOMPARE(s.tree->topLevelItemCount(), 3);

    // A missing pfs reads No.
    const QStringList pfs{"Yes", "No", "No"};
    const QList<Qt::CheckState> checks{Qt::Checked, Qt::Unchecked, Qt::Checked};
    for (int i = 0; i < 3; ++i) {
        QTreeWidgetItem* row = s.tree->topLevelItem(i);
        QCOMPARE(row->text(0), real[i].name());
        QCOMPARE(row->text(1), pfs[i]);
        QCOMPARE(row->text(2), QStringLiteral("TLSv1.2"));
        QCOMPARE(row->text(3), real[i].authenticationMethod());
        QCOMPARE(row->text(4), real[i].encryptionMethod());
        QCOMPARE(row->text(5), real[i].keyExchangeMethod());
        QCOMPARE(row->checkState(0), checks[i]);
        // Users can tick the rows but not edit their text.
        QVERIFY(row->flags() & Qt::ItemIsUserCheckable);
        QVERIFY(!(row->flags() & Qt::ItemIsEditable));
    }
    // Only the checked rows, first and third, are installed.
    QCOMPARE(installed(), names({real[0], real[2]}));
}

void tst_Ciphers::toggleAndMoveInstallCheckedRowsInOrder()
{
    const QList<QSslCipher> real = rsaTls12Ciphers();
    // The middle row is unchecked.
    Started s(cipherConfig({stored(real[0]), stored(real[1], false), stored(real[2])}));
    QVERIFY(s.tree);
    QCOMPARE(installed(), names({real[0], real[2]}));

    // The third row moved to the top: third, first.
    s.tree->setCurrentItem(s.tree->topLevelItem(2));
    // Two Up clicks take row 2 to the top: [0,1,2] becomes [0,2,1], then [2,0,1].
    s.page->ui->MoveCipherUp_pushButton->click();
    s.page->ui->MoveCipherUp_pushButton->click();
    QCOMPARE(rowNames(s.tree), (QStringList{real[2].name(), real[0].name(), real[1].name()}));
    // The selection follows the moved row.
    QCOMPARE(s.tree->currentItem()->text(0), real[2].name());
    QCOMPARE(installed(), names({real[2], real[0]}));

    // Down from the top: [2,0,1] becomes [0,2,1].
    s.page->ui->MoveCipherDown_pushButton->click();
    QCOMPARE(rowNames(s.tree), (QStringList{real[0].name(), real[2].name(), real[1].name()}));
    QCOMPARE(installed(), names({real[0], real[2]}));

    // Switching a row on takes it in at its row's place, switching it off leaves it out at once.
    s.tree->topLevelItem(2)->setCheckState(0, Qt::Checked);
    QCOMPARE(installed(), names({real[0], real[2], real[1]}));
    s.tree->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    QCOMPARE(installed(), names({real[2], real[1]}));
    s.tree->topLevelItem(0)->setCheckState(0, Qt::Checked);
    QCOMPARE(installed(), names({real[0], real[2], real[1]}));

    // With every row switched off the library's own list stays in force rather than none.
    for (int i = 0; i < 3; ++i)
        s.tree->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
    QCOMPARE(installed(), names(original.ciphers()));

    // Nothing but the cipher list of the default configuration is replaced.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), original.caCertificates());
    QCOMPARE(QSslConfiguration::defaultConfiguration().protocol(), original.protocol());
}

void tst_Ciphers::moveAtTheEdgeDoesNothing_data()
{
    QTest::addColumn<int>("current"); // -1: no current row
    QTest::addColumn<bool>("up");
    QTest::newRow("first row up") << 0 << true;
    QTest::newRow("last row down") << 2 << false;
    // With no current row, neither button changes anything.
    QTest::newRow("no current row up") << -1 << true;
    QTest::newRow("no current row down") << -1 << false;
}

void tst_Ciphers::moveAtTheEdgeDoesNothing()
{
    QFETCH(int, current);
    QFETCH(bool, up);
    const QList<QSslCipher> real = rsaTls12Ciphers();
    Started s(cipherConfig({stored(real[0]), stored(real[1]), stored(real[2])}));
    QVERIFY(s.tree);
    if (current >= 0)
        s.tree->setCurrentItem(s.tree->topLevelItem(current));
    else
        s.tree->setCurrentItem(nullptr);
    const QStringList rows = rowNames(s.tree);
    // The sentinel is installed after the page's last install, so any install caused by the click
    // would change it.
    const QStringList sentinel = installSentinel();

    (up ? s.page->ui->MoveCipherUp_pushButton : s.page->ui->MoveCipherDown_pushButton)->click();
    QCOMPARE(rowNames(s.tree), rows);
    QCOMPARE(installed(), sentinel);
    if (current >= 0)
        QCOMPARE(s.tree->currentItem(), s.tree->topLevelItem(current));
}

void tst_Ciphers::rowColours_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QVariant>("pfs");
    QTest::addColumn<QColor>("pfsColour");
    QTest::addColumn<QColor>("protocolColour");
    QTest::addColumn<QColor>("encryptionColour");

    const QColor none;
    // The PFS colour depends on pfs alone: green when true, red otherwise, including when the key
    // is missing.
    auto add = [&](const char* title, const QSslCipher& c, const QVariant& pfs, const QColor& p, const QColor& e) {
        QTest::newRow(title) << c.name() << c.protocolString() << pfs << (pfs.toBool() ? greenColor : redColor) << p
                             << e;
    };
    // Each row names a cipher's protocol, AES or not, and PFS; the protocol and encryption colours
    // it expects follow.
    add("TLSv1.2, AES, PFS", supportedCipher([](const QSslCipher& c) {
            return c.protocolString() == "TLSv1.2" && c.encryptionMethod().startsWith("AES");
        }),
        true, greenColor, greenColor);
    add("TLSv1.2, not AES", supportedCipher([](const QSslCipher& c) {
            return c.protocolString() == "TLSv1.2" && !c.encryptionMethod().startsWith("AES");
        }),
        false, greenColor, none);
    // SSLv3 is coloured red.
    add("SSLv3, AES, no PFS", supportedCipher([](const QSslCipher& c) {
            return c.protocolString() == "SSLv3" && c.encryptionMethod().startsWith("AES");
        }),
        false, redColor, greenColor);
    // TLSv1 gets no protocol colour; in these rows only TLSv1.2 is green and SSLv3 red.
    add("TLSv1, AES", supportedCipher([](const QSslCipher& c) {
            return c.protocolString() == "TLSv1" && c.encryptionMethod().startsWith("AES");
        }),
        true, none, greenColor);
    add("TLSv1.3, not AES", supportedCipher([](const QSslCipher& c) {
            return c.protocolString() == "TLSv1.3" && !c.encryptionMethod().startsWith("AES");
        }),
        true, none, none);
    add("missing pfs reads No", supportedCipher([](const QSslCipher& c) { return c.protocolString() == "TLSv1.2"; }),
        QVariant(), greenColor, greenColor);
    // Unknown to the library: the stored protocol is coloured by the same rule.
    QTest::newRow("unknown, TLSv1.2") << "NOT-A-CIPHER" << "TLSv1.2" << QVariant(true) << greenColor << greenColor
                                      << none;
    QTest::newRow("unknown, SSLv3") << "RC4-MD5-X" << "SSLv3" << QVariant(false) << redColor << redColor << none;
    // An empty protocol gets no colour.
    QTest::newRow("unknown, no protocol") << "NOT-A-CIPHER" << "" << QVariant(false) << redColor << none << none;
}

void tst_Ciphers::rowColours()
{
    QFETCH(QString, name);
    QFETCH(QString, protocol);
    QFETCH(QVariant, pfs);
    QFETCH(QColor, pfsColour);
    QFETCH(QColor, protocolColour);
    QFETCH(QColor, encryptionColour);
    // An empty name means supportedCipher found no match in this library.
    if (name.isEmpty())
        QSKIP("the TLS library offers no such cipher");
    Started s(cipherConfig({{name, protocol, pfs, true}}));
    QVERIFY(s.tree);
    QTreeWidgetItem* row = s.tree->topLevelItem(0);
    QVERIFY(row);
    QCOMPARE(row->text(1), pfs.toBool() ? QStringLiteral("Yes") : QStringLiteral("No"));
    QCOMPARE(foreground(row, 1), pfsColour);
    QCOMPARE(foreground(row, 2), protocolColour);
    QCOMPARE(foreground(row, 4), encryptionColour);
    // Columns 0, 3 and 5 never get a colour.
    for (int column : {0, 3, 5})
        QCOMPARE(foreground(row, column), QColor());
}

void tst_Ciphers::encryptionColourIsCaseSensitive_data()
{
    // The library offers no RC4 cipher any more, so these rows are made by hand.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QColor>("colour");
    // Only an upper-case RC4 at the start is orange, and only an upper-case AES at the start is
    // green; lower case, or AES later in the text, gets no colour.
    QTest::newRow("RC4") << "RC4(128)" << orangeColor;
    QTest::newRow("rc4") << "rc4(128)" << QColor();
    QTest::newRow("AESGCM") << "AESGCM(256)" << greenColor;
    QTest::newRow("aes") << "aes(256)" << QColor();
    QTest::newRow("AES inside") << "CAMELLIA-AES" << QColor();
    QTest::newRow("3DES") << "3DES(168)" << QColor();
}

void tst_Ciphers::encryptionColourIsCaseSensitive()
{
    QFETCH(QString, method);
    QFETCH(QColor, colour);
    // A row built by hand in column order; colourCipherRow is called through the class, so no page
    // is needed.
    QTreeWidgetItem row(QStringList{"X", "Yes", "TLSv1", "RSA", method, "RSA"});
    encryption::colourCipherRow(&row);
    QCOMPARE(foreground(&row, 4), colour);
}

void tst_Ciphers::unknownCiphersSurviveLoadAndSave()
{
    const QSslCipher real = rsaTls12Ciphers().first();
    // A known name under a protocol the library does not give it is unknown too.
    const QList<Stored> entries{{"NOT-A-CIPHER", "TLSv1.2", true, true},
                                stored(real, false, QVariant()),
                                {real.name(), "SSLv3", false, true},
                                {"Odd Name", "", QVariant(), false}};
    Started s(cipherConfig(entries));
    QVERIFY(s.tree);
    QCOMPARE(s.tree->topLevelItemCount(), 4);
    // Rows 0, 2 and 3 are unknown, so the columns taken from the library stay empty; row 1 is the
    // real cipher, unchecked.
    for (int i : {0, 2, 3}) {
        QTreeWidgetItem* row = s.tree->topLevelItem(i);
        QCOMPARE(row->text(0), entries[i].name);
        QCOMPARE(row->text(2), entries[i].protocol);
        for (int column : {3, 4, 5})
            QCOMPARE(row->text(column), QString());
    }
    // The only checked rows are unknown to the library: nothing usable is left, so the library's
    // own list stays instead of an empty one that fails every handshake.
    QCOMPARE(installed(), names(original.ciphers()));
    QCOMPARE(QSslConfiguration::defaultConfiguration().protocol(), original.protocol());

    s.exit();
    std::unique_ptr<QSettings> file = s.dir.settings();
    file->beginGroup("encryption");
    QCOMPARE(file->beginReadArray("cipher"), 4);
    // pfs is written for every row on save, as false where it was missing, so the second and
    // fourth entries read false.
    const QList<bool> pfs{true, false, false, false};
    for (int i = 0; i < 4; ++i) {
        file->setArrayIndex(i);
        QCOMPARE(file->value("name").toString(), entries[i].name);
        QCOMPARE(file->value("protocol").toString(), entries[i].protocol);
        QCOMPARE(file->value("pfs").toBool(), pfs[i]);
        QVERIFY(file->contains("pfs"));
        QCOMPARE(file->value("enabled").toBool(), entries[i].enabled);
    }
}

void tst_Ciphers::saveWritesOverInPlace()
{
    // A file whose size names two entries but holds three: the third is never read and stays.
    const QList<QSslCipher> real = rsaTls12Ciphers();
    Started s(cipherConfig({stored(real[0]), stored(real[1], false), stored(real[2])}, 2));
    QVERIFY(s.tree);
    QCOMPARE(rowNames(s.tree), (QStringList{real[0].name(), real[1].name()}));
    // Of the two rows read, only row 0 is checked.
    QCOMPARE(installed(), names({real[0]}));

    // Moving row 1 up swaps the two rows.
    s.tree->setCurrentItem(s.tree->topLevelItem(1));
    s.page->ui->MoveCipherUp_pushButton->click();
    s.exit();

    std::unique_ptr<QSettings> file = s.dir.settings();
    file->beginGroup("encryption");
    // The size stays 2 and the first two entries are written in their new order; entry 2 is left
    // as the file had it.
    QCOMPARE(file->beginReadArray("cipher"), 2);
    file->setArrayIndex(0);
    QCOMPARE(file->value("name").toString(), real[1].name());
    QCOMPARE(file->value("enabled").toBool(), false);
    file->setArrayIndex(1);
    QCOMPARE(file->value("name").toString(), real[0].name());
    QCOMPARE(file->value("enabled").toBool(), true);
    file->setArrayIndex(2);
    QCOMPARE(file->value("name").toString(), real[2].name());
    QCOMPARE(file->value("protocol").toString(), QStringLiteral("TLSv1.2"));
    QCOMPARE(file->value("enabled").toBool(), true);
}

void tst_Ciphers::firstStart_data()
{
    QTest::addColumn<QString>("config");
    QTest::newRow("no cipher array") << "";
    // A size of 0 gives the same result as no array.
    QTest::newRow("empty cipher array") << "[encryption]\ncipher\\size=0\n";
}

void tst_Ciphers::firstStart()
{
    QFETCH(QString, config);
    HttpServer server(HttpServer::Https);
    server.setPage("/tls", "<html><head><title>Over TLS</title></head><body>ok</body></html>");
    QVERIFY(server.start());

    Started s(config);
    QVERIFY(s.tree);
    QCOMPARE(s.tree->topLevelItemCount(), 0);
    // An empty default list would make every handshake fail; the library's own list stays instead.
    QCOMPARE(installed(), names(original.ciphers()));

    Browser* tab = s.window->currentBrowser();
    // The page must still load over HTTPS with the library's list in force.
    QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
    tab->webView()->load(server.url("/tls"));
    QVERIFY(loaded.wait(15000));
    QCOMPARE(loaded.last().value(0).toBool(), true);
    QCOMPARE(tab->webView()->title(), QStringLiteral("Over TLS"));

    s.exit();
    std::unique_ptr<QSettings> file = s.dir.settings();
    // The empty array is still written, with size 0.
    QVERIFY(file->contains("encryption/cipher/size"));
    QCOMPARE(file->value("encryption/cipher/size").toInt(), 0);
}

void tst_Ciphers::handshakeAgreesOnFirstCheckedRow_data()
{
    QTest::addColumn<QList<bool>>("enabled");
    QTest::addColumn<bool>("unknownFirst");
    QTest::addColumn<int>("agreed"); // index into the real ciphers
    QTest::newRow("first row") << QList<bool>{true, true, true} << false << 0;
    QTest::newRow("first row switched off") << QList<bool>{false, true, true} << false << 1;
    // The unknown checked row comes first and cannot be installed, so the third real cipher is the
    // first one offered.
    QTest::newRow("an unknown cipher before it") << QList<bool>{false, false, true} << true << 2;
}

void tst_Ciphers::handshakeAgreesOnFirstCheckedRow()
{
    QFETCH(QList<bool>, enabled);
    QFETCH(bool, unknownFirst);
    QFETCH(int, agreed);
    const QList<QSslCipher> real = rsaTls12Ciphers().mid(0, 3);
    QList<Stored> entries;
    if (unknownFirst)
        entries << Stored{"NOT-A-CIPHER", "TLSv1.2", true, true};
    for (int i = 0; i < 3; ++i)
        entries << stored(real[i], enabled[i]);
    Started s(cipherConfig(entries));
    QVERIFY(s.tree);

    PreferenceServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The PreferenceServer follows the client's order, so the first installed cipher is agreed on.
    QCOMPARE(handshake(server), real[agreed].name());

    // The last row moved to the top is agreed on by the next connection.
    s.tree->setCurrentItem(s.tree->topLevelItem(s.tree->topLevelItemCount() - 1));
    // Moves the last row up one click at a time until it is row 0.
    while (s.tree->indexOfTopLevelItem(s.tree->currentItem()) > 0)
        s.page->ui->MoveCipherUp_pushButton->click();
    // The new order applies to the next connection with no restart.
    QCOMPARE(handshake(server), real[2].name());
}

void tst_Ciphers::tls13OnlyFromACheckedRow_data()
{
    QTest::addColumn<bool>("tls13Checked");
    QTest::addColumn<bool>("tls13First");
    QTest::newRow("TLS 1.3 row unchecked") << false << true;
    QTest::newRow("TLS 1.3 row unchecked, after the checked one") << false << false;
    QTest::newRow("TLS 1.3 row checked") << true << true;
}

void tst_Ciphers::tls13OnlyFromACheckedRow()
{
    QFETCH(bool, tls13Checked);
    QFETCH(bool, tls13First);
    const QSslCipher tls13 = supportedCipher([](const QSslCipher& c) { return c.protocol() == QSsl::TlsV1_3; });
    if (tls13.isNull())
        QSKIP("the TLS library offers no TLS 1.3 cipher");
    const QSslCipher tls12 = rsaTls12Ciphers().first();
    QList<Stored> entries{stored(tls12), stored(tls13, tls13Checked)};
    // tls13First puts the TLS 1.3 row above the TLS 1.2 one.
    if (tls13First)
        std::swap(entries[0], entries[1]);
    Started s(cipherConfig(entries));
    QVERIFY(s.tree);

    PreferenceServer server;
    // The server allows 1.2 or later, so TLS 1.3 is used whenever the client offers a TLS 1.3
    // cipher.
    server.protocol = QSsl::TlsV1_2OrLater;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // A TLS 1.3 result is compared by protocol only, since agreed gives no name for it; a TLS 1.2
    // result is compared by name and protocol.
    const QString expected = tls13Checked ? QStringLiteral("TLSv1.3") : tls12.name() + QStringLiteral(" TLSv1.2");
    // A failed handshake gives an empty text, whose prefix never equals expected.
    QCOMPARE(agreed(server).left(expected.size()), expected);

    // Switching the TLS 1.3 row over takes effect at the next connection.
    QTreeWidgetItem* row = s.tree->topLevelItem(tls13First ? 0 : 1);
    // Flipping the TLS 1.3 row reverses the expected result.
    row->setCheckState(0, tls13Checked ? Qt::Unchecked : Qt::Checked);
    const QString now = tls13Checked ? tls12.name() + QStringLiteral(" TLSv1.2") : QStringLiteral("TLSv1.3");
    QCOMPARE(agreed(server).left(now.size()), now);
}

// The cipher and protocol the server agreed on, or an empty text when the handshake failed.
QString tst_Ciphers::agreed(PreferenceServer& server)
{
    QSslSocket client;
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    // Cleared so that a socket from an earlier connection is not taken for this one.
    server.accepted = nullptr;
    client.connectToHostEncrypted("127.0.0.1", server.serverPort());
    // The client must finish encrypting and the server's socket must be encrypted, each within ten
    // seconds.
    if (!encrypted.wait(10000) ||
        !QTest::qWaitFor([&server] { return server.accepted && server.accepted->isEncrypted(); }, 10000))
        return QString();
    const QSslCipher cipher = server.accepted->sessionCipher();
    client.disconnectFromHost();
    // For TLS 1.3 only the protocol text is returned.
    return cipher.protocolString() == QLatin1String("TLSv1.3") ? cipher.protocolString()
                                                                 : cipher.name() + QLatin1Char(' ') + cipher.protocolString();
}

QString tst_Ciphers::handshake(PreferenceServer& server)
{
    QSslSocket client;
    // The SSL errors are collected only to explain a failed handshake in the warning.
    QList<QSslError> errors;
    // QOverload picks the sslErrors signal over the sslErrors getter of the same name.
    connect(&client, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
            [&errors](const QList<QSslError>& e) { errors << e; });
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    server.accepted = nullptr;
    client.connectToHostEncrypted("127.0.0.1", server.serverPort());
    if (!encrypted.wait(10000)) {
        QStringList why{client.errorString()};
        for (const QSslError& e : errors)
            why << e.errorString();
        qWarning("handshake failed: %s", qPrintable(why.join("; ")));
        return QString();
    }
    // Both ends must report the same cipher name.
    if (!QTest::qWaitFor([&server] { return server.accepted && server.accepted->isEncrypted(); }, 10000) ||
        server.accepted->sessionCipher().name() != client.sessionCipher().name())
        return QString();
    const QString name = client.sessionCipher().name();
    client.disconnectFromHost();
    // A cipher agreed over any protocol other than TLS 1.2 counts as a failure here.
    return client.sessionCipher().protocolString() == "TLSv1.2" ? name : QString();
}

// QTEST_MAIN supplies main, which runs every slot of tst_Ciphers in order; the .moc include
// provides its meta-object code.
QTEST_MAIN(tst_Ciphers)
#include "tst_ciphers.moc"
