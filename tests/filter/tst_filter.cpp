/*
 * Runs the tracker filter against a local HTTP server started once in initTestCase, both through a
 * full browser window that loads pages with images and directly through the tab's network access
 * manager. Each test that loads a tracked page takes a fresh query from `pages` and keeps it in
 * `lastQuery`, and ownRequests keeps only the server's recorded requests whose target is that path
 * plus that query. This way a late image request from an earlier test is never counted in a later
 * one. The rules reach the filter either as tree rows filled by fillRules or as a rules file named
 * in the window's settings text.
 */
#include <QCheckBox>
#include <QLCDNumber>
#include <QNetworkReply>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebview.h"
#include "filter/boundedpattern.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pageload.h"
#include "messagelog.h"
#include "pages/cache.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "shell/mainwindow.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_cache.h"
#include "ui_encryption.h"
#include "ui_general.h"
#include "ui_trackerblocker.h"

namespace {

// "pattern" checked, "-pattern" unchecked.
void fillRules(QTreeWidget* tree, const QStringList& rules)
{
    // Clearing first makes each call replace the rows rather than add to them.
    tree->clear();
    for (const QString& rule : rules) {
        auto* row = new QTreeWidgetItem(tree);
        // A leading dash only sets the check state and is dropped from the text, so "-h\\.test"
        // becomes an unchecked row reading "h\\.test".
        const bool off = rule.startsWith('-');
        row->setText(0, off ? rule.mid(1) : rule);
        row->setCheckState(0, off ? Qt::Unchecked : Qt::Checked);
    }
}

// Every page gets a title and a body, so the browser treats the test markup as a whole HTML
// document.
QByteArray page(const QByteArray& body)
{
    return "<html><head><title>page</title></head><body>" + body + "</body></html>";
}

} // namespace

class tst_Filter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ruleSubjects_data();
    void ruleSubjects();
    void trackersNeverReachServer();
    void homePageFilteredFromItsFirstRequest();
    void cleanPageVerdict();
    void runawayRulesBlockNothing();
    void switchedOffBlocksNothing();
    void refererRemovedOrSent();
    void requestSettings_data();
    void requestSettings();
    void blockedReplyFailsWithoutTraffic();

private:
    // The tracker blocker page is looked up once, when the window is built, and kept for the tests
    // that read its widgets.
    struct Window : TestWindow {
        explicit Window(const QString& config) : TestWindow(config), tracker(page<trackerblocker>()) {}
        trackerblocker* tracker;
    };
    static QString config(const QString& rulesFile)
    {
        // The images are loaded automatically, so every img tag in a test page turns into a
        // request the server records. Blocking is on, and it reads the given rules file.
        return IniBuilder()
            .group("general_settings")
            .set("home_page", "about:blank")
            .set("auto_load_images", true)
            .group("tracker_blocker")
            .set("block_trackers", true)
            .set("tracker_blocker_file", rulesFile);
    }
    // The tracked page of one test: its images carry the page's query, so that a late request of
    // an earlier test never counts.
    QUrl trackedPage()
    {
        // The counter grows before it is used, so the first call gives "?t1" and no two pages
        // share a query. All three images carry the same query.
        lastQuery = "?t" + QString::number(++pages);
        const QByteArray q = lastQuery.toLatin1();
        // The third image asks the same server under the name localhost, so a rule on the host
        // alone can catch it while the other two images still load.
        const QByteArray other = "http://localhost:" + QByteArray::number(server.port());
        server.setPage("/tracked" + lastQuery, page("<img src='/img/ok.png" + q + "'><img src='/ads/banner.png" + q +
                                                    "'><img src='" + other + "/pixel.png" + q + "'>"));
        return server.url("/tracked" + lastQuery);
    }
    // Requests for `path` with the query of the last page made, or with `query`.
    QList<RecordedRequest> ownRequests(const QString& path, const QString& query = QString()) const
    {
        // A null query means the last page's query. An empty but non-null query would match the
        // bare path.
        const QByteArray target = (path + (query.isNull() ? lastQuery : query)).toLatin1();
        QList<RecordedRequest> own;
        for (const RecordedRequest& request : server.requests())
            if (request.target == target)
                own << request;
        return own;
    }

    HttpServer server;
    int pages = 0;
    QString lastQuery;
};

void tst_Filter::initTestCase()
{
    // The pixels and the clean page are shared by all tests. Only the pages tied to a query are
    // made per test.
    for (const char* path : {"/img/ok.png", "/ads/banner.png", "/pixel.png", "/img/other.png"})
        server.setPixel(path);
    QVERIFY(server.start());
    server.setPage("/clean", page("<img src='/img/other.png'>"));
}

void tst_Filter::ruleSubjects_data()
{
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("matched"); // null: nothing matched

    // A null string marks "nothing matched". It is kept apart from the empty rule text that the
    // "checked empty matches all" row expects.
    const QString none;
    QTest::newRow("^ tests the host") << QStringList{"^ads\\."} << "http://ads.example.com/x" << "^ads\\.";
    QTest::newRow("^ never sees the path") << QStringList{"^/ads"} << "http://example.com/ads" << none;
    QTest::newRow(". tests the path") << QStringList{".ads/"} << "http://example.com/ads/1.png" << ".ads/";
    QTest::newRow(". never sees the host") << QStringList{".example"} << "http://example.com/x" << none;
    QTest::newRow("others test host and path") << QStringList{"example\\.com/ads"} << "http://example.com/ads/x"
                                               << "example\\.com/ads";
    QTest::newRow("no scheme, port or query") << QStringList{"8080|\\?q|http"} << "http://h.test:8080/p?q=1"
                                              << none;
    QTest::newRow("fully decoded path") << QStringList{".~track"} << "http://h.test/%7Etrack" << ".~track";
    QTest::newRow("unanchored") << QStringList{"ck"} << "http://h.test/trackers" << "ck";
    QTest::newRow("first of two in row order") << QStringList{"zzz", "h\\.test", "test"} << "http://h.test/"
                                               << "h\\.test";
    QTest::newRow("unchecked never matches") << QStringList{"-h\\.test", "test"} << "http://h.test/" << "test";
    QTest::newRow("checked empty matches all") << QStringList{"-x", ""} << "http://h.test/" << "";
    QTest::newRow("invalid never matches") << QStringList{"([", "h"} << "http://h.test/" << "h";
    QTest::newRow("case sensitive") << QStringList{"^ADS"} << "http://ads.test/" << none;
}

void tst_Filter::ruleSubjects()
{
    QFETCH(QStringList, rules);
    QFETCH(QString, url);
    QFETCH(QString, matched);
    QTreeWidget tree;
    fillRules(&tree, rules);
    // Catching messages lets the test demand that no warning is printed, even for the invalid rule
    // "([".
    MessageLog catcher;
    const QString found = MyNetworkAccessManager::matchingTrackerRule(&tree, QUrl(url));
    // QString compares a null and an empty string as equal, so nullness is checked on its own.
    // Otherwise "" and no match would pass for each other.
    QCOMPARE(found.isNull(), matched.isNull());
    QCOMPARE(found, matched);
    QVERIFY2(catcher.warnings.isEmpty(), qPrintable(catcher.warnings.join('\n')));
}

void tst_Filter::trackersNeverReachServer()
{
    TestWorkdir probe;
    // "^localhost$" catches the pixel by its host, and ".ads/" catches the banner by its path. The
    // plain image matches neither rule.
    probe.writeFile("rules.txt", "^localhost$\n.ads/\n");
    Window w(config(probe.filePath("rules.txt")));
    QVERIFY(w.load(trackedPage()));
    QTRY_COMPARE(ownRequests("/img/ok.png").size(), 1);
    QCOMPARE(ownRequests("/ads/banner.png").size(), 0);
    QCOMPARE(ownRequests("/pixel.png").size(), 0);

    // Two blocked requests, the banner and the pixel, one for each rule.
    QCOMPARE(w.tab->networkAccessManager()->trackers(), 2);
    QTRY_COMPARE(w.tab->findChild<QLCDNumber*>("lcdNumber")->intValue(), 2);
    auto* verdict = w.tab->findChild<QPushButton*>("Ok_pushButton");
    QTRY_COMPARE(verdict->text(), QStringLiteral("NOT CLEAN!"));
    QCOMPARE(verdict->toolTip(), QStringLiteral("2 trackers found!"));

    // The tab's own list names each blocked address and the rule that caught it.
    auto* list = qobject_cast<QTreeWidget*>(w.tracker->ui->TrackerBlocker_stackedWidget->widget(0));
    QVERIFY(list);
    QSet<QString> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows << list->topLevelItem(i)->text(0) + " by " + list->topLevelItem(i)->text(1);
    const QString other = "http://localhost:" + QString::number(server.port());
    // A set is used so the order in which the two blocked requests arrive does not matter.
    QCOMPARE(rows, (QSet<QString>{server.url("/ads/banner.png" + lastQuery).toString() + " by .ads/",
                                  other + "/pixel.png" + lastQuery + " by ^localhost$"}));

    // A new address starts the count again.
    QVERIFY(w.load(server.url("/clean")));
    // The count and the list both go back to zero when /clean, which holds no tracker, is loaded.
    QCOMPARE(w.tab->networkAccessManager()->trackers(), 0);
    QTRY_COMPARE(list->topLevelItemCount(), 0);
}

// The rules file is read while the window is built: the first tab's home page already meets it.
void tst_Filter::homePageFilteredFromItsFirstRequest()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "^localhost$\n.ads/\n");
    // trackedPage runs before the window exists: it sets lastQuery and registers the page, so the
    // home page's first requests are already told apart.
    Window w(config(probe.filePath("rules.txt"))
                 .replace("home_page=about:blank", "home_page=" + trackedPage().toString()));
    QTRY_COMPARE(ownRequests("/img/ok.png").size(), 1);
    QTRY_COMPARE(w.tab->networkAccessManager()->trackers(), 2);
    QCOMPARE(ownRequests("/ads/banner.png").size(), 0);
    QCOMPARE(ownRequests("/pixel.png").size(), 0);
}

void tst_Filter::cleanPageVerdict()
{
    TestWorkdir probe;
    // This rule matches nothing on /clean or its image, so the verdict must read clean.
    probe.writeFile("rules.txt", "nothing-here\n");
    Window w(config(probe.filePath("rules.txt")));
    QVERIFY(w.load(server.url("/clean")));
    auto* verdict = w.tab->findChild<QPushButton*>("Ok_pushButton");
    QTRY_COMPARE(verdict->text(), QStringLiteral("CLEAN!"));
    QCOMPARE(verdict->toolTip(), QStringLiteral("No trackers were found :-)"));
}

// Rules whose backtracking runs away on the images' long runs of one letter, and which match none
// of them: every image loads, decided by the linear engine, none left undecided.
void tst_Filter::runawayRulesBlockNothing()
{
    TestWorkdir probe;
    // Each rule backtracks without end on a run of a's followed by b. None can match, because
    // every image path ends in ".png" and a query, not in "a".
    probe.writeFile("rules.txt", "(a+)+$\n(a|aa)+$\n(.*a){12}$\n");
    Window w(config(probe.filePath("rules.txt")));
    // The query is set here the way trackedPage sets it, so ownRequests finds these images.
    lastQuery = "?t" + QString::number(++pages);
    QStringList paths;
    QByteArray images;
    for (int i = 0; i < 20; ++i) {
        paths << "/img/" + QString(40, 'a') + "b/pixel" + QString::number(i) + ".png";
        server.setPixel(paths.last());
        images += "<img src='" + (paths.last() + lastQuery).toLatin1() + "'>";
    }
    server.setPage("/runaway" + lastQuery, page(images));
    // The global tally is read around the load. Each of the 20 images meets each of the 3 rules,
    // so at least 60 decisions must come from the linear engine.
    const BoundedPattern::Tally before = BoundedPattern::tally();
    QVERIFY(w.load(server.url("/runaway" + lastQuery)));
    for (const QString& path : paths)
        QTRY_COMPARE(ownRequests(path).size(), 1);
    QCOMPARE(w.tab->networkAccessManager()->trackers(), 0);
    const BoundedPattern::Tally after = BoundedPattern::tally();
    QVERIFY(after.linear - before.linear >= 20 * 3);
    // No request may be left undecided, since an undecided one would be neither plainly blocked
    // nor plainly allowed.
    QCOMPARE(after.undecided, before.undecided);
}

void tst_Filter::switchedOffBlocksNothing()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "\n.ads/\n");
    Window w(config(probe.filePath("rules.txt")));
    // The settings switch blocking on, so one click turns it off before the page is loaded.
    w.tracker->ui->BlockTrackers_checkBox->click();
    QVERIFY(w.load(trackedPage()));
    QTRY_COMPARE(ownRequests("/ads/banner.png").size(), 1);
    QTRY_COMPARE(ownRequests("/pixel.png").size(), 1);
    auto* verdict = w.tab->findChild<QPushButton*>("Ok_pushButton");
    // When blocking is off, the verdict button shows ten spaces.
    QCOMPARE(verdict->text(), QStringLiteral("          "));
    QCOMPARE(verdict->toolTip(), QStringLiteral("Tracker blocker disabled!"));
    QCOMPARE(w.tab->networkAccessManager()->trackers(), 0);
}

void tst_Filter::refererRemovedOrSent()
{
    // These settings have no tracker_blocker group, so only the referer option is being tested.
    Window w("[general_settings]\nhome_page=about:blank\nauto_load_images=true\n");
    general* generalPage = findPage<general>(w.window.get());
    server.setPage("/referring", page("<img src='/img/ok.png?referer-sent'>"));
    // The two loads ask for the image with different queries, so each request can be found and its
    // headers read apart from the other.
    server.setPage("/referring?again", page("<img src='/img/ok.png?referer-removed'>"));

    QVERIFY(w.load(server.url("/referring")));
    QTRY_COMPARE(ownRequests("/img/ok.png", "?referer-sent").size(), 1);
    QCOMPARE(ownRequests("/img/ok.png", "?referer-sent").first().header("Referer"),
             server.url("/referring").toEncoded());

    // The box is set while the window runs. The change must apply to the very next load.
    generalPage->ui->RemoveHTTPReferer_checkBox->setChecked(true);
    QVERIFY(w.load(server.url("/referring?again")));
    QTRY_COMPARE(ownRequests("/img/ok.png", "?referer-removed").size(), 1);
    QVERIFY(!ownRequests("/img/ok.png", "?referer-removed").first().hasHeader("Referer"));
}

void tst_Filter::requestSettings_data()
{
    // 0, 1 and 2 index the `modes` list below, in the same order.
    QTest::addColumn<int>("cacheMode"); // -1 none, else the Cache page's button id
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("allowedMixed"); // a plain request on an https page, let through by an allow row
    QTest::addColumn<QVariant>("loadControl");
    QTest::addColumn<QVariant>("saveControl");

    QTest::newRow("no mode") << -1 << false << false << QVariant() << QVariant();
    // Only No Cache also sets the save attribute, to false. The other modes leave it unset.
    QTest::newRow("No Cache") << 0 << false << false << QVariant(int(QNetworkRequest::AlwaysNetwork)) << QVariant(false);
    QTest::newRow("Enable Cache") << 1 << false << false << QVariant(int(QNetworkRequest::PreferCache)) << QVariant();
    QTest::newRow("Allways Cache") << 2 << false << false << QVariant(int(QNetworkRequest::AlwaysCache)) << QVariant();
    // The Proxy page's host field is empty at first start: the box alone decides.
    QTest::newRow("pipelining box, no proxy host") << 1 << true << false << QVariant(int(QNetworkRequest::PreferCache))
                                                   << QVariant();
    QTest::newRow("allowed mixed content, No Cache")
        << 0 << false << true << QVariant(int(QNetworkRequest::AlwaysNetwork)) << QVariant(false);
    QTest::newRow("allowed mixed content, Allways Cache")
        << 2 << false << true << QVariant(int(QNetworkRequest::AlwaysCache)) << QVariant();
    QTest::newRow("allowed mixed content, no mode") << -1 << false << true << QVariant() << QVariant();
}

// What the filter hands to the network library, read back from the reply's request.
void tst_Filter::requestSettings()
{
    QFETCH(int, cacheMode);
    QFETCH(bool, pipelining);
    QFETCH(bool, allowedMixed);
    QFETCH(QVariant, loadControl);
    QFETCH(QVariant, saveControl);

    // Without auto_load_images nothing loads on its own here. The only request comes from the
    // direct get call below.
    Window w("[general_settings]\nhome_page=about:blank\n");
    findPage<general>(w.window.get())->ui->HttpPipeline_checkBox->setChecked(pipelining);
    Cache* cachePage = findPage<Cache>(w.window.get());
    const QList<QAbstractButton*> modes{cachePage->ui->noCache_radioButton, cachePage->ui->enableCache_radioButton,
                                        cachePage->ui->allwaysCache_radioButton};
    if (cacheMode >= 0)
        modes[cacheMode]->click();
    if (allowedMixed) {
        encryption* encryptionPage = findPage<encryption>(w.window.get());
        encryptionPage->ui->MCB_checkBox->setChecked(true);
        // The allow row matches the host and path of the server's /clean address as the filter
        // sees it.
        fillRules(encryptionPage->ui->DisableMCB_treeWidget, {"127\\.0\\.0\\.1/clean"});
        // Setting the address bar to an https page before blocking is switched on turns the plain
        // http request into mixed content, which only the allow row lets through.
        w.tab->networkAccessManager()->URLbarChanged("https://secure.example/");
        w.tab->networkAccessManager()->activateMixedContentBlocking(true);
    }

    QNetworkRequest request(server.url("/clean"));
    std::unique_ptr<QNetworkReply> reply(w.tab->networkAccessManager()->get(request));
    // The request is read back from the reply, because that is what the filter handed on, not what
    // the caller passed in.
    const QNetworkRequest sent = reply->request();
    QVERIFY(!sent.url().isEmpty());
    // Allowed mixed content skips the priority step.
    QCOMPARE(sent.priority(), allowedMixed ? QNetworkRequest::NormalPriority : QNetworkRequest::HighPriority);
    QCOMPARE(sent.attribute(QNetworkRequest::HttpPipeliningAllowedAttribute).toBool(), pipelining);
    // The load attribute must be present exactly when a mode sets it. Only then are their values
    // compared.
    QCOMPARE(sent.attribute(QNetworkRequest::CacheLoadControlAttribute).isValid(), loadControl.isValid());
    if (loadControl.isValid())
        QCOMPARE(sent.attribute(QNetworkRequest::CacheLoadControlAttribute).toInt(), loadControl.toInt());
    QCOMPARE(sent.attribute(QNetworkRequest::CacheSaveControlAttribute), saveControl);
    // The caller's request is left as it was.
    QCOMPARE(request.priority(), QNetworkRequest::NormalPriority);
}

void tst_Filter::blockedReplyFailsWithoutTraffic()
{
    TestWorkdir probe;
    // "clean" matches the /clean path, so the request is blocked before it reaches the server.
    probe.writeFile("rules.txt", "clean\n");
    Window w(config(probe.filePath("rules.txt")));
    // The spy counts how often numberOfTrackers is emitted and with what count.
    QSignalSpy counted(w.tab->networkAccessManager(), SIGNAL(numberOfTrackers(int)));
    std::unique_ptr<QNetworkReply> reply(
        w.tab->networkAccessManager()->get(QNetworkRequest(server.url("/clean?blocked-reply"))));
    QTRY_VERIFY(reply->isFinished());
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // A blocked reply fails with an error and has an empty URL, and the server records no request
    // for it.
    QVERIFY(reply->url().isEmpty());
    QCOMPARE(ownRequests("/clean", "?blocked-reply").size(), 0);
    // One emission, carrying a count of 1 for the single blocked request.
    QCOMPARE(counted.count(), 1);
    QCOMPARE(counted.first().value(0).toInt(), 1);
}

QTEST_MAIN(tst_Filter)
#include "tst_filter.moc"
