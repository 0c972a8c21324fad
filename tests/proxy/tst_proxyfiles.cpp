/*
 * Drives the proxy page's import, export, row-removal and blacklist buttons inside a test main
 * window, then checks the tree rows, the status label, the notification popups, the files on disk
 * and the application proxy. The Window helper builds the page with import and export popups
 * enabled. It routes every file dialog through FileDialogs::setAnswer, so a button click reads or
 * writes a file in the window's dir. It clears that answer again on destruction. popups collects
 * and closes the visible Notify children, so each check sees only the popups raised since the last
 * call. init installs a marker HTTP proxy before each test, so a test that later finds NoProxy
 * knows the page cleared it.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "browser/mywebview.h"
#include "notify/notify.h"
#include "pages/rulefile.h"
#include "proxy/proxy.h"
#include "shell/filedialogs.h"
#include "testwindow.h"
#include "ui_mainwindow.h"
#include "ui_proxy.h"

namespace {

// Goes in front of every Window's config, so the import and export completion popups appear; a
// test's extra config text follows it.
const char* const popupsOn = "[notify]\nnotify_enabled=true\nnotify_timeout=0\n"
                             "notify_proxy_import_complete=true\nnotify_proxy_export_complete=true\n";

// Installed by init before every test, so clearing by the page shows as a change from this value.
const QNetworkProxy marker(QNetworkProxy::HttpProxy, "127.0.0.1", 9);

// Returns "title | info" for each visible popup under page and closes it, so the next call sees
// only newer popups; hidden ones are skipped. Every popup must have both named labels.
QStringList popups(QWidget* page)
{
    QStringList texts;
    for (Notify* popup : page->findChildren<Notify*>()) {
        if (popup->isHidden())
            continue;
        texts << popup->findChild<QLabel*>("title_label")->text().trimmed() + " | " +
                     popup->findChild<QLabel*>("info_label")->text();
        popup->close();
    }
    return texts;
}

// The page in a main window with popups on; files go through the dialog seam.
struct Window : TestWindow {
    // Adds the popup settings in front of any extra config before the window starts, so blacklist
    // settings from blacklistOf take part in the import.
    explicit Window(const QString& extra = QString()) : TestWindow(QString::fromLatin1(popupsOn) + extra)
    {
        page = TestWindow::page<Proxy>();
        ui = page->ui;
        tree = ui->ProxyFetcherChecker_treeWidget;
        blacklist = ui->BlacklistedProxies_treeWidget;
    }
    // Drops the installed dialog answer, so a lambda from this window never answers a dialog in a
    // later test.
    ~Window() { FileDialogs::clearAnswer(); }

    // An empty name gives an empty path, which the page handles like a cancelled dialog (see the
    // "cancelled" row of importWithoutFile_data).
    void answer(const QString& name)
    {
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        FileDialogs::setAnswer([path](const FileDialogs::Request&) { return path; });
    }
    // Writes content to in.txt, answers the next dialog with that file and presses Import, so one
    // call runs a whole import.
    void import(const QByteArray& content)
    {
        dir.writeFile("in.txt", content);
        answer("in.txt");
        ui->ImportProxies_pushButton->click();
    }
    QString label() const { return window->ui->currentProxy_label->text(); }
    // Each row as "host:port" from columns 0 and 1, in tree order; a row with no port cell still
    // ends in ':'.
    QStringList rows() const
    {
        QStringList texts;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            texts << tree->topLevelItem(i)->text(0) + ':' + tree->topLevelItem(i)->text(1);
        return texts;
    }
    QStringList blacklisted() const
    {
        QStringList texts;
        for (int i = 0; i < blacklist->topLevelItemCount(); ++i)
            texts << blacklist->topLevelItem(i)->text(0);
        return texts;
    }
    // First row whose "host:port" equals entry, or nullptr when none does.
    QTreeWidgetItem* row(const QString& entry) const
    {
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->text(0) + ':' + tree->topLevelItem(i)->text(1) == entry)
                return tree->topLevelItem(i);
        return nullptr;
    }
    // The page rebuilds the tree from its set of entries on this signal, so rows removed only from
    // the tree come back.
    void rebuild() { emit page->readyForProxyChecking(); }

    Proxy* page = nullptr;
    Ui_Proxy* ui = nullptr;
    QTreeWidget* tree = nullptr;
    QTreeWidget* blacklist = nullptr;
};

// Config text with one blacklisted entry for host, which the import then filters against.
QString blacklistOf(const QString& host)
{
    return "[proxy_settings]\nblacklisted_proxies\\1\\proxy=" + host + "\nblacklisted_proxies\\1\\flags=35\n"
           "blacklisted_proxies\\size=1\n";
}

} // namespace

// Proxy list files, removing rows and the blacklist.
class tst_ProxyFiles : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and every data row.
    void init() { QNetworkProxy::setApplicationProxy(marker); }
    void import_data();
    void import();
    void importNothingNew();
    void importFileOver2GiB();
    void importWithoutFile_data();
    void importWithoutFile();
    void exportRows();
    void exportEmptyTree();
    void exportFailureLosesNothing();
    void removeRows();
    void blacklistRows();
    void blacklistWithoutSelection();
};

void tst_ProxyFiles::import_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("rows");

    // Lines holding only whitespace give no entry, and neither does the empty line between them.
    QTest::newRow("blank lines skipped") << QString() << QByteArray("1.2.3.4:80\n\n   \n5.6.7.8:3128\n")
                                         << QStringList{"1.2.3.4:80", "5.6.7.8:3128"};
    QTest::newRow("trimmed, CR LF, last line open")
        << QString() << QByteArray("  1.2.3.4:80 \r\n\t5.6.7.8:3128") << QStringList{"1.2.3.4:80", "5.6.7.8:3128"};
    QTest::newRow("duplicates held once") << QString() << QByteArray("1.2.3.4:80\n1.2.3.4:80\n")
                                          << QStringList{"1.2.3.4:80"};
    // The explicit length 16 keeps the NUL and "junk" in the array; only the text before the NUL
    // becomes an entry.
    QTest::newRow("up to the first NUL") << QString() << QByteArray("1.2.3.4:80\0junk\n", 16)
                                         << QStringList{"1.2.3.4:80"};
    // Read a piece at a time: a line may span pieces, and one beyond the line limit is no entry.
    QTest::newRow("line across read pieces")
        << QString() << QByteArray(70000, ' ') + "1.2.3.4:80" + QByteArray(70000, '\t') + "\n5.6.7.8:3128"
        << QStringList{"1.2.3.4:80", "5.6.7.8:3128"};
    // One line of maxLineBytes + 1 bytes is dropped whole, while the lines on either side of it
    // are still read.
    QTest::newRow("over-long line skipped")
        << QString() << "1.2.3.4:80\n" + QByteArray(RuleFile::maxLineBytes + 1, 'a') + "\n5.6.7.8:3128\n"
        << QStringList{"1.2.3.4:80", "5.6.7.8:3128"};
    // With no colon the whole line is the host and the port cell stays empty, so the row reads
    // "proxyhost:".
    QTest::newRow("no colon taken unchanged") << QString() << QByteArray("proxyhost\n") << QStringList{"proxyhost:"};
    QTest::newRow("blacklisted host on any port")
        << blacklistOf("9.9.9.9") << QByteArray("9.9.9.9:80\n9.9.9.9:8080\n9.9.9.90:1\n")
        << QStringList{"9.9.9.90:1"};
    QTest::newRow("blacklist compares exactly") << blacklistOf("1.2.3") << QByteArray("1.2.3.4:80\n")
                                                << QStringList{"1.2.3.4:80"};
}

// Export and Check are disabled first, so the last two checks prove that the import turns them
// back on.
void tst_ProxyFiles::import()
{
    QFETCH(QString, config);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, rows);

    Window w(config);
    w.ui->ExportProxies_pushButton->setEnabled(false);
    w.ui->CheckProxies_pushButton->setEnabled(false);
    QSignalSpy ready(w.page, &Proxy::readyForProxyChecking);
    w.import(content);

    // Exactly one rebuild signal per import, whatever the file held.
    QCOMPARE(ready.count(), 1);
    QStringList shown = w.rows();
    // Sorted because the tree's row order need not follow the file's order.
    shown.sort();
    QCOMPARE(shown, rows);
    // With two rows the label reads "Got 2 proxies." and the popup says "Imported 2 new proxies(s)
    // ...".
    const QString k = QString::number(rows.size());
    QCOMPARE(w.label(), "Got " + k + " proxies.");
    QCOMPARE(popups(w.page), QStringList{"Imported New Proxies(s) | Imported " + k + " new proxies(s) ..."});
    QVERIFY(w.ui->ExportProxies_pushButton->isEnabled());
    QVERIFY(w.ui->CheckProxies_pushButton->isEnabled());
}

// A file larger than can be read at once: a line, a hole of more than 2 GiB that reads as NUL
// bytes (one empty line), and a last line. Sparse, so it takes no room on the disk.
void tst_ProxyFiles::importFileOver2GiB()
{
    Window w;
    const QString path = w.dir.filePath("big.txt");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("1.2.3.4:80\n") > 0);
        // Seeking 2^31 + 4096 bytes leaves a hole past 2 GiB, so the file size exceeds what a
        // single int-sized read covers.
        QVERIFY(file.seek((qint64(1) << 31) + 4096));
        QVERIFY(file.write("\n5.6.7.8:3128\n") > 0);
    }
    struct stat info;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &info) == 0);
    // st_blocks counts 512-byte units; more than 16 MiB (2^24 bytes) allocated means the hole was
    // filled in, so the test skips rather than use 2 GiB of disk.
    if (qint64(info.st_blocks) * 512 > (qint64(1) << 24))
        QSKIP("This file system keeps no holes in files");

    w.answer("big.txt");
    w.ui->ImportProxies_pushButton->click();
    QStringList shown = w.rows();
    shown.sort();
    QCOMPARE(shown, QStringList({"1.2.3.4:80", "5.6.7.8:3128"}));
    QCOMPARE(w.label(), QStringLiteral("Got 2 proxies."));
}

// Exports the two rows and imports that same file again: no entry is new, so no popup appears, the
// label ends empty and the row count stays 2.
void tst_ProxyFiles::importNothingNew()
{
    Window w;
    w.import("1.2.3.4:80\n5.6.7.8:3128\n");
    popups(w.page);
    w.answer("out.txt");
    w.ui->ExportProxies_pushButton->click();
    popups(w.page);

    w.answer("out.txt");
    w.ui->ImportProxies_pushButton->click();
    QCOMPARE(popups(w.page), QStringList());
    QCOMPARE(w.label(), QString());
    QCOMPARE(w.rows().size(), 2);
}

// An empty answer (cancelled), a path that does not exist, and a directory.
void tst_ProxyFiles::importWithoutFile_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("cancelled") << QString();
    QTest::newRow("missing file") << "missing.txt";
    QTest::newRow("a folder") << ".";
}

// Whichever way the dialog ends, the page still emits the rebuild signal once and leaves the label
// as it was.
void tst_ProxyFiles::importWithoutFile()
{
    QFETCH(QString, answer);

    Window w;
    w.import("1.2.3.4:80\n");
    // The rebuild after the failed import restores this row, which proves the signal was handled.
    w.page->removeProxy();  // only the tree loses it
    w.window->ui->currentProxy_label->setText("before");
    QSignalSpy ready(w.page, &Proxy::readyForProxyChecking);

    w.answer(answer);
    w.ui->ImportProxies_pushButton->click();
    QCOMPARE(ready.count(), 1);
    QCOMPARE(w.label(), QStringLiteral("before"));
    QCOMPARE(w.rows(), QStringList{"1.2.3.4:80"});  // rebuilt from the set
}

void tst_ProxyFiles::exportRows()
{
    Window w;
    w.import("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3\n4.4.4.4:4\n5.5.5.5:5\n");
    popups(w.page);

    // Selected rows only, in the order the tree reports them.
    w.row("4.4.4.4:4")->setSelected(true);
    w.row("2.2.2.2:2")->setSelected(true);
    QStringList expected;
    // Built from selectedItems, so the expected order is the tree's selection order and not the
    // order of selection here.
    for (QTreeWidgetItem* row : w.tree->selectedItems())
        expected << row->text(0) + ':' + row->text(1) + "\r\n";
    // Captures the dialog request so its kind, caption, filter and start directory can be checked.
    FileDialogs::Request asked{};
    const QString path = w.dir.filePath("out.txt");
    FileDialogs::setAnswer([&](const FileDialogs::Request& r) {
        asked = r;
        return path;
    });
    w.ui->ExportProxies_pushButton->click();
    QCOMPARE(asked.kind, FileDialogs::Kind::SaveFileName);
    QCOMPARE(asked.caption, QStringLiteral("Save File"));
    QCOMPARE(asked.filter, QStringLiteral("Any (*.*)"));
    QCOMPARE(asked.directory, QDir::currentPath());
    // Each exported line ends with CR LF, and the file is compared byte for byte.
    QCOMPARE(w.dir.readFile("out.txt"), expected.join(QString()).toLatin1());
    QCOMPARE(popups(w.page), QStringList{"Exported Proxies(s) | Exported 2 proxies(s) ..."});

    // Nothing selected: every row in view order, each line ended by CR LF.
    w.tree->clearSelection();
    w.ui->ExportProxies_pushButton->click();
    // With nothing selected, all five rows are written in view order, each followed by CR LF.
    QCOMPARE(w.dir.readFile("out.txt"), (w.rows().join("\r\n") + "\r\n").toLatin1());
    QCOMPARE(w.rows().size(), 5);
    QCOMPARE(popups(w.page), QStringList{"Exported Proxies(s) | Exported 5 proxies(s) ..."});

    // Latin-1: what it cannot hold becomes a question mark.
    w.import("h\xc3\xa9te:1\nh\xe2\x82\xac:2\n");
    popups(w.page);
    w.tree->clearSelection();
    w.row(QString::fromUtf8("h\xc3\xa9te:1"))->setSelected(true);
    w.row(QString::fromUtf8("h\xe2\x82\xac:2"))->setSelected(true);
    w.answer("out.txt");
    w.ui->ExportProxies_pushButton->click();
    const QByteArray bytes = w.dir.readFile("out.txt");
    // The first host's character fits Latin-1 and is written as one byte; the second host's does
    // not, and is written as '?'.
    QVERIFY(bytes.contains("h\xe9te:1\r\n"));
    QVERIFY(bytes.contains("h?:2\r\n"));
}

// Exporting an empty tree still opens the file: the old content is cut to zero bytes, the file
// remains and the popup counts 0.
void tst_ProxyFiles::exportEmptyTree()
{
    Window w;
    w.dir.writeFile("out.txt", "old\r\n");
    w.answer("out.txt");
    w.ui->ExportProxies_pushButton->click();
    QCOMPARE(w.dir.readFile("out.txt"), QByteArray());
    QVERIFY(QFileInfo::exists(w.dir.filePath("out.txt")));
    QCOMPARE(popups(w.page), QStringList{"Exported Proxies(s) | Exported 0 proxies(s) ..."});

    // Cancelled: nothing written, no popup.
    w.answer(QString());
    w.ui->ExportProxies_pushButton->click();
    QCOMPARE(popups(w.page), QStringList());
}

// Export with the file size limit at 8 bytes, so writing three rows must fail.
void tst_ProxyFiles::exportFailureLosesNothing()
{
    Window w;
    w.import("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3\n");
    popups(w.page);
    w.dir.writeFile("out.txt", "old\r\n");
    w.answer("out.txt");

    // A full disk, as far as this process can tell: writes past 8 bytes fail.
    struct rlimit previous {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Ignoring SIGXFSZ makes the write past the limit return an error instead of ending the test
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 8;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    w.ui->ExportProxies_pushButton->click();
    // Restored right after the click, so the test's own reads and any later writes are not
    // limited.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    // The failed export leaves the earlier file content in place.
    QCOMPARE(w.dir.readFile("out.txt"), QByteArray("old\r\n"));
    QCOMPARE(popups(w.page), QStringList());  // not reported as exported
    // No extra file is left in the directory after the failed export.
    QCOMPARE(QDir(w.dir.path()).entryList(QDir::Files), (QStringList{"config.ini", "in.txt", "out.txt"}));
}

void tst_ProxyFiles::removeRows()
{
    Window w;
    w.import("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3\n");
    // Making the row current applies it as the application proxy.
    w.tree->setCurrentItem(w.row("3.3.3.3:3"));  // applies that proxy
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("3.3.3.3"));
    w.tree->clearSelection();
    w.row("1.1.1.1:1")->setSelected(true);
    w.row("2.2.2.2:2")->setSelected(true);

    // Removes only the two selected rows from the tree.
    w.page->removeProxy();
    QCOMPARE(w.rows(), QStringList{"3.3.3.3:3"});
    // Cleared, though the applied proxy was not among the removed rows.
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QCOMPARE(w.ui->Proxy_lineEdit->text(), QString());

    // The set keeps them: the next rebuild brings them back.
    w.rebuild();
    QCOMPARE(w.rows().size(), 3);
}

// Blacklisting takes only the host part of each selected row, clears the application proxy and the
// selection, and drops those exact entries from the set.
void tst_ProxyFiles::blacklistRows()
{
    Window w;
    w.import("1.1.1.1:1\n1.1.1.1:2\n2.2.2.2:2\n3.3.3.3:3\n");
    w.tree->setCurrentItem(w.row("3.3.3.3:3"));
    w.tree->clearSelection();
    w.row("1.1.1.1:1")->setSelected(true);
    w.row("2.2.2.2:2")->setSelected(true);
    QVERIFY(QNetworkProxy::applicationProxy().type() != QNetworkProxy::NoProxy);

    w.ui->AddBlacklistedProxies_pushButton->click();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QVERIFY(w.tree->selectedItems().isEmpty());
    QStringList hosts = w.blacklisted();
    hosts.sort();
    QCOMPARE(hosts, (QStringList{"1.1.1.1", "2.2.2.2"}));
    for (int i = 0; i < w.blacklist->topLevelItemCount(); ++i)
        QVERIFY(w.blacklist->topLevelItem(i)->flags() & Qt::ItemIsEditable);

    // Only the exact entries left the set; the host's other port stays.
    w.rebuild();
    QStringList shown = w.rows();
    shown.sort();
    QCOMPARE(shown, (QStringList{"1.1.1.1:2", "3.3.3.3:3"}));

    // The same host twice gives two rows; removing blacklist rows changes nothing else.
    w.row("1.1.1.1:2")->setSelected(true);
    w.ui->AddBlacklistedProxies_pushButton->click();
    QCOMPARE(w.blacklisted().count("1.1.1.1"), 2);
    w.blacklist->clearSelection();
    for (int i = 0; i < w.blacklist->topLevelItemCount(); ++i)
        w.blacklist->topLevelItem(i)->setSelected(w.blacklist->topLevelItem(i)->text(0) == "1.1.1.1");
    w.ui->RemoveBlacklistedProxies_pushButton->click();
    QCOMPARE(w.blacklisted(), QStringList{"2.2.2.2"});
    w.rebuild();
    QCOMPARE(w.rows(), QStringList{"3.3.3.3:3"});

    // Blacklisted hosts stay out of later imports.
    w.import("2.2.2.2:9\n1.1.1.1:9\n");
    shown = w.rows();
    shown.sort();
    QCOMPARE(shown, (QStringList{"1.1.1.1:9", "3.3.3.3:3"}));
}

// With no rows selected, Add inserts one empty editable blacklist row and opens its editor, and
// does nothing else.
void tst_ProxyFiles::blacklistWithoutSelection()
{
    Window w;
    // Shown so that the tree can open an editor widget for the new row.
    w.window->show();
    w.import("1.1.1.1:1\n");
    w.tree->clearSelection();
    // Making the row current selects it and applies the proxy; the second clearSelection then
    // leaves it applied but unselected.
    w.tree->setCurrentItem(w.row("1.1.1.1:1"));
    w.tree->clearSelection();
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("1.1.1.1"));

    w.ui->AddBlacklistedProxies_pushButton->click();
    QCOMPARE(w.blacklisted(), QStringList{QString()});
    QTreeWidgetItem* added = w.blacklist->topLevelItem(0);
    QVERIFY(added->flags() & Qt::ItemIsEditable);
    QTRY_VERIFY(w.blacklist->findChild<QLineEdit*>());  // its editor is open
    // Nothing else: the proxy stays applied and the tree keeps its row.
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("1.1.1.1"));
    QCOMPARE(w.rows(), QStringList{"1.1.1.1:1"});

    // Left empty, the row drops every entry whose host part is empty.
    w.import(":80\n2.2.2.2:2\n");
    // ":80" gives an empty host, which the empty blacklist row matches, so only the two named
    // hosts remain.
    QStringList shown = w.rows();
    shown.sort();
    QCOMPARE(shown, (QStringList{"1.1.1.1:1", "2.2.2.2:2"}));
}

QTEST_MAIN(tst_ProxyFiles)
#include "tst_proxyfiles.moc"
