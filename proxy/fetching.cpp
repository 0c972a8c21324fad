#include "proxy/proxy.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include "notify/notification.h"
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
    fetchedSourceCount = 0;

    popup(PopupEvent::ProxyFetchStart, QStringLiteral("Proxy Fetching Started"), QString());

    using namespace ProxySources;
    const std::pair<QWebPage*, Source> loads[] = {
        {freeproxylistPage, FreeProxyList}, {samairPage, Samair}, {coolproxyPage, CoolProxy},
        {free_proxy_listPage, Free_Proxy_List}, {xroxyPage, Xroxy}, {xroxy1Page, Xroxy1},
        {xroxy2Page, Xroxy2}, {proxy_listPage, Proxy_List},
    };
    for (const auto& load : loads)
        load.first->mainFrame()->load(url(load.second));
}

void Proxy::listPageReport(QWebPage* page, int source, bool ok)
{
    if (ok) {
        addProxyEntries(ProxySources::scrape(page->mainFrame()->documentElement(),
                                             ProxySources::rule(ProxySources::Source(source))));
    }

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
