/*
 * Moves proxies between the proxy list, the blacklist and files. Rows are exported as Latin-1
 * host:port lines, and imported files are handed to addProxyEntries in batches. Blacklisting
 * copies a row's host to the blacklist tree and drops its host:port key from proxySet. Rows are
 * removed through deleteProxyRows(), so their deletion cannot apply another row, and each removal
 * ends with Clear, which leaves no proxy applied.
 */
#include "proxy/proxy.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>

#include "notify/notification.h"
#include "pages/rulefile.h"
#include "shell/filedialogs.h"
#include "ui_proxy.h"

namespace {

const char* const fileFilter = "Any (*.*)";

// The number of lines per addProxyEntries call, so an import holds at most this many lines before
// handing them on.
constexpr int importBatchLines = 4096;

} // namespace

void Proxy::removeProxy()
{
    deleteProxyRows(ui->ProxyFetcherChecker_treeWidget->selectedItems());
    // The removed rows may include the applied one, so the proxy is cleared afterwards.
    ui->ClearProxy_pushButton->click();
}

void Proxy::on_AddBlacklistedProxies_pushButton_clicked()
{
    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    QTreeWidget* blacklist = ui->BlacklistedProxies_treeWidget;
    const QList<QTreeWidgetItem*> selected = tree->selectedItems();

    // With nothing selected, an empty editable row is added at the bottom and opened for typing.
    if (selected.isEmpty()) {
        auto* row = new QTreeWidgetItem(blacklist);
        row->setFlags(row->flags() | Qt::ItemIsEditable);
        blacklist->scrollToBottom();
        blacklist->editItem(row, 0);
        return;
    }

    for (QTreeWidgetItem* proxyRow : selected) {
        // Only the host goes to the blacklist, while the key removed is host:port, so the same
        // host on another port stays in proxySet.
        auto* row = new QTreeWidgetItem(blacklist, QStringList(proxyRow->text(0)));
        row->setFlags(row->flags() | Qt::ItemIsEditable);
        proxySet.remove(proxyRow->text(0) + QLatin1Char(':') + proxyRow->text(1));
    }
    deleteProxyRows(selected);
    tree->clearSelection();
    ui->ClearProxy_pushButton->click();
}

void Proxy::on_ExportProxies_pushButton_clicked()
{
    const QString path = FileDialogs::getSaveFileName(this, QStringLiteral("Save File"), QDir::currentPath(),
                                                      QString::fromLatin1(fileFilter));
    if (path.isEmpty())
        return;

    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    QList<QTreeWidgetItem*> rows = tree->selectedItems();
    if (rows.isEmpty()) {
        rows.reserve(tree->topLevelItemCount());
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            rows.append(tree->topLevelItem(i));
    }

    QByteArray bytes;
    for (QTreeWidgetItem* row : qAsConst(rows))
        bytes += (row->text(0) + QLatin1Char(':') + row->text(1)).toLatin1() + "\r\n";

    // The old file stays whole unless the new one was written completely.
    // Unbuffered, so that a short write shows here and not in a flush that nobody checks.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    // cancelWriting makes the following commit fail, so a short write keeps the old file and shows
    // no popup.
    if (file.write(bytes) != bytes.size())
        file.cancelWriting();
    if (!file.commit())
        return;

    popup(PopupEvent::ProxyExportComplete, QStringLiteral("Exported Proxies(s)"),
          "Exported " + QString::number(rows.size()) + " proxies(s) ...");
}

void Proxy::on_ImportProxies_pushButton_clicked()
{
    const QString path = FileDialogs::getOpenFileName(this, QStringLiteral("Open File"), QDir::currentPath(),
                                                      QString::fromLatin1(fileFilter));
    QFile file;
    if (RuleFile::openRegular(path, &file)) {
        showStatus(QStringLiteral("Importing proxies. Please wait ... "));
        // The popup reports how much proxySet grew across the import, e.g. 100 before and 130
        // after gives 30; an import that adds nothing shows no popup.
        const int before = proxySet.size();
        // Line by line, in batches: a file of any size, only its entries kept.
        QStringList batch;
        RuleFile::forEachLine(file, [this, &batch](const QString& line) {
            batch << line;
            if (batch.size() >= importBatchLines) {
                addProxyEntries(batch);
                batch.clear();
            }
        });
        // The last batch, shorter than importBatchLines or empty, is handed on here.
        addProxyEntries(batch);
        file.close();

        {
            // Blocked like deleteProxyRows(): losing the current row must not apply a neighbour.
            const QSignalBlocker blocker(ui->ProxyFetcherChecker_treeWidget);
            ui->ProxyFetcherChecker_treeWidget->clear();
        }
        showStatus(QString());

        // Export and Check are enabled whenever the set holds anything, even if this file added
        // nothing.
        if (!proxySet.isEmpty()) {
            const int added = proxySet.size() - before;
            if (added > 0) {
                popup(PopupEvent::ProxyImportComplete, QStringLiteral("Imported New Proxies(s)"),
                      "Imported " + QString::number(added) + " new proxies(s) ...");
                showStatus("Got " + QString::number(added) + " proxies.");
            }
            ui->ExportProxies_pushButton->setEnabled(true);
            ui->CheckProxies_pushButton->setEnabled(true);
        }
    }
    // Emitted on every click, including when no file was opened.
    emit readyForProxyChecking();
}

void Proxy::on_RemoveBlacklistedProxies_pushButton_clicked()
{
    // Entries dropped earlier stay out of the set until fetched or imported again.
    qDeleteAll(ui->BlacklistedProxies_treeWidget->selectedItems());
}
