/*
 * Backs the Cache page: a mode chosen with three radios, a folder, a size and a clear-on-exit
 * switch. The tabs read these live through mode, cacheDirectory and maximumCacheSize. Clicking a
 * radio runs cacheButtonClicked, which enables or disables the folder controls and refreshes the
 * status and folder-problem lines from the current tab. Applying and clearing walk the main
 * window's Browser tabs through forEachTab. Settings load once in the constructor and are written
 * by exitWork, which the main window runs at shutdown.
 */
#include "pages/cache.h"

#include <QButtonGroup>
#include <QDebug>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QNetworkDiskCache>
#include <QTabWidget>

#include "browser/browser.h"
#include "filter/mynetworkaccessmanager.h"
#include "pages/cachefolder.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"
#include "shell/settingsfile.h"
#include "ui_cache.h"
#include "ui_mainwindow.h"

namespace {
// The group "cache".
const char* const group = "cache";
const char* const typeKey = "cache_type";
const char* const dirKey = "cache_dir";
const char* const sizeKey = "cache_size";
const char* const clearOnExitKey = "cache_clear_on_exit";
} // namespace

Cache::Cache(QWidget* parent)
    : QWidget(parent), ui(new Ui_cache), mainWindow(qobject_cast<MainWindow*>(parent)), configFile(configFileName),
      pageSettings(parent)
{
    ui->setupUi(this);
    cacheTypeGroup = new QButtonGroup(this);
    // The ids double as the stored cache_type values and as the Mode values, so checkedId can be
    // saved and compared directly.
    cacheTypeGroup->addButton(ui->noCache_radioButton, 0);
    cacheTypeGroup->addButton(ui->enableCache_radioButton, 1);
    cacheTypeGroup->addButton(ui->allwaysCache_radioButton, 2);
    connect(cacheTypeGroup, &QButtonGroup::idClicked, this, &Cache::cacheButtonClicked);

    // Under the status: why the tabs' caches keep nothing, when they cannot.
    folderProblem = new QLabel(ui->cacheStatus_groupBox);
    folderProblem->setObjectName(QStringLiteral("cacheFolder_label"));
    folderProblem->setTextFormat(Qt::PlainText);
    folderProblem->setWordWrap(true);
    folderProblem->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont normal = folderProblem->font();
    normal.setBold(false);
    normal.setWeight(QFont::Normal);
    folderProblem->setFont(normal);
    folderProblem->setStyleSheet(QStringLiteral("color: rgb(170, 0, 0);"));
    folderProblem->hide();
    // Placed on the status box's second row only when its layout is a grid; otherwise the label
    // stays a loose child of the box.
    if (auto* grid = qobject_cast<QGridLayout*>(ui->cacheStatus_groupBox->layout()))
        grid->addWidget(folderProblem, 1, 0);
    loadSettings();
}

Cache::~Cache()
{
    delete ui;
}

void Cache::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

void Cache::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    // Without a stored type, the radio set in the form is left as it is.
    if (settings.contains(typeKey)) {
        // Clicked, not just checked, so the enabling rule runs at once.
        switch (settings.value(typeKey).toUInt()) {
        case 0:
            ui->noCache_radioButton->click();
            break;
        case 2:
            ui->allwaysCache_radioButton->click();
            break;
        default:
            ui->enableCache_radioButton->click();
            break;
        }
    }
    ui->cacheDir_lineEdit->setText(settings.value(dirKey).toString());
    // Clamped while still unsigned, so a stored 5000 shows as 4096 and never wraps to a negative
    // int.
    ui->cacheSize_spinBox->setValue(static_cast<int>(qMin(settings.value(sizeKey).toUInt(), 4096u)));
    ui->clearCache_checkBox->setChecked(readSwitch(settings, clearOnExitKey));
    settings.endGroup();
}

void Cache::saveSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    const int mode = cacheTypeGroup->checkedId();
    // checkedId is -1 when no radio is checked, and the stored type is then left unchanged.
    if (mode >= 0)
        settings.setValue(typeKey, mode);
    settings.setValue(dirKey, ui->cacheDir_lineEdit->text());
    settings.setValue(sizeKey, ui->cacheSize_spinBox->value());
    settings.setValue(clearOnExitKey, ui->clearCache_checkBox->isChecked());
    settings.endGroup();
}

Cache::Mode Cache::mode() const
{
    if (ui->noCache_radioButton->isChecked())
        return NoCache;
    if (ui->enableCache_radioButton->isChecked())
        return EnableCache;
    if (ui->allwaysCache_radioButton->isChecked())
        return AlwaysCache;
    return NoModeChosen;
}

QString Cache::cacheDirectory() const
{
    return ui->cacheDir_lineEdit->text();
}

qint64 Cache::maximumCacheSize() const
{
    // Converts megabytes to bytes, widening first because 4096 times 1048576 is 4294967296, past
    // the int range. Example: 50 gives 52428800.
    return qint64(ui->cacheSize_spinBox->value()) * 1048576;
}

void Cache::exitWork()
{
    saveSettings();
    if (ui->clearCache_checkBox->isChecked())
        clearEveryTab();
}

QString Cache::currentCacheStatus() const
{
    Browser* tab = mainWindow ? mainWindow->currentBrowser() : nullptr;
    return tab ? tab->diskCacheStatus() : QString();
}

void Cache::cacheButtonClicked(int id)
{
    // Only the enabled mode (id 1) turns the folder controls on; no cache (0) and always cache (2)
    // turn them off. The id -1, given by update when nothing is checked, also leaves them on.
    const bool enabled = id != 0 && id != 2;
    ui->cacheDir_lineEdit->setEnabled(enabled);
    ui->cacheSize_spinBox->setEnabled(enabled);
    ui->setCache_pushButton->setEnabled(enabled);
    ui->clearCache_checkBox->setEnabled(enabled);
    ui->clearCache_pushButton->setEnabled(enabled);
    ui->cacheDir_pushButton->setEnabled(enabled);
    ui->cacheStatus_label->setText(currentCacheStatus());
    showFolderProblem();
}

void Cache::showFolderProblem()
{
    // The folder the current tab's cache was given, in the modes that use it.
    Browser* tab = mainWindow ? mainWindow->currentBrowser() : nullptr;
    // Null when there is no main window, no current tab, or the tab's cache is not a disk cache.
    auto* diskCache = tab ? qobject_cast<QNetworkDiskCache*>(tab->networkAccessManager()->cache()) : nullptr;
    const Mode current = mode();
    QString problem;
    if (diskCache && (current == EnableCache || current == AlwaysCache))
        problem = cacheFolderProblem(diskCache->cacheDirectory(), current == EnableCache);
    if (problem.isEmpty()) {
        folderProblem->clear();
        folderProblem->hide();
        return;
    }
    // A non-empty problem means diskCache was set above. Example: "The cache folder cannot be used
    // (No such file or directory): /tmp/c: pages load without the disk cache." With an empty
    // folder the ": folder" part is dropped.
    const QString folder = diskCache->cacheDirectory();
    folderProblem->setText(QStringLiteral("The cache folder cannot be used (%1)%2: pages load without the disk cache.")
                               .arg(problem, folder.isEmpty() ? QString() : QStringLiteral(": ") + folder));
    folderProblem->show();
}

void Cache::update()
{
    // Reruns the enabling rule for the checked radio, then applies the settings to every tab as
    // the button would.
    cacheButtonClicked(cacheTypeGroup->checkedId());
    ui->setCache_pushButton->click();
}

// Every browser tab in index order, with its position counted from 1.
void Cache::forEachTab(const std::function<void(Browser*, int)>& step) const
{
    if (!mainWindow || !mainWindow->ui)
        return;
    QTabWidget* tabs = mainWindow->ui->Browser_tabWidget;
    for (int i = 0; i < tabs->count(); ++i) {
        // Widgets that are not Browser tabs are skipped, but positions still follow the tab index,
        // so the numbers can have gaps.
        if (auto* tab = qobject_cast<Browser*>(tabs->widget(i)))
            step(tab, i + 1);
    }
}

void Cache::on_setCache_pushButton_clicked()
{
    forEachTab([](Browser* tab, int position) {
        qDebug() << "Setting CACHE FOR TAB " << position;
        tab->applyCacheSettings();
    });
    // Runs after every tab has taken the settings, so the line reflects the folders just applied.
    showFolderProblem();
}

void Cache::on_cacheDir_pushButton_clicked()
{
    const QString dir = FileDialogs::getExistingDirectory(this, QStringLiteral("Open Directory"), QDir::currentPath(),
                                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // A cancelled dialog returns an empty path, which leaves the field as it was.
    if (!dir.isEmpty())
        ui->cacheDir_lineEdit->setText(dir);
}

void Cache::on_clearCache_pushButton_clicked()
{
    clearEveryTab();
}

void Cache::clearEveryTab()
{
    forEachTab([](Browser* tab, int position) {
        qDebug() << "CLEARING CACHE FOR TAB " << position;
        tab->clearDiskCache();
    });
}
