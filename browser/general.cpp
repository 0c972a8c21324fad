#include "browser/general.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTime>
#include <QTreeWidget>
#include <QWebSettings>

#include <vector>

#include "browser/browser.h"
#include "pages/rulefile.h"
#include "shell/mainwindow.h"
#include "shell/settingsfile.h"
#include "ui_general.h"

namespace {

// The page's keys of the group "general_settings" (the main window keeps two more, see general.h).
const char* const homePageKey = "home_page";
const char* const userAgentKey = "useragent";
// No user agent comes near this; a longer line of "useragents.txt" is skipped.
constexpr int maxUserAgentLineBytes = 4096;
// The two disabled boxes: written, never read.
const char* const acceleratedCompositingKey = "accelerated_compositing";
const char* const tiledBackingStoreKey = "tiled_backing_store";

struct AttributeBox {
    const char* key;
    QCheckBox* box;
    QWebSettings::WebAttribute attribute;
};

// The boxes that drive a web engine attribute, in the order their keys are read and written.
std::vector<AttributeBox> attributeBoxes(Ui_general* ui)
{
    return {
        {"auto_load_images", ui->AutoLoadImages_checkBox, QWebSettings::AutoLoadImages},
        {"dns_prefetch", ui->DnsPrefetch_checkBox, QWebSettings::DnsPrefetchEnabled},
        {"javascript", ui->JavaScript_checkBox, QWebSettings::JavascriptEnabled},
        {"javascript_can_open_windows", ui->JavaScriptCanOpenWindows_checkBox, QWebSettings::JavascriptCanOpenWindows},
        {"javascript_can_access_clipboard", ui->JavaScriptCanAccessClipboard_checkBox,
         QWebSettings::JavascriptCanAccessClipboard},
        {"plugins", ui->Plugins_checkBox, QWebSettings::PluginsEnabled},
        {"private_browsing", ui->PrivateBrowsing_checkBox, QWebSettings::PrivateBrowsingEnabled},
        {"spatial_navigation", ui->SpatialNavigation_checkBox, QWebSettings::SpatialNavigationEnabled},
        {"links_included_in_focus_chain", ui->LinksIncludedInFocusChain_checkBox,
         QWebSettings::LinksIncludedInFocusChain},
        {"zoom_text_only", ui->ZoomTextOnly_checkBox, QWebSettings::ZoomTextOnly},
        {"print_element_background", ui->PrintElementBackgrounds_checkBox, QWebSettings::PrintElementBackgrounds},
        {"offline_storage_database", ui->OfflineStorageDatabase_checkBox,
         QWebSettings::OfflineStorageDatabaseEnabled},
        {"offline_web_application_cache", ui->OfflineWebApplicationCache_checkBox,
         QWebSettings::OfflineWebApplicationCacheEnabled},
        {"local_storage", ui->LocalStorage_checkBox, QWebSettings::LocalStorageEnabled},
        {"local_content_can_access_remote_urls", ui->LocalContentCanAccessRemoteUrls_checkBox,
         QWebSettings::LocalContentCanAccessRemoteUrls},
        {"local_content_can_access_file_urls", ui->LocalContentCanAccessFileUrls_checkBox,
         QWebSettings::LocalContentCanAccessFileUrls},
        {"xss_auditing", ui->XSSAuditing_checkBox, QWebSettings::XSSAuditingEnabled},
        {"frame_flattening", ui->FrameFlattening_checkBox, QWebSettings::FrameFlatteningEnabled},
    };
}

// The switches that drive no engine attribute, in the order they are read and written.
SwitchTable otherSwitches(Ui_general* ui)
{
    return {
        {"http_pipelining", ui->HttpPipeline_checkBox},
        {"remove_http_referer", ui->RemoveHTTPReferer_checkBox},
        {"useragent_random", ui->UserAgentRandomly_radioButton},
        {"prevent_google_tracking_redirect_links", ui->PreventGoogleTrackingRedirectLinks_checkBox},
    };
}

} // namespace

general::general(QWidget* parent)
    : QWidget(parent), ui(new Ui_general), mainWindow(nullptr), buttonGroup(nullptr),
      configFile(configFileName), pageSettings(parent)
{
    ui->setupUi(this);
    mainWindow = qobject_cast<MainWindow*>(parent);

    // One seed for the whole process: the random user agent and the random proxy draw from it.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(uint(QTime::currentTime().msec()));
    QT_WARNING_POP

    loadSettings();
    loadUserAgents();

    buttonGroup = new QButtonGroup(this);
    buttonGroup->setExclusive(false);
    for (const AttributeBox& entry : attributeBoxes(ui))
        buttonGroup->addButton(entry.box, int(entry.attribute));
    connect(buttonGroup, &QButtonGroup::idClicked, this, &general::buttonClicked);
}

general::~general()
{
    if (pageSettings.takesWrites())
        saveSettings();
    delete ui;
}

void general::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(generalSettingsGroup);

    QWebSettings* web = QWebSettings::globalSettings();
    for (const AttributeBox& entry : attributeBoxes(ui)) {
        const bool on = readSwitch(settings, entry.key);
        entry.box->setChecked(on);
        web->setAttribute(entry.attribute, on);
    }

    // Only a missing key brings the default back; a stored empty home page stays empty.
    if (settings.contains(homePageKey))
        ui->HomePage_lineEdit->setText(settings.value(homePageKey).toString());
    else
        ui->HomePage_lineEdit->setText(QString::fromLatin1(defaultHomePage));

    readSwitches(settings, otherSwitches(ui));
    ui->UserAgent_lineEdit->setText(settings.value(userAgentKey).toString());
    ui->UserAgent_lineEdit->setCursorPosition(0);

    settings.endGroup();
}

void general::saveSettings()
{
    // Only this page's keys: the main window keeps its own two in the same group.
    QSettings& settings = *pageSettings;
    settings.beginGroup(generalSettingsGroup);

    for (const AttributeBox& entry : attributeBoxes(ui)) {
        if (entry.box == ui->FrameFlattening_checkBox) {
            settings.setValue(acceleratedCompositingKey, ui->AcceleratedCompositing_checkBox->isChecked());
            settings.setValue(tiledBackingStoreKey, ui->TiledBackingStore_checkBox->isChecked());
        }
        settings.setValue(entry.key, entry.box->isChecked());
    }

    settings.setValue(homePageKey, ui->HomePage_lineEdit->text());
    settings.setValue(userAgentKey, ui->UserAgent_lineEdit->text());
    writeSwitches(settings, otherSwitches(ui));

    settings.endGroup();
}

QString general::homePage() const
{
    return ui->HomePage_lineEdit->text();
}

QString general::userAgent() const
{
    return ui->UserAgent_lineEdit->text();
}

bool general::isUserAgentRandom() const
{
    return ui->UserAgentRandomly_radioButton->isChecked();
}

bool general::isRemovingReferer() const
{
    return ui->RemoveHTTPReferer_checkBox->isChecked();
}

bool general::isHttpPipelining() const
{
    return ui->HttpPipeline_checkBox->isChecked();
}

bool general::isPreventingRedirectLinks() const
{
    return ui->PreventGoogleTrackingRedirectLinks_checkBox->isChecked();
}

void general::preventRedirectLinks()
{
    ui->PreventGoogleTrackingRedirectLinks_checkBox->setChecked(true);
}

void general::loadUserAgents()
{
    QTreeWidget* tree = ui->UserAgent_treeWidget;
    QFile file;
    if (RuleFile::openRegular(QStringLiteral("useragents.txt"), &file)) {
        tree->sortByColumn(0, Qt::AscendingOrder);
        // Lines trimmed, up to their first NUL, blank ones skipped; a line longer than any user
        // agent is skipped too, so that neither memory nor the fitted column grows with it.
        QList<QTreeWidgetItem*> rows;
        RuleFile::forEachLine(
            file,
            [&rows](const QString& text) {
                rows << new QTreeWidgetItem(text.split(QLatin1Char('\t'), Qt::SkipEmptyParts));
            },
            maxUserAgentLineBytes);
        tree->addTopLevelItems(rows);
        file.close();
    }
    tree->resizeColumnToContents(0);
    tree->resizeColumnToContents(1);
}

void general::buttonClicked(int id)
{
    QWebSettings::globalSettings()->setAttribute(QWebSettings::WebAttribute(id),
                                                 buttonGroup->button(id)->isChecked());
}

void general::randomUserAgent()
{
    QTreeWidget* tree = ui->UserAgent_treeWidget;
    const int count = tree->topLevelItemCount();
    if (count == 0)
        return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const int row = qrand() % count;
    QT_WARNING_POP
    tree->setCurrentItem(tree->topLevelItem(row));
}

void general::on_UserAgent_treeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    Q_UNUSED(previous);
    if (!current)
        return;
    ui->UserAgent_lineEdit->setText(current->text(1));
    ui->UserAgent_lineEdit->setCursorPosition(0);
}

void general::on_UserAgentManually_radioButton_toggled(bool checked)
{
    Q_UNUSED(checked);
    ui->UserAgent_treeWidget->setEnabled(true);
}

void general::on_UserAgentRandomly_radioButton_toggled(bool checked)
{
    // The pair reports the unchecked button first, so the list ends enabled exactly in manual mode.
    Q_UNUSED(checked);
    ui->UserAgent_treeWidget->setEnabled(false);
}

void general::on_SetHomePage_pushButton_clicked()
{
    if (!mainWindow)
        return;
    Browser* browser = mainWindow->currentBrowser();
    if (!browser)
        return;
    // The address-bar text as it stands, typed but not loaded included.
    ui->HomePage_lineEdit->setText(browser->urlBarText());
}
