#include "proxy/proxy.h"

#include <QAction>
#include <QButtonGroup>
#include <QLabel>
#include <QTextDocument>
#include <QTreeWidget>

#include "notify/notification.h"
#include "notify/notify.h"
#include "shell/mainwindow.h"
#include "shell/settingsarray.h"
#include "shell/settingsfile.h"
#include "ui_mainwindow.h"
#include "ui_proxy.h"

namespace {

// The keys of the group "proxy_settings".
namespace Key {
const char* const group = "proxy_settings";
const char* const host = "current_proxy_host";
const char* const port = "current_proxy_port";
const char* const hoppingTimeout = "random_proxy_hopping_timeout";
const char* const blacklist = "blacklisted_proxies";
const char* const blacklistProxy = "proxy";
const char* const blacklistFlags = "flags";
} // namespace Key

} // namespace

Proxy::Proxy(QWidget* parent)
    : QWidget(parent),
      ui(nullptr),
      configFile(QString::fromLatin1(configFileName)),
      pageSettings(parent),
      mainWindow(nullptr),
      hoppingGroup(nullptr),
      removeProxyAction(nullptr)
{
    ui = new Ui_Proxy;
    ui->setupUi(this);

    connect(&hopTimer, &QTimer::timeout, this, &Proxy::randomProxy);
    rowTimer.setSingleShot(true);
    rowTimer.setInterval(0);
    connect(&rowTimer, &QTimer::timeout, this, &Proxy::showPendingRows);

    ui->ProxyFetching_label->hide();
    ui->ProxyFetching_progressBar->hide();
    ui->ProxyFetching_progressBar->setMaximum(proxySourceCount);
    ui->ProxyChecking_label->hide();
    ui->ProxyChecking_progressBar->hide();
    ui->stopChecking_pushButton->hide();

    hoppingGroup = new QButtonGroup(this);
    hoppingGroup->addButton(ui->NoRandomProxyHopping_radioButton, 0);
    hoppingGroup->addButton(ui->ProxyHoppingTimed_radioButton, 1);
    hoppingGroup->addButton(ui->ProxyHoppingPageLoad_radioButton, 2);
    connect(hoppingGroup, &QButtonGroup::idClicked, this, &Proxy::proxyHoppingbuttonClicked);

    connect(this, &Proxy::readyForProxyChecking, this, &Proxy::proxyListReady);

    QTreeWidget* tree = ui->ProxyFetcherChecker_treeWidget;
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    removeProxyAction = new QAction(tr("Remove proxy ..."), tree);
    connect(removeProxyAction, &QAction::triggered, this, &Proxy::removeProxy);
    tree->addAction(removeProxyAction);
    auto* blacklistAction = new QAction(tr("Add proxy to blacklist ..."), tree);
    connect(blacklistAction, &QAction::triggered, this, &Proxy::on_AddBlacklistedProxies_pushButton_clicked);
    tree->addAction(blacklistAction);

    // A second connection on purpose: each tick picks twice, and the second pick is the one that stays.
    connect(&hopTimer, &QTimer::timeout, this, &Proxy::randomProxy);

    // Nothing is loaded here; only "Get Proxies" starts the list sources' loads.
    for (int source = 0; source < proxySourceCount; ++source) {
        sourceTimers[source].setSingleShot(true);
        connect(&sourceTimers[source], &QTimer::timeout, this, [this, source] { sourceFailed(source); });
    }

    connect(this, &Proxy::allProxiesFinished, this, &Proxy::slot_allProxiesFinished);

    loadSettings();
}

Proxy::~Proxy()
{
    hopTimer.stop();
    // The list sources' processes end here; nothing they report reaches the page any more.
    for (int source = 0; source < proxySourceCount; ++source) {
        sourceTimers[source].stop();
        releaseListSource(source);
    }
    disconnect(ui->ProxyFetcherChecker_treeWidget, nullptr, this, nullptr);

    exitWork();
    if (pageSettings.takesWrites())
        saveSettings();
    delete ui;
    ui = nullptr;
}

void Proxy::exitWork()
{
    stopChecks();
}

void Proxy::stopChecks()
{
    if (isChecking())
        on_stopChecking_pushButton_clicked();
    // Every check thread is a child of the page: the active run's and any stopped run still
    // winding down. The GUI loop may not run again, so quit them rather than wait for their end.
    const QList<QThread*> threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread* thread : threads) {
        thread->quit();
        thread->wait();
    }
}

void Proxy::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

bool Proxy::hasProxyHost() const
{
    return !ui->Proxy_lineEdit->text().isEmpty();
}

bool Proxy::isHoppingPerPage() const
{
    return ui->ProxyHoppingPageLoad_radioButton->isChecked();
}

void Proxy::showStatus(const QString& text)
{
    if (!mainWindow || !mainWindow->ui)
        return;
    // Hosts come from list pages and files: never rich text. A long one is elided in the label
    // and shown whole, as plain text, in its tool tip.
    QLabel* label = mainWindow->ui->currentProxy_label;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void Proxy::popup(PopupEvent event, const QString& title, const QString& text)
{
    if (notification* page = notification::popupsAllowed(mainWindow, event))
        (new Notify(title, text, page->popupTimeout(), this))->show();
}

void Proxy::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(Key::group);

    // A stored proxy is only shown: nothing is applied until the user sets it.
    if (settings.contains(Key::host)) {
        ui->Proxy_lineEdit->setText(settings.value(Key::host).toString());
        ui->Proxy_spinBox->setValue(settings.value(Key::port).toInt());
    }
    const uint seconds = settings.value(Key::hoppingTimeout).toUInt();
    ui->ProxyHopping_spinBox->setValue(int(qMin(seconds, uint(ui->ProxyHopping_spinBox->maximum()))));

    // Only entries the file holds: a stored size larger than that makes no empty rows.
    const QList<int> entries = storedArrayEntries(settings, QString::fromLatin1(Key::blacklist),
                                                  {QString::fromLatin1(Key::blacklistProxy),
                                                   QString::fromLatin1(Key::blacklistFlags)});
    QList<QTreeWidgetItem*> rows;
    rows.reserve(entries.size());
    settings.beginReadArray(Key::blacklist);
    for (int i : entries) {
        settings.setArrayIndex(i);
        auto* row = new QTreeWidgetItem(QStringList(settings.value(Key::blacklistProxy).toString()));
        row->setFlags(Qt::ItemFlags(settings.value(Key::blacklistFlags).toInt()));
        rows.append(row);
    }
    settings.endArray();
    // Sorted once, not at every row.
    QTreeWidget* blacklist = ui->BlacklistedProxies_treeWidget;
    const bool sorting = blacklist->isSortingEnabled();
    blacklist->setSortingEnabled(false);
    blacklist->addTopLevelItems(rows);
    blacklist->setSortingEnabled(sorting);
    settings.endGroup();
}

void Proxy::saveSettings()
{
    // The proxy type, user name and password are never stored.
    QSettings& settings = *pageSettings;
    settings.beginGroup(Key::group);

    if (!ui->Proxy_lineEdit->text().isEmpty()) {
        settings.setValue(Key::host, ui->Proxy_lineEdit->text());
        settings.setValue(Key::port, ui->Proxy_spinBox->value());
    } else {
        settings.remove(Key::host);
        settings.remove(Key::port);
    }
    settings.setValue(Key::hoppingTimeout, ui->ProxyHopping_spinBox->value());

    settings.remove(Key::blacklist);
    QTreeWidget* blacklist = ui->BlacklistedProxies_treeWidget;
    settings.beginWriteArray(Key::blacklist, blacklist->topLevelItemCount());
    for (int i = 0; i < blacklist->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = blacklist->topLevelItem(i);
        settings.setArrayIndex(i);
        settings.setValue(Key::blacklistProxy, row->text(0));
        settings.setValue(Key::blacklistFlags, int(row->flags()));
    }
    settings.endArray();
    settings.endGroup();
}
