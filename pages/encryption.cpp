/*
 * Backs the Encryption page: the HTTPS-enforcing and mixed-content switches, a list of addresses
 * allowed mixed content, and an ordered, checkable cipher list. Other code reads the switches and
 * reaches the page's trees and stack through getters. Checking, editing or moving a cipher row
 * rebuilds the process-wide default TLS configuration in applyCipherList. Settings load once in
 * the constructor and are written back on destruction when the page's settings take writes.
 * Allow-list rows keep their check state, item flags and text.
 */
#include "pages/encryption.h"

#include <QSslCipher>
#include <QStackedWidget>
#include <QTreeWidget>

#include "browser/browser.h"
#include "browser/general.h"
#include "shell/mainwindow.h"
#include "shell/settingsfile.h"
#include "shell/settingsarray.h"
#include "ui_encryption.h"
#include "widgets/colors.h"

using namespace encryptionKeys;

namespace {
SwitchTable storedSwitches(Ui_encryption* ui)
{
    return {
        {httpsEnforcing, ui->HTTPSEnforcing_checkBox},
        {blockMixedContent, ui->MCB_checkBox},
    };
}
} // namespace

encryption::encryption(QWidget* parent)
    : QWidget(parent), ui(new Ui_encryption), mainWindow(qobject_cast<MainWindow*>(parent)), configFile(configFileName),
      pageSettings(parent)
{
    ui->setupUi(this);
    loadSettings();
}

encryption::~encryption()
{
    if (pageSettings.takesWrites())
        saveSettings();
    delete ui;
}

void encryption::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

bool encryption::isHttpsEnforcing() const
{
    return ui->HTTPSEnforcing_checkBox->isChecked();
}

bool encryption::isBlockingMixedContent() const
{
    return ui->MCB_checkBox->isChecked();
}

QTreeWidget* encryption::mixedContentAllowList() const
{
    return ui->DisableMCB_treeWidget;
}

QTreeWidget* encryption::cipherList() const
{
    return ui->Ciphers_treeWidget;
}

QStackedWidget* encryption::blockedContentStack() const
{
    return ui->BlockedMCB_stackedWidget;
}

QString encryption::allowPattern(const QUrl& url)
{
    // Every character with a meaning in a pattern is escaped, so the row matches this address
    // literally; the rest stays readable.
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    // Scheme, port, query and fragment are left out. Example: a page at host.test/a+b gives
    // "host\.test/a\+b".
    const QString text = url.host(QUrl::FullyDecoded) + url.path(QUrl::FullyDecoded);
    QString pattern;
    pattern.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (special.contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    return pattern;
}

QSsl::SslProtocol encryption::protocolFromText(const QString& text)
{
    // The texts the TLS library gives its ciphers' protocols.
    if (text == QLatin1String("SSLv3"))
        return QSsl::SslV3;
    // Both spellings of TLS 1.0 map to the same protocol; any text not listed gives
    // UnknownProtocol.
    if (text == QLatin1String("TLSv1") || text == QLatin1String("TLSv1.0"))
        return QSsl::TlsV1_0;
    if (text == QLatin1String("TLSv1.1"))
        return QSsl::TlsV1_1;
    if (text == QLatin1String("TLSv1.2"))
        return QSsl::TlsV1_2;
    if (text == QLatin1String("TLSv1.3"))
        return QSsl::TlsV1_3;
    return QSsl::UnknownProtocol;
}

void encryption::colourCipherRow(QTreeWidgetItem* row)
{
    // Column 1 turns green when it reads "Yes" and red otherwise. Protocols other than TLSv1.2 and
    // SSLv3, and column 4 texts starting with neither prefix, keep their colour.
    row->setForeground(1, row->text(1) == QLatin1String("Yes") ? greenColor : redColor);
    if (row->text(2) == QLatin1String("TLSv1.2"))
        row->setForeground(2, greenColor);
    else if (row->text(2) == QLatin1String("SSLv3"))
        row->setForeground(2, redColor);
    if (row->text(4).startsWith(QLatin1String("AES")))
        row->setForeground(4, greenColor);
    else if (row->text(4).startsWith(QLatin1String("RC4")))
        row->setForeground(4, orangeColor);
}

void encryption::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    readSwitches(settings, storedSwitches(ui));
    // Only the indices that storedArrayEntries returns are read, each through the three keys named
    // here.
    const QList<int> entries = storedArrayEntries(settings, allowArray, {allowEnabled, allowFlags, allowUrl});
    settings.beginReadArray(allowArray);
    for (int i : entries) {
        settings.setArrayIndex(i);
        auto* row = new QTreeWidgetItem(ui->DisableMCB_treeWidget);
        row->setCheckState(0, readSwitch(settings, allowEnabled) ? Qt::Checked : Qt::Unchecked);
        // The flags are restored as saved, so a row saved as editable stays editable.
        row->setFlags(Qt::ItemFlags(settings.value(allowFlags).toInt()));
        row->setText(0, settings.value(allowUrl).toString());
    }
    settings.endArray();
    settings.endGroup();
}

void encryption::saveSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    writeSwitches(settings, storedSwitches(ui));
    // Removing the array first keeps rows from a longer earlier list from surviving in the file.
    settings.remove(allowArray);
    QTreeWidget* allow = ui->DisableMCB_treeWidget;
    settings.beginWriteArray(allowArray, allow->topLevelItemCount());
    for (int i = 0; i < allow->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = allow->topLevelItem(i);
        settings.setArrayIndex(i);
        settings.setValue(allowEnabled, row->checkState(0) == Qt::Checked);
        settings.setValue(allowFlags, int(row->flags()));
        settings.setValue(allowUrl, row->text(0));
    }
    settings.endArray();

    // Written over in place, not removed first: entries past the new size stay in the file.
    QTreeWidget* ciphers = ui->Ciphers_treeWidget;
    settings.beginWriteArray(cipherArray, ciphers->topLevelItemCount());
    for (int i = 0; i < ciphers->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = ciphers->topLevelItem(i);
        settings.setArrayIndex(i);
        settings.setValue(cipherName, row->text(0));
        settings.setValue(cipherPfs, row->text(1) == QLatin1String("Yes"));
        settings.setValue(cipherProtocol, row->text(2));
        settings.setValue(cipherEnabled, row->checkState(0) == Qt::Checked);
    }
    settings.endArray();
    settings.endGroup();
}

void encryption::appendAllowRow(const QString& pattern)
{
    QTreeWidget* allow = ui->DisableMCB_treeWidget;
    auto* row = new QTreeWidgetItem(allow);
    allow->scrollToBottom();
    row->setCheckState(0, Qt::Checked);
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    row->setText(0, pattern);
    // Opens the editor at once so the new pattern can be adjusted.
    allow->editItem(row, 0);
}

void encryption::on_AddDisabledMCBURL_pushButton_clicked()
{
    Browser* tab = mainWindow ? mainWindow->currentBrowser() : nullptr;
    if (!tab)
        return;
    appendAllowRow(allowPattern(tab->urlBarUrl()));
}

void encryption::on_RemoveDisabledMCBURL_pushButton_clicked()
{
    // Deleting the item takes it out of the tree; with no current row this deletes null and does
    // nothing.
    delete ui->DisableMCB_treeWidget->currentItem();
}

void encryption::on_CopyToMCB_pushButton_clicked()
{
    // Only a stack page that is a tree is read; any other page is ignored.
    auto* blocked = qobject_cast<QTreeWidget*>(ui->BlockedMCB_stackedWidget->currentWidget());
    if (!blocked)
        return;
    for (QTreeWidgetItem* row : blocked->selectedItems())
        appendAllowRow(allowPattern(QUrl(row->text(0), QUrl::TolerantMode)));
}

void encryption::on_HTTPSEnforcing_checkBox_toggled(bool checked)
{
    // Turning the switch off changes nothing elsewhere; turning it on asks the General page to
    // prevent redirect links.
    if (!checked)
        return;
    if (general* generalPage = findPage<general>(mainWindow))
        generalPage->preventRedirectLinks();
}

void encryption::applyCipherList(QSslConfiguration base)
{
    // What the TLS library offers before the program changes anything.
    static const QSslConfiguration library = QSslConfiguration::defaultConfiguration();
    QList<QSslCipher> ciphers;
    bool tls13 = false;
    QTreeWidget* tree = ui->Ciphers_treeWidget;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked)
            continue;
        // A cipher the library lacks offers nothing; left in, it could make the list empty.
        const QSslCipher cipher(row->text(0), protocolFromText(row->text(2)));
        if (cipher.isNull())
            continue;
        // Rows are taken in tree order, so the order on the page is the order handed to TLS.
        ciphers << cipher;
        tls13 = tls13 || cipher.protocol() == QSsl::TlsV1_3;
    }
    // An empty list would leave TLS with nothing to offer: every https address would fail with
    // "Invalid or empty cipher list". With no usable row checked the library's own list stays.
    if (ciphers.isEmpty()) {
        base.setCiphers(library.ciphers());
        base.setProtocol(library.protocol());
    } else {
        base.setCiphers(ciphers);
        // The library's TLS 1.3 suites do not follow the cipher list: without a checked TLS 1.3
        // row, TLS 1.3 is not offered at all.
        base.setProtocol(tls13 ? library.protocol() : withoutTls13(library.protocol()));
    }
    QSslConfiguration::setDefaultConfiguration(base);
}

QSsl::SslProtocol encryption::withoutTls13(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::SslV3:
    case QSsl::SslV2:
    case QSsl::TlsV1_0:
    case QSsl::TlsV1_1:
    case QSsl::TlsV1_2:
        return protocol;
    default:
        // Every other value, such as TLS 1.3 alone or a range like TlsV1_2OrLater, becomes
        // TlsV1_2. The older single versions listed above pass through unchanged.
        return QSsl::TlsV1_2;
    }
}

void encryption::moveCurrentCipher(int by)
{
    QTreeWidget* tree = ui->Ciphers_treeWidget;
    QTreeWidgetItem* current = tree->currentItem();
    if (!current)
        return;
    const int index = tree->indexOfTopLevelItem(current);
    const int target = index + by;
    // Example: moving the first row up gives a target of -1 and nothing happens; moving the last
    // row down does the same.
    if (index < 0 || target < 0 || target >= tree->topLevelItemCount())
        return;
    tree->takeTopLevelItem(index);
    // The same item is taken out and put back, so its check state and texts are kept. Making it
    // current again lets repeated clicks keep moving it.
    tree->insertTopLevelItem(target, current);
    tree->setCurrentItem(current);
    // Reapplied so that the new order takes effect at once.
    applyCipherList();
}

void encryption::on_MoveCipherUp_pushButton_clicked()
{
    moveCurrentCipher(-1);
}

void encryption::on_MoveCipherDown_pushButton_clicked()
{
    moveCurrentCipher(1);
}

void encryption::on_Ciphers_treeWidget_itemChanged(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    // Any change to a row, whether a check toggled or a text edited, rebuilds the TLS default.
    if (item)
        applyCipherList();
}
