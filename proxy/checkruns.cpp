#include "proxy/proxy.h"

#include "ui_proxy.h"

bool Proxy::isChecking() const
{
    return !workerThread.isNull();
}

void Proxy::on_CheckProxies_pushButton_clicked()
{
}

void Proxy::on_stopChecking_pushButton_clicked()
{
}

void Proxy::dataReady(const QStringList& data, const QColor& color)
{
    Q_UNUSED(data);
    Q_UNUSED(color);
}

void Proxy::slot_allProxiesFinished()
{
}

void Proxy::on_removeNotWorkingProxies_pushButton_clicked()
{
}
