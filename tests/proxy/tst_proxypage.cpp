/*
 * Checks the Proxy page on its own and inside MainWindow. It covers the form's starting widget
 * states, its trees, actions and button groups, and how the group "proxy_settings" in a
 * TestWorkdir's config is read when the page is built and written when it is destroyed. It also
 * checks that deleting the page ends running check threads before it saves. Each test creates its
 * TestWorkdir before any page, and readBack reopens the same settings after the page is gone. init
 * resets the application proxy to marker() before every test, so a test can tell whether the page
 * applied a proxy.
 */
#include <QAction>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QThread>
#include <QTreeWidget>
#include <QWebFrame>
#include <QWebPage>
#include <QProcess>
#include <QtTest>

#include <memory>

#include "inibuilder.h"
#include "messagelog.h"
#include "proxy/proxy.h"
#include "browser/mywebview.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"
#include "ui_proxy.h"

// The Proxy page as built, its group "proxy_settings" and its shutdown.
class tst_ProxyPage : public QObject
{
    Q_OBJECT

private slots:
    // A marker that only the page could change; nothing listens on it.
    void init() { QNetworkProxy::setApplicationProxy(marker()); }
    void formAsBuilt_data();
    void formAsBuilt();
    void treesAndActions();
    void builtIntoMainWindow();
    void storedSettingsRead_data();
    void storedSettingsRead();
    void blacklistRoundTrip();
    void blacklistReadsOnlyStoredEntries();
    void emptyHostRemovesKeys();
    void credentialsNeverStored();
    void destructorWaitsForCheckThreads();

private:
    // storedSettingsRead compares the application proxy against this value: if it is still equal
    // after construction, the page applied nothing.
    static QNetworkProxy marker() { return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 9); }
    // Returns dir's settings already inside "proxy_settings", so callers read keys by bare name;
    // the caller owns the returned object.
    static std::unique_ptr<QSettings> readBack(const TestWorkdir& dir)
    {
        auto settings = dir.settings();
        settings->beginGroup(QStringLiteral("proxy_settings"));
        return settings;
    }
};

// Each row names a widget by object name. Enabled and hidden are checked for every widget, text
// and checked only for buttons, and text alone for labels. The defaults of row make a plain
// enabled, visible, unchecked widget, so each row spells out only how it differs.
void tst_ProxyPage::formAsBuilt_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("checked");

    auto row = [](const char* name, const char* text, bool enabled = true, bool hidden = false, bool checked = false) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(text) << enabled << hidden << checked;
    };
    row("ProxyTypeHTTP_radioButton", "HTTP(S)", true, false, true);
    row("ProxyTypeSOCKS5_radioButton", "SOCKS5");
    row("SetProxy_pushButton", "Set Proxy");
    row("ClearProxy_pushButton", "Clear Proxy");
    row("GetProxies_pushButton", "Get Proxies");
    row("CheckProxies_pushButton", "Check Proxies");
    row("ImportProxies_pushButton", "Import Proxies");
    row("ExportProxies_pushButton", "Export Proxies");
    row("removeNotWorkingProxies_pushButton", "Remove not working proxies", false);
    // isHidden is true only for widgets hidden on purpose, not for ones that are merely inside a
    // page that was never shown, so these true values and the false ones elsewhere are real
    // expectations.
    row("ProxyFetching_label", "Fetching Proxies, please wait ...", true, true);
    row("ProxyChecking_label", "Checking Proxies, please wait ...", true, true);
    row("stopChecking_pushButton", "Stop", true, true);
    row("NoRandomProxyHopping_radioButton", "No Proxy Hopping", true, false, true);
    // Only the no-hopping choice starts enabled and checked; the per-page and timed choices, their
    // label and Start all start disabled.
    row("ProxyHoppingPageLoad_radioButton", "Proxy Hopping per page", false);
    row("ProxyHoppingTimed_radioButton", "Proxy Hopping every", false);
    row("ProxyHopping_label", "sec", false);
    row("ProxyHopping_pushButton", "Start", false);
    // These two rows have empty text; treesAndActions checks that they show icons instead.
    row("AddBlacklistedProxies_pushButton", "");
    row("RemoveBlacklistedProxies_pushButton", "");
}

void tst_ProxyPage::formAsBuilt()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(bool, hidden);
    QFETCH(bool, checked);

    TestWorkdir dir;
    // A fresh TestWorkdir is created before the page so that it reads no leftover settings.
    // findChild searches all descendants, so the row name must match an object name in the form
    // exactly.
    Proxy page;
    QWidget* widget = page.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(widget->isEnabled(), enabled);
    QCOMPARE(widget->isHidden(), hidden);
    // Radio and push buttons both derive from QAbstractButton, so one branch covers both; widgets
    // that are neither get only the enabled and hidden checks.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->isChecked(), checked);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        QCOMPARE(label->text(), text);
    }
}

// Covers what the five columns of formAsBuilt_data cannot express: ranges, echo mode, progress
// bars, tree headers and behaviour, context actions, button group ids, and that construction
// starts no web pages or processes.
void tst_ProxyPage::treesAndActions()
{
    TestWorkdir dir;
    Proxy page;
    Ui_Proxy* ui = page.ui;

    QCOMPARE(page.objectName(), QStringLiteral("Proxy"));
    QCOMPARE(page.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(ui->Proxy_spinBox->minimum(), 0);
    // The port spans the full TCP range and starts at 0, the same 0 that storedSettingsRead
    // expects on first start.
    QCOMPARE(ui->Proxy_spinBox->maximum(), 65535);
    QCOMPARE(ui->Proxy_spinBox->value(), 0);
    // storedSettingsRead relies on this cap of 99 to turn stored values such as 250 into 99.
    QCOMPARE(ui->ProxyHopping_spinBox->maximum(), 99);
    QVERIFY(!ui->ProxyHopping_spinBox->isEnabled());
    QCOMPARE(ui->ProxyPassword_lineEdit->echoMode(), QLineEdit::Password);
    QVERIFY(ui->ProxyFetching_progressBar->isHidden());
    QCOMPARE(ui->ProxyFetching_progressBar->maximum(), 8);
    QVERIFY(ui->ProxyChecking_progressBar->isHidden());
    // The && is Qt's escape for a literal ampersand, so the group box displays a single &.
    QCOMPARE(ui->ProxyFetcherChecker_groupBox->title(), QStringLiteral("Proxy Fetcher && Checker"));
    QVERIFY(ui->AddBlacklistedProxies_pushButton->isFlat());
    QVERIFY(!ui->AddBlacklistedProxies_pushButton->icon().isNull());
    QVERIFY(!ui->RemoveBlacklistedProxies_pushButton->icon().isNull());

    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    const QStringList heads{"Host", "Port", "HTTP Status", "Latency (in ms)", "Country", "SSL", "Anonymous"};
    // Both the column count and every header text are compared, so adding, removing or reordering
    // a column fails here.
    QCOMPARE(tree->columnCount(), heads.size());
    for (int i = 0; i < heads.size(); ++i)
        QCOMPARE(tree->headerItem()->text(i), heads.at(i));
    QCOMPARE(tree->topLevelItemCount(), 0);
    QCOMPARE(tree->selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(tree->isSortingEnabled());
    // With ActionsContextMenu the tree's own actions become its right-click menu, so the list
    // below is exactly the menu the user sees, in that order.
    QCOMPARE(tree->contextMenuPolicy(), Qt::ActionsContextMenu);
    QStringList actions;
    for (QAction* action : tree->actions())
        actions << action->text();
    QCOMPARE(actions, QStringList({"Remove proxy ...", "Add proxy to blacklist ..."}));

    QTreeWidget* blacklist = ui->BlacklistedProxies_treeWidget;
    QCOMPARE(blacklist->columnCount(), 1);
    QCOMPARE(blacklist->headerItem()->text(0), QStringLiteral("Host"));
    QCOMPARE(blacklist->selectionMode(), QAbstractItemView::ExtendedSelection);

    // One exclusive group per choice; the hopping ids are what the mode change reads.
    auto* group = ui->NoRandomProxyHopping_radioButton->group();
    QVERIFY(group);
    QCOMPARE(group->id(ui->NoRandomProxyHopping_radioButton), 0);
    QCOMPARE(group->id(ui->ProxyHoppingTimed_radioButton), 1);
    QCOMPARE(group->id(ui->ProxyHoppingPageLoad_radioButton), 2);
    // click() acts at once; HTTP losing its check shows that the two type buttons exclude each
    // other too.
    ui->ProxyTypeSOCKS5_radioButton->click();
    QVERIFY(!ui->ProxyTypeHTTP_radioButton->isChecked());

    // The list sources are loaded in processes of their own, and construction starts none.
    QVERIFY(page.findChildren<QWebPage*>().isEmpty());
    QVERIFY(page.findChildren<QProcess*>().isEmpty());
}

// The page must sit inside the window's Proxy_scrollArea and report the proxy it applies in the
// window's currentProxy_label.
void tst_ProxyPage::builtIntoMainWindow()
{
    TestWindow w;
    Proxy* page = w.page<Proxy>();
    QVERIFY(page);
    QCOMPARE(w.window->ui->Proxy_scrollArea->widget(), page);
    // setMainWindow: the status text reaches the window's label.
    page->ui->Proxy_lineEdit->setText(QStringLiteral("127.0.0.1"));
    page->ui->Proxy_spinBox->setValue(3128);
    // click() emits clicked synchronously, so the label can be compared right away without
    // waiting.
    page->ui->SetProxy_pushButton->click();
    QCOMPARE(w.window->ui->currentProxy_label->text(), QStringLiteral("Current Proxy: 127.0.0.1:3128"));
}

// Each row gives ini text for the workdir, then the host, port and hopping seconds the page must
// show. An empty config stands for a first start.
void tst_ProxyPage::storedSettingsRead_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("seconds");

    QTest::newRow("first start") << QString() << QString() << 0 << 0;
    QTest::newRow("stored proxy") << IniBuilder()
                                         .group("proxy_settings")
                                         .set("current_proxy_host", "10.1.1.1")
                                         .set("current_proxy_port", 3128)
                                         .set("random_proxy_hopping_timeout", 30)
                                         .text()
                                  << "10.1.1.1" << 3128 << 30;
    // A host alone is read; with no stored port the spin box stays at 0.
    QTest::newRow("host without port") << IniBuilder().group("proxy_settings").set("current_proxy_host", "h").text()
                                       << "h" << 0 << 0;
    // The port alone is not read.
    QTest::newRow("port without host") << IniBuilder().group("proxy_settings").set("current_proxy_port", 8080).text()
                                       << QString() << 0 << 0;
    // 250 is above the spin box maximum of 99, so it shows as 99.
    QTest::newRow("seconds above range") << IniBuilder().group("proxy_settings").set("random_proxy_hopping_timeout", 250).text()
                                         << QString() << 0 << 99;
    // A value beyond the range of int must still end at 99, like a value merely above 99.
    QTest::newRow("seconds beyond int") << IniBuilder()
                                               .group("proxy_settings")
                                               .set("random_proxy_hopping_timeout", "4294967295")
                                               .text()
                                        << QString() << 0 << 99;
    // Text that is not a number gives 0.
    QTest::newRow("seconds not a number") << IniBuilder().group("proxy_settings").set("random_proxy_hopping_timeout", "x").text()
                                          << QString() << 0 << 0;
}

// A full MainWindow is built for each config inside an inner block, and the block ends before
// readBack so that the page's save on destruction has already happened.
void tst_ProxyPage::storedSettingsRead()
{
    QFETCH(QString, config);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, seconds);

    TestWorkdir dir(config);
    {
        MainWindow window;
        Proxy* page = findPage<Proxy>(&window);
        QCOMPARE(page->ui->Proxy_lineEdit->text(), host);
        QCOMPARE(page->ui->Proxy_spinBox->value(), port);
        QCOMPARE(page->ui->ProxyHopping_spinBox->value(), seconds);
        QVERIFY(page->ui->NoRandomProxyHopping_radioButton->isChecked());
        QCOMPARE(page->ui->ProxyFetcherChecker_treeWidget->topLevelItemCount(), 0);
        // Shown, never applied at start.
        QCOMPARE(QNetworkProxy::applicationProxy(), marker());
        QVERIFY(window.ui->currentProxy_label->text().isEmpty());
    }
    // Written back as shown.
    auto settings = readBack(dir);
    // The seconds are written back as shown, so a stored 250 reads back as 99.
    QCOMPARE(settings->value("random_proxy_hopping_timeout").toInt(), seconds);
    // The port is checked only when there is a host; emptyHostRemovesKeys covers the port when the
    // host is empty.
    QCOMPARE(settings->contains("current_proxy_host"), !host.isEmpty());
    if (!host.isEmpty())
        QCOMPARE(settings->value("current_proxy_port").toInt(), port);
}

// Replaces a stored five-entry blacklist with three rows that have differing flags. It then checks
// that destruction saves exactly those rows, that nothing from the larger old array is left, and
// that a new page reads the rows back with the same flags.
void tst_ProxyPage::blacklistRoundTrip()
{
    // Five old entries, three rows now: the old array goes before the new one is written.
    TestWorkdir dir(IniBuilder()
                        .group("proxy_settings")
                        .array("blacklisted_proxies", {{{"proxy", "old1"}, {"flags", "35"}},
                                                       {{"proxy", "old2"}, {"flags", "35"}},
                                                       {{"proxy", "old3"}},
                                                       {{"proxy", "old4"}, {"flags", "35"}},
                                                       {{"proxy", "old5"}, {"flags", "35"}}})
                        .text());
    // The rows are recorded in the tree's order after insertion, because the saved array is
    // compared index by index in that order.
    QList<QPair<QString, int>> written;
    {
        Proxy page;
        QTreeWidget* blacklist = page.ui->BlacklistedProxies_treeWidget;
        QCOMPARE(blacklist->topLevelItemCount(), 5);
        // An entry without flags is neither enabled nor selectable.
        const QList<QTreeWidgetItem*> old3 = blacklist->findItems(QStringLiteral("old3"), Qt::MatchExactly);
        QCOMPARE(old3.size(), 1);
        QCOMPARE(int(old3.first()->flags()), 0);
        // clear() removes every old item, so the destructor only has the three new rows to save.
        blacklist->clear();
        const QList<QPair<QString, int>> rows{
            {"10.0.0.3", int(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable)},
            {"10.0.0.1", int(Qt::ItemIsEnabled)},
            {"", int(Qt::ItemIsEnabled | Qt::ItemIsEditable)}};
        for (const auto& r : rows) {
            auto* item = new QTreeWidgetItem(blacklist);
            item->setText(0, r.first);
            item->setFlags(Qt::ItemFlags(r.second));
        }
        for (int i = 0; i < blacklist->topLevelItemCount(); ++i)
            written.append({blacklist->topLevelItem(i)->text(0), int(blacklist->topLevelItem(i)->flags())});
    }
    {
        auto settings = readBack(dir);
        // beginReadArray returns the stored size; 3 rather than 5 shows the size was replaced.
        QCOMPARE(settings->beginReadArray("blacklisted_proxies"), 3);
        for (int i = 0; i < 3; ++i) {
            settings->setArrayIndex(i);
            QCOMPARE(settings->value("proxy").toString(), written.at(i).first);
            QCOMPARE(settings->value("flags").toInt(), written.at(i).second);
        }
        settings->endArray();
        // QSettings numbers array entries from 1 in the file, so entry 4 would be one of the two
        // leftovers if the old five-entry array were not removed before writing.
        QVERIFY(!settings->contains("blacklisted_proxies/4/proxy"));
    }
    // findItems is used so the check does not depend on the order in which the second page shows
    // the rows.
    Proxy again;
    QTreeWidget* blacklist = again.ui->BlacklistedProxies_treeWidget;
    QCOMPARE(blacklist->topLevelItemCount(), 3);
    for (const auto& r : written) {
        const QList<QTreeWidgetItem*> found = blacklist->findItems(r.first, Qt::MatchExactly);
        // Exactly one match per host, so no row was duplicated.
        QCOMPARE(found.size(), 1);
        QCOMPARE(int(found.first()->flags()), r.second);
    }
}

// A stored size larger than what the file holds makes no rows of its own: only entries that
// hold a key, up to that size; an entry with an empty host is a row like any other.
void tst_ProxyPage::blacklistReadsOnlyStoredEntries()
{
    // raw writes each line as given, so the file can hold a size that disagrees with the indexes
    // it actually has.
    TestWorkdir dir(IniBuilder()
                        .group("proxy_settings")
                        .raw("blacklisted_proxies\\2\\proxy=10.0.0.2")
                        .raw("blacklisted_proxies\\2\\flags=35")
                        .raw("blacklisted_proxies\\5\\proxy=")
                        .raw("blacklisted_proxies\\5\\flags=35")
                        .raw("blacklisted_proxies\\1001\\proxy=10.0.0.9")
                        .raw("blacklisted_proxies\\size=1000")
                        .text());
    {
        Proxy page;
        QTreeWidget* blacklist = page.ui->BlacklistedProxies_treeWidget;
        QStringList hosts;
        for (int i = 0; i < blacklist->topLevelItemCount(); ++i) {
            hosts << blacklist->topLevelItem(i)->text(0);
            QCOMPARE(int(blacklist->topLevelItem(i)->flags()), 35);
        }
        // The order of rows is not part of the expectation, so the hosts are sorted first; the
        // empty host sorts first.
        hosts.sort();
        QCOMPARE(hosts, QStringList({"", "10.0.0.2"}));
    }
    auto settings = readBack(dir);
    // On save the array is rewritten from the two rows, so the stored size drops from 1000 to 2.
    QCOMPARE(settings->beginReadArray("blacklisted_proxies"), 2);
    settings->endArray();
}

// Clearing the host before the page goes must drop both stored keys on save, even though the port
// spin box still held 3128.
void tst_ProxyPage::emptyHostRemovesKeys()
{
    TestWorkdir dir(IniBuilder()
                        .group("proxy_settings")
                        .set("current_proxy_host", "10.1.1.1")
                        .set("current_proxy_port", 3128)
                        .text());
    {
        Proxy page;
        page.ui->Proxy_lineEdit->clear();
    }
    auto settings = readBack(dir);
    QVERIFY(!settings->contains("current_proxy_host"));
    QVERIFY(!settings->contains("current_proxy_port"));
    QCOMPARE(settings->value("random_proxy_hopping_timeout").toInt(), 0);
}

// Applies a proxy with a username and password through the full window. The password must reach
// the application proxy but appear nowhere else: not in the status label, not in the saved file,
// and not in any logged line.
void tst_ProxyPage::credentialsNeverStored()
{
    // Created before the window, so MessageLog captures output from the window's whole life.
    MessageLog log;
    TestWorkdir dir;
    {
        MainWindow window;
        Proxy* page = findPage<Proxy>(&window);
        page->ui->Proxy_lineEdit->setText(QStringLiteral("127.0.0.1"));
        page->ui->Proxy_spinBox->setValue(3128);
        page->ui->ProxyUsername_lineEdit->setText(QStringLiteral("someuser"));
        page->ui->ProxyPassword_lineEdit->setText(QStringLiteral("s3cret-Pass"));
        page->ui->SetProxy_pushButton->click();
        // This proves the password was really applied, which gives the absence checks below their
        // meaning.
        QCOMPARE(QNetworkProxy::applicationProxy().password(), QStringLiteral("s3cret-Pass"));
        QVERIFY(!window.ui->currentProxy_label->text().contains(QStringLiteral("s3cret")));
    }
    // The file is read after the window is destroyed, so everything the page saved is included.
    const QByteArray file = dir.readFile(QStringLiteral("config.ini"));
    // This line shows a save happened at all; without it an empty file would pass the checks
    // below.
    QVERIFY(file.contains("current_proxy_host=127.0.0.1"));
    QVERIFY(!file.contains("s3cret-Pass"));
    QVERIFY(!file.contains("someuser"));
    // QVERIFY2 prints the offending line when a check fails.
    for (const QString& line : log.lines + log.warnings)
        QVERIFY2(!line.contains(QStringLiteral("s3cret")), qPrintable(line));
}

void tst_ProxyPage::destructorWaitsForCheckThreads()
{
    // A check thread that is still running, as one of a stopped run winding down: the page must
    // end it before it goes (a QThread destroyed while running aborts the program), and save after.
    TestWorkdir dir;
    // QPointer becomes null once the thread object is destroyed, which shows the page deleted its
    // child.
    QPointer<QThread> thread;
    bool threadEndedFirst = false;
    {
        auto* page = new Proxy;
        page->ui->ProxyHopping_spinBox->setValue(7);
        // Parenting the thread to the page makes it one of the page's children, so it is deleted
        // with the page.
        thread = new QThread(page);
        // The lambda runs in the finishing thread itself, at the moment it ends. If the config
        // holds no hopping key yet at that point, the thread ended before the page saved.
        connect(thread, &QThread::finished, this,
                [&] { threadEndedFirst = !dir.readFile("config.ini").contains("random_proxy_hopping_timeout"); },
                Qt::DirectConnection);
        // With no run override, QThread runs an event loop and does not end by itself.
        thread->start();
        // QTRY_VERIFY keeps the event loop running until the thread reports it is running, up to
        // its default timeout.
        QTRY_VERIFY(thread->isRunning());
        delete page;
    }
    QVERIFY(thread.isNull());
    QVERIFY(threadEndedFirst);
    // The 7 set before deletion must still be the saved value after the thread has ended.
    QCOMPARE(readBack(dir)->value("random_proxy_hopping_timeout").toInt(), 7);
}

QTEST_MAIN(tst_ProxyPage)
#include "tst_proxypage.moc"
