// Cost of the tracker step per request, and of a page load with the blocker on and off.
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_filter [-iterations N]
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QtTest>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "filter/mynetworkaccessmanager.h"
#include "httpserver.h"
#include "pages/trackerblocker.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_trackerblocker.h"

namespace {

QStringList makeRules(int count)
{
    QStringList rules;
    for (int i = 0; i < count; ++i)
        rules << QStringLiteral("^(.+\\.)?tracker%1\\.example$").arg(i);
    return rules;
}

void fill(QTreeWidget* tree, const QStringList& rules)
{
    tree->clear();
    QList<QTreeWidgetItem*> rows;
    for (const QString& rule : rules) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, rule);
        row->setCheckState(0, Qt::Checked);
        rows << row;
    }
    tree->addTopLevelItems(rows);
}

// The rule walk with every pattern compiled again at each request: the cost to compare against.
QString compileEveryTime(QTreeWidget* rules, const QUrl& url)
{
    const QString host = url.host(QUrl::FullyDecoded);
    const QString path = url.path(QUrl::FullyDecoded);
    const int count = rules->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        const QTreeWidgetItem* row = rules->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked)
            continue;
        const QString pattern = row->text(0);
        const QString subject = pattern.startsWith('.') ? path : pattern.startsWith('^') ? host : host + path;
        QRegularExpression expression(pattern);
        if (expression.isValid() && expression.match(subject).hasMatch())
            return pattern;
    }
    return QString();
}

} // namespace

class bench_Filter : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void pageLoad_data();
    void pageLoad();
};

void bench_Filter::decision_data()
{
    QTest::addColumn<int>("rules");
    QTest::addColumn<bool>("lastMatches");
    QTest::addColumn<bool>("compiledOnce");
    for (int rules : {100, 1000, 10000})
        for (bool lastMatches : {false, true})
            for (bool compiledOnce : {true, false}) {
                const QString name = QStringLiteral("%1 rules, %2, %3")
                                         .arg(rules)
                                         .arg(lastMatches ? "last matches" : "none matches")
                                         .arg(compiledOnce ? "compiled once" : "compiled per request");
                QTest::newRow(qPrintable(name)) << rules << lastMatches << compiledOnce;
            }
}

void bench_Filter::decision()
{
    QFETCH(int, rules);
    QFETCH(bool, lastMatches);
    QFETCH(bool, compiledOnce);
    QTreeWidget tree;
    fill(&tree, makeRules(rules));
    const QUrl url(lastMatches ? QStringLiteral("http://cdn.tracker%1.example/pixel.gif").arg(rules - 1)
                               : QStringLiteral("http://www.site.example/index.html"));
    // Compile outside the measurement: the first request of a session pays for it once.
    MyNetworkAccessManager::matchingTrackerRule(&tree, url);
    QString found;
    if (compiledOnce) {
        QBENCHMARK { found = MyNetworkAccessManager::matchingTrackerRule(&tree, url); }
    } else {
        QBENCHMARK { found = compileEveryTime(&tree, url); }
    }
    QCOMPARE(found.isNull(), !lastMatches);
}

void bench_Filter::pageLoad_data()
{
    QTest::addColumn<bool>("blocking");
    QTest::newRow("blocker off") << false;
    QTest::newRow("blocker on, 1000 rules") << true;
}

void bench_Filter::pageLoad()
{
    QFETCH(bool, blocking);
    HttpServer server;
    const QByteArray pixel = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");
    QByteArray body = "<html><head><title>many</title></head><body>";
    for (int i = 0; i < 200; ++i) {
        server.setPage(QStringLiteral("/img/%1.png").arg(i), pixel, "image/png");
        body += "<img src='/img/" + QByteArray::number(i) + ".png'>";
    }
    server.setPage("/many", body + "</body></html>");
    QVERIFY(server.start());

    TestWorkdir dir(QStringLiteral("[general_settings]\nhome_page=about:blank\nauto_load_images=true\n"
                                   "[tracker_blocker]\nblock_trackers=%1\n")
                        .arg(blocking ? "true" : "false"));
    MainWindow window;
    fill(findPage<trackerblocker>(&window)->ui->TrackerBlockerRules_treeWidget, makeRules(1000));
    Browser* tab = window.currentBrowser();
    int round = 0;
    QBENCHMARK {
        QWebSettings::clearMemoryCaches();
        QSignalSpy loaded(tab->webView(), SIGNAL(loadFinished(bool)));
        tab->webView()->load(server.url("/many?" + QString::number(round++)));
        QVERIFY(loaded.wait(30000));
    }
}

QTEST_MAIN(bench_Filter)
#include "bench_filter.moc"
