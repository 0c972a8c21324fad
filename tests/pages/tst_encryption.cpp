/*
 * Drives the main window in a scratch working directory to check how the encryption page loads,
 * shows and saves its HTTPS-enforcing and mixed-content settings, its allow list of address
 * patterns and its cipher list. Each test seeds config.ini through TestWorkdir, builds a
 * MainWindow and works the page's widgets, reached through findPage. Several tests read config.ini
 * again once the window is gone. allowPattern is also checked on its own and against
 * MyNetworkAccessManager::allowListMatches, so the pattern made from an address must match that
 * same address.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/general.h"
#include "filter/mynetworkaccessmanager.h"
#include "pages/encryption.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_encryption.h"
#include "ui_general.h"
#include "ui_mainwindow.h"
#include "widgets/mytreewidget.h"

// Each private slot runs as a separate test; a slot ending in _data supplies rows to the slot of
// the same name without that suffix.
class tst_Encryption : public QObject
{
    Q_OBJECT

private slots:
    void firstStart();
    void storedAllowList();
    void storedSizeBeyondEntries_data();
    void storedSizeBeyondEntries();
    void enforcingChecksRedirectOption();
    void allowPattern_data();
    void allowPattern();
    void addFromCurrentTab();
    void copyFromBlockedList();
    void removeCurrentRow();

private:
    // Expects the window to have an encryption page, since findPage's result is used directly.
    static QTreeWidget* allowList(MainWindow& window)
    {
        return findPage<encryption>(&window)->ui->DisableMCB_treeWidget;
    }
    // The setText call goes straight through currentBrowser() and the found child, so a tab must
    // be open. The add button later turns this address into a pattern.
    static void setAddress(MainWindow& window, const QString& text)
    {
        window.currentBrowser()->findChild<QLineEdit*>("URL_lineEdit")->setText(text);
    }
};

void tst_Encryption::firstStart()
{
    // The inner block closes the window before config.ini is read, so the checks below see what
    // the window left in the file.
    TestWorkdir dir;
    {
        MainWindow window;
        encryption* page = findPage<encryption>(&window);
        QVERIFY(page);
        QVERIFY(!page->ui->HTTPSEnforcing_checkBox->isChecked());
        QVERIFY(!page->ui->MCB_checkBox->isChecked()); // the form's checked state gives way to the missing key
        QCOMPARE(page->ui->DisableMCB_treeWidget->topLevelItemCount(), 0);
        QVERIFY(!findPage<general>(&window)->ui->PreventGoogleTrackingRedirectLinks_checkBox->isChecked());
        // The first tab has its blocked-content list and its cipher report.
        QCOMPARE(page->ui->BlockedMCB_stackedWidget->count(), 1);
        // No stored cipher: TLS keeps the library's own list instead of an empty one that fails every handshake.
        QCOMPARE(page->ui->Ciphers_treeWidget->topLevelItemCount(), 0);
        // Checks the process-wide default TLS configuration, which the page affects, still holds
        // ciphers after start-up.
        QVERIFY(!QSslConfiguration::defaultConfiguration().ciphers().isEmpty());
    }
    QSettings stored("config.ini", QSettings::IniFormat);
    // The values are compared as stored strings, so the file must hold the literal false; an
    // absent key would read as an empty string.
    QCOMPARE(stored.value("encryption/https_enforcing").toString(), QStringLiteral("false"));
    QCOMPARE(stored.value("encryption/block_mixed_content").toString(), QStringLiteral("false"));
    QCOMPARE(stored.value("encryption/allowed_mixed_content/size").toInt(), 0);
}

void tst_Encryption::storedAllowList()
{
    // Entry 1 carries flags 63, every flag from Qt::ItemIsSelectable (1) through Qt::ItemIsEnabled
    // (32). Entry 2 has 49 = 32 + 16 + 1: enabled, user-checkable and selectable but not editable.
    // Entry 3 stores only its url. The doubled backslashes reach the file as two, which the ini
    // format reads back as one, giving a\.example/.
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[encryption]\nblock_mixed_content=true\n"
                    "allowed_mixed_content\\size=3\n"
                    "allowed_mixed_content\\1\\enabled=true\nallowed_mixed_content\\1\\flags=63\n"
                    "allowed_mixed_content\\1\\url=a\\\\.example/\n"
                    "allowed_mixed_content\\2\\enabled=false\nallowed_mixed_content\\2\\flags=49\n"
                    "allowed_mixed_content\\2\\url=b\\\\.example/\n"
                    "allowed_mixed_content\\3\\url=c\\\\.example/\n");
    {
        MainWindow window;
        QTreeWidget* list = allowList(window);
        QVERIFY(findPage<encryption>(&window)->ui->MCB_checkBox->isChecked());
        QCOMPARE(list->topLevelItemCount(), 3);
        // Rows are keyed by text because the allow list may reorder them; the QMap also sorts its
        // keys for the comparison below.
        QMap<QString, QTreeWidgetItem*> rows;
        for (int i = 0; i < 3; ++i)
            rows.insert(list->topLevelItem(i)->text(0), list->topLevelItem(i));
        QCOMPARE(rows.keys(), (QStringList{"a\\.example/", "b\\.example/", "c\\.example/"}));
        QCOMPARE(rows["a\\.example/"]->checkState(0), Qt::Checked);
        QCOMPARE(int(rows["a\\.example/"]->flags()), 63);
        QCOMPARE(rows["b\\.example/"]->checkState(0), Qt::Unchecked);
        QCOMPARE(int(rows["b\\.example/"]->flags()), 49);
        // No flags stored: a row that cannot be selected, checked or edited.
        QCOMPARE(int(rows["c\\.example/"]->flags()), 0);
        QCOMPARE(rows["c\\.example/"]->checkState(0), Qt::Unchecked);
    }
    QSettings stored("config.ini", QSettings::IniFormat);
    stored.beginGroup("encryption");
    // The file numbers array entries from 1, while setArrayIndex below takes 0-based indices.
    const int count = stored.beginReadArray("allowed_mixed_content");
    QCOMPARE(count, 3);
    QMap<QString, QPair<bool, int>> saved;
    for (int i = 0; i < count; ++i) {
        stored.setArrayIndex(i);
        saved.insert(stored.value("url").toString(), {stored.value("enabled").toBool(), stored.value("flags").toInt()});
    }
    QCOMPARE(saved.value("a\\.example/"), qMakePair(true, 63));
    QCOMPARE(saved.value("b\\.example/"), qMakePair(false, 49));
    // Row c, loaded with neither enabled nor flags, is saved back with enabled false and flags 0,
    // so the missing keys become explicit values.
    QCOMPARE(saved.value("c\\.example/"), qMakePair(false, 0));
}

void tst_Encryption::storedSizeBeyondEntries_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("array");
    QTest::addColumn<QStringList>("rows");
    // The first supported cipher gives a row the TLS library knows; NOT-A-CIPHER is one it does
    // not know, yet it still makes a row.
    const QString cipher = QSslConfiguration::supportedCiphers().first().name();
    const QString protocol = QSslConfiguration::supportedCiphers().first().protocolString();
    // The size is 20000, but only indices 3 and 7 hold a url. Index 5 has no url and gives no row,
    // and index 20001 lies past the size. Expected: the two rows a and b.
    QTest::newRow("allow list") << "[encryption]\nallowed_mixed_content\\size=20000\n"
                                   "allowed_mixed_content\\7\\url=b\n"
                                   "allowed_mixed_content\\3\\url=a\nallowed_mixed_content\\3\\enabled=true\n"
                                   "allowed_mixed_content\\5\\other=x\n"
                                   "allowed_mixed_content\\20001\\url=past the size\n"
                                << "allowed_mixed_content" << QStringList{"a", "b"};
    // Index 2 names a real cipher and index 9 the unknown one, while index 4 has only an unrelated
    // key. The expected order, real cipher first, follows the stored indices.
    QTest::newRow("cipher list") << "[encryption]\ncipher\\size=20000\ncipher\\9\\name=NOT-A-CIPHER\n"
                                    "cipher\\2\\name=" + cipher + "\ncipher\\2\\protocol=" + protocol +
                                        "\ncipher\\2\\enabled=true\ncipher\\4\\other=x\n"
                                 << "cipher" << QStringList{cipher, "NOT-A-CIPHER"};
}

// Only the entries the file holds make rows, and the array is written back at their count.
void tst_Encryption::storedSizeBeyondEntries()
{
    QFETCH(QString, config);
    QFETCH(QString, array);
    QFETCH(QStringList, rows);
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n" + config);
    {
        MainWindow window;
        encryption* page = findPage<encryption>(&window);
        // The data column picks which tree is checked here and which value key, name or url, is
        // read back below.
        QTreeWidget* tree = array == "cipher" ? page->ui->Ciphers_treeWidget : page->ui->DisableMCB_treeWidget;
        QStringList shown;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            shown << tree->topLevelItem(i)->text(0);
        // The allow list sorts itself; the cipher list keeps the stored order.
        if (array != "cipher")
            shown.sort();
        QCOMPARE(shown, rows);
    }
    QSettings stored("config.ini", QSettings::IniFormat);
    stored.beginGroup("encryption");
    // beginReadArray returns the written size, so the file must now hold exactly as many entries
    // as rows, not the stored 20000.
    QCOMPARE(stored.beginReadArray(array), rows.size());
    QStringList saved;
    for (int i = 0; i < rows.size(); ++i) {
        stored.setArrayIndex(i);
        saved << stored.value(array == "cipher" ? "name" : "url").toString();
    }
    if (array != "cipher")
        saved.sort();
    QCOMPARE(saved, rows);
}

void tst_Encryption::enforcingChecksRedirectOption()
{
    {
        // This scope destroys both the window and the working directory before the second part
        // builds a fresh pair.
        TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[encryption]\nhttps_enforcing=true\n");
        MainWindow window;
        QVERIFY(findPage<general>(&window)->ui->PreventGoogleTrackingRedirectLinks_checkBox->isChecked());
    }
    TestWorkdir dir;
    MainWindow window;
    QCheckBox* redirect = findPage<general>(&window)->ui->PreventGoogleTrackingRedirectLinks_checkBox;
    QCheckBox* enforcing = findPage<encryption>(&window)->ui->HTTPSEnforcing_checkBox;
    QVERIFY(!redirect->isChecked());
    // Turning enforcing on also checks the redirect-link option on the general page.
    enforcing->click();
    QVERIFY(redirect->isChecked());
    enforcing->click();
    QVERIFY(redirect->isChecked()); // switching off leaves it
}

void tst_Encryption::allowPattern_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("port, query, fragment dropped") << "https://h.example:8443/a/b.png?x=1#top" << "h\\.example/a/b\\.png";
    // %3F decodes to a question mark in the path, which is then escaped as \?.
    QTest::newRow("decoded question mark escaped") << "http://h.example/x%3Fy" << "h\\.example/x\\?y";
    QTest::newRow("every pattern character escaped")
        << "http://h.example/a+b(c)[d]*$|{2}^x%5C" << "h\\.example/a\\+b\\(c\\)\\[d\\]\\*\\$\\|\\{2\\}\\^x\\\\";
    QTest::newRow("path characters without a meaning stay") << "http://h-1.example/a-b_c/~d,e" << "h-1\\.example/a-b_c/~d,e";
    // The user info u:p is dropped, and %C3%A9 decodes as UTF-8 to é, which stays unescaped.
    QTest::newRow("user dropped, path decoded") << "http://u:p@h.example/caf%C3%A9" << QString::fromUtf8("h\\.example/café");
}

void tst_Encryption::allowPattern()
{
    QFETCH(QString, url);
    QFETCH(QString, pattern);
    QCOMPARE(encryption::allowPattern(QUrl(url)), pattern);

    // The row allows the very address it was made from.
    QTreeWidget list;
    // The item is owned by list and is deleted with it at the end of the slot.
    auto* row = new QTreeWidgetItem(&list);
    row->setCheckState(0, Qt::Checked);
    row->setText(0, pattern);
    // A checked row holding the produced pattern must match its source URL, which ties
    // allowPattern to the matcher used for network requests.
    QVERIFY(MyNetworkAccessManager::allowListMatches(&list, QUrl(url)));
}

void tst_Encryption::addFromCurrentTab()
{
    TestWorkdir dir;
    {
        MainWindow window;
        // Port, query and fragment must drop out of the added row, as in allowPattern.
        setAddress(window, "https://h.example:8443/p.html?q=1#f");
        findPage<encryption>(&window)->ui->AddDisabledMCBURL_pushButton->click();
        QTreeWidget* list = allowList(window);
        QCOMPARE(list->topLevelItemCount(), 1);
        QTreeWidgetItem* row = list->topLevelItem(0);
        QCOMPARE(row->text(0), QStringLiteral("h\\.example/p\\.html"));
        QCOMPARE(row->checkState(0), Qt::Checked);
        // A row added from the tab is editable, and it is saved with flags 63, as checked after
        // the window closes.
        QVERIFY(row->flags() & Qt::ItemIsEditable);

        // Without a tab nothing is added.
        window.ui->actionClose_Tab->trigger();
        findPage<encryption>(&window)->ui->AddDisabledMCBURL_pushButton->click();
        QCOMPARE(list->topLevelItemCount(), 1);
    }
    QSettings stored("config.ini", QSettings::IniFormat);
    // The first array entry sits at index 1 in the file.
    QCOMPARE(stored.value("encryption/allowed_mixed_content/1/flags").toInt(), 63);
    QCOMPARE(stored.value("encryption/allowed_mixed_content/1/enabled").toBool(), true);
}

void tst_Encryption::copyFromBlockedList()
{
    TestWorkdir dir;
    MainWindow window;
    encryption* page = findPage<encryption>(&window);
    // The stacked widget holds the blocked-content tree of each tab; the current one belongs to
    // the open tab.
    auto* blocked = qobject_cast<MyTreeWidget*>(page->ui->BlockedMCB_stackedWidget->currentWidget());
    QVERIFY(blocked);
    // Each address is reported as blocked content to the current tab's tree.
    for (const char* url : {"http://one.example/a.png", "http://two.example/b.js", "http://three.example/c?d",
                            "http://four.example/"})
        blocked->halfEncryptedSlotFound(url);
    // Rows join the list at the next turn of the event loop.
    QTRY_COMPARE(blocked->topLevelItemCount(), 4);
    QStringList selectedOrder;
    for (const char* host : {"three", "one", "four"}) {
        // MatchContains finds the row by its host word. value(0) yields null when nothing matches,
        // which the QVERIFY catches.
        QTreeWidgetItem* row = blocked->findItems(host, Qt::MatchContains).value(0);
        QVERIFY(row);
        row->setSelected(true);
    }
    // Patterns are collected in selectedItems order; both sides are sorted before the final
    // compare, so that order does not matter.
    for (QTreeWidgetItem* row : blocked->selectedItems())
        selectedOrder << encryption::allowPattern(QUrl(row->text(0)));

    page->ui->CopyToMCB_pushButton->click();
    page->ui->CopyToMCB_pushButton->click(); // twice: no comparison with existing rows
    QTreeWidget* list = allowList(window);
    // Three selected rows copied twice give six rows.
    QCOMPARE(list->topLevelItemCount(), 6);
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        texts << list->topLevelItem(i)->text(0);
        QCOMPARE(list->topLevelItem(i)->checkState(0), Qt::Checked);
    }
    texts.sort();
    // Each selected pattern must appear exactly twice.
    QStringList expected = selectedOrder + selectedOrder;
    expected.sort();
    QCOMPARE(texts, expected);
    QCOMPARE(blocked->selectedItems().size(), 3); // the selection stays
}

void tst_Encryption::removeCurrentRow()
{
    TestWorkdir dir;
    MainWindow window;
    encryption* page = findPage<encryption>(&window);
    page->ui->RemoveDisabledMCBURL_pushButton->click(); // no row: nothing happens
    setAddress(window, "http://a.example/");
    page->ui->AddDisabledMCBURL_pushButton->click();
    setAddress(window, "http://b.example/");
    page->ui->AddDisabledMCBURL_pushButton->click();
    QTreeWidget* list = allowList(window);
    // Makes row a the current item, so the remove button deletes it and leaves b.
    list->setCurrentItem(list->findItems("a\\.example/", Qt::MatchExactly).value(0));
    page->ui->RemoveDisabledMCBURL_pushButton->click();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("b\\.example/"));
}

// QTEST_MAIN creates the application object and runs the private slots. The moc include is needed
// because this .cpp file declares a Q_OBJECT class.
QTEST_MAIN(tst_Encryption)
#include "tst_encryption.moc"
