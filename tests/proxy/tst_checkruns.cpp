#include <algorithm>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QNetworkProxy>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include "browser/mywebview.h"
#include "proxy/latencyprobe.h"
#include "proxy/proxy.h"
#include "proxy/worker.h"
#include "ui_proxy.h"
#include "widgets/colors.h"

#include "filecount.h"
#include "processfigures.h"
#include "proxyfixture.h"
#include "testcertificates.h"
#include "testwindow.h"

namespace {

QList<QPointer<QThread>> checkThreads(Proxy* page)
{
    QList<QPointer<QThread>> out;
    for (QThread* t : page->findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly))
        out << t;
    return out;
}

bool allGone(const QList<QPointer<QThread>>& threads)
{
    for (const QPointer<QThread>& t : threads) {
        if (t)
            return false;
    }
    return true;
}

QStringList column(QTreeWidget* tree, int c)
{
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        out << tree->topLevelItem(i)->text(c);
    out.sort();
    return out;
}

}  // namespace

class TestCheckRuns : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runEndsByItself();
    void secondPressWhileCheckingChangesNothing();
    void stopCutsOffTheRun();
    void newRunRightAfterStop();
    void emptyListEndsAtOnce();
    void pruning_data();
    void pruning();
    void closingWhileCheckingStopsAndSaves();
    void stopDuringUnansweredProbesEndsAtOnce();
    void quickCheckAndStopPressesStayBounded();
    void burstOfRowsShownOverSeveralPasses();

private:
    // The list the next run checks, as after fetching or importing.
    void setProxyList(const QStringList& entries);
    bool checkingShown() const;

    std::unique_ptr<TestWindow> w;
    std::unique_ptr<ProxyFixture> fixture;
    Proxy* page = nullptr;
    QTreeWidget* tree = nullptr;
};

void TestCheckRuns::initTestCase()
{
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
}

void TestCheckRuns::init()
{
    w = std::make_unique<TestWindow>();
    QVERIFY(QFile::link(QStringLiteral("/usr/share/GeoIP/GeoIP.dat"), w->dir.filePath("GeoIP.dat")));
    page = w->page<Proxy>();
    QVERIFY(page);
    tree = page->ui->ProxyFetcherChecker_treeWidget;
    fixture = std::make_unique<ProxyFixture>(Worker::testHost);
}

void TestCheckRuns::cleanup()
{
    Worker::setWindow(0);
    latencyprobe::setEchoesUnanswered(false);
    w.reset();
    fixture.reset();
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

void TestCheckRuns::setProxyList(const QStringList& entries)
{
    for (const QString& e : entries)
        page->addProxyEntry(e);
    emit page->readyForProxyChecking();
}

bool TestCheckRuns::checkingShown() const
{
    return page->ui->ProxyChecking_label->isVisibleTo(page) && page->ui->ProxyChecking_progressBar->isVisibleTo(page)
        && page->ui->stopChecking_pushButton->isVisibleTo(page)
        && !page->ui->removeNotWorkingProxies_pushButton->isEnabled();
}

void TestCheckRuns::runEndsByItself()
{
    ProxyBehaviour refusedTunnel = ProxyBehaviour::working();
    refusedTunnel.tunnel = ProxyBehaviour::Refused;
    ProxyBehaviour padded = ProxyBehaviour::working();
    padded.http.reason = "OK   ";  // the row shows texts trimmed
    for (const ProxyBehaviour& b : {ProxyBehaviour::working(), refusedTunnel, padded})
        QVERIFY(fixture->addProxy(b));
    setProxyList(fixture->entries());
    QCOMPARE(tree->topLevelItemCount(), 3);

    // A proxy in use is cleared when the run starts.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 1));
    page->ui->CheckProxies_pushButton->click();
    QVERIFY(checkingShown());
    QCOMPARE(tree->topLevelItemCount(), 0);
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QCOMPARE(page->ui->ProxyChecking_progressBar->maximum(), 3);

    QTRY_VERIFY_WITH_TIMEOUT(!page->isChecking(), 30000);
    QCOMPARE(tree->topLevelItemCount(), 3);
    QVERIFY(!page->ui->ProxyChecking_label->isVisibleTo(page));
    QVERIFY(!page->ui->ProxyChecking_progressBar->isVisibleTo(page));
    QVERIFY(!page->ui->stopChecking_pushButton->isVisibleTo(page));
    QVERIFY(page->ui->removeNotWorkingProxies_pushButton->isEnabled());
    QCOMPARE(page->ui->ProxyChecking_progressBar->value(), 3);

    int green = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        QCOMPARE(row->text(0), QStringLiteral("127.0.0.1"));
        QCOMPARE(row->text(2), QStringLiteral("200 OK"));
        const QColor expected = row->text(5) == QLatin1String("Yes") ? greenColor : redColor;
        green += expected == greenColor;
        for (int c = 0; c < 7; ++c)
            QCOMPARE(row->foreground(c).color(), expected);
    }
    QCOMPARE(green, 2);
    QCOMPARE(column(tree, 6), QStringList({"High-anonymous", "High-anonymous", "High-anonymous"}));
    // Rows arriving never make a proxy current: nothing was applied.
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QTRY_VERIFY(checkThreads(page).isEmpty());
}

void TestCheckRuns::secondPressWhileCheckingChangesNothing()
{
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    QVERIFY(fixture->addProxy(ProxyBehaviour::working()));
    setProxyList(fixture->entries());
    page->ui->CheckProxies_pushButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 30000);
    page->ui->CheckProxies_pushButton->click();
    // Still the first run: its row stays, no second thread, the silent proxy got one set of requests.
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(checkThreads(page).size(), 1);
    QVERIFY(checkingShown());
    QTRY_VERIFY(fixture->heldConnections(silent) >= 2);
    QVERIFY(fixture->heldConnections(silent) <= 3);
    page->ui->stopChecking_pushButton->click();
}

void TestCheckRuns::stopCutsOffTheRun()
{
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    QVERIFY(fixture->addProxy(ProxyBehaviour::working()));
    setProxyList(fixture->entries());
    page->ui->CheckProxies_pushButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 30000);
    QTRY_VERIFY(fixture->heldConnections(silent) >= 2);
    const QList<QPointer<QThread>> threads = checkThreads(page);
    QCOMPARE(threads.size(), 1);

    page->ui->stopChecking_pushButton->click();
    QVERIFY(!page->isChecking());
    QVERIFY(!page->ui->ProxyChecking_label->isVisibleTo(page));
    QVERIFY(!page->ui->stopChecking_pushButton->isVisibleTo(page));
    QVERIFY(page->ui->removeNotWorkingProxies_pushButton->isEnabled());
    QCOMPARE(page->ui->ProxyChecking_progressBar->value(), page->ui->ProxyChecking_progressBar->maximum());

    // The aborted checker still completes the silent proxy's row, but it never reaches the page.
    QTRY_VERIFY_WITH_TIMEOUT(allGone(threads), 30000);
    QCoreApplication::processEvents();
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->text(2), QStringLiteral("200 OK"));
}

void TestCheckRuns::newRunRightAfterStop()
{
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    setProxyList(fixture->entries());
    page->ui->CheckProxies_pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(fixture->heldConnections(silent) >= 2, 30000);
    const QList<QPointer<QThread>> firstRun = checkThreads(page);

    page->ui->stopChecking_pushButton->click();
    // A second run over a list of its own: one proxy that answers and one that never does.
    ProxyFixture second(Worker::testHost);
    const quint16 silent2 = second.addProxy(ProxyBehaviour::silentProxy());
    const quint16 working = second.addProxy(ProxyBehaviour::working());
    QVERIFY(silent2 && working);
    setProxyList(second.entries());
    page->ui->CheckProxies_pushButton->click();
    QVERIFY(checkingShown());

    // The stopped run winds down meanwhile; neither its row nor its end reach the page.
    QTRY_VERIFY_WITH_TIMEOUT(allGone(firstRun), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 30000);
    QCoreApplication::processEvents();
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->text(1), QString::number(working));
    QVERIFY(page->isChecking());
    QVERIFY(checkingShown());
    QCOMPARE(page->ui->ProxyChecking_progressBar->value(), 1);
    QCOMPARE(page->ui->ProxyChecking_progressBar->maximum(), 3);  // the set holds both lists' entries

    page->ui->stopChecking_pushButton->click();
    QVERIFY(!checkingShown());
}

// A check of nothing ends by itself at once, as a run that reported every proxy.
void TestCheckRuns::emptyListEndsAtOnce()
{
    page->ui->CheckProxies_pushButton->click();
    const QList<QPointer<QThread>> threads = checkThreads(page);
    QCOMPARE(threads.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isChecking(), 10000);
    QVERIFY(!checkingShown());
    QVERIFY(page->ui->removeNotWorkingProxies_pushButton->isEnabled());
    QCOMPARE(page->ui->ProxyChecking_progressBar->value(), page->ui->ProxyChecking_progressBar->maximum());
    QTRY_VERIFY(allGone(threads));
    QCOMPARE(tree->topLevelItemCount(), 0);
}

void TestCheckRuns::pruning_data()
{
    QTest::addColumn<QString>("http");
    QTest::addColumn<QString>("https");
    QTest::addColumn<QString>("anonymity");
    QTest::addColumn<bool>("userSelected");
    QTest::addColumn<bool>("kept");

    QTest::newRow("good, high-anonymous") << "200 OK" << "Yes" << "High-anonymous" << false << true;
    QTest::newRow("good, anonymous") << "200 OK" << "Yes" << "Anonymous" << false << true;
    QTest::newRow("red 200 with another phrase survives") << "200 Fine" << "Yes" << "Anonymous" << false << true;
    QTest::newRow("not anonymous") << "200 OK" << "Yes" << "No" << false << false;
    QTest::newRow("http error text") << "Connection refused" << "Yes" << "High-anonymous" << false << false;
    QTest::newRow("status 2000") << "2000 OK" << "Yes" << "High-anonymous" << false << false;
    QTest::newRow("https refused") << "200 OK" << "403 Forbidden" << "High-anonymous" << false << false;
    QTest::newRow("lower-case yes") << "200 OK" << "yes" << "High-anonymous" << false << false;
    QTest::newRow("row never checked") << "" << "" << "" << false << false;
    QTest::newRow("good but selected by the user") << "200 OK" << "Yes" << "High-anonymous" << true << false;
}

void TestCheckRuns::pruning()
{
    QFETCH(QString, http);
    QFETCH(QString, https);
    QFETCH(QString, anonymity);
    QFETCH(bool, userSelected);
    QFETCH(bool, kept);

    page->dataReady({"10.0.0.1", "8080", "200 OK", "5", "", "Yes", "High-anonymous"}, greenColor);
    page->dataReady({"10.0.0.2", "3128", http, "", "", https, anonymity}, redColor);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == QLatin1String("10.0.0.2"))
            tree->topLevelItem(i)->setSelected(userSelected);
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 1));
    page->ui->removeNotWorkingProxies_pushButton->setEnabled(true);
    page->ui->removeNotWorkingProxies_pushButton->click();

    const QStringList expected = kept ? QStringList{"10.0.0.1", "10.0.0.2"} : QStringList{"10.0.0.1"};
    QCOMPARE(column(tree, 0), expected);
    // Pruning leaves the application proxy alone.
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("127.0.0.1"));
}

void TestCheckRuns::closingWhileCheckingStopsAndSaves()
{
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    setProxyList(fixture->entries());
    page->ui->ProxyHopping_spinBox->setValue(17);
    page->ui->CheckProxies_pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(fixture->heldConnections(silent) >= 2, 30000);

    const QString configPath = w->dir.filePath("config.ini");
    w->window.reset();  // the page stops the run, waits for its thread and saves its group
    QSettings saved(configPath, QSettings::IniFormat);
    QCOMPARE(saved.value("proxy_settings/random_proxy_hopping_timeout").toInt(), 17);
}

// Where hosts do not answer pings, the rows whose answers are in each wait a second for their
// probe; Stop must not wait behind them.
void TestCheckRuns::stopDuringUnansweredProbesEndsAtOnce()
{
    latencyprobe::setEchoesUnanswered(true);
    QList<quint16> answering;
    for (int i = 0; i < 30; ++i) {
        answering << fixture->addProxy(ProxyBehaviour::working());
        QVERIFY(answering.last());
    }
    // Keeps the run from ending by itself.
    QVERIFY(fixture->addProxy(ProxyBehaviour::silentProxy()));
    setProxyList(fixture->entries());
    page->ui->CheckProxies_pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(answering.cbegin(), answering.cend(),
                                         [this](quint16 port) { return fixture->requests(port).size() == 4; }),
                             30000);
    const QList<QPointer<QThread>> threads = checkThreads(page);
    QCOMPARE(threads.size(), 1);

    page->ui->stopChecking_pushButton->click();
    QVERIFY(!checkingShown());
    // Well before the probes' own second is over.
    QTRY_VERIFY_WITH_TIMEOUT(allGone(threads), latencyprobe::timeoutMs / 2);
}

// Runs started and stopped one after another, each stopped while its window is out: the
// stopped runs wind down side by side, and still share the process's one window.
void TestCheckRuns::quickCheckAndStopPressesStayBounded()
{
    const quint16 silent = fixture->addProxy(ProxyBehaviour::silentProxy());
    QVERIFY(silent);
    setProxyList(QStringList(ProxyFixture::entry(silent)));
    for (int i = 1; i < 200; ++i)
        page->addProxyEntry(QStringLiteral("127.0.0.1:%1%2").arg(QString(i, '0')).arg(silent));
    emit page->readyForProxyChecking();
    QCOMPARE(tree->topLevelItemCount(), 200);

    // Both ends of every connection are this process's.
    Worker::setWindow(32);
    const int window = Worker::window();
    const PeakSampler sampler;

    const int presses = 20;
    for (int i = 0; i < presses; ++i) {
        const int before = fixture->heldConnections(silent);
        page->ui->CheckProxies_pushButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(fixture->heldConnections(silent) - before >= 2 * window, 30000);
        page->ui->stopChecking_pushButton->click();
    }
    QTRY_VERIFY_WITH_TIMEOUT(checkThreads(page).isEmpty(), 30000);
    QVERIFY2(sampler.extraThreads() <= presses + 12, qPrintable(QString::number(sampler.extraThreads())));
    QVERIFY2(sampler.extraDescriptors() <= 12 * window,
             qPrintable(QString::number(sampler.extraDescriptors())));
}

// Rows that pile up while the GUI thread is busy are shown a bounded number per pass of the
// event loop, not all in one long pass; the run ends for the page after the last of them.
void TestCheckRuns::burstOfRowsShownOverSeveralPasses()
{
    const quint16 closed = ProxyFixture::closedPort();
    QVERIFY(closed);
    QStringList entries;
    for (int i = 0; i < 200; ++i)
        entries << QStringLiteral("127.0.0.1:%1%2").arg(QString(i, '0')).arg(closed);
    setProxyList(entries);

    // Busy until the checker has reported every proxy: its run holds the country database open
    // from its start on the check thread until its end.
    page->ui->CheckProxies_pushButton->click();
    QElapsedTimer busy;
    busy.start();
    bool seenOpen = false;
    while (busy.elapsed() < 30000) {
        const bool open = holdsOpen(QStringLiteral("/GeoIP.dat"));
        seenOpen = seenOpen || open;
        if (seenOpen && !open)
            break;
        QThread::yieldCurrentThread();
    }
    QVERIFY(seenOpen);
    QVERIFY(!holdsOpen(QStringLiteral("/GeoIP.dat")));
    QCOMPARE(tree->topLevelItemCount(), 0);

    // The first pass that shows rows shows only some of them.
    busy.restart();
    while (tree->topLevelItemCount() == 0 && busy.elapsed() < 30000)
        QCoreApplication::processEvents();
    QVERIFY2(tree->topLevelItemCount() > 0 && tree->topLevelItemCount() < entries.size(),
             qPrintable(QString::number(tree->topLevelItemCount())));
    QVERIFY(page->isChecking());
    QTRY_VERIFY_WITH_TIMEOUT(!page->isChecking(), 30000);
    QCOMPARE(tree->topLevelItemCount(), entries.size());
    QCOMPARE(page->ui->ProxyChecking_progressBar->value(), entries.size());
}

QTEST_MAIN(TestCheckRuns)
#include "tst_checkruns.moc"
