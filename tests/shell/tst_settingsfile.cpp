/*
 * Tests how the browser reads and writes config.ini through SettingsFile and its settings pages.
 * readSwitch's word parsing is checked alone, then every page's stored switches are checked
 * through the widgets they drive, including JavaScript and cache clearing, which must follow the
 * stored word. Quitting, or a page used alone, must replace the file in a single atomic step that
 * keeps every group, including values only QSettings itself writes. A failed write (read-only,
 * full disk via RLIMIT_FSIZE, symlinks, FAT) must leave the earlier file byte for byte and log one
 * warning, and stale side files must be removed at the next start. Replacements counts the
 * replacements through inotify, onDisk reads a fresh copy so that no cached QSettings answers,
 * everyGroup builds the fixture, and the changes table with makeChange plays a user's edits.
 */
#include <QAction>
#include <QCheckBox>
#include <QSpinBox>
#include <QWebSettings>
#include <QtTest>

#include <csignal>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include "browser/general.h"
#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "fatfolder.h"
#include "filecount.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "messagelog.h"
#include "notify/notification.h"
#include "ordinaryuser.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "proxy/proxy.h"
#include "shell/settingsfile.h"
#include "testwindow.h"

namespace {

// How often config.ini in a folder is replaced by a new file renamed over it (or linked in when
// there was none), and whether it was
// ever written in place (not atomic), from the kernel's own record of the folder, so that no write
// between two looks goes unseen.
class Replacements
{
public:
    // The descriptor is non-blocking so that take() can drain the queue without waiting; if
    // inotify_init1 fails, fd is negative and isValid() says so.
    explicit Replacements(const QString& folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The folder is watched rather than the file, since a replacement puts a new file under
        // the name: IN_MOVED_TO catches a rename over it, IN_CREATE a new file or link, and
        // IN_MODIFY a write into the existing one.
        if (fd >= 0)
            inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CREATE | IN_MODIFY);
    }
    ~Replacements()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isValid() const { return fd >= 0; }
    // Pending events are drained first; seen is cumulative, so the result covers everything since
    // construction, not just since the last call.
    int count()
    {
        take();
        return seen;
    }
    bool writtenInPlace()
    {
        take();
        return modified;
    }

private:
    // Reads until read() returns 0 or less, which on this non-blocking descriptor means the queue
    // is empty, so one call takes every queued event.
    void take()
    {
        // The alignment lets the buffer be read as inotify_event records, and the kernel returns
        // only whole events.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Events with len 0 concern the folder itself, and the name filter ignores side
                // files such as config.ini.new.
                if (event->len > 0 && qstrcmp(event->name, "config.ini") == 0) {
                    // A create or a rename onto the name counts as one replacement; the only other
                    // watched event, IN_MODIFY, marks a write in place.
                    if (event->mask & (IN_MOVED_TO | IN_CREATE))
                        ++seen;
                    else
                        modified = true;
                }
                // Each record is the fixed header followed by len bytes of name and padding.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    int fd;
    int seen = 0;
    bool modified = false;
};

// The file as it is on disk now: read from a copy, since a settings object of this process that
// is still open on config.ini would answer from its own memory.
std::unique_ptr<QSettings> onDisk(const TestWorkdir& dir)
{
    // Each call copies to a new name, such as on-disk-1.ini and then on-disk-2.ini, because
    // QFile::copy does not overwrite an existing file.
    static int copies = 0;
    const QString copy = dir.filePath(QStringLiteral("on-disk-%1.ini").arg(++copies));
    QFile::copy(dir.filePath("config.ini"), copy);
    // Reads the copy, so QSettings cannot answer from memory it holds for config.ini.
    return std::make_unique<QSettings>(copy, QSettings::IniFormat);
}

// A config.ini with something in every page's group and array, and a group no page knows.
QString everyGroup(int cookieRules)
{
    IniBuilder ini;
    ini.group("general_settings")
        .set("home_page", "about:blank")
        .set("zoom_factor", 1.5)
        .group("tracker_blocker")
        .set("block_trackers", false)
        .group("proxy_settings")
        .set("current_proxy_host", "10.1.1.1")
        .set("current_proxy_port", 3128)
        .array("blacklisted_proxies", {{{"proxy", "10.9.9.9"}, {"flags", "33"}}})
        .group("encryption")
        .array("allowed_mixed_content", {{{"enabled", "true"}, {"flags", "51"}, {"url", "http://a.test/.*"}}})
        .group("cache")
        .set("cache_type", 0)
        .group("notify")
        .set("notify_timeout", 5)
        .group("kept_as_it_was")
        .set("anything", "left alone");
    // A top-level array stands in a section of its own name, as QSettings writes it.
    ini.group("custom_cookies");
    // Odd rules are Allowed and even ones Blocked, so rule 20 is Blocked; every domain is escaped
    // as the browser stores it.
    for (int i = 1; i <= cookieRules; ++i)
        ini.raw(QStringLiteral("%1\\action=%2\n%1\\domain=\\\\.site%1\\\\.example\n%1\\path=/\n"
                               "%1\\name-value=name%1=.*\n%1\\flags=63")
                    .arg(i)
                    .arg(i % 2 ? "Allowed" : "Blocked"));
    // size follows the entries, as QSettings writes an array.
    ini.set("size", cookieRules);
    return ini.text();
}

} // namespace

class tst_SettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readSwitchWords_data();
    void readSwitchWords();
    void readSwitchWrittenThisRun();
    void storedSwitchOnEveryPage_data();
    void storedSwitchOnEveryPage();
    void scriptsFollowTheStoredWord_data();
    void scriptsFollowTheStoredWord();
    void clearOnExitFollowsTheStoredWord_data();
    void clearOnExitFollowsTheStoredWord();
    void quitWritesTheFileOnce_data();
    void quitWritesTheFileOnce();
    void pageAloneWritesItsGroup_data();
    void pageAloneWritesItsGroup();
    void oddValuesWrittenWhole_data();
    void oddValuesWrittenWhole();
    void failedWriteKeepsTheFile_data();
    void failedWriteKeepsTheFile();
    void writtenThroughALink_data();
    void writtenThroughALink();
    void staleSideFilesRemovedAtStart_data();
    void staleSideFilesRemovedAtStart();

private:
    HttpServer server;
};

void tst_SettingsFile::initTestCase()
{
    Response cacheable;
    cacheable.body = "<html><head><title>Cached</title></head><body>kept</body></html>";
    // A max-age of one hour lets the disk cache keep this page, which the clear-on-exit test
    // relies on.
    cacheable.headers << qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=3600"));
    server.setResponse("/cacheable", cacheable);
    Response script;
    // The title becomes "ran" only if scripts run; otherwise it stays "still".
    script.body = "<html><head><title>still</title><script>document.title = 'ran';</script></head></html>";
    server.setResponse("/script", script);
    QVERIFY(server.start());
}

void tst_SettingsFile::readSwitchWords_data()
{
    QTest::addColumn<QString>("line"); // empty: the key is missing
    QTest::addColumn<bool>("firstStart");
    QTest::addColumn<bool>("expected");

    // Every word is tried under both defaults, so a known word must win over firstStart.
    for (const bool firstStart : {false, true}) {
        const QByteArray start = firstStart ? " (first start on)" : " (first start off)";
        for (const char* word : {"true", "TRUE", "1", "yes", "Yes", "on", "ON"})
            QTest::newRow(QByteArray(word + start).constData()) << QStringLiteral("k=") + word << firstStart << true;
        for (const char* word : {"false", "False", "0", "no", "NO", "off", "Off"})
            QTest::newRow(QByteArray(word + start).constData()) << QStringLiteral("k=") + word << firstStart << false;
        // Unknown words, the empty value included, fall back to the default, so "maybe" reads true
        // only when first start is on.
        for (const char* word : {"maybe", "2", "-1", "truely", "o n", ""})
            QTest::newRow(QByteArray("unknown '" + QByteArray(word) + "'" + start).constData())
                << QStringLiteral("k=") + word << firstStart << firstStart;
        QTest::newRow(QByteArray("missing" + start).constData()) << QString() << firstStart << firstStart;
    }
}

void tst_SettingsFile::readSwitchWords()
{
    QFETCH(QString, line);
    QFETCH(bool, firstStart);
    QFETCH(bool, expected);
    // The ini lies in the test's working directory, which the relative configFileName opens.
    TestWorkdir dir(IniBuilder().group("g").raw(line).text());
    SettingsFile settings(QString::fromLatin1(configFileName));
    settings.beginGroup("g");
    QCOMPARE(readSwitch(settings, "k", firstStart), expected);
}

void tst_SettingsFile::readSwitchWrittenThisRun()
{
    TestWorkdir dir;
    SettingsFile settings;
    // Values set in this run read back as switches, and the default of true does not override a
    // stored false.
    settings.setValue("on", true);
    settings.setValue("off", false);
    QCOMPARE(readSwitch(settings, "on"), true);
    QCOMPARE(readSwitch(settings, "off", true), false);
}

// Each page's stored switches: the box shows what the word says, an unknown word reads as off,
// and the page writes back what the box shows, never the word it did not understand.
void tst_SettingsFile::storedSwitchOnEveryPage_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("widget"); // a check box, radio button or checkable action
    QTest::addColumn<bool>("expected");

    const struct {
        const char* group;
        const char* key;
        const char* widget;
    } switches[] = {
        {"general_settings", "javascript", "JavaScript_checkBox"},
        {"general_settings", "auto_load_images", "AutoLoadImages_checkBox"},
        {"general_settings", "http_pipelining", "HttpPipeline_checkBox"},
        {"general_settings", "remove_http_referer", "RemoveHTTPReferer_checkBox"},
        {"general_settings", "useragent_random", "UserAgentRandomly_radioButton"},
        {"general_settings", "prevent_google_tracking_redirect_links", "PreventGoogleTrackingRedirectLinks_checkBox"},
        {"general_settings", "hide_settings", "actionHide_Show_Settings"},
        {"notify", "notify_enabled", "notifications_checkBox"},
        {"notify", "notify_download_start", "notifyDownloadStart_checkBox"},
        {"notify", "notify_download_error", "notifyDownloadError_checkBox"},
        {"notify", "notify_download_finish", "notifyDownloadComplete_checkBox"},
        {"tracker_blocker", "block_trackers", "BlockTrackers_checkBox"},
        {"encryption", "https_enforcing", "HTTPSEnforcing_checkBox"},
        {"encryption", "block_mixed_content", "MCB_checkBox"},
        {"cache", "cache_clear_on_exit", "clearCache_checkBox"},
        {"global_cookies", "3rdparty", "Allow3rdPartyCookies_checkBox"},
        {"global_cookies", "session", "SessionCookie_checkBox"},
        {"global_cookies", "httponly", "HttpOnlyCookie_checkBox"},
        {"global_cookies", "secure", "SecureCookie_checkBox"},
        {"global_cookies", "clear_cookie_list_on_each_page", "ClearCookieListOnPageLoad_checkBox"},
    };
    // Three words per switch: a known off, a mixed-case known on, and an unknown word that must
    // read as off.
    const struct {
        const char* value;
        bool expected;
    } words[] = {{"off", false}, {"Yes", true}, {"maybe", false}};
    // 20 switches by 3 words make 60 rows, named like "javascript=off".
    for (const auto& entry : switches)
        for (const auto& word : words)
            QTest::newRow(QByteArray(entry.key + QByteArray("=") + word.value).constData())
                << entry.group << entry.key << word.value << entry.widget << word.expected;
}

void tst_SettingsFile::storedSwitchOnEveryPage()
{
    QFETCH(QString, group);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, widget);
    QFETCH(bool, expected);

    TestWindow w(IniBuilder().group(group).set(key, value));
    // Searches for any QObject by name, since some switches are checkable actions and not widgets.
    QObject* shown = w.window->findChild<QObject*>(widget);
    QVERIFY2(shown, qPrintable(widget));
    // Check boxes, radio buttons and checkable actions all have a checked property.
    QCOMPARE(shown->property("checked").toBool(), expected);

    // Destroying the window runs the quit, which writes the file read below.
    w.window.reset();
    const auto stored = w.dir.settings();
    // The page writes back what the box shows, so "maybe" comes back as "false" and "Yes" as
    // "true".
    QCOMPARE(stored->value(group + QLatin1Char('/') + key).toString(),
             expected ? QStringLiteral("true") : QStringLiteral("false"));
}

void tst_SettingsFile::scriptsFollowTheStoredWord_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("runs");
    QTest::newRow("off") << "off" << false;
    QTest::newRow("maybe") << "maybe" << false;
    QTest::newRow("On") << "On" << true;
    QTest::newRow("1") << "1" << true;
}

void tst_SettingsFile::scriptsFollowTheStoredWord()
{
    QFETCH(QString, value);
    QFETCH(bool, runs);
    TestWindow w(IniBuilder().group("general_settings").set("javascript", value));
    // The global web setting is already set by the time the window is built.
    QCOMPARE(QWebSettings::globalSettings()->testAttribute(QWebSettings::JavascriptEnabled), runs);
    bool ok = false;
    // The value in the query gives each row its own URL.
    QVERIFY(w.load(server.url("/script?" + value), 10000, &ok));
    QVERIFY(ok);
    QCOMPARE(w.tab->webView()->title(), runs ? QStringLiteral("ran") : QStringLiteral("still"));
}

void tst_SettingsFile::clearOnExitFollowsTheStoredWord_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("maybe") << "maybe" << false;
    QTest::newRow("off") << "off" << false;
    QTest::newRow("YES") << "YES" << true;
}

void tst_SettingsFile::clearOnExitFollowsTheStoredWord()
{
    QFETCH(QString, value);
    QFETCH(bool, cleared);
    TestWindow w(IniBuilder()
                     .group("cache")
                     .set("cache_type", 1)
                     .set("cache_dir", "./store")
                     .set("cache_clear_on_exit", value));
    const QString store = w.dir.filePath("store");
    bool ok = false;
    QVERIFY(w.load(server.url("/cacheable?clear-" + value), 10000, &ok));
    QVERIFY(ok);
    // Waits until the cached page actually reached the disk, so an empty store afterwards proves
    // clearing.
    QTRY_VERIFY(filesBelow(store) > 0);
    w.window.reset();
    // Only a word read as on, such as "YES", empties the store; "maybe" and "off" keep it.
    QCOMPARE(filesBelow(store) == 0, cleared);
}

// The widgets a user changed before quitting, one or more on every page, and what the file then holds.
struct Change {
    const char* widget;
    const char* key;
    const char* written;
};
// The table holds one change or more per page, with the exact text the file should then hold for
// the key.
static const Change changes[] = {
    {"actionHide_Show_Settings", "general_settings/hide_settings", "true"},
    {"DnsPrefetch_checkBox", "general_settings/dns_prefetch", "true"},
    {"BlockTrackers_checkBox", "tracker_blocker/block_trackers", "true"},
    {"SessionCookie_checkBox", "global_cookies/session", "true"},
    {"ProxyHopping_spinBox", "proxy_settings/random_proxy_hopping_timeout", "77"},
    {"HTTPSEnforcing_checkBox", "encryption/https_enforcing", "true"},
    {"clearCache_checkBox", "cache/cache_clear_on_exit", "true"},
    {"notifications_checkBox", "notify/notify_enabled", "true"},
};

// Spin boxes get written converted to a number, so "77" becomes 77; everything else is set
// checked, and setProperty returns false when the object has no such property.
static void makeChange(QObject* root, const Change& change)
{
    QObject* field = root->findChild<QObject*>(change.widget);
    QVERIFY2(field, change.widget);
    if (auto* spin = qobject_cast<QSpinBox*>(field))
        spin->setValue(QByteArray(change.written).toInt());
    else
        QVERIFY(field->setProperty("checked", true));
}

void tst_SettingsFile::quitWritesTheFileOnce_data()
{
    QTest::addColumn<bool>("exitWorkFirst");
    QTest::newRow("the window goes") << false;
    QTest::newRow("exit work, then the window goes") << true;
}

// Every page's group reaches the file in one replacement of it, made by the time the exit work
// is done (a quit that ends the process there loses nothing); the window going adds no other.
void tst_SettingsFile::quitWritesTheFileOnce()
{
    QFETCH(bool, exitWorkFirst);
    // Twenty cookie rules keep this test quick while still exercising the array.
    TestWindow w(everyGroup(20));
    for (const Change& change : changes)
        makeChange(w.window.get(), change);
    MessageLog log;
    // The watcher is made after the changes, so only the quit's writes are counted.
    Replacements replaced(w.dir.path());
    QVERIFY(replaced.isValid());

    // The file must hold both the changed keys and the fixture's untouched groups and arrays.
    auto holdsEverything = [](QSettings& stored) {
        for (const Change& change : changes)
            QCOMPARE(stored.value(change.key).toString(), QString::fromLatin1(change.written));
        QCOMPARE(stored.value("general_settings/zoom_factor").toDouble(), 1.5);
        QCOMPARE(stored.value("proxy_settings/current_proxy_host").toString(), QStringLiteral("10.1.1.1"));
        QCOMPARE(stored.value("proxy_settings/blacklisted_proxies/1/proxy").toString(), QStringLiteral("10.9.9.9"));
        QCOMPARE(stored.value("encryption/allowed_mixed_content/1/url").toString(), QStringLiteral("http://a.test/.*"));
        QCOMPARE(stored.value("kept_as_it_was/anything").toString(), QStringLiteral("left alone"));
        QCOMPARE(stored.value("custom_cookies/size").toInt(), 20);
        QCOMPARE(stored.value("custom_cookies/20/domain").toString(), QStringLiteral("\\.site20\\.example"));
    };
    if (exitWorkFirst) {
        // exitWork alone must already have written everything once.
        w.window->exitWork();
        QCOMPARE(replaced.count(), 1);
        holdsEverything(*onDisk(w.dir));
        // A failed QCOMPARE inside the lambda only returns from the lambda, so the test checks
        // here whether to stop.
        if (QTest::currentTestFailed())
            return;
    }
    w.window.reset();
    // The count is cumulative, so still 1 means the window going added no second replacement.
    QCOMPARE(replaced.count(), 1);
    // No event ever modified config.ini in place: every write went to another file that replaced
    // it.
    QVERIFY(!replaced.writtenInPlace());
    holdsEverything(*onDisk(w.dir));
    QVERIFY2(log.warnings.filter("config.ini").isEmpty(), qPrintable(log.warnings.join('\n')));
    // Nothing else starting with config.ini is left beside the file.
    QCOMPARE(QDir(w.dir.path()).entryList({"config.ini*"}, QDir::Files), QStringList{"config.ini"});
}

void tst_SettingsFile::pageAloneWritesItsGroup_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("fileBefore");
    // The page string picks the constructor below, and key with written gives what the file must
    // hold.
    QTest::newRow("General") << "general" << "DnsPrefetch_checkBox" << "general_settings/dns_prefetch" << "true"
                             << true;
    QTest::newRow("Tracker Blocker") << "trackerblocker" << "BlockTrackers_checkBox" << "tracker_blocker/block_trackers"
                                     << "true" << true;
    QTest::newRow("Cookie Control") << "Cookie" << "SessionCookie_checkBox" << "global_cookies/session" << "true"
                                    << true;
    QTest::newRow("Proxy") << "Proxy" << "ProxyHopping_spinBox" << "proxy_settings/random_proxy_hopping_timeout"
                           << "77" << true;
    QTest::newRow("Encryption") << "encryption" << "MCB_checkBox" << "encryption/block_mixed_content" << "true" << true;
    QTest::newRow("Notification") << "notification" << "notifications_checkBox" << "notify/notify_enabled" << "true"
                                  << true;
    // With no file before, only the changed key can be checked.
    QTest::newRow("Notification, no file before") << "notification" << "notifications_checkBox"
                                                  << "notify/notify_enabled" << "true" << false;
}

// A page used without a main window reads and writes the file itself, as it goes.
void tst_SettingsFile::pageAloneWritesItsGroup()
{
    QFETCH(QString, page);
    QFETCH(QString, widget);
    QFETCH(QString, key);
    QFETCH(QString, written);
    QFETCH(bool, fileBefore);
    TestWorkdir dir(everyGroup(3));
    if (!fileBefore)
        QVERIFY(QFile::remove(dir.filePath("config.ini")));
    // The page has a parent but is destroyed explicitly through alone, before host goes, so its
    // destruction is the write under test.
    QWidget host;
    std::unique_ptr<QWidget> alone;
    if (page == "general")
        alone.reset(new general(&host));
    else if (page == "trackerblocker")
        alone.reset(new trackerblocker(&host));
    else if (page == "Cookie")
        alone.reset(new Cookie(&host));
    else if (page == "Proxy")
        alone.reset(new Proxy(&host));
    else if (page == "encryption")
        alone.reset(new encryption(&host));
    else
        alone.reset(new notification(&host));
    // The byte arrays keep the strings alive for the raw pointers held in Change.
    const QByteArray names[] = {widget.toLatin1(), key.toLatin1(), written.toLatin1()};
    const Change change{names[0].constData(), names[1].constData(), names[2].constData()};
    makeChange(alone.get(), change);
    // Watching starts after the change, so only the destruction's write is counted.
    Replacements replaced(dir.path());
    MessageLog log;
    alone.reset();
    QCOMPARE(replaced.count(), 1);
    QVERIFY2(log.warnings.filter("config.ini").isEmpty(), qPrintable(log.warnings.join('\n')));
    const auto stored = onDisk(dir);
    QCOMPARE(stored->value(key).toString(), written);
    if (!fileBefore)
        return;
    QCOMPARE(stored->value("kept_as_it_was/anything").toString(), QStringLiteral("left alone"));
    QCOMPARE(stored->value("custom_cookies/size").toInt(), 3);
}

void tst_SettingsFile::oddValuesWrittenWhole_data()
{
    QTest::addColumn<QString>("lines"); // config.ini lines that no page writes over
    QTest::newRow("line breaks, tabs, quotes") << "[odd]\nk=\"a\\nb\\tc \\\"q\\\"\"";
    QTest::newRow("a list") << "[odd]\nk=a, b, c";
    QTest::newRow("an empty list and an invalid value") << "[odd]\nk=@Invalid()";
    QTest::newRow("bytes with a line break") << "[odd]\nk=@ByteArray(a\\nb)";
    QTest::newRow("a rectangle") << "[odd]\nk=@Rect(1 2 3 4)";
    QTest::newRow("keys outside any group") << "[General]\ntop=1\nother=2";
    // In QSettings' format [General] holds keys outside any group, and [%General] is a group
    // literally named General.
    QTest::newRow("a group named General") << "[%General]\nk=1";
    QTest::newRow("odd key characters") << "[odd]\nk%0Ay=1\nk%U00E9=2\na\\b\\c=3";
    QTest::newRow("odd group characters") << "[od%20d]\nk=1\n[a\\b]\nk=2";
    QTest::newRow("not UTF-8 or ASCII") << "[odd]\nk=\\x00e9\\x4e2d x\nl=\xc3\xa9";
    QTest::newRow("lines the reader skips") << "[odd]\n; a comment\njunk without a value\nk=1\n\n\n";
}

// The check that a written file is whole takes every file QSettings writes as whole.
void tst_SettingsFile::oddValuesWrittenWhole()
{
    QFETCH(QString, lines);
    // The raw lines become config.ini, next to whatever the window adds.
    TestWindow w(lines);
    const auto read = onDisk(w.dir);
    QMap<QString, QVariant> kept;
    // general_settings is left out because the window writes that group itself.
    for (const QString& key : read->allKeys())
        if (!key.startsWith("general_settings/"))
            kept.insert(key, read->value(key));
    // At least one key must be read, or the comparison below would prove nothing.
    QVERIFY(!kept.isEmpty());
    Replacements replaced(w.dir.path());
    MessageLog log;
    w.window.reset();
    QCOMPARE(replaced.count(), 1);
    QVERIFY2(log.warnings.filter("config.ini").isEmpty(), qPrintable(log.warnings.join('\n')));
    const auto stored = onDisk(w.dir);
    // Each value must come back as the same QVariant, type included.
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        QCOMPARE(stored->value(it.key()), it.value());
}

void tst_SettingsFile::failedWriteKeepsTheFile_data()
{
    QTest::addColumn<QString>("place"); // where config.ini lies: "folder", "link" (to a dotfiles folder), "fat"
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("room"); // full disk: the bytes a file may grow to; less than 0: before the new file's end
    QTest::newRow("read-only folder") << "folder" << "read-only folder" << 0;
    QTest::newRow("full disk at 64 KB") << "folder" << "full disk" << 64 * 1024;
    // Cut within the last block of the file, which the file library writes as it closes it, and
    // in its last write, whose shortfall the file library misses.
    QTest::newRow("full disk 4 KB before the end") << "folder" << "full disk" << -4096;
    QTest::newRow("full disk 2 bytes before the end") << "folder" << "full disk" << -2;
    QTest::newRow("link, full disk at 64 KB") << "link" << "full disk" << 64 * 1024;
    QTest::newRow("link, full disk 2 bytes before the end") << "link" << "full disk" << -2;
    QTest::newRow("read-only file") << "folder" << "read-only file" << 0;
    QTest::newRow("read-only file, ordinary user") << "folder" << "read-only file, ordinary user" << 0;
    QTest::newRow("link to a read-only file") << "link" << "read-only file" << 0;
    // A folder where hard links fail.
    QTest::newRow("FAT folder, full disk at 64 KB") << "fat" << "full disk" << 64 * 1024;
    QTest::newRow("FAT folder, full disk 2 bytes before the end") << "fat" << "full disk" << -2;
}

// The size of config.ini once a window made from the fixture below, with every change, is gone.
static qint64 writtenSize()
{
    // Computed once and cached; -1 means not measured yet.
    static qint64 size = -1;
    if (size < 0) {
        // Uses the same 2000-rule fixture and changes as the test, so its size is what the failing
        // quit would write.
        TestWindow w(everyGroup(2000));
        for (const Change& change : changes)
            makeChange(w.window.get(), change);
        w.window.reset();
        size = QFileInfo(w.dir.filePath("config.ini")).size();
    }
    return size;
}

// A file that cannot be written leaves the earlier one as it was, byte for byte, a link stays the
// same link, nothing is left beside them, and stderr says so once.
void tst_SettingsFile::failedWriteKeepsTheFile()
{
    QFETCH(QString, place);
    QFETCH(QString, cause);
    QFETCH(int, room);
    // The size is needed only to place a negative room.
    const qint64 newSize = cause == "full disk" ? writtenSize() : 0;
    // The file must outgrow the 64 KB rows' limit, or those rows would not fail.
    QVERIFY(cause != "full disk" || newSize > 64 * 1024);
    // Some 200 KB: more than the disk below has room for.
    TestWorkdir dir(everyGroup(2000));
    const QByteArray before = dir.readFile("config.ini");
    // The earlier file must be larger than a 64 KB limit too.
    QVERIFY(before.size() > 150000);
    std::unique_ptr<FatFolder> fat;
    QString folder = dir.path(); // where the file the name stands for lies
    if (place == "fat") {
        fat = std::make_unique<FatFolder>(dir.path());
        if (!fat->isMounted())
            QSKIP("no FAT file system could be mounted (dosfstools, fusefat)");
        folder = fat->path();
        // The process moves into the FAT folder, where the window then finds config.ini.
        QVERIFY(QFile::copy(dir.filePath("config.ini"), folder + "/config.ini"));
        QVERIFY(QDir::setCurrent(folder));
    } else if (place == "link") {
        folder = dir.filePath("dotfiles");
        QVERIFY(QDir().mkpath(folder));
        // The real file becomes dotfiles/brindlewick.ini, and config.ini becomes a relative
        // symlink to it.
        QVERIFY(QFile::rename(dir.filePath("config.ini"), folder + "/brindlewick.ini"));
        QVERIFY(QFile::link("dotfiles/brindlewick.ini", dir.filePath("config.ini")));
    }
    // For a link, the checks below concern the target, not the link.
    const QString file = place == "link" ? folder + "/brindlewick.ini" : folder + "/config.ini";
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
    if (cause.startsWith("read-only file"))
        QVERIFY(QFile::setPermissions(file, readOnly));
    // Lists both folders, hidden and system entries included, so that any leftover beside either
    // shows up.
    auto names = [&] { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden) +
                              QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden); };
    const QStringList namesBefore = names();

    auto window = std::make_unique<MainWindow>();
    for (const Change& change : changes)
        makeChange(window.get(), change);
    MessageLog log;
    if (cause == "read-only folder" || cause == "read-only file, ordinary user") {
        const QFile::Permissions open = QFile::permissions(folder);
        // With read and enter permissions only, no file can be created in the folder.
        const QFile::Permissions entered = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                           QFile::ReadOther | QFile::ExeOther;
        const QFile::Permissions writable = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
        // The ordinary-user row keeps the folder writable, so only the file's own read-only mode
        // stops the write.
        QVERIFY(QFile::setPermissions(folder, cause == "read-only folder" ? entered : entered | writable));
        {
            // Root ignores permission bits, so the window is destroyed while running as an
            // ordinary user; the scope ends that before the permissions are restored.
            AsOrdinaryUser user;
            QVERIFY(user.ok);
            window.reset();
        }
        QVERIFY(QFile::setPermissions(folder, open));
    } else if (cause == "full disk") {
        // No file may grow past `room` bytes: writes past it fail as on a full disk.
        rlimit limit{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &limit), 0);
        // A positive room is the limit itself; otherwise it is newSize + room, so -2 with a
        // 200000-byte file gives 199998.
        const rlimit full{rlim_t(room > 0 ? room : newSize + room), limit.rlim_max};
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it
        // makes the write fail with an error instead.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &full), 0);
        window.reset();
        // The limit and the handler are restored before any checks, so later writes in the test
        // are not cut.
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::signal(SIGXFSZ, previous);
    } else {
        window.reset();
    }

    QFile kept(file);
    QVERIFY2(kept.open(QIODevice::ReadOnly), "the earlier file is gone");
    QVERIFY2(kept.readAll() == before, "the earlier file was changed");
    if (place == "link")
        QCOMPARE(QFileInfo(dir.filePath("config.ini")).symLinkTarget(), QFileInfo(file).absoluteFilePath());
    if (cause.startsWith("read-only file"))
        QCOMPARE(QFile::permissions(file) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), readOnly);
    // The same names as before in both folders means no side file was left.
    QCOMPARE(names(), namesBefore);
    // Exactly one warning mentioning config.ini.
    QVERIFY2(log.warnings.filter("config.ini").size() == 1, qPrintable(log.warnings.join('\n')));
    // Returns from the FAT folder, should the test have moved there.
    QDir::setCurrent(dir.path());
}

void tst_SettingsFile::writtenThroughALink_data()
{
    QTest::addColumn<QString>("place"); // "link", "link to a link", "FAT folder"
    QTest::newRow("link") << "link";
    QTest::newRow("link to a link") << "link to a link";
    QTest::newRow("FAT folder") << "FAT folder";
}

// Where config.ini is a link the file it names is written and the link stays; where hard links
// fail the file is written all the same; nothing is left beside it.
void tst_SettingsFile::writtenThroughALink()
{
    QFETCH(QString, place);
    TestWorkdir dir(everyGroup(20));
    std::unique_ptr<FatFolder> fat;
    QString folder = dir.path();
    QString file = dir.filePath("config.ini");
    if (place == "FAT folder") {
        fat = std::make_unique<FatFolder>(dir.path());
        if (!fat->isMounted())
            QSKIP("no FAT file system could be mounted (dosfstools, fusefat)");
        folder = fat->path();
        file = folder + "/config.ini";
        QVERIFY(QFile::copy(dir.filePath("config.ini"), file));
        QVERIFY(QDir::setCurrent(folder));
    } else {
        folder = dir.filePath("dotfiles");
        QVERIFY(QDir().mkpath(folder));
        file = folder + "/brindlewick.ini";
        QVERIFY(QFile::rename(dir.filePath("config.ini"), file));
        if (place == "link") {
            QVERIFY(QFile::link("dotfiles/brindlewick.ini", dir.filePath("config.ini")));
        } else {
            // This builds a chain of links: config.ini points to dotfiles/current.ini, which
            // points to brindlewick.ini.
            QVERIFY(QFile::link("brindlewick.ini", folder + "/current.ini"));
            QVERIFY(QFile::link(folder + "/current.ini", dir.filePath("config.ini")));
        }
    }
    // Captured before the window exists, and compared both while it runs and after it is gone.
    const QStringList namesBefore = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden);
    auto window = std::make_unique<MainWindow>();
    for (const Change& change : changes)
        makeChange(window.get(), change);
    // Nothing lies beside the file while the browser runs.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden), namesBefore);
    MessageLog log;
    window.reset();
    QVERIFY2(log.warnings.filter("config.ini").isEmpty(), qPrintable(log.warnings.join('\n')));
    // The link check applies only where one was made.
    if (place != "FAT folder")
        QVERIFY(QFileInfo(dir.filePath("config.ini")).isSymLink());
    // The target file is read directly, so the check cannot depend on following the link.
    QSettings stored(file, QSettings::IniFormat);
    for (const Change& change : changes)
        QCOMPARE(stored.value(change.key).toString(), QString::fromLatin1(change.written));
    QCOMPARE(stored.value("kept_as_it_was/anything").toString(), QStringLiteral("left alone"));
    QCOMPARE(stored.value("custom_cookies/size").toInt(), 20);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden), namesBefore);
    QDir::setCurrent(dir.path());
}

void tst_SettingsFile::staleSideFilesRemovedAtStart_data()
{
    QTest::addColumn<QStringList>("left"); // what a killed quit left beside config.ini
    QTest::newRow("the side file") << QStringList{"config.ini.new"};
    QTest::newRow("the side file and its lock") << QStringList{"config.ini.new", "config.ini.new.lock"};
    QTest::newRow("a named temporary under a lock") << QStringList{"config.ini.new.lock", "config.ini.new.Ab12Cd"};
    QTest::newRow("copies an earlier version kept") << QStringList{"config.ini.previous-4242", "config.ini.previous-7"};
}

// A quit killed while writing leaves files behind: the next start removes them, and keeps the
// user's own files of similar names.
void tst_SettingsFile::staleSideFilesRemovedAtStart()
{
    QFETCH(QStringList, left);
    TestWorkdir dir(everyGroup(3));
    // A side file cut off in the middle of a key, as a killed write could leave it.
    const QByteArray cut = "[custom_cookies]\n1\\action=Allowed\n1\\dom";
    for (const QString& name : left) {
        if (name.endsWith(".lock")) {
            // As QLockFile writes it, for a process that no longer runs.
            dir.writeFile(name, "999999999\nbrindlewick\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        } else {
            dir.writeFile(name, cut);
        }
    }
    // Names that look alike but do not match the side-file patterns in the data rows must survive
    // with their content.
    const QStringList mine{"config.ini.new.backup-1", "config.ini.old", "config.ini.previous-mine"};
    for (const QString& name : mine)
        dir.writeFile(name, "mine");
    {
        MainWindow window;
        // The settings are the file's, not what a cut side file holds.
        QCOMPARE(window.findChild<QSpinBox*>("notifyTimeout_spinBox")->value(), 5);
        // The side files are already gone while the window is still open.
        for (const QString& name : left)
            QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
    }
    QStringList expected = mine;
    expected << "config.ini";
    // entryList sorts by name by default, so the expected list is sorted to match.
    expected.sort();
    QCOMPARE(QDir(dir.path()).entryList({"config.ini*"}, QDir::Files | QDir::Hidden), expected);
    for (const QString& name : mine)
        QCOMPARE(dir.readFile(name), QByteArray("mine"));
    // The three rules from the fixture are still in the file after the window has gone.
    QCOMPARE(dir.settings()->value("custom_cookies/size").toInt(), 3);
}

QTEST_MAIN(tst_SettingsFile)
#include "tst_settingsfile.moc"
