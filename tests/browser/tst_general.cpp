/*
 * Tests the general settings page against the engine's global web settings and the
 * general_settings group of config.ini. Each test writes a config file through TestWorkdir, then
 * builds the page either alone in a plain widget (LonePage) or inside a full MainWindow. It checks
 * the page's widgets and engine attributes, then closes the scope so the page is destroyed and the
 * values it wrote can be read back from config.ini. The attributes table ties each key, box name
 * and engine attribute together, so data rows and loops cover every entry the same way. One local
 * HttpServer, started in initTestCase, serves the pages the tab tests load and counts their
 * requests.
 */
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTreeWidget>
#include <QWebFrame>
#include <QWebSettings>
#include <QtTest>

#include <iterator>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebview.h"
#include "httpserver.h"
#include "shell/mainwindow.h"
#include "inibuilder.h"
#include "testworkdir.h"
#include "ui_general.h"
#include "ui_mainwindow.h"

namespace {

// One row of the table: the config key under general_settings, the objectName of the page's check
// box, and the engine attribute that box drives.
struct Attribute {
    const char* key;
    const char* box;
    QWebSettings::WebAttribute attribute;
};

// Every box that drives an engine attribute, with its key and the attribute it must reach.
const Attribute attributes[] = {
    {"auto_load_images", "AutoLoadImages_checkBox", QWebSettings::AutoLoadImages},
    {"dns_prefetch", "DnsPrefetch_checkBox", QWebSettings::DnsPrefetchEnabled},
    {"javascript", "JavaScript_checkBox", QWebSettings::JavascriptEnabled},
    {"javascript_can_open_windows", "JavaScriptCanOpenWindows_checkBox", QWebSettings::JavascriptCanOpenWindows},
    {"javascript_can_access_clipboard", "JavaScriptCanAccessClipboard_checkBox",
     QWebSettings::JavascriptCanAccessClipboard},
    {"plugins", "Plugins_checkBox", QWebSettings::PluginsEnabled},
    {"private_browsing", "PrivateBrowsing_checkBox", QWebSettings::PrivateBrowsingEnabled},
    {"spatial_navigation", "SpatialNavigation_checkBox", QWebSettings::SpatialNavigationEnabled},
    {"links_included_in_focus_chain", "LinksIncludedInFocusChain_checkBox", QWebSettings::LinksIncludedInFocusChain},
    {"zoom_text_only", "ZoomTextOnly_checkBox", QWebSettings::ZoomTextOnly},
    {"print_element_background", "PrintElementBackgrounds_checkBox", QWebSettings::PrintElementBackgrounds},
    {"offline_storage_database", "OfflineStorageDatabase_checkBox", QWebSettings::OfflineStorageDatabaseEnabled},
    {"offline_web_application_cache", "OfflineWebApplicationCache_checkBox",
     QWebSettings::OfflineWebApplicationCacheEnabled},
    {"local_storage", "LocalStorage_checkBox", QWebSettings::LocalStorageEnabled},
    {"local_content_can_access_remote_urls", "LocalContentCanAccessRemoteUrls_checkBox",
     QWebSettings::LocalContentCanAccessRemoteUrls},
    {"local_content_can_access_file_urls", "LocalContentCanAccessFileUrls_checkBox",
     QWebSettings::LocalContentCanAccessFileUrls},
    {"xss_auditing", "XSSAuditing_checkBox", QWebSettings::XSSAuditingEnabled},
    {"frame_flattening", "FrameFlattening_checkBox", QWebSettings::FrameFlatteningEnabled},
};

// Reads from the process-wide global settings, which is where these tests expect the page to apply
// each box; per-page settings are not consulted.
bool engineAttribute(QWebSettings::WebAttribute attribute)
{
    return QWebSettings::globalSettings()->testAttribute(attribute);
}

// Presets every table attribute in the global settings, so a test can tell whether the page
// actively turned an attribute off at start-up or only left an earlier value in place.
void setAllEngineAttributes(bool on)
{
    for (const Attribute& a : attributes)
        QWebSettings::globalSettings()->setAttribute(a.attribute, on);
}

// Opens config.ini in the current directory afresh on each call, so it sees what the page wrote
// when it was destroyed; a missing key gives an invalid QVariant, whose toString is empty.
QVariant stored(const QString& key)
{
    QSettings settings("config.ini", QSettings::IniFormat);
    return settings.value("general_settings/" + key);
}

// The page in a plain widget: no main window, so no tab is made and nothing is loaded.
struct LonePage {
    QWidget host;
    general* page;
    // host is the Qt parent of page, so page is deleted together with host when LonePage leaves
    // scope; that is the exit at which the tests expect the settings to be written.
    LonePage() : page(new general(&host)) {}
    // Finds a descendant by objectName and returns null when there is none, so callers either
    // check the result or rely on the names in the table.
    template <class T> T* child(const char* name) const { return page->findChild<T*>(name); }
};

} // namespace

class tst_General : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void attributeFromKeyToEngine_data();
    void attributeFromKeyToEngine();
    void firstStartWithoutConfig();
    void disabledBoxesAreNeverSet();
    void homePageField_data();
    void homePageField();
    void firstTabOpensOnHomePage_data();
    void firstTabOpensOnHomePage();
    void setCurrentlyOpenPage();
    void setCurrentlyOpenPageWithoutWindow();
    void switchesRoundTripBesideWindowKeys();
    void tabsFollowEngineSwitches();

private:
    // Shared by all tests. It is started once, so a test that counts requests must clear the
    // request log first.
    HttpServer server;
};

void tst_General::initTestCase()
{
    // The title lets firstTabOpensOnHomePage poll until this page has been rendered.
    server.setPage("/home", "<html><head><title>Home</title></head><body>home</body></html>");
    // The title starts as "static" and becomes "script ran" only if JavaScript runs; the image is
    // fetched only if images load. One page therefore reports both switches.
    server.setPage("/switches",
                   "<html><head><title>static</title></head><body>"
                   "<img src='/pixel.png' width='1' height='1'>"
                   "<script>document.title = 'script ran';</script></body></html>");
    server.setPixel("/pixel.png");
    // If the server cannot listen, the whole run stops here, because the tab tests depend on it.
    QVERIFY(server.start());
}

void tst_General::attributeFromKeyToEngine_data()
{
    QTest::addColumn<int>("index");
    // One row per table entry, tagged with its key so a failure names the attribute; the row
    // carries only the index into attributes.
    for (int i = 0; i < int(std::size(attributes)); ++i)
        QTest::newRow(attributes[i].key) << i;
}

// Each stored key sets its box and its engine attribute at start-up, and nothing else; a click
// applies the attribute at once; the box's state goes back under the same key at exit.
void tst_General::attributeFromKeyToEngine()
{
    QFETCH(int, index);
    const Attribute& row = attributes[index];
    // Only this row's key is set to true; every other key is absent and must be treated as false.
    TestWorkdir dir(IniBuilder().group("general_settings").set(row.key, true));
    // With every attribute preset on, any attribute other than this row's that is still on after
    // construction shows that the page skipped it.
    setAllEngineAttributes(true);
    {
        LonePage lone;
        auto* box = lone.child<QCheckBox>(row.box);
        QVERIFY(box);
        QVERIFY(box->isChecked());
        QVERIFY(engineAttribute(row.attribute));
        for (const Attribute& other : attributes) {
            if (other.attribute == row.attribute)
                continue;
            // The key is passed as the failure message, so a failing check names the attribute
            // that stayed on.
            QVERIFY2(!engineAttribute(other.attribute), other.key);
            QVERIFY2(!lone.child<QCheckBox>(other.box)->isChecked(), other.box);
        }

        // The three clicks go from checked to unchecked, checked and unchecked again. Each
        // direction must reach the engine at once, and the box ends unchecked.
        box->click();
        QVERIFY(!box->isChecked());
        QVERIFY(!engineAttribute(row.attribute));
        box->click();
        QVERIFY(engineAttribute(row.attribute));
        box->click();
        QVERIFY(!engineAttribute(row.attribute));
    }
    // Read after the inner scope has closed: the page's destruction stored the final unchecked
    // state, which QSettings writes as the string false.
    QCOMPARE(stored(row.key).toString(), QStringLiteral("false"));
}

void tst_General::firstStartWithoutConfig()
{
    TestWorkdir dir;
    // The default work directory holds a config.ini. Removing it, and checking that the removal
    // worked, starts the page with no file at all.
    QVERIFY(QFile::remove(dir.filePath("config.ini")));
    setAllEngineAttributes(true);
    {
        LonePage lone;
        const QList<QCheckBox*> boxes = lone.page->findChildren<QCheckBox*>();
        QCOMPARE(boxes.size(), 23); // 21 attribute boxes and the two switches below them
        for (QCheckBox* box : boxes)
            QVERIFY2(!box->isChecked(), qPrintable(box->objectName()));
        for (const Attribute& a : attributes)
            QVERIFY2(!engineAttribute(a.attribute), a.key);

        // A missing home_page key becomes defaultHomePage.
        QCOMPARE(lone.page->ui->HomePage_lineEdit->text(), QString::fromLatin1(defaultHomePage));
        QVERIFY(lone.page->ui->UserAgent_lineEdit->text().isEmpty());
        // With no useragent_random key the manual radio button is selected and the agent list
        // stays enabled.
        QVERIFY(lone.page->ui->UserAgentManually_radioButton->isChecked());
        QVERIFY(lone.page->ui->UserAgent_treeWidget->isEnabled());
    }

    // At exit the whole group is written.
    QSettings settings("config.ini", QSettings::IniFormat);
    settings.beginGroup("general_settings");
    for (const Attribute& a : attributes)
        QCOMPARE(settings.value(a.key).toString(), QStringLiteral("false"));
    // Switches that have no entry in the table are also written, every one as false.
    for (const char* key : {"accelerated_compositing", "tiled_backing_store", "http_pipelining", "remove_http_referer",
                            "useragent_random", "prevent_google_tracking_redirect_links"})
        QCOMPARE(settings.value(key).toString(), QStringLiteral("false"));
    QCOMPARE(settings.value("home_page").toString(), QString::fromLatin1(defaultHomePage));
    // contains tells a key written with an empty value from a key never written, because both read
    // back as an empty string.
    QVERIFY(settings.contains("useragent"));
    QCOMPARE(settings.value("useragent").toString(), QString());
}

void tst_General::disabledBoxesAreNeverSet()
{
    // The file asks for both switches to be on; the page must ignore it.
    TestWorkdir dir("[general_settings]\naccelerated_compositing=true\ntiled_backing_store=true\n");
    QWebSettings* web = QWebSettings::globalSettings();
    // Both attributes are preset on to show the page neither reads nor changes them: they must
    // still be on afterwards.
    web->setAttribute(QWebSettings::AcceleratedCompositingEnabled, true);
    web->setAttribute(QWebSettings::TiledBackingStoreEnabled, true);
    {
        LonePage lone;
        for (QCheckBox* box : {lone.page->ui->AcceleratedCompositing_checkBox, lone.page->ui->TiledBackingStore_checkBox}) {
            QVERIFY(!box->isEnabled());
            QVERIFY(!box->isChecked());
            // click does nothing on a disabled button, so the box stays unchecked.
            box->click();
            QVERIFY(!box->isChecked());
        }
        QVERIFY(web->testAttribute(QWebSettings::AcceleratedCompositingEnabled));
        QVERIFY(web->testAttribute(QWebSettings::TiledBackingStoreEnabled));
    }
    // Although the file said true, the page writes its unchecked disabled boxes back as false.
    QCOMPARE(stored("accelerated_compositing").toString(), QStringLiteral("false"));
    QCOMPARE(stored("tiled_backing_store").toString(), QStringLiteral("false"));
}

void tst_General::homePageField_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("expected");
    // An absent key and an absent group both give the default. The "empty" row has the key present
    // with no value, and that stays empty: an empty home page is kept, not replaced by the
    // default.
    QTest::newRow("missing") << QByteArray("[general_settings]\njavascript=false\n") << QString::fromLatin1(defaultHomePage);
    QTest::newRow("no group") << QByteArray("[cache]\nx=1\n") << QString::fromLatin1(defaultHomePage);
    QTest::newRow("empty") << QByteArray("[general_settings]\nhome_page=\n") << QString();
    QTest::newRow("set") << QByteArray("[general_settings]\nhome_page=http://127.0.0.1:9/start\n")
                         << QStringLiteral("http://127.0.0.1:9/start");
}

// Checked on the page alone: a missing key means the outside default, which no test may load.
void tst_General::homePageField()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    TestWorkdir dir;
    dir.writeFile("config.ini", config); // as written: no home page is added
    {
        LonePage lone;
        QCOMPARE(lone.page->ui->HomePage_lineEdit->text(), expected);
    }
    // The field's value is written back exactly as shown, including the empty value and the
    // default.
    QCOMPARE(stored("home_page").toString(), expected);
}

void tst_General::firstTabOpensOnHomePage_data()
{
    QTest::addColumn<QString>("homePage");
    // server.url is usable here because QtTest runs initTestCase, which starts the server, before
    // any test's data function.
    QTest::newRow("loopback page") << server.url("/home").toString();
    QTest::newRow("empty") << QString();
}

void tst_General::firstTabOpensOnHomePage()
{
    QFETCH(QString, homePage);
    // Only home_page is set, so every switch takes its absent-key value.
    TestWorkdir dir(IniBuilder().group("general_settings").set("home_page", homePage));
    // Cleared so the empty row can assert that opening the window made no request at all.
    server.clearRequests();
    MainWindow window;
    Browser* tab = window.currentBrowser();
    QVERIFY(tab);
    // The page inside the window reads the same file and shows the same home page.
    QCOMPARE(findPage<general>(&window)->ui->HomePage_lineEdit->text(), homePage);
    if (homePage.isEmpty()) {
        // Nothing to load: the engine settles on its blank page.
        QTRY_COMPARE(tab->webView()->url(), QUrl("about:blank"));
        // No request reached the local server, so the blank tab did not fetch anything from it.
        QCOMPARE(server.requests().size(), 0);
        return;
    }
    // The first tab's address bar holds the home page text as given, not a form the engine may
    // normalise.
    QCOMPARE(tab->findChild<QLineEdit*>("URL_lineEdit")->text(), homePage);
    // Waits for the request to arrive, then polls until the served title shows the page was
    // rendered.
    QVERIFY(server.waitForRequest("/home"));
    QTRY_COMPARE(tab->webView()->title(), QStringLiteral("Home"));
}

void tst_General::setCurrentlyOpenPage()
{
    TestWorkdir dir;
    {
        MainWindow window;
        general* page = findPage<general>(&window);
        QVERIFY(page);
        // The default work directory's file sets the home page to about:blank, unlike the no-file
        // case.
        QCOMPARE(page->ui->HomePage_lineEdit->text(), QStringLiteral("about:blank"));

        // Typed into the address bar but never loaded: the text counts, not the page.
        auto* urlBar = window.currentBrowser()->findChild<QLineEdit*>("URL_lineEdit");
        urlBar->setText("typed.example/not loaded");
        // The button copies the current tab's address bar text, whether or not that text was ever
        // loaded.
        page->ui->SetHomePage_pushButton->click();
        QCOMPARE(page->ui->HomePage_lineEdit->text(), QStringLiteral("typed.example/not loaded"));

        // Without a tab nothing changes.
        window.removeBrowserTab(0);
        // The field is filled by hand first, so an unchanged value can be told apart from one that
        // was cleared or reset.
        page->ui->HomePage_lineEdit->setText("kept");
        page->ui->SetHomePage_pushButton->click();
        QCOMPARE(page->ui->HomePage_lineEdit->text(), QStringLiteral("kept"));
    }
    // The last value in the field is what reaches the file at exit.
    QCOMPARE(stored("home_page").toString(), QStringLiteral("kept"));
}

void tst_General::setCurrentlyOpenPageWithoutWindow()
{
    TestWorkdir dir;
    LonePage lone;
    // With no main window there is no tab to read, so the field keeps the default work directory's
    // about:blank.
    lone.page->ui->SetHomePage_pushButton->click();
    QCOMPARE(lone.page->ui->HomePage_lineEdit->text(), QStringLiteral("about:blank"));
}

// The page and the main window share the group: neither may lose the other's keys.
void tst_General::switchesRoundTripBesideWindowKeys()
{
    // Mixes keys the page owns with zoom_factor and hide_settings, which the window reads; every
    // one must survive the page's write at exit.
    TestWorkdir dir("[general_settings]\n"
                    "home_page=about:blank\n"
                    "zoom_factor=1.5\n"
                    "hide_settings=true\n"
                    "http_pipelining=true\n"
                    "remove_http_referer=true\n"
                    "useragent=Agent/1.0 (a rather long text that does not fit into the field at all)\n"
                    "useragent_random=true\n"
                    "prevent_google_tracking_redirect_links=true\n");
    {
        MainWindow window;
        general* page = findPage<general>(&window);
        QVERIFY(page);
        QVERIFY(page->ui->HttpPipeline_checkBox->isChecked());
        QVERIFY(page->ui->RemoveHTTPReferer_checkBox->isChecked());
        QVERIFY(page->ui->PreventGoogleTrackingRedirectLinks_checkBox->isChecked());
        QCOMPARE(page->ui->UserAgent_lineEdit->text(),
                 QStringLiteral("Agent/1.0 (a rather long text that does not fit into the field at all)"));
        // Cursor position 0 means the field shows the start of a text that is longer than the
        // field is wide.
        QCOMPARE(page->ui->UserAgent_lineEdit->cursorPosition(), 0);
        QVERIFY(page->ui->UserAgentRandomly_radioButton->isChecked());
        QVERIFY(!page->ui->UserAgentManually_radioButton->isChecked());
        QVERIFY(!page->ui->UserAgent_treeWidget->isEnabled());
        // hide_settings=true from the same group is read by the window, not the page.
        QVERIFY(window.ui->actionHide_Show_Settings->isChecked());

        // Three values change here; every unchanged key must be written back as it was read.
        page->ui->RemoveHTTPReferer_checkBox->click();
        page->ui->UserAgentManually_radioButton->click();
        page->ui->UserAgent_lineEdit->setText("Other/2.0");
    }
    QCOMPARE(stored("zoom_factor").toDouble(), 1.5);
    QCOMPARE(stored("hide_settings").toString(), QStringLiteral("true"));
    QCOMPARE(stored("http_pipelining").toString(), QStringLiteral("true"));
    QCOMPARE(stored("remove_http_referer").toString(), QStringLiteral("false"));
    QCOMPARE(stored("useragent").toString(), QStringLiteral("Other/2.0"));
    // Clicking the manual button unselects the random one, and the random choice is written as
    // false.
    QCOMPARE(stored("useragent_random").toString(), QStringLiteral("false"));
    QCOMPARE(stored("prevent_google_tracking_redirect_links").toString(), QStringLiteral("true"));
    QCOMPARE(stored("home_page").toString(), QStringLiteral("about:blank"));
}

// Real tabs follow the switches: at start-up, and at once when a box is clicked.
void tst_General::tabsFollowEngineSwitches()
{
    // javascript is on; auto_load_images is absent and therefore off.
    TestWorkdir dir("[general_settings]\nhome_page=about:blank\njavascript=true\n");
    MainWindow window;
    general* page = findPage<general>(&window);
    Browser* tab = window.currentBrowser();
    QVERIFY(page && tab);
    // Loads /switches into the first tab and waits up to ten seconds for the main frame's
    // loadFinished. The spy is made before load so a quick signal is not missed.
    auto load = [&] {
        QSignalSpy loaded(tab->page()->mainFrame(), SIGNAL(loadFinished(bool)));
        tab->webView()->load(server.url("/switches"));
        return loaded.wait(10000);
    };

    server.clearRequests();
    QVERIFY(load());
    // The script replaced the static title, so JavaScript ran.
    QCOMPARE(tab->webView()->title(), QStringLiteral("script ran"));
    // Counted since the clearRequests above.
    QCOMPARE(server.requestCount("/pixel.png"), 0); // images stay off unless the file says so

    // A second tab opened before the change follows it as well.
    Browser* second = window.newTab("about:blank");
    // Each click flips its box: JavaScript goes off and images go on.
    page->ui->JavaScript_checkBox->click();
    page->ui->AutoLoadImages_checkBox->click();
    QVERIFY(load());
    QCOMPARE(tab->webView()->title(), QStringLiteral("static"));
    // The only image request since the clear, from this load.
    QCOMPARE(server.requestCount("/pixel.png"), 1);

    QSignalSpy secondLoaded(second->page()->mainFrame(), SIGNAL(loadFinished(bool)));
    second->webView()->load(server.url("/switches"));
    QVERIFY(secondLoaded.wait(10000));
    // The second tab also shows the static title, so the script did not run there either.
    QCOMPARE(second->webView()->title(), QStringLiteral("static"));
}

QTEST_MAIN(tst_General)
#include "tst_general.moc"
