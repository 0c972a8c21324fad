/*
 * Tests the notification settings page and how it ties to the popup position that all popups
 * share. Building a page reads group notify of config.ini into its widgets and into
 * Notify::position(), and destroying the page writes them back. Each test builds a config in a
 * TestWorkdir and makes a page or a MainWindow inside an inner block. It reads the stored strings
 * only after that block ends, so the order is always construct, change, destroy, read. Data rows
 * show how out-of-range or unreadable stored numbers are clamped or replaced by 0. The last test
 * checks that notification::popupsAllowed returns the page only while the master switch and the
 * event's own box are both checked, and nullptr otherwise.
 */
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QtTest>

#include "notify/notification.h"
#include "notify/notify.h"
#include "shell/mainwindow.h"
#include "inibuilder.h"
#include "testworkdir.h"
#include "ui_mainwindow.h"
#include "ui_notification.h"

// The three download boxes are stored; these are not and start checked on every run.
static const QStringList unstoredBoxes{
    "showNotifyTimeout_checkBox",        "notifyProxyFetchStart_checkBox",
    "notifyProxyFetchComplete_checkBox", "notifyProxyCheckStart_checkBox",
    "notifyProxyCheckComplete_checkBox", "notifyProxyImportComplete_checkBox",
    "notifyProxyExportComplete_checkBox", "notifyMixedContent_checkBox",
    "notifyTrackerBlockerAdded_checkBox", "notifyTrackerBlockerRemoved_checkBox"};

// Lets PopupEvent values sit in a QTest data column and be read back with QFETCH in
// eventBoxGatesItsOwnPopups.
Q_DECLARE_METATYPE(PopupEvent)

static QString stored(const QString& key)
{
    // Opens config.ini afresh on each call, so it sees whatever a destroyed page has just written;
    // a key that is not there comes back as an empty string.
    QSettings settings("config.ini", QSettings::IniFormat);
    return settings.value("notify/" + key).toString();
}

// QtTest calls init() before every test function and every data row, so each case starts with
// Notify::position() at (7, 7); a test that then reads (0, 0) proves the page replaced it.
class tst_Notification : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void firstStart();
    void roundTrip();
    void badStoredValues_data();
    void badStoredValues();
    void mainWindowHoldsThePage();
    void eventBoxGatesItsOwnPopups_data();
    void eventBoxGatesItsOwnPopups();
};

void tst_Notification::init()
{
    // As if an earlier page had read another position: every read must replace it.
    Notify::setPosition(QPoint(7, 7));
}

// With no stored group, a new page shows the stored boxes unchecked, a timeout of 0 and the
// position (0, 0), and on destruction it writes exactly seven keys, all holding these defaults.
void tst_Notification::firstStart()
{
    TestWorkdir dir;  // no group "notify"
    {
        // The page lives only in this block, so its destructor has written config.ini before the
        // stored() checks below.
        notification page;
        QCOMPARE(page.objectName(), QStringLiteral("notification"));
        QVERIFY(!page.ui->notifications_checkBox->isChecked());
        QCOMPARE(page.ui->notifyTimeout_spinBox->value(), 0);
        // The spin box's upper bound of 99 is what the too-large timeout rows of badStoredValues
        // are clamped to.
        QCOMPARE(page.ui->notifyTimeout_spinBox->maximum(), 99);
        QVERIFY(!page.ui->notifyDownloadStart_checkBox->isChecked());
        QVERIFY(!page.ui->notifyDownloadComplete_checkBox->isChecked());
        QVERIFY(!page.ui->notifyDownloadError_checkBox->isChecked());
        // Unchecking these boxes tests that none of them is saved: nextRun below finds every one
        // of them checked again.
        for (const QString& name : unstoredBoxes) {
            QCheckBox* box = page.findChild<QCheckBox*>(name);
            // Fails with the box's object name, instead of crashing on the dereference, if the
            // form has no child of that name.
            QVERIFY2(box, qPrintable(name));
            QVERIFY2(box->isChecked(), qPrintable(name));
            box->setChecked(false);
        }
        // Replaces the (7, 7) set by init(), although no notify_x or notify_y was stored.
        QCOMPARE(Notify::position(), QPoint(0, 0));
    }
    QCOMPARE(stored("notify_enabled"), QStringLiteral("false"));
    QCOMPARE(stored("notify_timeout"), QStringLiteral("0"));
    QCOMPARE(stored("notify_download_start"), QStringLiteral("false"));
    QCOMPARE(stored("notify_download_error"), QStringLiteral("false"));
    QCOMPARE(stored("notify_download_finish"), QStringLiteral("false"));
    QCOMPARE(stored("notify_x"), QStringLiteral("0"));
    QCOMPARE(stored("notify_y"), QStringLiteral("0"));
    QSettings settings("config.ini", QSettings::IniFormat);
    settings.beginGroup("notify");
    // The seven keys are the enabled flag, the timeout, the three download flags, x and y; a key
    // written for any unstored box would raise this count.
    QCOMPARE(settings.childKeys().size(), 7);

    // What was unchecked lasted only until the page went.
    notification nextRun;
    for (const QString& name : unstoredBoxes)
        QVERIFY2(nextRun.findChild<QCheckBox*>(name)->isChecked(), qPrintable(name));
}

// Reads a full group, changes every stored widget and the position, checks that the destructor
// wrote the new values, then checks that a second page reads them back.
void tst_Notification::roundTrip()
{
    TestWorkdir dir("[notify]\nnotify_enabled=true\nnotify_timeout=7\nnotify_download_start=true\n"
                    "notify_download_error=false\nnotify_download_finish=true\nnotify_x=40\nnotify_y=25\n");
    {
        notification page;
        QVERIFY(page.ui->notifications_checkBox->isChecked());
        QCOMPARE(page.ui->notifyTimeout_spinBox->value(), 7);
        QVERIFY(page.ui->notifyDownloadStart_checkBox->isChecked());
        QVERIFY(!page.ui->notifyDownloadError_checkBox->isChecked());
        QVERIFY(page.ui->notifyDownloadComplete_checkBox->isChecked());
        QCOMPARE(Notify::position(), QPoint(40, 25));

        page.ui->notifications_checkBox->setChecked(false);
        page.ui->notifyTimeout_spinBox->setValue(12);
        page.ui->notifyDownloadStart_checkBox->setChecked(false);
        page.ui->notifyDownloadError_checkBox->setChecked(true);
        page.ui->notifyDownloadComplete_checkBox->setChecked(false);
        Notify::setPosition(QPoint(-10, 30));  // a popup dragged past the left edge
    }
    QCOMPARE(stored("notify_enabled"), QStringLiteral("false"));
    QCOMPARE(stored("notify_timeout"), QStringLiteral("12"));
    QCOMPARE(stored("notify_download_start"), QStringLiteral("false"));
    QCOMPARE(stored("notify_download_error"), QStringLiteral("true"));
    QCOMPARE(stored("notify_download_finish"), QStringLiteral("false"));
    // The negative x is stored as it is; it is only corrected when read back, as the last check
    // below shows.
    QCOMPARE(stored("notify_x"), QStringLiteral("-10"));
    QCOMPARE(stored("notify_y"), QStringLiteral("30"));

    notification nextRun;
    QCOMPARE(nextRun.ui->notifyTimeout_spinBox->value(), 12);
    QVERIFY(nextRun.ui->notifyDownloadError_checkBox->isChecked());
    QCOMPARE(Notify::position(), QPoint(0, 30));  // the negative x is placed at 0
}

// Each row gives the raw body of group notify, then the timeout and position a page must read from
// it.
void tst_Notification::badStoredValues_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QPoint>("position");

    QTest::newRow("sound values") << "notify_timeout=42\nnotify_x=40\nnotify_y=25\n" << 42 << QPoint(40, 25);
    // A negative timeout and negative coordinates all read as 0, the same as the x in roundTrip.
    QTest::newRow("negative") << "notify_timeout=-5\nnotify_x=-40\nnotify_y=-1\n" << 0 << QPoint(0, 0);
    // Partly numeric text such as 4o or 1.5 is not taken as its leading digits; the whole value
    // falls back to 0.
    QTest::newRow("not a number") << "notify_timeout=ten\nnotify_x=4o\nnotify_y=1.5\n" << 0 << QPoint(0, 0);
    QTest::newRow("empty") << "notify_timeout=\nnotify_x=\nnotify_y=\n" << 0 << QPoint(0, 0);
    QTest::newRow("missing") << "notify_enabled=true\n" << 0 << QPoint(0, 0);
    // 100 is clamped to the spin box's maximum of 99 rather than replaced by 0.
    QTest::newRow("timeout above the range") << "notify_timeout=100\n" << 99 << QPoint(0, 0);
    // 4294967295 does not fit an int, yet the timeout still comes out at the maximum of 99, while
    // the positions in the next row fall back to 0.
    QTest::newRow("timeout beyond an int") << "notify_timeout=4294967295\n" << 99 << QPoint(0, 0);
    QTest::newRow("position beyond an int") << "notify_x=3000000000\nnotify_y=4294967295\n" << 0 << QPoint(0, 0);
    // 2147483647, the largest int, is kept as it is, so the position's bound is the int range and
    // not the size of any screen.
    QTest::newRow("largest position") << "notify_x=2147483647\nnotify_y=0\n" << 0 << QPoint(2147483647, 0);
}

void tst_Notification::badStoredValues()
{
    QFETCH(QString, group);
    QFETCH(int, timeout);
    QFETCH(QPoint, position);
    // The row's raw text goes under group notify before the page is built, so the constructor
    // reads it.
    TestWorkdir dir(IniBuilder().group("notify").raw(group));

    notification page;
    QCOMPARE(page.ui->notifyTimeout_spinBox->value(), timeout);
    QCOMPARE(Notify::position(), position);
}

// The MainWindow builds its own notification page and puts it in Notification_scrollArea. When the
// window is destroyed, it stores both the page's settings and the position a popup was dragged to.
void tst_Notification::mainWindowHoldsThePage()
{
    TestWorkdir dir("[notify]\nnotify_enabled=true\nnotify_timeout=5\n");
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        notification* page = findPage<notification>(&window);
        QVERIFY(page);
        // The scroll area holds the page itself, not a wrapper, and carries the page's size
        // policy.
        QCOMPARE(window.ui->Notification_scrollArea->widget(), page);
        QCOMPARE(window.ui->Notification_scrollArea->sizePolicy(), page->sizePolicy());
        QVERIFY(page->ui->notifications_checkBox->isChecked());
        QCOMPARE(page->ui->notifyTimeout_spinBox->value(), 5);

        // A popup of the main window dragged to (40, 25).
        Notify* popup = new Notify("Download Started", "File a.txt is being downloaded.", 0, &window);
        popup->show();
        // With no stored position, the first popup stands at (0, 0) of the window.
        QCOMPARE(popup->pos(), QPoint(0, 0));
        const QPoint grab(60, 50);
        QMouseEvent pressEvent(QEvent::MouseButtonPress, grab, popup->mapTo(&window, grab), popup->mapToGlobal(grab),
                               Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(popup, &pressEvent);
        // The popup was grabbed at (60, 50) and the cursor moves to (100, 75) in the window, so
        // the popup moves to 100 - 60, 75 - 50 = (40, 25).
        const QPoint cursor = window.mapToGlobal(QPoint(100, 75));
        QMouseEvent moveEvent(QEvent::MouseMove, popup->mapFromGlobal(cursor), window.mapFromGlobal(cursor), cursor,
                              Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(popup, &moveEvent);
        QCOMPARE(popup->pos(), QPoint(40, 25));
    }
    QCOMPARE(stored("notify_x"), QStringLiteral("40"));
    QCOMPARE(stored("notify_y"), QStringLiteral("25"));
    QCOMPARE(stored("notify_enabled"), QStringLiteral("true"));

    // Reset here, so the (40, 25) below can only come from config.ini as read by the new window's
    // page.
    Notify::setPosition(QPoint(0, 0));
    MainWindow nextRun;
    // Never shown: the popup is placed at the shared position as soon as it is constructed.
    Notify* popup = new Notify("Download Complete", QString(), 0, &nextRun);
    QCOMPARE(popup->pos(), QPoint(40, 25));
}


// Pairs each PopupEvent with the object name of the box that gates it.
void tst_Notification::eventBoxGatesItsOwnPopups_data()
{
    QTest::addColumn<PopupEvent>("event");
    QTest::addColumn<QString>("box");
    QTest::newRow("mixed content") << PopupEvent::MixedContent << "notifyMixedContent_checkBox";
    QTest::newRow("rule added") << PopupEvent::TrackerBlockerAdded << "notifyTrackerBlockerAdded_checkBox";
    QTest::newRow("rule removed") << PopupEvent::TrackerBlockerRemoved << "notifyTrackerBlockerRemoved_checkBox";
    QTest::newRow("fetch start") << PopupEvent::ProxyFetchStart << "notifyProxyFetchStart_checkBox";
    QTest::newRow("fetch complete") << PopupEvent::ProxyFetchComplete << "notifyProxyFetchComplete_checkBox";
    QTest::newRow("import complete") << PopupEvent::ProxyImportComplete << "notifyProxyImportComplete_checkBox";
    QTest::newRow("export complete") << PopupEvent::ProxyExportComplete << "notifyProxyExportComplete_checkBox";
    QTest::newRow("download start") << PopupEvent::DownloadStart << "notifyDownloadStart_checkBox";
    QTest::newRow("download complete") << PopupEvent::DownloadComplete << "notifyDownloadComplete_checkBox";
    QTest::newRow("download error") << PopupEvent::DownloadError << "notifyDownloadError_checkBox";
}

// Unchecking one event's box silences that event only; the master switch silences them all.
void tst_Notification::eventBoxGatesItsOwnPopups()
{
    QFETCH(PopupEvent, event);
    QFETCH(QString, box);
    // The download boxes are enabled in the config and the unstored boxes always start checked, so
    // every row begins with its own box checked.
    TestWorkdir dir(IniBuilder()
                        .group("notify")
                        .set("notify_enabled", true)
                        .set("notify_download_start", true)
                        .set("notify_download_error", true)
                        .set("notify_download_finish", true));
    MainWindow window;
    notification* page = findPage<notification>(&window);
    QVERIFY(page);
    QCheckBox* own = page->findChild<QCheckBox*>(box);
    QVERIFY2(own, qPrintable(box));
    // With every box checked, popupsAllowed returns the page that the window holds.
    QCOMPARE(notification::popupsAllowed(&window, event), page);

    own->setChecked(false);
    QCOMPARE(notification::popupsAllowed(&window, event), nullptr);
    // Any ignores the per-event boxes and follows only the master switch.
    QCOMPARE(notification::popupsAllowed(&window, PopupEvent::Any), page);
    // Picks an event whose box is still checked; MixedContent cannot serve as the other event for
    // its own row.
    const PopupEvent other = event == PopupEvent::MixedContent ? PopupEvent::DownloadError : PopupEvent::MixedContent;
    QCOMPARE(notification::popupsAllowed(&window, other), page);

    own->setChecked(true);
    page->ui->notifications_checkBox->setChecked(false);
    // The master switch overrides the event's own box even though that box is checked again.
    QCOMPARE(notification::popupsAllowed(&window, event), nullptr);
    QCOMPARE(notification::popupsAllowed(&window, PopupEvent::Any), nullptr);
}

QTEST_MAIN(tst_Notification)
#include "tst_notification.moc"
