/*
 * Runs the proxy check on a Worker moved to its own thread, and feeds its results into the results
 * tree in batches. Each run gets a fresh receiver object that identifies it. The queued handlers
 * append rows or mark the end only while runReceiver is still that object, then start rowTimer.
 * showPendingRows drains the queue a batch at a time and ends the run once the worker is done and
 * no rows are left. endRunForPage clears every piece of per-run state, and isChecking reports
 * whether runReceiver is set.
 */
#include "proxy/proxy.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "proxy/worker.h"
#include "ui_proxy.h"

namespace {

// Result rows received in the current run.
int checkProgressCount = 0;

// Rows shorter than this get empty cells from value(), and longer ones are cut.
constexpr int resultColumns = 7;

// Each costs a sorted insertion into the tree.
constexpr int rowsPerPass = 50;

}  // namespace

bool Proxy::isChecking() const
{
    return runReceiver != nullptr;
}

void Proxy::on_CheckProxies_pushButton_clicked()
{
    // A second click during a run is ignored.
    if (isChecking())
        return;

    ui->removeNotWorkingProxies_pushButton->setEnabled(false);
    ui->ProxyChecking_label->show();
    ui->ProxyChecking_progressBar->show();
    ui->stopChecking_pushButton->show();

    checkProgressCount = 0;
    // dataReady steps the bar once per row shown, and slot_allProxiesFinished fills it however
    // many rows came.
    ui->ProxyChecking_progressBar->setMaximum(proxyList.size());
    ui->ProxyChecking_progressBar->setValue(0);

    ui->ProxyFetcherChecker_treeWidget->clear();
    ui->ClearProxy_pushButton->click();

    auto* checker = new Worker(proxyList);
    auto* thread = new QThread(this);
    checker->moveToThread(thread);
    workerThread = thread;
    runStop = checker->stopRequest();

    connect(thread, &QThread::started, checker, &Worker::doWork);
    // The thread quits on either signal, but only finished deletes the checker; the thread deletes
    // itself once stopped.
    connect(checker, &Worker::finished, thread, &QThread::quit);
    connect(checker, &Worker::allProxiesFinished, thread, &QThread::quit);
    connect(checker, &Worker::finished, checker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(this, &Proxy::abortConnections, checker, &Worker::slot_abortConnections);

    // Rows and the end arrive queued. Events already queued when the run is cut off are
    // dropped too: each handler first checks that its run is still the page's.
    QObject* receiver = new QObject(this);
    runReceiver = receiver;
    runRows = connect(checker, &Worker::dataReady, receiver, [this, receiver](const QStringList& data, const QColor& color) {
        if (runReceiver != receiver)
            return;
        pendingRows.append({data, color});
        rowTimer.start();
    });
    runEnd = connect(checker, &Worker::allProxiesFinished, receiver, [this, receiver] {
        if (runReceiver != receiver)
            return;
        runEndPending = true;
        rowTimer.start();
    });

    thread->start(QThread::TimeCriticalPriority);
}

void Proxy::on_stopChecking_pushButton_clicked()
{
    if (!isChecking())
        return;
    // Held in a QPointer because the thread deletes itself when it finishes.
    const QPointer<QThread> thread = workerThread;
    // Seen by the checker at once, also inside a latency probe; the queued abort follows.
    if (runStop)
        runStop->store(true);
    disconnect(runRows);
    disconnect(runEnd);
    emit abortConnections();
    emit allProxiesFinished();
    if (thread)
        thread->quit();
}

void Proxy::endRunForPage()
{
    disconnect(runRows);
    disconnect(runEnd);
    // Deleted later; with runReceiver reset, any handler of it still queued returns early.
    if (runReceiver)
        runReceiver->deleteLater();
    runReceiver = nullptr;
    workerThread = nullptr;
    runStop.reset();
    pendingRows.clear();
    runEndPending = false;
    rowTimer.stop();
}

void Proxy::showPendingRows()
{
    // With 120 rows waiting, the passes show 50, 50 and 20, restarting rowTimer between them. The
    // end is handled only on the pass that empties the list.
    const int shown = qMin(rowsPerPass, pendingRows.size());
    for (int i = 0; i < shown; ++i)
        dataReady(pendingRows.at(i).data, pendingRows.at(i).color);
    pendingRows.erase(pendingRows.begin(), pendingRows.begin() + shown);
    if (!pendingRows.isEmpty())
        rowTimer.start();
    else if (runEndPending)
        slot_allProxiesFinished();
}

void Proxy::dataReady(const QStringList& data, const QColor& color)
{
    ++checkProgressCount;
    ui->ProxyChecking_progressBar->setValue(checkProgressCount);

    QStringList texts;
    for (int i = 0; i < resultColumns; ++i)
        texts << data.value(i).trimmed();
    auto* row = new QTreeWidgetItem(texts);
    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    for (int i = 0; i < tree->columnCount(); ++i)
        row->setForeground(i, color);
    // Filled before it joins the tree, so a sorted tree places it once.
    tree->addTopLevelItem(row);
}

void Proxy::slot_allProxiesFinished()
{
    endRunForPage();
    ui->ProxyChecking_progressBar->setValue(ui->ProxyChecking_progressBar->maximum());
    ui->removeNotWorkingProxies_pushButton->setEnabled(true);
    ui->ProxyChecking_label->hide();
    ui->ProxyChecking_progressBar->hide();
    ui->stopChecking_pushButton->hide();
}

void Proxy::on_removeNotWorkingProxies_pushButton_clicked()
{
    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        // A row stays only if column 2 starts with "200 ", column 5 with "Yes", and column 6 with
        // Anonymous or High-anonymous. Any other row is selected, and nothing is deselected.
        if (!row->text(2).startsWith(QLatin1String("200 ")) || !row->text(5).startsWith(QLatin1String("Yes")))
            row->setSelected(true);
        if (!row->text(6).startsWith(QLatin1String("Anonymous"))
            && !row->text(6).startsWith(QLatin1String("High-anonymous")))
            row->setSelected(true);
    }
    // The user's own selection goes too.
    deleteProxyRows(tree->selectedItems());
}
