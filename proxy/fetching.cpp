#include "proxy/proxy.h"

#include "ui_proxy.h"

void Proxy::on_GetProxies_pushButton_clicked()
{
}

void Proxy::freeproxylist(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::samair(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::coolproxy(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::free_proxy_list(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::xroxy(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::xroxy1(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::xroxy2(bool ok)
{
    Q_UNUSED(ok);
}

void Proxy::proxy_list(bool ok)
{
    Q_UNUSED(ok);
}
