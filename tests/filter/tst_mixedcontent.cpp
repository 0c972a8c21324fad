/*
 * Checks that an HTTPS page's plain-HTTP images are never fetched while mixed-content blocking is
 * on. Each blocked address is reported through the tab manager's halfEncryptedURLFound signal and
 * listed on the Encryption page, and it raises a Notify popup only when both notification boxes
 * are checked. Further tests cover an allow row, the request schemes, the address bar's text and
 * the master switch. Each test builds its own Window and loads a fresh page from mixedPage, so
 * ownRequests counts only that page's images. cleanup closes any popup a test left open.
 */
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pageload.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "shell/mainwindow.h"
#include "testcertificates.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_encryption.h"
#include "ui_general.h"
#include "ui_notification.h"
#include "ui_trackerblocker.h"

namespace {

// Popups without a parent are windows of their own; takes (and closes) the visible ones.
QStringList takeWindowPopups()
{
    // Only visible Notify windows count; each yields "trimmed title | info text".
    QStringList seen;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* popup = qobject_cast<Notify*>(widget);
        if (!popup || popup->isHidden())
            continue;
        seen << popup->findChild<QLabel*>("title_label")->text().trimmed() + " | " +
                    popup->findChild<QLabel*>("info_label")->text();
        // Closing it keeps the same popup from being counted again by a later call or test.
        popup->close();
    }
    return seen;
}

// Replaces every row, adding the patterns as checked rows in the given order; an empty list leaves
// the tree empty.
void fillRows(QTreeWidget* tree, const QStringList& patterns)
{
    tree->clear();
    for (const QString& pattern : patterns) {
        auto* row = new QTreeWidgetItem(tree);
        row->setText(0, pattern);
        row->setCheckState(0, Qt::Checked);
    }
}

} // namespace

class tst_MixedContent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void httpImagesBlockedOnHttpsPage_data();
    void httpImagesBlockedOnHttpsPage();
    void allowRowPassesUntouched();
    void webSocketSchemes_data();
    void webSocketSchemes();
    void editedAddressBarDecides();
    void switchedOffBlocksNothing();

private:
    // The settings switch on image loading and mixed-content blocking, and the caller's INI text
    // is appended after them; page is the window's Encryption page.
    struct Window : TestWindow {
        explicit Window(const QString& extra)
            : TestWindow(IniBuilder()
                             .group("general_settings")
                             .set("auto_load_images", true)
                             .group("encryption")
                             .set("block_mixed_content", true)
                             .text() +
                         extra),
              page(findPage<encryption>(window.get()))
        {
        }
        encryption* page;
    };

    // A page of its own for each test: its images carry the page's query, so that a late request
    // of an earlier test never counts.
    QUrl mixedPage()
    {
        // The counter is raised first, so the first page is "/mixed?t1" and its images are
        // "/a.png?t1" and "/b.png?t1" on the plain server.
        const QString query = "?t" + QString::number(++pages);
        const QByteArray base = plain.url("/").toEncoded();
        secure.setPage("/mixed" + query, "<html><head><title>mixed</title></head><body><img src='" + base + "a.png" +
                                             query.toLatin1() + "'><img src='" + base + "b.png" + query.toLatin1() +
                                             "'></body></html>");
        // Only the newest page is remembered, so ownRequests always counts for the last mixedPage
        // call.
        lastQuery = query;
        return secure.url("/mixed" + query);
    }
    // Requests for `path` with the query of the last page made.
    int ownRequests(const QString& path) const
    {
        // Compared byte for byte with each recorded target, for example "/a.png?t3" for the third
        // page.
        const QByteArray target = (path + lastQuery).toLatin1();
        int count = 0;
        for (const RecordedRequest& request : plain.requests())
            count += request.target == target ? 1 : 0;
        return count;
    }

    // The HTTPS server serves the page, and the plain one serves its images, which makes them
    // mixed content.
    HttpServer secure{HttpServer::Https};
    HttpServer plain;
    int pages = 0;
    QString lastQuery;
};

void tst_MixedContent::initTestCase()
{
    // The CA must be trusted before any load, or the HTTPS page would fail before any image is
    // asked for.
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    // Both pixels are registered before the plain server starts.
    plain.setPixel("/a.png");
    plain.setPixel("/b.png");
    QVERIFY(plain.start());
    QVERIFY(secure.start());
}

void tst_MixedContent::cleanup()
{
    takeWindowPopups();
}

void tst_MixedContent::httpImagesBlockedOnHttpsPage_data()
{
    QTest::addColumn<bool>("master");
    QTest::addColumn<bool>("event");
    QTest::newRow("both boxes checked") << true << true;
    QTest::newRow("master switch off") << false << true;
    QTest::newRow("event box off") << true << false;
}

void tst_MixedContent::httpImagesBlockedOnHttpsPage()
{
    QFETCH(bool, master);
    QFETCH(bool, event);
    // Blocking and listing are expected in every row; only the popups depend on both boxes.
    const bool popups = master && event;
    Window w("[tracker_blocker]\nblock_trackers=true\n");
    notification* notifications = findPage<notification>(w.window.get());
    notifications->ui->notifications_checkBox->setChecked(master);
    notifications->ui->notifyMixedContent_checkBox->setChecked(event);
    // The spy is attached before the load so that neither image's signal is missed.
    QSignalSpy found(w.tab->networkAccessManager(), SIGNAL(halfEncryptedURLFound(QString)));

    QVERIFY(w.load(mixedPage()));
    QTRY_COMPARE(found.count(), 2);
    // Neither image reached the plain server, even though both were reported.
    QCOMPARE(ownRequests("/a.png") + ownRequests("/b.png"), 0);
    // Compared as a set because the two images may be reported in either order.
    QSet<QString> addresses{found[0][0].toString(), found[1][0].toString()};
    QCOMPARE(addresses, (QSet<QString>{plain.url("/a.png" + lastQuery).toString(),
                                       plain.url("/b.png" + lastQuery).toString()}));
    // Blocked mixed content is not counted as a blocked tracker, even with tracker blocking on.
    QCOMPARE(w.tab->networkAccessManager()->trackers(), 0);

    // The tab's blocked-content list holds both addresses.
    auto* list = qobject_cast<QTreeWidget*>(w.page->ui->BlockedMCB_stackedWidget->currentWidget());
    QTRY_COMPARE(list->topLevelItemCount(), 2);

    const QStringList seen = takeWindowPopups();
    if (popups) {
        QCOMPARE(seen.size(), 2);
        for (const QString& popup : seen)
            QVERIFY2(popup.startsWith("Mixed HTTPS Content Found! | The following URL uses unencrypted http:// schema: "),
                     qPrintable(popup));
    } else {
        QVERIFY(seen.isEmpty());
    }
}

void tst_MixedContent::allowRowPassesUntouched()
{
    Window w("[tracker_blocker]\nblock_trackers=true\n");
    // A tracker rule that would block the image if the filter went on with it.
    fillRows(findPage<trackerblocker>(w.window.get())->ui->TrackerBlockerRules_treeWidget, {"a\\.png"});
    fillRows(w.page->ui->DisableMCB_treeWidget, {"127\\.0\\.0\\.1/a\\.png"});
    QSignalSpy found(w.tab->networkAccessManager(), SIGNAL(halfEncryptedURLFound(QString)));

    QVERIFY(w.load(mixedPage()));
    // The allowed image is fetched exactly once and is not counted as a tracker, so the tracker
    // rule was not applied to it.
    QTRY_COMPARE(ownRequests("/a.png"), 1);
    QTRY_COMPARE(found.count(), 1);
    QCOMPARE(found[0][0].toString(), plain.url("/b.png" + lastQuery).toString());
    QCOMPARE(ownRequests("/b.png"), 0);
    QCOMPARE(w.tab->networkAccessManager()->trackers(), 0);
}

void tst_MixedContent::webSocketSchemes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("blocked");
    // From an HTTPS page, ws and http are blocked, while wss and https pass.
    QTest::newRow("ws") << "ws://127.0.0.1:1/socket" << true;
    QTest::newRow("wss") << "wss://127.0.0.1:1/socket" << false;
    QTest::newRow("https") << "https://127.0.0.1:1/x" << false;
    QTest::newRow("http") << "http://127.0.0.1:1/x" << true;
}

// The engine does not send WebSockets through the manager, so the decision is checked there.
void tst_MixedContent::webSocketSchemes()
{
    QFETCH(QString, url);
    QFETCH(bool, blocked);
    Window w{QString()};
    QVERIFY(w.load(mixedPage()));
    QVERIFY(w.tab->networkAccessManager()->mixedContentBlocking());
    QSignalSpy found(w.tab->networkAccessManager(), SIGNAL(halfEncryptedURLFound(QString)));
    std::unique_ptr<QNetworkReply> reply(w.tab->networkAccessManager()->get(QNetworkRequest(QUrl(url))));
    // Counted without waiting, so the signal is emitted during get itself.
    QCOMPARE(found.count(), blocked ? 1 : 0);
    // A blocked request gets a reply whose URL is empty.
    QCOMPARE(reply->url().isEmpty(), blocked);
}

void tst_MixedContent::editedAddressBarDecides()
{
    Window w{QString()};
    QVERIFY(w.load(mixedPage()));
    auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
    QSignalSpy found(w.tab->networkAccessManager(), SIGNAL(halfEncryptedURLFound(QString)));
    // A path of its own: a request still on its way when the test ends must not count for the next.
    const QUrl image = plain.url("/edited.png");

    // Text that is not an address leaves the http image allowed, even though the loaded page is
    // HTTPS.
    bar->setText("typed but not submitted");
    std::unique_ptr<QNetworkReply> first(w.tab->networkAccessManager()->get(QNetworkRequest(image)));
    QCOMPARE(found.count(), 0);
    QVERIFY(!first->url().isEmpty());

    // Once the bar holds an https address, the same image is blocked, though the text was never
    // submitted.
    bar->setText(secure.url("/elsewhere").toString());
    std::unique_ptr<QNetworkReply> second(w.tab->networkAccessManager()->get(QNetworkRequest(image)));
    QCOMPARE(found.count(), 1);
    QVERIFY(second->url().isEmpty());
}

void tst_MixedContent::switchedOffBlocksNothing()
{
    Window w{QString()};
    // Unchecked before the load, so the page's images are fetched normally.
    w.page->ui->MCB_checkBox->setChecked(false);
    QVERIFY(w.load(mixedPage()));
    QTRY_COMPARE(ownRequests("/a.png"), 1);
    QTRY_COMPARE(ownRequests("/b.png"), 1);
}

QTEST_MAIN(tst_MixedContent)
#include "tst_mixedcontent.moc"
