/*
 * Tests the proxy page's Set and Clear buttons, row choice, random picks and its three hopping
 * modes by reading QNetworkProxy::applicationProxy and the status label. init gives each test a
 * fresh TestWindow with NoProxy applied, and cleanup destroys it, so no timer or proxy carries
 * over. fill adds entries through addProxyEntry and then emits readyForProxyChecking so the tree
 * is rebuilt from them. setByHand types a host and port and presses Set. Random picks are
 * predicted from the seeded draws: the expected row for a draw is topLevelItem(draw % row count),
 * and nextDraw confirms how many draws the page used.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextDocument>
#include <QTreeWidget>
#include <QtTest>

#include "browser/mywebview.h"
#include "httpserver.h"
#include "proxy/proxy.h"
#include "seededdraws.h"
#include "testwindow.h"
#include "ui_mainwindow.h"
#include "ui_proxy.h"

namespace {

// Loopback addresses where nothing listens: these tests apply proxies but never use them.
const QStringList threeProxies{"127.0.0.1:3128", "127.0.0.2:3129", "127.0.0.3:3130"};

// Status line shown while the hopping timer runs; %1 is filled with the spin box value in seconds.
const QString timerLine =
    QStringLiteral("Random proxy hopping timer started. Hopping to next random proxy in %1 seconds ...\n");
// Status line shown in front of the proxy while per-page hopping is active.
const QString perPageLine = QStringLiteral("Random proxy hopping per page request active.\n");

} // namespace

class tst_ProxyHopping : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { w.reset(); }
    void setProxy_data();
    void setProxy();
    void setWithEmptyHostChangesNothing();
    void longHostDoesNotWidenWindow();
    void clearProxy();
    void choosingRow_data();
    void choosingRow();
    void rebuildAppliesNothing();
    void randomPick();
    void pickOfCurrentRowAfterClearAppliesNothing();
    void deletingCurrentRowAppliesNoNeighbour();
    void timedHopping();
    void statusWhileTimerRuns();
    void startWithEmptyTree();
    void modeChange_data();
    void modeChange();
    void modeChangeStopsTimerBehindDisabledButton_data();
    void modeChangeStopsTimerBehindDisabledButton();
    void perPageHoppingAtEachMainFrameLoad();

private:
    // Rows appear only after the rebuild signal, so every entry must be added before it is
    // emitted.
    void fill(const QStringList& entries)
    {
        for (const QString& entry : entries)
            page->addProxyEntry(entry);
        emit page->readyForProxyChecking();
    }
    QTreeWidget* tree() const { return ui->ProxyFetcherChecker_treeWidget; }
    QString status() const { return w->window->ui->currentProxy_label->text(); }
    static QString rowAddress(QTreeWidgetItem* row) { return row->text(0) + ':' + row->text(1); }
    // Empty when no proxy is applied, else "host:port", so comparing with rowAddress checks both
    // host and port.
    static QString applied()
    {
        const QNetworkProxy p = QNetworkProxy::applicationProxy();
        return p.type() == QNetworkProxy::NoProxy ? QString() : p.hostName() + ':' + QString::number(p.port());
    }
    // Type, username and password come from whatever the form already holds.
    void setByHand(const QString& host, int port)
    {
        ui->Proxy_lineEdit->setText(host);
        ui->Proxy_spinBox->setValue(port);
        ui->SetProxy_pushButton->click();
    }

    // Held by pointer so that cleanup can destroy the window, and any hopping timer with it,
    // between test functions.
    std::unique_ptr<TestWindow> w;
    Proxy* page = nullptr;
    Ui_Proxy* ui = nullptr;
};

void tst_ProxyHopping::init()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    w = std::make_unique<TestWindow>();
    page = w->page<Proxy>();
    QVERIFY(page);
    ui = page->ui;
}

void tst_ProxyHopping::setProxy_data()
{
    QTest::addColumn<bool>("socks");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("HTTP") << false << "127.0.0.1" << 3128 << QString() << QString();
    QTest::newRow("SOCKS5 with login") << true << "127.0.0.1" << 1080 << "someone" << "pw";
    // Nothing is checked or trimmed.
    QTest::newRow("host as typed") << false << " 127.0.0.1 " << 3128 << QString() << QString();
    // Port 0 and an unresolvable host are applied as given.
    QTest::newRow("port 0") << false << "proxy.invalid" << 0 << QString() << QString();
    // Markup in the host is passed on unchanged; setProxy checks that the label shows it as plain
    // text.
    QTest::newRow("markup host") << false << "<b>127.0.0.1</b>" << 3128 << QString() << QString();
}

void tst_ProxyHopping::setProxy()
{
    QFETCH(bool, socks);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);

    (socks ? ui->ProxyTypeSOCKS5_radioButton : ui->ProxyTypeHTTP_radioButton)->click();
    ui->ProxyUsername_lineEdit->setText(user);
    ui->ProxyPassword_lineEdit->setText(password);
    setByHand(host, port);

    const QNetworkProxy p = QNetworkProxy::applicationProxy();
    QCOMPARE(p.type(), socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy);
    QCOMPARE(p.hostName(), host);
    QCOMPARE(int(p.port()), port);
    QCOMPARE(p.user(), user);
    QCOMPARE(p.password(), password);
    QCOMPARE(status(), "Current Proxy: " + host + ':' + QString::number(port));
    // Hosts come from list pages and files: shown as they are, never as markup.
    QCOMPARE(w->window->ui->currentProxy_label->textFormat(), Qt::PlainText);
}

// Set with an empty host field keeps both the earlier proxy and the earlier label text.
void tst_ProxyHopping::setWithEmptyHostChangesNothing()
{
    setByHand("127.0.0.1", 3128);
    setByHand(QString(), 8080);
    QCOMPARE(applied(), QStringLiteral("127.0.0.1:3128"));
    QCOMPARE(status(), QStringLiteral("Current Proxy: 127.0.0.1:3128"));
}

// A host of any length (from a list page, a file or the host field) is elided in the status
// label rather than widening the window; the whole text is in the label and its tool tip.
void tst_ProxyHopping::longHostDoesNotWidenWindow()
{
    w->window->resize(800, 600);
    w->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w->window.get()));
    const int minimumWidth = w->window->minimumSizeHint().width();
    const int width = w->window->width();

    // More than 200 characters, wrapped in markup, so that both eliding and plain-text display are
    // exercised.
    const QString host = "<i>" + QString(200, 'h') + ".example</i>";
    setByHand(host, 3128);
    // Layout requests go up one level of widgets per pass.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const QString text = "Current Proxy: " + host + ":3128";
    QCOMPARE(status(), text);
    // Both the minimum width and the actual width stay what they were before the long text
    // arrived.
    QCOMPARE(w->window->minimumSizeHint().width(), minimumWidth);
    QCOMPARE(w->window->width(), width);

    // Markup in the host shows as typed, in the tool tip too.
    QLabel* label = w->window->ui->currentProxy_label;
    QTextDocument tip;
    tip.setHtml(label->toolTip());
    QCOMPARE(tip.toPlainText(), text);
}

// Clear empties the form fields, resets the port box to 80 and applies NoProxy with port 80 and no
// host or login.
void tst_ProxyHopping::clearProxy()
{
    fill(threeProxies);
    ui->ProxyUsername_lineEdit->setText("someone");
    ui->ProxyPassword_lineEdit->setText("pw");
    QTreeWidgetItem* row = tree()->topLevelItem(1);
    tree()->setCurrentItem(row);
    QVERIFY(row->isSelected());
    QCOMPARE(applied(), rowAddress(row));

    ui->ClearProxy_pushButton->click();
    QVERIFY(ui->Proxy_lineEdit->text().isEmpty());
    QCOMPARE(ui->Proxy_spinBox->value(), 80);
    QVERIFY(ui->ProxyUsername_lineEdit->text().isEmpty());
    QVERIFY(ui->ProxyPassword_lineEdit->text().isEmpty());
    QVERIFY(status().isEmpty());
    const QNetworkProxy p = QNetworkProxy::applicationProxy();
    QCOMPARE(p.type(), QNetworkProxy::NoProxy);
    QCOMPARE(int(p.port()), 80);
    QVERIFY(p.hostName().isEmpty());
    QVERIFY(p.user().isEmpty());
    QVERIFY(p.password().isEmpty());
    // The selection goes, the current row stays.
    QVERIFY(tree()->selectedItems().isEmpty());
    QCOMPARE(tree()->currentItem(), row);
}

// Column 0 gives the host and column 1 the port; each row lists what is applied afterwards.
void tst_ProxyHopping::choosingRow_data()
{
    QTest::addColumn<QString>("hostCell");
    QTest::addColumn<QString>("portCell");
    QTest::addColumn<QString>("expected"); // what is applied afterwards

    QTest::newRow("host and port") << "127.0.0.2" << "3129" << "127.0.0.2:3129";
    // A port cell that is not a number gives port 0.
    QTest::newRow("port not a number") << "127.0.0.2" << "80a" << "127.0.0.2:0";
    // 70000 is clamped to 65535, the largest port.
    QTest::newRow("port beyond range") << "127.0.0.2" << "70000" << "127.0.0.2:65535";
    // A missing port cell is read like a non-number, as 0.
    QTest::newRow("no port cell") << "127.0.0.2" << QString() << "127.0.0.2:0";
    // The host field is emptied, so Set does nothing: the previous proxy stays.
    QTest::newRow("empty host cell") << QString() << "8080" << "127.0.0.1:3128";
}

void tst_ProxyHopping::choosingRow()
{
    QFETCH(QString, hostCell);
    QFETCH(QString, portCell);
    QFETCH(QString, expected);

    // SOCKS5 and a username are set first, so the row choice must keep both from the form.
    ui->ProxyTypeSOCKS5_radioButton->click();
    ui->ProxyUsername_lineEdit->setText("someone");
    setByHand("127.0.0.1", 3128);

    // Added straight to the tree, bypassing fill, so the cells hold exactly the test data.
    auto* row = new QTreeWidgetItem(tree(), {hostCell, portCell});
    tree()->setCurrentItem(row);
    QCOMPARE(ui->Proxy_lineEdit->text(), hostCell);
    QCOMPARE(applied(), expected);
    // Type and login come from the form.
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::Socks5Proxy);
    QCOMPARE(QNetworkProxy::applicationProxy().user(), QStringLiteral("someone"));
    QCOMPARE(status(), "Current Proxy: " + expected);
}

// An empty rebuild disables all five hopping controls; a rebuild with rows enables them, hides the
// fetching label, and applies nothing.
void tst_ProxyHopping::rebuildAppliesNothing()
{
    const QList<QWidget*> hopping{ui->ProxyHoppingTimed_radioButton, ui->ProxyHopping_spinBox, ui->ProxyHopping_label,
                                  ui->ProxyHopping_pushButton, ui->ProxyHoppingPageLoad_radioButton};
    emit page->readyForProxyChecking();
    QCOMPARE(tree()->topLevelItemCount(), 0);
    for (QWidget* widget : hopping)
        QVERIFY(!widget->isEnabled());

    page->ui->ProxyFetching_label->show();
    fill(threeProxies + QStringList{"10.9.9.9:1:extra", "10.9.9.9:1:extra"});
    QCOMPARE(tree()->topLevelItemCount(), 4);
    QVERIFY(page->ui->ProxyFetching_label->isHidden());
    QVERIFY(applied().isEmpty());
    QVERIFY(status().isEmpty());
    for (QWidget* widget : hopping)
        QVERIFY(widget->isEnabled());
    const QList<QTreeWidgetItem*> extra = tree()->findItems("10.9.9.9", Qt::MatchExactly);
    QCOMPARE(extra.size(), 1);
    QCOMPARE(extra.first()->text(2), QStringLiteral("extra"));
}

void tst_ProxyHopping::randomPick()
{
    // No rows: nothing happens.
    page->randomProxy();
    QVERIFY(applied().isEmpty());

    fill(threeProxies);
    // Four draws with seedWithChangingPicks(3, 4); each call to randomProxy uses one draw, and row
    // draw % 3 becomes current and applied.
    const QList<uint> draws = seededDraws(seedWithChangingPicks(3, 4), 4);
    for (uint draw : draws) {
        page->randomProxy();
        QTreeWidgetItem* expected = tree()->topLevelItem(int(draw % 3));
        QCOMPARE(tree()->currentItem(), expected);
        QCOMPARE(applied(), rowAddress(expected));
        QCOMPARE(status(), "Current Proxy: " + rowAddress(expected));
    }
}

// With one row every pick lands on the current row; after Clear that pick applies nothing and
// leaves the label empty.
void tst_ProxyHopping::pickOfCurrentRowAfterClearAppliesNothing()
{
    fill({"127.0.0.1:3128"});
    page->randomProxy();
    QCOMPARE(applied(), QStringLiteral("127.0.0.1:3128"));
    ui->ClearProxy_pushButton->click();
    page->randomProxy();
    QVERIFY(applied().isEmpty());
    QVERIFY(status().isEmpty());
}

// Deleting the current row leaves the proxy it applied and its host in the field, without applying
// the row that becomes current next.
void tst_ProxyHopping::deletingCurrentRowAppliesNoNeighbour()
{
    fill(threeProxies);
    QTreeWidgetItem* row = tree()->topLevelItem(1);
    tree()->setCurrentItem(row);
    const QString before = applied();
    QCOMPARE(before, rowAddress(row));

    page->deleteProxyRows({row});
    QCOMPARE(tree()->topLevelItemCount(), 2);
    QCOMPARE(applied(), before);
    QCOMPARE(ui->Proxy_lineEdit->text(), before.section(':', 0, 0));
}

// Timed hopping with a 1 s interval: Start applies one pick at once, each tick picks twice, and
// Stop clears the proxy.
void tst_ProxyHopping::timedHopping()
{
    fill(threeProxies);
    ui->ProxyHoppingTimed_radioButton->click();
    QVERIFY(ui->ProxyHopping_pushButton->isEnabled());
    QCOMPARE(ui->ProxyHopping_pushButton->text(), QStringLiteral("Start"));
    ui->ProxyHopping_spinBox->setValue(1);

    // Start picks once at once; each tick picks twice, the second pick stays.
    const QList<uint> draws = seededDraws(seedWithChangingPicks(3, 3), 4);
    QList<QTreeWidgetItem*> picks;
    // Records each change of current row, so the number of picks and their order can be checked.
    connect(tree(), &QTreeWidget::currentItemChanged, this, [&picks](QTreeWidgetItem* row) { picks << row; });
    ui->ProxyHopping_pushButton->click();
    QCOMPARE(ui->ProxyHopping_pushButton->text(), QStringLiteral("Stop"));
    QCOMPARE(picks.count(), 1);
    QCOMPARE(applied(), rowAddress(tree()->topLevelItem(int(draws.at(0) % 3))));
    QCOMPARE(status(), timerLine.arg(1) + "Current Proxy: " + applied());

    // The first tick brings the count past 1; 30 s allows for a slow event loop.
    QTRY_VERIFY_WITH_TIMEOUT(picks.count() > 1, 30000);
    QCOMPARE(picks.count(), 3);
    QTreeWidgetItem* second = tree()->topLevelItem(int(draws.at(2) % 3));
    // The tick's first pick matches draws[1] but is replaced at once by draws[2].
    QCOMPARE(picks.at(1), tree()->topLevelItem(int(draws.at(1) % 3)));
    QCOMPARE(tree()->currentItem(), second);
    QCOMPARE(applied(), rowAddress(second));
    // Exactly three draws so far: one at Start, two in the tick.
    QCOMPARE(nextDraw(), draws.at(3));

    // Stop both clears the applied proxy and names the stopped timer in the label.
    ui->ProxyHopping_pushButton->click();
    QCOMPARE(ui->ProxyHopping_pushButton->text(), QStringLiteral("Start"));
    QVERIFY(applied().isEmpty());
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QCOMPARE(status(), QStringLiteral("Random proxy hopping timer stopped."));
    // The lambda holds a reference to the local picks list, so it must not outlive this function.
    disconnect(tree(), &QTreeWidget::currentItemChanged, this, nullptr);
}

// Setting a proxy by hand while the timer runs keeps the timer line in front of the proxy.
void tst_ProxyHopping::statusWhileTimerRuns()
{
    fill(threeProxies);
    ui->ProxyHoppingTimed_radioButton->click();
    ui->ProxyHopping_spinBox->setValue(30);
    ui->ProxyHopping_pushButton->click();
    QCOMPARE(status(), timerLine.arg(30) + "Current Proxy: " + applied());
    // The interval was read at Start; later texts name the box's value.
    ui->ProxyHopping_spinBox->setValue(45);
    setByHand("127.0.0.9", 8080);
    QCOMPARE(status(), timerLine.arg(45) + "Current Proxy: 127.0.0.9:8080");
}

// All rows are deleted before Start; the timer still starts, and its ticks apply nothing and leave
// the label empty.
void tst_ProxyHopping::startWithEmptyTree()
{
    fill(threeProxies);
    ui->ProxyHoppingTimed_radioButton->click();
    QList<QTreeWidgetItem*> rows;
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
        rows << tree()->topLevelItem(i);
    page->deleteProxyRows(rows);
    ui->ProxyHopping_spinBox->setValue(0);
    ui->ProxyHopping_pushButton->click();
    QCOMPARE(ui->ProxyHopping_pushButton->text(), QStringLiteral("Stop"));
    // A 0 s interval fires at every pass of the event loop.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QVERIFY(applied().isEmpty());
    QVERIFY(status().isEmpty());
}

// mode indexes radios in modeChange: 0 no hopping, 1 timed, 2 per page.
void tst_ProxyHopping::modeChange_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("timerRunning");
    QTest::addColumn<bool>("hoppingWidgets"); // spin box, label, Start/Stop
    QTest::addColumn<bool>("listWidgets");    // tree, Get, Check, Import, Export

    QTest::newRow("timed") << 1 << false << true << false;
    QTest::newRow("timed, running") << 1 << true << true << false;
    QTest::newRow("per page, running") << 2 << true << false << false;
    QTest::newRow("none, running") << 0 << true << false << true;
    QTest::newRow("per page") << 2 << false << false << false;
}

void tst_ProxyHopping::modeChange()
{
    QFETCH(int, mode);
    QFETCH(bool, timerRunning);
    QFETCH(bool, hoppingWidgets);
    QFETCH(bool, listWidgets);

    fill(threeProxies);
    // A running timer or a hand-set proxy, so that there is always something applied for the mode
    // change to clear.
    if (timerRunning) {
        ui->ProxyHoppingTimed_radioButton->click();
        ui->ProxyHopping_spinBox->setValue(60);
        ui->ProxyHopping_pushButton->click();
        QVERIFY(!applied().isEmpty());
    } else {
        setByHand("127.0.0.9", 8080);
    }

    QRadioButton* radios[] = {ui->NoRandomProxyHopping_radioButton, ui->ProxyHoppingTimed_radioButton,
                              ui->ProxyHoppingPageLoad_radioButton};
    radios[mode]->click();

    // A timer keeps running only in the timed mode; the final clear empties the label.
    const bool stillRunning = timerRunning && mode == 1;
    QCOMPARE(ui->ProxyHopping_pushButton->text(), stillRunning ? QStringLiteral("Stop") : QStringLiteral("Start"));
    QVERIFY(applied().isEmpty());
    QVERIFY(status().isEmpty());
    for (QWidget* widget : {static_cast<QWidget*>(ui->ProxyHopping_spinBox), static_cast<QWidget*>(ui->ProxyHopping_label),
                            static_cast<QWidget*>(ui->ProxyHopping_pushButton)})
        QCOMPARE(widget->isEnabled(), hoppingWidgets);
    for (QWidget* widget :
         {static_cast<QWidget*>(tree()), static_cast<QWidget*>(ui->GetProxies_pushButton),
          static_cast<QWidget*>(ui->CheckProxies_pushButton), static_cast<QWidget*>(ui->ImportProxies_pushButton),
          static_cast<QWidget*>(ui->ExportProxies_pushButton)})
        QCOMPARE(widget->isEnabled(), listWidgets);
    QCOMPARE(page->isHoppingPerPage(), mode == 2);

    // Example: in the timed, running row the label becomes timerLine with 60 followed by the
    // proxy; in per page it is perPageLine followed by the proxy; otherwise only the proxy.
    setByHand("127.0.0.9", 8080);
    const QString timer = stillRunning ? timerLine.arg(60) : QString();
    QCOMPARE(status(), timer + (mode == 2 ? perPageLine : QString()) + "Current Proxy: 127.0.0.9:8080");
}

// Blacklisting every row and rebuilding the tree disables the Start/Stop button while the timer
// runs; leaving the timed mode must stop the timer all the same.
void tst_ProxyHopping::modeChangeStopsTimerBehindDisabledButton_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("no hopping") << 0;
    QTest::newRow("per page") << 2;
}

void tst_ProxyHopping::modeChangeStopsTimerBehindDisabledButton()
{
    QFETCH(int, mode);
    fill(threeProxies);
    ui->ProxyHoppingTimed_radioButton->click();
    ui->ProxyHopping_spinBox->setValue(0);
    ui->ProxyHopping_pushButton->click();
    QCOMPARE(ui->ProxyHopping_pushButton->text(), QStringLiteral("Stop"));

    // Blacklisting every row and then rebuilding leaves the tree empty, which disables the
    // Start/Stop button while the timer still runs.
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
        tree()->topLevelItem(i)->setSelected(true);
    ui->AddBlacklistedProxies_pushButton->click();
    emit page->readyForProxyChecking();  // as a cancelled import does
    QCOMPARE(tree()->topLevelItemCount(), 0);
    QVERIFY(!ui->ProxyHopping_pushButton->isEnabled());

    if (mode == 0)
        ui->NoRandomProxyHopping_radioButton->click();
    else
        page->proxyHoppingbuttonClicked(mode);  // its radio button is disabled with an empty tree
    // Leaving the timed mode reset the button, meaning the timer was stopped.
    QCOMPARE(ui->ProxyHopping_pushButton->text(), QStringLiteral("Start"));

    // Rows again: a timer still running (0 s: every pass of the loop) would apply them.
    ui->BlacklistedProxies_treeWidget->clear();
    fill({"127.0.0.4:3131", "127.0.0.5:3132"});
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // With the timer stopped, the new rows are never picked: nothing is applied and no row is
    // current.
    QVERIFY(applied().isEmpty());
    QVERIFY(!tree()->currentItem());
}

// Loads pages from a local HttpServer; only with per-page hopping does each main-frame load pick a
// row.
void tst_ProxyHopping::perPageHoppingAtEachMainFrameLoad()
{
    HttpServer server;
    QVERIFY(server.start());
    server.setPage("/hop", "<html><body>hop</body></html>");
    fill(threeProxies);

    // Without per-page hopping a load picks nothing.
    QVERIFY(w->load(server.url("/hop?none")));
    QVERIFY(applied().isEmpty());
    QVERIFY(!tree()->currentItem());

    ui->ProxyHoppingPageLoad_radioButton->click();
    // Three draws for three loads; load i should make row draws[i] % 3 current.
    const QList<uint> draws = seededDraws(seedWithChangingPicks(3, 3), 3);
    // Loopback pages are never proxied, so the fake proxies are never used.
    for (int i = 0; i < draws.size(); ++i) {
        QVERIFY(w->load(server.url(QStringLiteral("/hop?load%1").arg(i))));
        QTreeWidgetItem* expected = tree()->topLevelItem(int(draws.at(i) % 3));
        // Each load has picked exactly one row before load returns.
        QCOMPARE(tree()->currentItem(), expected);
        QCOMPARE(applied(), rowAddress(expected));
        QCOMPARE(status(), perPageLine + "Current Proxy: " + rowAddress(expected));
    }
}

QTEST_MAIN(tst_ProxyHopping)
#include "tst_proxyhopping.moc"
