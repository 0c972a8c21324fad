#include <QAction>
#include <QWebSettings>
#include <QtTest>

#include "browser/mywebview.h"
#include "filecount.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "shell/settingsfile.h"
#include "testwindow.h"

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

private:
    HttpServer server;
};

void tst_SettingsFile::initTestCase()
{
    Response cacheable;
    cacheable.body = "<html><head><title>Cached</title></head><body>kept</body></html>";
    cacheable.headers << qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=3600"));
    server.setResponse("/cacheable", cacheable);
    Response script;
    script.body = "<html><head><title>still</title><script>document.title = 'ran';</script></head></html>";
    server.setResponse("/script", script);
    QVERIFY(server.start());
}

void tst_SettingsFile::readSwitchWords_data()
{
    QTest::addColumn<QString>("line"); // empty: the key is missing
    QTest::addColumn<bool>("firstStart");
    QTest::addColumn<bool>("expected");

    for (const bool firstStart : {false, true}) {
        const QByteArray start = firstStart ? " (first start on)" : " (first start off)";
        for (const char* word : {"true", "TRUE", "1", "yes", "Yes", "on", "ON"})
            QTest::newRow(QByteArray(word + start).constData()) << QStringLiteral("k=") + word << firstStart << true;
        for (const char* word : {"false", "False", "0", "no", "NO", "off", "Off"})
            QTest::newRow(QByteArray(word + start).constData()) << QStringLiteral("k=") + word << firstStart << false;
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
    TestWorkdir dir(IniBuilder().group("g").raw(line).text());
    SettingsFile settings(QString::fromLatin1(configFileName));
    settings.beginGroup("g");
    QCOMPARE(readSwitch(settings, "k", firstStart), expected);
}

void tst_SettingsFile::readSwitchWrittenThisRun()
{
    TestWorkdir dir;
    SettingsFile settings;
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
    const struct {
        const char* value;
        bool expected;
    } words[] = {{"off", false}, {"Yes", true}, {"maybe", false}};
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
    QObject* shown = w.window->findChild<QObject*>(widget);
    QVERIFY2(shown, qPrintable(widget));
    QCOMPARE(shown->property("checked").toBool(), expected);

    w.window.reset();
    const auto stored = w.dir.settings();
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
    QCOMPARE(QWebSettings::globalSettings()->testAttribute(QWebSettings::JavascriptEnabled), runs);
    bool ok = false;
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
    QTRY_VERIFY(filesBelow(store) > 0);
    w.window.reset();
    QCOMPARE(filesBelow(store) == 0, cleared);
}

QTEST_MAIN(tst_SettingsFile)
#include "tst_settingsfile.moc"
