#include "proxy/proxy.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWebSettings>

#include "notify/notification.h"
#include "proxy/listsourceload.h"
#include "proxy/proxysources.h"
#include "ui_proxy.h"

namespace {

// Reports received in the current fetch; Get Proxies resets it.
int fetchedSourceCount = 0;

} // namespace

void Proxy::on_GetProxies_pushButton_clicked()
{
    ui->ClearProxy_pushButton->click();
    ui->removeNotWorkingProxies_pushButton->setEnabled(false);
    ui->ProxyFetching_label->show();
    ui->ProxyFetching_progressBar->show();
    ui->ProxyFetching_progressBar->setValue(0);
    // Clear has just made this a no-proxy record: the lists are fetched directly.
    QNetworkProxy::setApplicationProxy(proxy);

    // The loads of an earlier fetch end here, and whatever they still report is not this fetch's.
    for (int source = 0; source < proxySourceCount; ++source) {
        sourceReported[source] = true;
        sourceTimers[source].stop();
        releaseListSource(source);
    }
    for (int source = 0; source < proxySourceCount; ++source) {
        sourceReported[source] = false;
        sourceBytes[source] = 0;
    }
    fetchedSourceCount = 0;

    popup(PopupEvent::ProxyFetchStart, QStringLiteral("Proxy Fetching Started"), QString());

    // In load order, the order of the sources, one process started per pass of the event loop:
    // each start forks the whole browser, which takes a while once it holds much memory.
    const int fetch = ++fetchGeneration;
    startListSource(0);
    for (int source = 1; source < proxySourceCount; ++source) {
        QTimer::singleShot(0, this, [this, fetch, source] {
            if (fetch == fetchGeneration && !sourceReported[source])
                startListSource(source);
        });
    }
}

void Proxy::startListSource(int source)
{
    // The web engine's global attributes reach the list page as they would reach a tab.
    QByteArray attributes;
    QWebSettings* web = QWebSettings::globalSettings();
    for (int a = 0; a <= QWebSettings::ErrorPageEnabled; ++a)
        attributes += web->testAttribute(QWebSettings::WebAttribute(a)) ? '1' : '0';
    auto* load = new ListSourceLoad(ProxySources::url(ProxySources::Source(source)), source,
                                    ProxySources::byteBudget(), ProxySources::memoryLimitMb(), attributes, this);
    listLoads[source] = load;
    connect(load, &ListSourceLoad::begun, this, [this, source] {
        if (!sourceReported[source])
            sourceTimers[source].start(ProxySources::timeLimitMs());
    });
    connect(load, &ListSourceLoad::received, this, [this, source](qint64 total) { listPageBytes(source, total); });
    connect(load, &ListSourceLoad::done, this, [this, source](bool ok, const QStringList& rows) {
        sourceRows[source] = rows;
        // Through the source's own slot, as every report goes.
        using Slot = void (Proxy::*)(bool);
        static const Slot reports[proxySourceCount] = {
            &Proxy::freeproxylist, &Proxy::samair, &Proxy::coolproxy, &Proxy::free_proxy_list,
            &Proxy::xroxy,         &Proxy::xroxy1, &Proxy::xroxy2,    &Proxy::proxy_list,
        };
        (this->*reports[source])(ok);
    });
    sourceTimers[source].start(ProxySources::startLimitMs());
    load->start();
}

void Proxy::releaseListSource(int source)
{
    ListSourceLoad* load = listLoads[source];
    listLoads[source] = nullptr;
    sourceRows[source].clear();
    if (!load)
        return;
    disconnect(load, nullptr, this, nullptr);
    load->dispose();
}

void Proxy::listPageReport(int source, bool ok)
{
    // One report per source and fetch: a load that reports late, or one whose source has already
    // been counted, is not read again.
    if (sourceReported[source])
        return;
    sourceReported[source] = true;
    sourceTimers[source].stop();
    const QStringList rows = sourceRows[source];
    releaseListSource(source);
    if (ok)
        addProxyEntries(rows);
    countSourceReport();
}

void Proxy::sourceFailed(int source)
{
    if (sourceReported[source])
        return;
    sourceReported[source] = true;
    sourceTimers[source].stop();
    sourceBytes[source] = 0;
    releaseListSource(source);
    countSourceReport();
}

void Proxy::listPageBytes(int source, qint64 total)
{
    if (sourceReported[source])
        return;
    sourceBytes[source] = total;
    qint64 held = 0;
    for (qint64 b : sourceBytes)
        held += b;
    if (held <= ProxySources::byteBudget())
        return;
    // Past the budget: the open source that holds the most goes, which is the endless one rather
    // than an ordinary page that happened to take the last bytes.
    int largest = source;
    for (int s = 0; s < proxySourceCount; ++s) {
        if (!sourceReported[s] && sourceBytes[s] > sourceBytes[largest])
            largest = s;
    }
    sourceFailed(largest);
}

void Proxy::countSourceReport()
{
    // A failed load counts too: the fetch completes once every source has reported.
    ++fetchedSourceCount;
    ui->ProxyFetching_progressBar->setValue(fetchedSourceCount);
    if (fetchedSourceCount < proxySourceCount)
        return;

    popup(PopupEvent::ProxyFetchComplete, QStringLiteral("Proxy Fetching Complete"),
          "Fetched " + QString::number(proxySet.size()) + " proxies(s) ...");
    emit readyForProxyChecking();
}

void Proxy::freeproxylist(bool ok)
{
    listPageReport(ProxySources::FreeProxyList, ok);
}

void Proxy::samair(bool ok)
{
    listPageReport(ProxySources::Samair, ok);
}

void Proxy::coolproxy(bool ok)
{
    listPageReport(ProxySources::CoolProxy, ok);
}

void Proxy::free_proxy_list(bool ok)
{
    listPageReport(ProxySources::Free_Proxy_List, ok);
}

void Proxy::xroxy(bool ok)
{
    listPageReport(ProxySources::Xroxy, ok);
}

void Proxy::xroxy1(bool ok)
{
    listPageReport(ProxySources::Xroxy1, ok);
}

void Proxy::xroxy2(bool ok)
{
    listPageReport(ProxySources::Xroxy2, ok);
}

void Proxy::proxy_list(bool ok)
{
    listPageReport(ProxySources::Proxy_List, ok);
}
