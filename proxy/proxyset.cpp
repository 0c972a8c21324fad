/*
 * Keeps the class's set of proxy entries, text of the form host:port, and shows it in the fetcher
 * tree. An entry is refused when its host, the text before the first colon, exactly matches column
 * 0 of a blacklist row. The single add scans the blacklist each time; the batch add reads it once
 * into a set. proxyListReady() rebuilds the tree from the set, one column per colon-separated
 * part, and enables the proxy-hopping controls only while rows exist.
 */
#include "proxy/proxy.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

#include "ui_proxy.h"

namespace {

// The host part is the text before the first colon, or the whole entry; exact, case-sensitive.
QString hostOf(const QString& entry)
{
    return entry.section(QLatin1Char(':'), 0, 0);
}

} // namespace

QSet<QString> Proxy::blacklistedHosts() const
{
    QSet<QString> hosts;
    QTreeWidget* blacklist = ui->BlacklistedProxies_treeWidget;
    hosts.reserve(blacklist->topLevelItemCount());
    for (int i = 0; i < blacklist->topLevelItemCount(); ++i)
        hosts.insert(blacklist->topLevelItem(i)->text(0));
    return hosts;
}

bool Proxy::isBlacklisted(const QString& entry) const
{
    const QString host = hostOf(entry);
    QTreeWidget* blacklist = ui->BlacklistedProxies_treeWidget;
    for (int i = 0; i < blacklist->topLevelItemCount(); ++i) {
        if (blacklist->topLevelItem(i)->text(0) == host)
            return true;
    }
    return false;
}

bool Proxy::addProxyEntry(const QString& entry)
{
    // False for a blacklisted host or an entry already held; true once inserted.
    if (isBlacklisted(entry) || proxySet.contains(entry))
        return false;
    proxySet.insert(entry);
    return true;
}

void Proxy::addProxyEntries(const QStringList& entries)
{
    // The blacklist is read once per batch, not once per row.
    const QSet<QString> blocked = blacklistedHosts();
    proxySet.reserve(proxySet.size() + entries.size());
    for (const QString& entry : entries) {
        // Duplicates collapse in the set; nothing reports which entries were dropped.
        if (!blocked.contains(hostOf(entry)))
            proxySet.insert(entry);
    }
}

void Proxy::proxyListReady()
{
    ui->ProxyFetching_label->hide();
    ui->ProxyFetching_progressBar->hide();
    ui->ProxyFetching_progressBar->setValue(0);

    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    // Cleared even when the set is empty; proxyList is then left as it was.
    tree->clear();
    if (!proxySet.isEmpty()) {
        // Sorted once at the end, not at every row.
        const bool sorting = tree->isSortingEnabled();
        tree->setSortingEnabled(false);
        QList<QTreeWidgetItem*> rows;
        rows.reserve(proxySet.size());
        for (const QString& entry : qAsConst(proxySet))
            rows.append(new QTreeWidgetItem(entry.split(QLatin1Char(':'), Qt::SkipEmptyParts)));
        tree->addTopLevelItems(rows);
        tree->setSortingEnabled(sorting);
        proxyList = proxySet.values();
    }

    const bool hasRows = tree->topLevelItemCount() > 0;
    for (QWidget* widget : {static_cast<QWidget*>(ui->ProxyHoppingTimed_radioButton),
                            static_cast<QWidget*>(ui->ProxyHopping_spinBox), static_cast<QWidget*>(ui->ProxyHopping_label),
                            static_cast<QWidget*>(ui->ProxyHopping_pushButton),
                            static_cast<QWidget*>(ui->ProxyHoppingPageLoad_radioButton)})
        widget->setEnabled(hasRows);
}
