/*
 * Applies the host and port in the proxy form as the application-wide Qt proxy, and fills that
 * form from rows of the proxy list, picked by the user or drawn at random while hopping. A row
 * that becomes current copies its host and port into the form and clicks Set, so it is applied at
 * once. Rows are deleted with the tree's signals blocked, so losing the current row applies no
 * neighbour. Clear resets both the form and the application proxy to no proxy on port 80.
 */
#include "proxy/proxy.h"

#include <QButtonGroup>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>

#include "ui_proxy.h"

void Proxy::on_SetProxy_pushButton_clicked()
{
    // An empty host leaves the application proxy as it was.
    if (ui->Proxy_lineEdit->text().isEmpty())
        return;

    // With neither radio button checked, proxy keeps the type it already had.
    if (ui->ProxyTypeHTTP_radioButton->isChecked())
        proxy.setType(QNetworkProxy::HttpProxy);
    if (ui->ProxyTypeSOCKS5_radioButton->isChecked())
        proxy.setType(QNetworkProxy::Socks5Proxy);
    proxy.setHostName(ui->Proxy_lineEdit->text());
    proxy.setPort(quint16(ui->Proxy_spinBox->value()));
    proxy.setUser(ui->ProxyUsername_lineEdit->text());
    proxy.setPassword(ui->ProxyPassword_lineEdit->text());
    QNetworkProxy::setApplicationProxy(proxy);

    QString status;
    if (hopTimer.isActive())
        status += QStringLiteral("Random proxy hopping timer started. Hopping to next random proxy in ") +
                  QString::number(ui->ProxyHopping_spinBox->value()) + QStringLiteral(" seconds ...\n");
    if (ui->ProxyHoppingPageLoad_radioButton->isChecked())
        status += QStringLiteral("Random proxy hopping per page request active.\n");
    status += QStringLiteral("Current Proxy: ") + proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
    showStatus(status);
}

void Proxy::on_ClearProxy_pushButton_clicked()
{
    ui->Proxy_lineEdit->clear();
    ui->Proxy_spinBox->setValue(80);
    ui->ProxyUsername_lineEdit->clear();
    ui->ProxyPassword_lineEdit->clear();

    // The current row stays current: a hop onto it applies nothing.
    ui->ProxyFetcherChecker_treeWidget->clearSelection();

    showStatus(QString());

    proxy.setType(QNetworkProxy::NoProxy);
    proxy.setHostName(QString());
    proxy.setUser(QString());
    proxy.setPassword(QString());
    proxy.setPort(80);
    QNetworkProxy::setApplicationProxy(proxy);
}

void Proxy::on_ProxyFetcherChecker_treeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    Q_UNUSED(previous);
    if (!current)
        return;
    ui->Proxy_lineEdit->setText(current->text(0));
    bool ok = false;
    const uint port = current->text(1).toUInt(&ok, 10);
    // A port that is not a decimal number becomes 0, and one above the spin box's maximum is
    // clamped to it, e.g. 99999 with a maximum of 65535 gives 65535.
    ui->Proxy_spinBox->setValue(ok ? int(qMin(port, uint(ui->Proxy_spinBox->maximum()))) : 0);
    ui->SetProxy_pushButton->click();
}

void Proxy::randomProxy()
{
    if (ui->ProxyFetcherChecker_treeWidget->topLevelItemCount() > 0)
        selectRandomProxyRow();
}

void Proxy::selectRandomProxyRow()
{
    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    const int rows = tree->topLevelItemCount();
    if (rows == 0)
        return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const uint draw = uint(qrand());
    QT_WARNING_POP
    // Applied only through currentItemChanged: picking the current row again changes nothing.
    tree->setCurrentItem(tree->topLevelItem(int(draw % uint(rows))));
}

void Proxy::deleteProxyRows(const QList<QTreeWidgetItem*>& rows)
{
    // Without the blocker, deleting the current row would make another row current, and
    // currentItemChanged would apply it.
    const QSignalBlocker blocker(ui->ProxyFetcherChecker_treeWidget);
    qDeleteAll(rows);
}

void Proxy::on_ProxyHopping_pushButton_clicked()
{
    if (!hopTimer.isActive()) {
        // The spin box holds seconds and the timer takes milliseconds; the first hop is made at
        // once rather than after one interval.
        hopTimer.start(ui->ProxyHopping_spinBox->value() * 1000);
        ui->ProxyHopping_pushButton->setText(QStringLiteral("Stop"));
        randomProxy();
    } else {
        stopHopping();
    }
}

void Proxy::stopHopping()
{
    hopTimer.stop();
    ui->ProxyHopping_pushButton->setText(QStringLiteral("Start"));
    // Clicking Clear drops the proxy the last hop applied, so stopping leaves no proxy in use.
    ui->ClearProxy_pushButton->click();
    showStatus(QStringLiteral("Random proxy hopping timer stopped."));
}

void Proxy::proxyHoppingbuttonClicked(int id)
{
    const QList<QWidget*> hoppingWidgets = {ui->ProxyHopping_spinBox, ui->ProxyHopping_label,
                                            ui->ProxyHopping_pushButton};
    const QList<QWidget*> listWidgets = {ui->ProxyFetcherChecker_treeWidget, ui->GetProxies_pushButton,
                                         ui->CheckProxies_pushButton, ui->ImportProxies_pushButton,
                                         ui->ExportProxies_pushButton};
    auto setEnabled = [](const QList<QWidget*>& widgets, bool enabled) {
        for (QWidget* widget : widgets)
            widget->setEnabled(enabled);
    };

    // Id 1 enables the interval controls and locks the list, 2 locks both, and 0 unlocks the list;
    // any other id changes no widget.
    switch (id) {
    case 1:
        setEnabled(hoppingWidgets, true);
        setEnabled(listWidgets, false);
        break;
    case 2:
        // Stopped directly: the Start/Stop button may be disabled (an empty tree), and a click
        // on it would then leave the timer running.
        if (hopTimer.isActive())
            stopHopping();
        setEnabled(hoppingWidgets, false);
        setEnabled(listWidgets, false);
        break;
    case 0:
        if (hopTimer.isActive())
            stopHopping();
        setEnabled(hoppingWidgets, false);
        setEnabled(listWidgets, true);
        break;
    default:
        break;
    }
    // Every id, an unknown one included, ends with no proxy applied and an empty form.
    ui->ClearProxy_pushButton->click();
}
