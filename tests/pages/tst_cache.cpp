/*
 * Qt Test cases for the cache settings page. Each case writes a config.ini through TestWorkdir or
 * IniBuilder, opens a MainWindow, finds the Cache page and drives its radio buttons, folder field,
 * size spin box and Set Cache button. Results are checked in three places: the page's widgets and
 * status label, each tab's QNetworkDiskCache and the debug lines it logs, and the requests a local
 * HttpServer received. Stored settings are read back from config.ini after the window's block has
 * closed. Three servers are started once in initTestCase and shared by every case: plain HTTP,
 * HTTPS with the trusted test CA, and HTTPS with an untrusted certificate.
 */
#include <QDirIterator>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QWebSettings>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "filecount.h"
#include "httpserver.h"
#include "pageload.h"
#include "messagelog.h"
#include "modalanswerer.h"
#include "pages/cache.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"
#include "inibuilder.h"
#include "ordinaryuser.h"
#include "testcertificates.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_cache.h"
#include "ui_mainwindow.h"

// qobject_cast gives null when the manager has no cache or its cache is of another type, so the
// cases check the result with QVERIFY where a null would matter.
static QNetworkDiskCache* diskCacheOf(Browser* tab)
{
    return qobject_cast<QNetworkDiskCache*>(tab->networkAccessManager()->cache());
}

// Files the disk caches wrote below a directory.
static int cachedFiles(const QString& dir)
{
    // Counts every file below dir, including files the cache did not write; clearOnExit relies on
    // this by expecting exactly its own two files to remain.
    return filesBelow(dir);
}

// Each private slot is one case run by QTEST_MAIN, and a slot ending in _data supplies the rows
// for the slot of the same name; the servers live as long as the test object, so the responses set
// in initTestCase hold for every case.
class tst_Cache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstStart();
    void storedMode_data();
    void storedMode();
    void modeClicksEnableWidgetsAndShowStatus();
    void setCacheReachesEveryTab();
    void startUpPushesNothingWhenSetIsDisabled();
    void largestSizeNeedsSixtyFourBits();
    void browseChoosesDirectory();
    void cacheModesDecideRequests();
    void noFolderKeepsNothingQuietly();
    void clearOnExit_data();
    void clearOnExit();
    void unusableFolderSaid_data();
    void unusableFolderSaid();
    void acceptedCertificateNotKept_data();
    void acceptedCertificateNotKept();

private:
    // Collects the tabs in tab-widget order; qobject_cast leaves a null entry for any page that is
    // not a Browser.
    QList<Browser*> tabsOf(MainWindow& window) const;
    // True only when both the wait ended in time and ok came back true, so a timeout and a failed
    // load both give false.
    bool load(Browser* tab, const QUrl& url) const;
    // Plain HTTP server whose /cacheable page carries a one-hour max-age, used by the caching,
    // clearing and no-folder cases.
    HttpServer server;
    // HTTPS server whose certificate chains to the test CA trusted in initTestCase, so its pages
    // load without a question.
    HttpServer trusted{HttpServer::Https};
    // HTTPS server switched to an untrusted certificate, so every connection to it raises the
    // certificate question.
    HttpServer selfSigned{HttpServer::Https};
};

void tst_Cache::initTestCase()
{
    Response cacheable;
    cacheable.body = "<html><head><title>Cached</title></head><body>kept for an hour</body></html>";
    // max-age=3600 lets the disk cache keep the reply and serve it for an hour without the server,
    // which the offline load in cacheModesDecideRequests depends on.
    cacheable.headers << qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=3600"));
    server.setResponse("/cacheable", cacheable);
    QVERIFY(server.start());

    // The certificates must exist and the CA must be trusted before the HTTPS servers start.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    selfSigned.useUntrustedCertificate(true);
    QVERIFY(trusted.start());
    QVERIFY(selfSigned.start());
}

QList<Browser*> tst_Cache::tabsOf(MainWindow& window) const
{
    QList<Browser*> tabs;
    for (int i = 0; i < window.ui->Browser_tabWidget->count(); ++i)
        tabs << qobject_cast<Browser*>(window.ui->Browser_tabWidget->widget(i));
    return tabs;
}

bool tst_Cache::load(Browser* tab, const QUrl& url) const
{
    // Filled by loadAndWait with the load's own success, separate from its return value.
    bool ok = false;
    return loadAndWait(tab->webView(), url, 10000, &ok) && ok;
}

// These widgets are enabled with Enable Cache or with no mode chosen, and disabled with No Cache
// and Allways Cache; the status label is not among them.
static QList<QWidget*> modeDependentWidgets(Ui_cache* ui)
{
    return {ui->cacheDir_lineEdit,    ui->cacheSize_spinBox,     ui->setCache_pushButton,
            ui->clearCache_checkBox,  ui->clearCache_pushButton, ui->cacheDir_pushButton};
}

void tst_Cache::firstStart()
{
    // A working directory with no cache keys, so every field of the page falls back to its
    // default.
    TestWorkdir dir;
    MessageLog debug;
    {
        MainWindow window;
        Cache* page = findPage<Cache>(&window);
        QVERIFY(page);
        // With cache_type absent, no mode button is checked.
        QCOMPARE(page->ui->noCache_radioButton->isChecked() || page->ui->enableCache_radioButton->isChecked() ||
                     page->ui->allwaysCache_radioButton->isChecked(),
                 false);
        QCOMPARE(page->ui->cacheDir_lineEdit->text(), QString()); // the missing key empties the form's text
        // 50 MB is the size the page uses when no size is stored.
        QCOMPARE(page->ui->cacheSize_spinBox->value(), 50);
        QVERIFY(!page->ui->clearCache_checkBox->isChecked());
        for (QWidget* w : modeDependentWidgets(page->ui))
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
        QCOMPARE(page->ui->cacheStatus_label->text(), QString());
        QCOMPARE(window.currentBrowser()->diskCacheStatus(), QString());

        QNetworkDiskCache* cache = diskCacheOf(window.currentBrowser());
        QVERIFY(cache);
        // 50 MB in bytes is 50 * 1048576 = 52428800; the qint64 keeps the product in 64 bits.
        QCOMPARE(cache->maximumCacheSize(), qint64(50) * 1048576);
        // update() pressed Set Cache for the first tab.
        QCOMPARE(debug.lines, QStringList{"Setting CACHE FOR TAB  1"});
    }
    // Read after the window's block closed, so the file holds what the page wrote; cache_type
    // stays absent because no mode was picked.
    QSettings stored("config.ini", QSettings::IniFormat);
    QVERIFY(!stored.contains("cache/cache_type"));
    QCOMPARE(stored.value("cache/cache_size").toInt(), 50);
    QCOMPARE(stored.value("cache/cache_dir").toString(), QString());
    // The flag is stored as the text false and is compared as a string.
    QCOMPARE(stored.value("cache/cache_clear_on_exit").toString(), QStringLiteral("false"));
}

void tst_Cache::storedMode_data()
{
    QTest::addColumn<QString>("stored");   // the cache_type line, or empty for none
    QTest::addColumn<int>("checked");      // button id, -1 for none
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("status");

    // With no cache_type stored, no button is checked and the widgets stay enabled, as in
    // firstStart.
    QTest::newRow("missing") << "" << -1 << true << "";
    QTest::newRow("0: No Cache") << "cache_type=0" << 0 << false << "Disk cache disabled";
    QTest::newRow("1: Enable Cache") << "cache_type=1" << 1 << true << "Disk cache enabled";
    QTest::newRow("2: Allways Cache") << "cache_type=2" << 2 << false << "Always use disk cache (Offline mode)";
    // An out-of-range value is read as Enable Cache and saved back as 1, as the end of storedMode
    // checks.
    QTest::newRow("7 reads as Enable Cache") << "cache_type=7" << 1 << true << "Disk cache enabled";
}

void tst_Cache::storedMode()
{
    QFETCH(QString, stored);
    QFETCH(int, checked);
    QFETCH(bool, enabled);
    QFETCH(QString, status);

    // The other keys are fixed so that only cache_type varies; the page must show them in every
    // mode.
    TestWorkdir dir(IniBuilder()
                        .group("cache")
                        .raw(stored)
                        .set("cache_dir", "./c")
                        .set("cache_size", 120)
                        .set("cache_clear_on_exit", true));
    {
        MainWindow window;
        Cache* page = findPage<Cache>(&window);
        const QList<QAbstractButton*> radios{page->ui->noCache_radioButton, page->ui->enableCache_radioButton,
                                             page->ui->allwaysCache_radioButton};
        // Only the button whose id equals checked is on; with -1, every button is off.
        for (int id = 0; id < 3; ++id)
            QCOMPARE(radios[id]->isChecked(), id == checked);
        for (QWidget* w : modeDependentWidgets(page->ui))
            QCOMPARE(w->isEnabled(), enabled);
        QCOMPARE(page->ui->cacheDir_lineEdit->text(), QStringLiteral("./c"));
        QCOMPARE(page->ui->cacheSize_spinBox->value(), 120);
        QVERIFY(page->ui->clearCache_checkBox->isChecked());
        // The status of the current tab, now that it exists.
        const QString shown = window.currentBrowser()->diskCacheStatus();
        // Statuses are compared by prefix because the enabled ones go on with the folder and size.
        if (status.isEmpty())
            QVERIFY(shown.isEmpty());
        else
            QVERIFY2(shown.startsWith(status), qPrintable(shown));
        // The page's label shows the current tab's own status text.
        QCOMPARE(page->ui->cacheStatus_label->text(), window.currentBrowser()->diskCacheStatus());
    }
    QSettings saved("config.ini", QSettings::IniFormat);
    // A missing mode is still missing after the save rather than written as a default.
    if (checked < 0)
        QVERIFY(!saved.contains("cache/cache_type"));
    else
        QCOMPARE(saved.value("cache/cache_type").toInt(), checked);
}

void tst_Cache::modeClicksEnableWidgetsAndShowStatus()
{
    // A folder and a size of 64 MB are stored without a mode, so the clicks alone choose the mode.
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_dir=./cacheDir\ncache_size=64\n");
    MainWindow window;
    Cache* page = findPage<Cache>(&window);
    // Taken from the tab's cache rather than from ./cacheDir, because the status names the cache's
    // own directory.
    const QString expectedDir = diskCacheOf(window.currentBrowser())->cacheDirectory();

    page->ui->noCache_radioButton->click();
    for (QWidget* w : modeDependentWidgets(page->ui))
        QVERIFY(!w->isEnabled());
    QCOMPARE(page->ui->cacheStatus_label->text(), QStringLiteral("Disk cache disabled"));

    page->ui->enableCache_radioButton->click();
    for (QWidget* w : modeDependentWidgets(page->ui))
        QVERIFY(w->isEnabled());
    // The enabled status is the mode line, a blank line, then the directory and the size in MB.
    QCOMPARE(page->ui->cacheStatus_label->text(),
             "Disk cache enabled\n\nCache Directory: " + expectedDir + "\nMax Cache Size: 64 MB");

    page->ui->allwaysCache_radioButton->click();
    for (QWidget* w : modeDependentWidgets(page->ui))
        QVERIFY(!w->isEnabled());
    // Allways Cache disables the widgets as No Cache does, but its status still shows the folder
    // and size.
    QCOMPARE(page->ui->cacheStatus_label->text(),
             "Always use disk cache (Offline mode)\n\nCache Directory: " + expectedDir + "\nMax Cache Size: 64 MB");

    // Without a tab the status is empty.
    window.ui->actionClose_Tab->trigger();
    // Once the only tab is closed there is no current browser to take a status from, so the label
    // is emptied.
    page->ui->enableCache_radioButton->click();
    QCOMPARE(page->ui->cacheStatus_label->text(), QString());
}

void tst_Cache::setCacheReachesEveryTab()
{
    // No cache_size is stored, so every tab starts at the 50 MB default.
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_type=1\ncache_dir=./first\n");
    MainWindow window;
    Cache* page = findPage<Cache>(&window);
    // With these two, the window has three tabs, and Set Cache must log one line per tab.
    window.newTab("about:blank");
    window.newTab("about:blank");

    // Editing the fields only changes the form.
    page->ui->cacheDir_lineEdit->setText(dir.filePath("second"));
    page->ui->cacheSize_spinBox->setValue(200);
    // Until Set Cache runs the tabs keep what they were made with.
    QVERIFY(window.currentBrowser()->diskCacheStatus().contains("Max Cache Size: 50 MB"));

    MessageLog debug;
    // Set Cache walks the tabs in order and logs each one with its 1-based number.
    page->ui->setCache_pushButton->click();
    QCOMPARE(debug.lines,
             (QStringList{"Setting CACHE FOR TAB  1", "Setting CACHE FOR TAB  2", "Setting CACHE FOR TAB  3"}));
    for (Browser* tab : tabsOf(window)) {
        // 200 MB in bytes is 200 * 1048576 = 209715200.
        QCOMPARE(diskCacheOf(tab)->maximumCacheSize(), qint64(209715200));
        // A folder of the cache's own inside the chosen one.
        QVERIFY(QDir(diskCacheOf(tab)->cacheDirectory()).absolutePath().startsWith(dir.filePath("second") + "/"));
    }
    // The label is refreshed only by a mode click.
    QVERIFY(!page->ui->cacheStatus_label->text().contains("200 MB"));
    // Only after a mode click does the label show the new size.
    page->ui->enableCache_radioButton->click();
    QVERIFY(page->ui->cacheStatus_label->text().endsWith("\nMax Cache Size: 200 MB"));
}

void tst_Cache::startUpPushesNothingWhenSetIsDisabled()
{
    // cache_type=0 is No Cache, and start-up presses nothing, unlike the missing mode in
    // firstStart, which logged one Set Cache line.
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_type=0\ncache_size=70\n");
    MessageLog debug;
    MainWindow window;
    QVERIFY(debug.lines.isEmpty());
    // A disabled mode still gives every tab its cache object, made from the fields.
    QNetworkDiskCache* cache = diskCacheOf(window.currentBrowser());
    QVERIFY(cache);
    // 70 * 1048576 = 73400320 bytes, taken from the size field even though the mode is disabled.
    QCOMPARE(cache->maximumCacheSize(), qint64(70) * 1048576);
    // A tab opened later gets a cache object as well.
    QVERIFY(diskCacheOf(window.newTab("about:blank")));
}

void tst_Cache::largestSizeNeedsSixtyFourBits()
{
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_type=1\ncache_size=4096\n");
    MainWindow window;
    // 4096 MB is 4096 * 1048576 = 4294967296 bytes, one more than the largest unsigned 32-bit
    // value, so the size only comes out right when it is computed in 64 bits.
    QCOMPARE(diskCacheOf(window.currentBrowser())->maximumCacheSize(), qint64(4294967296LL));
    QVERIFY(window.currentBrowser()->diskCacheStatus().endsWith("\nMax Cache Size: 4096 MB"));
}

void tst_Cache::browseChoosesDirectory()
{
    TestWorkdir dir;
    MainWindow window;
    Cache* page = findPage<Cache>(&window);
    page->ui->cacheDir_lineEdit->setText("./before");

    // Filled by the stub with the request the page made to FileDialogs.
    FileDialogs::Request asked{};
    QString answer = "/tmp/chosen";
    // The stub records each request and returns answer, which it captures by reference, so a later
    // change to answer takes effect.
    FileDialogs::setAnswer([&](const FileDialogs::Request& r) {
        asked = r;
        return answer;
    });
    page->ui->cacheDir_pushButton->click();
    QCOMPARE(asked.kind, FileDialogs::Kind::ExistingDirectory);
    QCOMPARE(asked.caption, QStringLiteral("Open Directory"));
    // The dialog opens at the process's current directory, not at the text in the field.
    QCOMPARE(asked.directory, QDir::currentPath());
    QCOMPARE(asked.options, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    QCOMPARE(asked.parent, page);
    QCOMPARE(page->ui->cacheDir_lineEdit->text(), QStringLiteral("/tmp/chosen"));
    // Nothing is applied before Set Cache.
    QVERIFY(diskCacheOf(window.currentBrowser())->cacheDirectory() != QStringLiteral("/tmp/chosen/"));

    // An empty answer stands for a cancelled dialog; the field must keep its previous text.
    answer.clear(); // cancelled
    page->ui->cacheDir_pushButton->click();
    QCOMPARE(page->ui->cacheDir_lineEdit->text(), QStringLiteral("/tmp/chosen"));
    // Removes the stub so that later cases get no canned answer.
    FileDialogs::clearAnswer();
}

// The mode is read at every request: No Cache stores nothing, Allways Cache serves without the server.
void tst_Cache::cacheModesDecideRequests()
{
    // Starts in No Cache with a folder set, so the first loads show that nothing is written there.
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_type=0\ncache_dir=./store\n");
    MainWindow window;
    Cache* page = findPage<Cache>(&window);
    Browser* tab = window.currentBrowser();
    const QString store = dir.filePath("store");

    QVERIFY(load(tab, server.url("/cacheable")));
    // A different query makes a separate URL, so the second load cannot be answered from a cached
    // copy of the first.
    QVERIFY(load(tab, server.url("/cacheable?again")));
    // No Cache wrote no file into the folder.
    QCOMPARE(cachedFiles(store), 0);

    page->ui->enableCache_radioButton->click();
    // Enable Cache still asks the server for a new address: the count must grow by exactly one.
    const int before = server.requestCount("/cacheable");
    QVERIFY(load(tab, server.url("/cacheable?kept")));
    // QTRY_VERIFY polls because the disk cache may write its entry after the load has finished.
    QTRY_VERIFY(cachedFiles(store) > 0);
    QCOMPARE(server.requestCount("/cacheable"), before + 1);

    // A second server with the same response on its own port; once it is stopped, only a cache can
    // answer its address.
    HttpServer offline;
    offline.setResponse("/cacheable", server.response("/cacheable"));
    QVERIFY(offline.start());
    // This load runs while the server is up, so the reply is stored in the disk cache.
    QVERIFY(load(tab, offline.url("/cacheable")));
    // From here on, nothing serves this address.
    offline.stop();

    // The engine's memory cache would answer on its own; only the disk cache may answer now.
    QWebSettings::clearMemoryCaches();
    page->ui->noCache_radioButton->click();
    // No Cache sends the request to the network, where nothing answers, so the load fails.
    QVERIFY(!load(tab, offline.url("/cacheable")));

    QWebSettings::clearMemoryCaches();
    page->ui->allwaysCache_radioButton->click();
    // Allways Cache serves the stored copy without the stopped server, and the title shows that
    // the page came from the copy.
    QVERIFY(load(tab, offline.url("/cacheable")));
    QCOMPARE(tab->webView()->title(), QStringLiteral("Cached"));
}

// Without a folder the tab's cache keeps nothing, and says nothing for every reply either
// (thousands of warnings would drown what a test or a user should read).
void tst_Cache::noFolderKeepsNothingQuietly()
{
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_type=1\n");
    MainWindow window;
    Browser* tab = window.currentBrowser();
    QVERIFY(diskCacheOf(tab));
    // With no cache_dir stored, the cache directory stays empty.
    QCOMPARE(diskCacheOf(tab)->cacheDirectory(), QString());
    MessageLog log;
    // Three distinct addresses give the cache three replies it could complain about.
    for (int i = 0; i < 3; ++i)
        QVERIFY(load(tab, server.url(QStringLiteral("/cacheable?no-folder-%1").arg(i))));
    QCOMPARE(tab->webView()->title(), QStringLiteral("Cached"));
    // QStringList::filter matches case-sensitively here, so this catches any warning containing
    // the lower-case word cache and prints all warnings when it fails.
    QVERIFY2(log.warnings.filter("cache").isEmpty(), qPrintable(log.warnings.join('\n')));
}

void tst_Cache::clearOnExit_data()
{
    // The mode clicked just before the window closes; the case expects the clearing to run for 0
    // and 2 as well, even though their checkbox is disabled.
    QTest::addColumn<int>("mode");
    QTest::newRow("Enable Cache") << 1;
    QTest::newRow("No Cache, box disabled") << 0;
    QTest::newRow("Allways Cache, box disabled") << 2;
}

void tst_Cache::clearOnExit()
{
    QFETCH(int, mode);
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\n[cache]\ncache_type=1\ncache_dir=./store\n"
                    "cache_clear_on_exit=true\n");
    const QString store = dir.filePath("store");
    // The user's own files in the chosen folder, named as the cache names its entries.
    dir.writeFile("store/notes.d", "mine");
    // A nested file too, so a recursive removal of the whole folder would also be caught.
    dir.writeFile("store/sub/dep.d", "mine");
    MessageLog debug;
    {
        MainWindow window;
        Cache* page = findPage<Cache>(&window);
        // Two tabs, so the clearing must run once for each of them.
        Browser* second = window.newTab("about:blank");
        // Addresses of their own: the engine keeps its own memory cache across windows.
        QVERIFY(load(window.currentBrowser(), server.url("/cacheable?exit" + QString::number(mode))));
        QVERIFY(load(second, server.url("/cacheable?exit2-" + QString::number(mode))));
        // More than the two user files means the loads wrote entries of their own.
        QTRY_VERIFY(cachedFiles(store) > 2);
        QList<QAbstractButton*> radios{page->ui->noCache_radioButton, page->ui->enableCache_radioButton,
                                       page->ui->allwaysCache_radioButton};
        // Whichever mode is chosen last, the clearing still runs at exit.
        radios[mode]->click();
        // Only the lines logged while the window goes are kept.
        debug.lines.clear();
    }
    // Each tab clears its cache when the window is destroyed at the end of the block, numbered
    // from 1.
    QCOMPARE(debug.lines, (QStringList{"CLEARING CACHE FOR TAB  1", "CLEARING CACHE FOR TAB  2"}));
    // Only what the cache wrote is gone.
    QCOMPARE(cachedFiles(store), 2);
    QVERIFY(QFile::exists(store + "/notes.d"));
    QVERIFY(QFile::exists(store + "/sub/dep.d"));
}

void tst_Cache::unusableFolderSaid_data()
{
    QTest::addColumn<QString>("folder"); // what the chosen folder is
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("reason"); // empty: nothing said
    // An existing folder, or one that can still be made, gives no message.
    QTest::newRow("a folder") << "folder" << 1 << QString();
    QTest::newRow("a folder not made yet") << "missing" << 1 << QString();
    QTest::newRow("a file") << "file" << 1 << "Not a directory";
    QTest::newRow("a file, read from only") << "file" << 2 << "Not a directory";
    // No Cache does not use the folder, so even a file there is not reported.
    QTest::newRow("a file, no cache") << "file" << 0 << QString();
    QTest::newRow("a symbolic link loop") << "loop" << 1 << "Too many levels of symbolic links";
    QTest::newRow("read-only") << "read-only" << 1 << "Permission denied";
    // A read-only folder can still be read, so read-only mode reports nothing for it, while a file
    // is reported in that mode too.
    QTest::newRow("read-only, read from only") << "read-only" << 2 << QString();
    // Having no folder at all is also reported in Enable Cache mode.
    QTest::newRow("none") << "" << 1 << "no folder is set";
}

// A cache folder that cannot be used is said on the page, whatever mode was chosen last.
void tst_Cache::unusableFolderSaid()
{
    QFETCH(QString, folder);
    QFETCH(int, mode);
    QFETCH(QString, reason);
    TestWorkdir dir;
    dir.writeFile("file", "not a folder");
    // A link named loop that points to itself, so resolving it never ends.
    QVERIFY(QFile::link("loop", dir.filePath("loop")));
    QVERIFY(QDir().mkpath(dir.filePath("folder")));
    // The read-only folder already holds the subfolder the cache uses inside a chosen folder, so
    // both levels can be made read-only.
    QVERIFY(QDir().mkpath(dir.filePath("read-only/brindlewick-disk-cache")));
    // An empty folder column gives a null path, stored as an empty cache_dir.
    const QString path = folder.isEmpty() ? QString() : dir.filePath(folder);
    dir.writeConfig(IniBuilder()
                        .group("general_settings")
                        .set("home_page", "about:blank")
                        .group("cache")
                        .set("cache_type", 1)
                        .set("cache_dir", path)
                        .text());
    // Read and traverse rights for everyone, write rights for no one.
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                        QFile::ReadOther | QFile::ExeOther;
    for (const char* name : {"read-only", "read-only/brindlewick-disk-cache"})
        QVERIFY(QFile::setPermissions(dir.filePath(name), readOnly));
    // Everything else open to the ordinary user below.
    const QFile::Permissions open = readOnly | QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    // The working directory, the usable folder and config.ini stay writable for the ordinary user
    // who runs the window.
    for (const QString& name : {dir.path(), dir.filePath("folder"), dir.filePath("config.ini")})
        QVERIFY(QFile::setPermissions(name, open));
    {
        // Runs the window as an unprivileged user, since a privileged one would not be held back
        // by the read-only bits; ok tells whether the switch worked.
        AsOrdinaryUser user;
        QVERIFY(user.ok);
        MainWindow window;
        Cache* page = findPage<Cache>(&window);
        auto* said = page->findChild<QLabel*>("cacheFolder_label");
        QVERIFY(said);
        QList<QAbstractButton*> radios{page->ui->noCache_radioButton, page->ui->enableCache_radioButton,
                                       page->ui->allwaysCache_radioButton};
        // At start-up, and at each mode chosen.
        radios[mode]->click();
        // isVisibleTo the page rather than isVisible, because the window is never shown in this
        // case.
        QCOMPARE(said->isVisibleTo(page), !reason.isEmpty());
        if (!reason.isEmpty()) {
            // Plain text, so characters in a path are shown as they are rather than read as
            // markup.
            QCOMPARE(said->textFormat(), Qt::PlainText);
            QVERIFY2(said->text().startsWith("The cache folder cannot be used (" + reason + ")"),
                     qPrintable(said->text()));
        }
        // The status still tells the mode.
        QCOMPARE(page->ui->cacheStatus_label->text(), window.currentBrowser()->diskCacheStatus());

        // A usable folder set takes the words away; the unusable one set again brings them back
        // (an empty one leaves the caches where they were).
        const QString chosen = page->ui->cacheDir_lineEdit->text();
        // Set Cache is disabled in No Cache and Allways Cache, and click() does nothing on a
        // disabled button, so Enable Cache is chosen first.
        page->ui->enableCache_radioButton->click();
        page->ui->cacheDir_lineEdit->setText(dir.filePath("folder"));
        page->ui->setCache_pushButton->click();
        QVERIFY(!said->isVisibleTo(page));
        page->ui->cacheDir_lineEdit->setText(chosen);
        page->ui->setCache_pushButton->click();
        // Set Cache makes a missing folder and keeps the caches where they were for an empty one,
        // so only these three bring the message back.
        const bool unwritable = folder == "file" || folder == "loop" || folder == "read-only";
        QCOMPARE(said->isVisibleTo(page), unwritable);
    }
    // Gives the owner write access back on both levels, without which the entries inside them
    // could not be removed.
    QVERIFY(QFile::setPermissions(dir.filePath("read-only"), readOnly | QFile::WriteOwner));
    QVERIFY(QFile::setPermissions(dir.filePath("read-only/brindlewick-disk-cache"), readOnly | QFile::WriteOwner));
    // The probe left nothing behind.
    QCOMPARE(QDir(dir.filePath("folder/brindlewick-disk-cache")).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void tst_Cache::acceptedCertificateNotKept_data()
{
    QTest::addColumn<bool>("selfSignedHost");
    QTest::addColumn<bool>("image");     // the reply is an image of a trusted page, not the page
    QTest::addColumn<bool>("otherTab");  // the second visit in a tab of its own
    QTest::addColumn<int>("laterMode");  // the cache mode of the second visit
    QTest::addColumn<bool>("reloaded");  // loaded again before leaving: over the forgiven connection
    // The page as an ordinary server sends it, to be checked again at every visit: Last-Modified,
    // no-cache and a 304 to a request that names the copy's date.
    QTest::addColumn<bool>("revalidated");

    // Trusted rows check that a kept copy is served and keeps its lock; self-signed rows vary
    // where and how the second visit happens.
    QTest::newRow("trusted page") << false << false << false << 1 << false << false;
    QTest::newRow("trusted page, read from the cache only") << false << false << false << 2 << false << false;
    QTest::newRow("trusted page, revalidated") << false << false << false << 1 << false << true;
    QTest::newRow("self-signed page, another address") << true << false << false << 1 << false << false;
    QTest::newRow("self-signed page, another tab") << true << false << true << 1 << false << false;
    QTest::newRow("self-signed page, read from the cache only") << true << false << false << 2 << false << false;
    QTest::newRow("self-signed page, reloaded without a question") << true << false << false << 1 << true << false;
    QTest::newRow("self-signed page, revalidated") << true << false << false << 1 << false << true;
    // Here the question comes from an image in a trusted page, not from the page the tab loads.
    QTest::newRow("self-signed image, another address") << true << true << false << 1 << false << false;
}

// A reply that came over a certificate the user forgave is no copy to serve later without the
// question; a trusted one is, and keeps its lock.
void tst_Cache::acceptedCertificateNotKept()
{
    QFETCH(bool, selfSignedHost);
    QFETCH(bool, image);
    QFETCH(bool, otherTab);
    QFETCH(int, laterMode);
    QFETCH(bool, reloaded);
    QFETCH(bool, revalidated);
    // The row's tag turned into a path piece, with spaces made dashes and commas removed, so each
    // row uses its own addresses and never reads another row's copy.
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '-').remove(',');
    HttpServer& host = selfSignedHost ? selfSigned : trusted;

    Response page;
    page.body = "<html><head><title>Kept</title></head><body>kept for an hour</body></html>";
    if (revalidated) {
        page.headers << qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache"));
        // A Last-Modified a day old lets the server answer the conditional request with 304.
        page.lastModified = QDateTime::currentDateTimeUtc().addDays(-1);
    } else {
        page.headers << qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=3600"));
    }
    const QString path = "/kept-" + tag;
    QUrl shown = host.url(path);
    QUrl reply = shown;
    // For an image row, the host's path serves the pixel as image/png with the page's caching
    // headers, and a page on the trusted server embeds it; the tab loads that trusted page.
    if (image) {
        Response pixel = page;
        host.setPixel(path);
        // setPixel fills the path's response, and only its body is copied into pixel, which keeps
        // the headers taken from page.
        pixel.body = host.response(path).body;
        pixel.contentType = "image/png";
        host.setResponse(path, pixel);
        page.body = "<html><head><title>Kept</title></head><body><img src='" + reply.toEncoded() + "'></body></html>";
        shown = trusted.url("/showing-" + tag);
        trusted.setResponse(shown.path(), page);
    } else {
        host.setResponse(path, page);
    }
    // A trusted page to move to, so that the second visit in the same tab is a fresh navigation.
    trusted.setPage("/elsewhere", "<html><head><title>elsewhere</title></head><body>e</body></html>");

    TestWindow w(IniBuilder()
                     .group("general_settings")
                     .set("home_page", "about:blank")
                     .set("auto_load_images", true)
                     .group("cache")
                     .set("cache_type", 1)
                     .set("cache_dir", "./store"));
    w.window->show();
    Cache* cachePage = w.page<Cache>();
    QList<QAbstractButton*> radios{cachePage->ui->noCache_radioButton, cachePage->ui->enableCache_radioButton,
                                   cachePage->ui->allwaysCache_radioButton};
    // Whether the tab's reply for `reply` finished without an error; invalid until it finished.
    auto watch = [&reply](Browser* tab) {
        // Shared so that the slot can fill it after watch has returned; it stays an invalid
        // QVariant until the reply finishes.
        auto result = QSharedPointer<QVariant>::create();
        // The tab is the connection's context, so the slot is disconnected when the tab is
        // destroyed.
        QObject::connect(tab->networkAccessManager(), &QNetworkAccessManager::finished, tab,
                         [result, &reply](QNetworkReply* r) {
                             // Replies for other URLs, such as the trusted page that embeds the
                             // image, are ignored.
                             if (r->url() == reply)
                                 *result = r->error() == QNetworkReply::NoError;
                         });
        return result;
    };

    {
        // Answers Yes to any certificate question during the first visit; answered() records
        // whether a question came.
        ModalAnswerer yes(ModalAnswerer::clickStandardButton(QMessageBox::Yes), 30000);
        const auto first = watch(w.tab);
        QVERIFY(w.load(shown));
        QTRY_VERIFY_WITH_TIMEOUT(first->isValid(), 15000);
        QVERIFY(first->toBool());
        // Only the self-signed host asks.
        QCOMPARE(yes.answered(), selfSignedHost);
    }
    // Cleared memory caches push the reload onto the network, and answering No to anything would
    // fail the check, since the connection was already forgiven.
    if (reloaded) {
        ModalAnswerer none(ModalAnswerer::clickStandardButton(QMessageBox::No), 30000);
        QWebSettings::clearMemoryCaches();
        QVERIFY(w.load(shown));
        QVERIFY(!none.answered());
    }
    // Each visit that reached the host counts once: 1, or 2 with the reload.
    const int served = reloaded ? 2 : 1;
    QCOMPARE(host.requestCount(path), served);

    Browser* later = w.tab;
    // Either a new tab or a move away in the same tab, so the second visit is not of the page
    // already on show.
    if (otherTab)
        later = w.window->newTab("about:blank");
    else
        QVERIFY(w.load(trusted.url("/elsewhere")));
    // The mode is chosen after the first visit, so Allways Cache rows can only read what the first
    // visit left.
    radios[laterMode]->click();
    // Only the disk cache may answer without the network.
    QWebSettings::clearMemoryCaches();

    // Every question during the second visit is refused.
    ModalAnswerer no(ModalAnswerer::clickStandardButton(QMessageBox::No), 30000);
    const auto second = watch(later);
    QVERIFY(loadAndWait(later->webView(), shown, 15000));
    QTRY_VERIFY_WITH_TIMEOUT(second->isValid(), 15000);
    // A copy of a trusted reply is served; a forgiven one is asked about again (not without the
    // network) and the No keeps the request off the host.
    QCOMPARE(no.answered(), selfSignedHost && laterMode != 2);
    if (no.answered())
        QCOMPARE(no.seenTitle(), QStringLiteral("SSL Error!"));
    // The second reply succeeds only for the trusted host; for the self-signed one it fails,
    // whether refused or, in Allways Cache, not found.
    QCOMPARE(second->toBool(), !selfSignedHost);
    // A trusted copy checked again costs one conditional request, answered 304; a forgiven
    // page was kept nowhere, so nothing names its date.
    QCOMPARE(host.requestCount(path), served + (revalidated && !selfSignedHost ? 1 : 0));
    // The conditional request must name the kept copy's date.
    if (revalidated && !selfSignedHost)
        QVERIFY(host.requestsFor(path).last().hasHeader("If-Modified-Since"));
    // Image rows have no page of their own whose address, lock and title could be checked.
    if (!image) {
        QTRY_COMPARE_WITH_TIMEOUT(later->webView()->url(), shown, 15000);
        // The lock button's tooltip reads Encrypted only for the trusted host's page.
        QCOMPARE(later->findChild<QPushButton*>("encrypted_pushButton")->toolTip() == QLatin1String("Encrypted"),
                 !selfSignedHost);
        QCOMPARE(later->webView()->title() == QLatin1String("Kept"), !selfSignedHost);
    }
}

QTEST_MAIN(tst_Cache)
#include "tst_cache.moc"
