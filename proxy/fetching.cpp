#include "proxy/proxy.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include "notify/notification.h"
#include "proxy/listpage.h"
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

    // The loads of an earlier fetch (a blank page's included) end here, and whatever they still
    // report is not this fetch's.
    for (int source = 0; source < proxySourceCount; ++source) {
        sourceReported[source] = true;
        listPages[source]->stop();
    }
    for (int source = 0; source < proxySourceCount; ++source) {
        sourceReported[source] = false;
        sourceBytes[source] = 0;
    }
    fetchedSourceCount = 0;

    popup(PopupEvent::ProxyFetchStart, QStringLiteral("Proxy Fetching Started"), QString());

    using namespace ProxySources;
    const std::pair<QWebPage*, Source> loads[] = {
        {freeproxylistPage, FreeProxyList}, {samairPage, Samair}, {coolproxyPage, CoolProxy},
        {free_proxy_listPage, Free_Proxy_List}, {xroxyPage, Xroxy}, {xroxy1Page, Xroxy1},
        {xroxy2Page, Xroxy2}, {proxy_listPage, Proxy_List},
    };
    fetchTimer.start(timeLimitMs());
    for (const auto& load : loads)
        static_cast<ListPage*>(load.first)->open(url(load.second));
}

void Proxy::listPageReport(QWebPage* page, int source, bool ok)
{
    // One report per source and fetch: a page that reloads itself, or one whose source has
    // already been counted, is not read again.
    if (sourceReported[source])
        return;
    sourceReported[source] = true;
    listPages[source]->close();
    if (ok) {
        addProxyEntries(ProxySources::scrape(page->mainFrame()->documentElement(),
                                             ProxySources::rule(ProxySources::Source(source))));
    }
    countSourceReport();
}

void Proxy::sourceFailed(int source)
{
    if (sourceReported[source])
        return;
    sourceReported[source] = true;
    sourceBytes[source] = 0;
    listPages[source]->discard();
    countSourceReport();
}

void Proxy::listPageBytes(int source, qint64 bytes)
{
    if (sourceReported[source])
        return;
    sourceBytes[source] += bytes;
    qint64 held = 0;
    for (qint64 b : sourceBytes)
        held += b;
    if (held <= ProxySources::byteBudget())
        return;
    // Past the budget: the open page that holds the most goes, which is the endless one rather
    // than an ordinary page that happened to take the last bytes.
    int largest = source;
    for (int s = 0; s < proxySourceCount; ++s) {
        if (!sourceReported[s] && sourceBytes[s] > sourceBytes[largest])
            largest = s;
    }
    sourceFailed(largest);
}

void Proxy::fetchTimedOut()
{
    for (int source = 0; source < proxySourceCount; ++source)
        sourceFailed(source);
}

void Proxy::countSourceReport()
{
    // A failed load counts too: the fetch completes once every source has reported.
    ++fetchedSourceCount;
    ui->ProxyFetching_progressBar->setValue(fetchedSourceCount);
    if (fetchedSourceCount < proxySourceCount)
        return;

    fetchTimer.stop();
    popup(PopupEvent::ProxyFetchComplete, QStringLiteral("Proxy Fetching Complete"),
          "Fetched " + QString::number(proxySet.size()) + " proxies(s) ...");
    emit readyForProxyChecking();
}

void Proxy::freeproxylist(bool ok)
{
    listPageReport(freeproxylistPage, ProxySources::FreeProxyList, ok);
}

void Proxy::samair(bool ok)
{
    listPageReport(samairPage, ProxySources::Samair, ok);
}

void Proxy::coolproxy(bool ok)
{
    listPageReport(coolproxyPage, ProxySources::CoolProxy, ok);
}

void Proxy::free_proxy_list(bool ok)
{
    listPageReport(free_proxy_listPage, ProxySources::Free_Proxy_List, ok);
}

void Proxy::xroxy(bool ok)
{
    listPageReport(xroxyPage, ProxySources::Xroxy, ok);
}

void Proxy::xroxy1(bool ok)
{
    listPageReport(xroxy1Page, ProxySources::Xroxy1, ok);
}

void Proxy::xroxy2(bool ok)
{
    listPageReport(xroxy2Page, ProxySources::Xroxy2, ok);
}

void Proxy::proxy_list(bool ok)
{
    listPageReport(proxy_listPage, ProxySources::Proxy_List, ok);
}
