#include "proxy/proxy.h"

#include "ui_proxy.h"

void Proxy::removeProxy()
{
}

void Proxy::on_AddBlacklistedProxies_pushButton_clicked()
{
}

void Proxy::on_ExportProxies_pushButton_clicked()
{
}

void Proxy::on_ImportProxies_pushButton_clicked()
{
}

void Proxy::on_RemoveBlacklistedProxies_pushButton_clicked()
{
}
