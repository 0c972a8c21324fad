// The Tracker Blocker page with a real-world rules file: start-up, loading, Save, Import, Export,
// and how long the window stands still when a rule is toggled, edited, re-sorted or removed,
// together with the request decided right after the change.
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_rules [testfunction[:row]]
// Reads the lists of Debian's webext-ublock-origin-firefox package.
#include <QAction>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QProcess>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <vector>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pages/trackerblocker.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "trackercorpus.h"
#include "ui_trackerblocker.h"

namespace {

const int kRules = 50000;

double msSince(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray fileOf(const QStringList& rules)
{
    QByteArray content;
    for (const QString& rule : rules)
        content += rule.toUtf8() + "\r\n";
    return content;
}

QAction* menuAction(QTreeWidget* tree, const QString& text)
{
    for (QAction* action : tree->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// A home page with a few resources, so that start-up runs the filter too.
struct HomePage {
    HomePage()
    {
        server.setImagesPage("/home", 20);
    }
    // Serves from a thread of its own, as a site does: never from the GUI thread measured.
    HttpServer server{HttpServer::Http, HttpServer::OwnThread};
};

} // namespace

class bench_Rules : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void startUp_data();
    void startUp();
    void fileOperations_data();
    void fileOperations();
    void changes_data();
    void changes();

private:
    QString config(const QString& rulesFile) const
    {
        return QStringLiteral("[general_settings]\nhome_page=%1\nauto_load_images=true\n"
                              "[tracker_blocker]\nblock_trackers=true\ntracker_blocker_file=%2\n")
            .arg(home.server.url("/home").toString(), rulesFile);
    }
    QStringList rules;  // the first kRules real-world rules
    QStringList more;   // further rules, for imports of new rules
    HomePage home;
};

void bench_Rules::initTestCase()
{
    const QStringList all = TrackerCorpus::rules(kRules + 25000);
    if (all.size() < kRules + 25000)
        QSKIP("the lists of webext-ublock-origin-firefox are not installed (make deps)");
    rules = all.mid(0, kRules);
    more = all.mid(kRules);
    QVERIFY(home.server.start());
}

void bench_Rules::cleanup()
{
    FileDialogs::clearAnswer();
}

// Start-up with and without the rules file, the two by turns, each figure the median of its
// runs: the whole program (started afresh, from launch until its home page has loaded) and a
// window made inside this already running program (construction until the home page has loaded).
void bench_Rules::startUp_data()
{
    QTest::addColumn<bool>("program");
    QTest::newRow("program launch") << true;
    QTest::newRow("window in a running program") << false;
}

void bench_Rules::startUp()
{
    QFETCH(bool, program);
    TestWorkdir files;
    files.writeFile("rules.txt", fileOf(rules));
    const QString rulesFile = files.filePath("rules.txt");
    const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/startup_probe");
    std::vector<double> without, with;
    // Many rounds: on a shared machine single starts vary by tens of milliseconds.
    for (int round = 0; round < 16; ++round) {
        for (bool withRules : {false, true}) {
            TestWorkdir dir(config(withRules ? rulesFile : QString()));
            QElapsedTimer timer;
            double ms = 0;
            if (program) {
                QProcess process;
                process.setWorkingDirectory(dir.path());
                QSignalSpy finished(&process, SIGNAL(finished(int,QProcess::ExitStatus)));
                // Waits in the event loop, which serves the home page: a busy wait would take
                // one of the cores the program being started needs.
                QByteArray out;
                QEventLoop waiting;
                connect(&process, &QProcess::readyReadStandardOutput, &waiting, [&] {
                    out += process.readAllStandardOutput();
                    if (out.contains('\n'))
                        waiting.quit();
                });
                connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &waiting,
                        &QEventLoop::quit);
                QTimer::singleShot(60000, &waiting, &QEventLoop::quit);
                timer.start();
                process.start(probe, QStringList());
                waiting.exec();
                ms = msSince(timer);
                out += process.readAllStandardOutput();
                QVERIFY(finished.count() > 0 || finished.wait(60000));
                QCOMPARE(out.trimmed(), QByteArray("loaded"));
            } else {
                timer.start();
                auto* window = new MainWindow;
                window->setWindowState(Qt::WindowMaximized);
                window->show();
                QSignalSpy loaded(window->currentBrowser()->webView(), SIGNAL(loadFinished(bool)));
                QVERIFY(loaded.wait(60000));
                ms = msSince(timer);
                const int rows =
                    findPage<trackerblocker>(window)->ui->TrackerBlockerRules_treeWidget->topLevelItemCount();
                QCOMPARE(rows, withRules ? kRules : 0);
                delete window;
            }
            if (round > 0) // the first round warms up the disk cache and the engine
                (withRules ? with : without).push_back(ms);
        }
    }
    const double a = median(without), b = median(with);
    qInfo("start-up (%s) to the home page loaded: without a rules file %.0f ms, with %d rules %.0f ms, ratio %.2f",
          program ? "program launch" : "window in a running program", a, kRules, b, b / a);
}

void bench_Rules::fileOperations_data()
{
    QTest::addColumn<QString>("operation");
    for (const char* op : {"load (Browse)", "Save", "Export all", "Export 1000 selected",
                           "Import 50000 rules already listed", "Import 25000 new rules"})
        QTest::newRow(op) << QString::fromLatin1(op);
}

// One operation on a page that holds the 50,000 rules; reported: the time the button takes,
// then the first request decided after it.
void bench_Rules::fileOperations()
{
    QFETCH(QString, operation);
    TestWorkdir dir;
    dir.writeFile("rules.txt", fileOf(rules));
    dir.writeFile("more.txt", fileOf(more));
    dir.writeConfig(config(operation.startsWith("load") ? QString() : dir.filePath("rules.txt")));
    MainWindow window;
    trackerblocker* page = findPage<trackerblocker>(&window);
    QTreeWidget* tree = page->ui->TrackerBlockerRules_treeWidget;
    const QUrl url(QStringLiteral("https://www.ordinary-site.example/articles/today.html"));
    MyNetworkAccessManager::matchingTrackerRule(tree, url);

    QString answer = dir.filePath("rules.txt");
    if (operation.startsWith("Export"))
        answer = dir.filePath("export.txt");
    else if (operation.contains("new"))
        answer = dir.filePath("more.txt");
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return answer; });
    QAbstractButton* button = operation.startsWith("load")     ? page->ui->TrackerBlockerFile_pushButton
                              : operation.startsWith("Save")   ? page->ui->TrackerBlockerSave_pushButton
                              : operation.startsWith("Export") ? page->ui->TrackerBlockerExportRules_pushButton
                                                               : page->ui->TrackerBlockerImportRules_pushButton;
    if (operation.contains("selected"))
        for (int i = 0; i < 1000; ++i)
            tree->topLevelItem(i * 37)->setSelected(true);

    QElapsedTimer timer;
    timer.start();
    button->click();
    QCoreApplication::processEvents();
    const double opMs = msSince(timer);
    timer.restart();
    MyNetworkAccessManager::matchingTrackerRule(tree, url);
    const double nextMs = msSince(timer);
    qInfo("%s: %.1f ms; the next request %.1f ms; rows now %d", qPrintable(operation), opMs, nextMs,
          tree->topLevelItemCount());
}

void bench_Rules::changes_data()
{
    QTest::addColumn<QString>("change");
    for (const char* change : {"toggle one rule off", "toggle one rule on", "edit one rule", "sort descending",
                               "sort ascending", "remove 1 row", "remove 100 rows", "add a rule"})
        QTest::newRow(change) << QString::fromLatin1(change);
}

// A change on a page with the 50,000 rules, and the request decided right after it: the
// longest stretch the window stands still is the larger of the two.
void bench_Rules::changes()
{
    QFETCH(QString, change);
    TestWorkdir dir;
    dir.writeFile("rules.txt", fileOf(rules));
    dir.writeConfig(config(dir.filePath("rules.txt")));
    MainWindow window;
    trackerblocker* page = findPage<trackerblocker>(&window);
    QTreeWidget* tree = page->ui->TrackerBlockerRules_treeWidget;
    window.show();
    const QUrl url(QStringLiteral("https://www.ordinary-site.example/articles/today.html"));
    MyNetworkAccessManager::matchingTrackerRule(tree, url);
    if (change == "toggle one rule on")
        tree->topLevelItem(kRules / 2)->setCheckState(0, Qt::Unchecked);
    if (change == "sort ascending")
        tree->header()->setSortIndicator(0, Qt::DescendingOrder);
    QCoreApplication::processEvents();
    MyNetworkAccessManager::matchingTrackerRule(tree, url);

    std::vector<double> changeMs, nextMs;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        QTreeWidgetItem* row = tree->topLevelItem(kRules / 2 + round);
        if (change.startsWith("toggle")) {
            row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        } else if (change == "edit one rule") {
            row->setText(0, QStringLiteral("^(.+\\.)?edited-%1\\.example$").arg(round));
        } else if (change.startsWith("sort")) {
            const Qt::SortOrder order = tree->header()->sortIndicatorOrder();
            tree->header()->setSortIndicator(0, order == Qt::AscendingOrder ? Qt::DescendingOrder
                                                                            : Qt::AscendingOrder);
        } else if (change.startsWith("remove")) {
            tree->clearSelection();
            const int count = change.contains("100") ? 100 : 1;
            for (int i = 0; i < count; ++i)
                tree->topLevelItem(kRules / 4 + i * 97)->setSelected(true);
            timer.restart();
            menuAction(tree, "Remove tracker blocker rule ...")->trigger();
        } else if (change == "add a rule") {
            menuAction(tree, "Add tracker blocker rule ...")->trigger();
        }
        QCoreApplication::processEvents();
        changeMs.push_back(msSince(timer));
        timer.restart();
        MyNetworkAccessManager::matchingTrackerRule(tree, url);
        nextMs.push_back(msSince(timer));
        if (change == "add a rule" || change == "edit one rule")
            tree->closePersistentEditor(tree->currentItem());
    }
    qInfo("%s: the change %.1f ms (median of 5, max %.1f), the next request %.1f ms (max %.1f)",
          qPrintable(change), median(changeMs), *std::max_element(changeMs.begin(), changeMs.end()),
          median(nextMs), *std::max_element(nextMs.begin(), nextMs.end()));
}

QTEST_MAIN(bench_Rules)
#include "bench_rules.moc"
