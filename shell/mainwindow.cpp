#include "shell/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCipher>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTextDocument>
#include <QTreeWidget>
#include <QWebSettings>
#include <QWhatsThis>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebpage.h"
#include "browser/tabtrust.h"
#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "cookies/cookie.h"
#include "notify/notification.h"
#include "pages/cache.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "proxy/proxy.h"
#include "shell/dialog.h"
#include "shell/pertabviews.h"
#include "shell/settingsarray.h"
#include "shell/settingsfile.h"
#include "shell/startup.h"
#include "ui_mainwindow.h"

static void initResources()
{
    // The icons live in a static library; referencing them keeps the linker from dropping them.
    Q_INIT_RESOURCE(brindlewick);
}

QScrollArea* pageScrollArea(const MainWindow* mainWindow, PageSlot slot)
{
    return mainWindow ? mainWindow->pageScrollArea(slot) : nullptr;
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(nullptr),
      zoomFactor(0),
      configFile(configFileName),
      storedSettings(std::make_shared<SettingsStore>(configFile)),
      client(nullptr),
      findLineEdit(nullptr),
      highlightAllCheckBox(nullptr),
      caseSensitiveCheckBox(nullptr),
      findFlags(QWebPage::FindFlags())
{
    // A long rules file is read while the rest of the window is built.
    trackerblocker::readRulesAhead(storedSettings->settings());
    initResources();
    ui = new Ui_MainWindow;
    ui->setupUi(this);

    pageAreas = {ui->General_scrollArea,    ui->TrackerBlocker_scrollArea, ui->CookieControl_scrollArea,
                 ui->Proxy_scrollArea,      ui->Encryption_scrollArea,     ui->Cache_scrollArea,
                 ui->Downloads_scrollArea,  ui->Notification_scrollArea};
    browserTabs = ui->Browser_tabWidget;
    perTabViews.reset(new PerTabViews(this, ui->Browser_tabWidget));

    // The download tree takes the height; the file information box keeps about its minimum.
    ui->splitter_3->setSizes({3000, 10});

    setWindowTitle(QStringLiteral("Brindlewick - ") + QStringLiteral(BRINDLEWICK_VERSION));

    // The find bar, after the tool bar's own actions.
    QAction* whatsThis = QWhatsThis::createAction(this);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addWidget(new QLabel(QStringLiteral(" Find text "), this));
    findLineEdit = new QLineEdit(this);
    connect(findLineEdit, &QLineEdit::textChanged, this, QOverload<const QString&>::of(&MainWindow::slot_FindText));
    ui->mainToolBar->addWidget(findLineEdit);
    ui->mainToolBar->addAction(ui->actionFindForward);
    ui->mainToolBar->addAction(ui->actionFindBackward);
    highlightAllCheckBox = new QCheckBox(QStringLiteral("Highlight all"), this);
    connect(highlightAllCheckBox, &QCheckBox::clicked, this, QOverload<>::of(&MainWindow::slot_FindText));
    caseSensitiveCheckBox = new QCheckBox(QStringLiteral("Case sensitive"), this);
    connect(caseSensitiveCheckBox, &QCheckBox::clicked, this, QOverload<>::of(&MainWindow::slot_FindText));
    ui->mainToolBar->addWidget(highlightAllCheckBox);
    ui->mainToolBar->addWidget(caseSensitiveCheckBox);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addAction(whatsThis);

    // The settings pages, each made with the window as parent and then owned by its scroll area.
    general* generalPage = new general(this);
    ui->General_scrollArea->setWidget(generalPage);
    ui->General_scrollArea->setSizePolicy(generalPage->sizePolicy());

    Cookie* cookiePage = new Cookie(this);
    ui->CookieControl_scrollArea->setWidget(cookiePage);
    ui->CookieControl_scrollArea->setSizePolicy(cookiePage->sizePolicy());

    Proxy* proxyPage = new Proxy(this);
    proxyPage->setMainWindow(this);
    ui->Proxy_scrollArea->setWidget(proxyPage);
    ui->Proxy_scrollArea->setSizePolicy(proxyPage->sizePolicy());

    encryption* encryptionPage = new encryption(this);
    encryptionPage->setMainWindow(this);
    ui->Encryption_scrollArea->setWidget(encryptionPage);
    ui->Encryption_scrollArea->setSizePolicy(encryptionPage->sizePolicy());

    loadCiphers();

    downloads* downloadsPage = new downloads(this);
    downloadsPage->setMainWindow(this);
    ui->Downloads_scrollArea->setWidget(downloadsPage);
    ui->Downloads_scrollArea->setSizePolicy(downloadsPage->sizePolicy());

    // The Notification page, after the Downloads page: every popup raiser reads its boxes.
    notification* notificationPage = new notification(this);
    ui->Notification_scrollArea->setWidget(notificationPage);
    ui->Notification_scrollArea->setSizePolicy(notificationPage->sizePolicy());

    setUpDownloadTree();

    connect(ui->Browser_tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow::closeTab);
    connect(ui->Browser_tabWidget, &QTabWidget::currentChanged, this, &MainWindow::tabChanged);
    connect(ui->Browser_tabWidget->tabBar(), &QTabBar::tabMoved, this, &MainWindow::tabMoved);

    Cache* cachePage = new Cache(this);
    cachePage->setMainWindow(this);
    ui->Cache_scrollArea->setWidget(cachePage);
    ui->Cache_scrollArea->setSizePolicy(cachePage->sizePolicy());

    // The Tracker Blocker page last, just before the first tab needs it: its rules are made into
    // rows on a worker thread meanwhile.
    trackerblocker* trackerPage = new trackerblocker(this);
    trackerPage->setMainWindow(this);
    ui->TrackerBlocker_scrollArea->setWidget(trackerPage);
    ui->TrackerBlocker_scrollArea->setSizePolicy(trackerPage->sizePolicy());

    loadSettings();

    // The first tab opens on the home page as the General page read it.
    newTab(generalPage->homePage());

    // Now that a tab exists, bring the Cache page and every tab's disk cache up to date.
    cachePage->update();
}

MainWindow::~MainWindow()
{
    exitWork();

    // Tabs first, with everything each tab owns, so no tab outlives the pages it reads.
    delete ui->Browser_tabWidget;

    // Then the pages in the order they were built, whatever order the user dragged the tabs into.
    for (const QPointer<QScrollArea>& area : pageAreas) {
        if (area && area->widget())
            delete area->widget();
    }
    delete ui->Settings_tabWidget;

    // The form goes last: no page's exit work meets a released form.
    delete ui;
    ui = nullptr;
}

void MainWindow::exitWork()
{
    if (exitWorkDone)
        return;
    exitWorkDone = true;

    // Every page's group goes into the window's copy of the file, which is then written once,
    // before any web page goes, so nothing a page's script does while going can lose them. The
    // pages write nothing more as they go.
    saveSettings();
    if (general* generalPage = findPage<general>(this))
        generalPage->saveSettings();
    if (trackerblocker* trackerPage = findPage<trackerblocker>(this))
        trackerPage->saveSettings();
    if (Cookie* cookiePage = findPage<Cookie>(this))
        cookiePage->saveSettings();
    if (Proxy* proxyPage = findPage<Proxy>(this))
        proxyPage->saveSettings();
    if (encryption* encryptionPage = findPage<encryption>(this))
        encryptionPage->saveSettings();
    // The Cache page may clear every tab's disk cache: the tabs must all still be there.
    if (Cache* cachePage = findPage<Cache>(this))
        cachePage->exitWork();
    if (notification* notificationPage = findPage<notification>(this))
        notificationPage->saveSettings();
    storedSettings->write();

    // No page's unload handler runs at quit: one that never returns would hang it for good.
    for (QWebPage* page : findChildren<QWebPage*>())
        page->settings()->setAttribute(QWebSettings::JavascriptEnabled, false);

    // Running downloads end without a file, before anything they report to goes.
    dropDownloads();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    // Under a page's dialog the event loop cannot end: the script returns into its page. Nor
    // under a certificate question, which holds a network thread and the replies waiting on it.
    if (event->isAccepted() && (MyWebPage::anyDialogRunning() || TabTrust::anyQuestionOpen()))
        quitUnderScript();
}

void MainWindow::quitUnderScript()
{
    exitWork();
    // No page goes, so no destructor ends what runs beside the GUI.
    endBackgroundWork();
    endProcess();
}

void MainWindow::endBackgroundWork()
{
    if (Proxy* proxyPage = findPage<Proxy>(this))
        proxyPage->exitWork();
    if (downloads* downloadsPage = findPage<downloads>(this))
        downloadsPage->stopDigests();
    // Programs started by any part of the browser (a list fetch, say), wherever they hang.
    QList<QProcess*> started = QCoreApplication::instance()->findChildren<QProcess*>();
    for (QWidget* top : QApplication::topLevelWidgets())
        started += top->findChildren<QProcess*>();
    for (QProcess* process : qAsConst(started)) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->kill();
        process->waitForFinished(5000);
    }
}

QScrollArea* MainWindow::pageScrollArea(PageSlot slot) const
{
    return pageAreas[static_cast<size_t>(slot)].data();
}

QList<QStackedWidget*> MainWindow::perTabStacks() const
{
    return perTabViews->stacks();
}

void MainWindow::loadCiphers()
{
    encryption* encryptionPage = findPage<encryption>(this);
    if (!encryptionPage)
        return;
    const QSslConfiguration base = QSslConfiguration::defaultConfiguration();
    QTreeWidget* tree = encryptionPage->cipherList();
    tree->clear();

    QSettings& settings = storedSettings->settings();
    settings.beginGroup(encryptionKeys::group);
    const QList<int> entries = storedArrayEntries(
        settings, encryptionKeys::cipherArray,
        {encryptionKeys::cipherName, encryptionKeys::cipherPfs, encryptionKeys::cipherProtocol,
         encryptionKeys::cipherEnabled});
    settings.beginReadArray(encryptionKeys::cipherArray);
    // Every row change would apply the whole list again: it is applied once, below.
    const QSignalBlocker quiet(tree);
    for (int i : entries) {
        settings.setArrayIndex(i);
        const QString name = settings.value(encryptionKeys::cipherName).toString();
        const bool pfs = readSwitch(settings, encryptionKeys::cipherPfs);
        const QString protocol = settings.value(encryptionKeys::cipherProtocol).toString();
        const bool enabled = readSwitch(settings, encryptionKeys::cipherEnabled);
        const QSslCipher cipher(name, encryption::protocolFromText(protocol));

        auto* row = new QTreeWidgetItem(tree);
        row->setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
        row->setText(1, pfs ? QStringLiteral("Yes") : QStringLiteral("No"));
        // A cipher the TLS library does not know keeps what was stored, so saving writes it back.
        if (cipher.isNull()) {
            row->setText(0, name);
            row->setText(2, protocol);
        } else {
            row->setText(0, cipher.name());
            row->setText(2, cipher.protocolString());
            row->setText(3, cipher.authenticationMethod());
            row->setText(4, cipher.encryptionMethod());
            row->setText(5, cipher.keyExchangeMethod());
        }
        encryption::colourCipherRow(row);
    }
    settings.endArray();
    settings.endGroup();

    for (int column = 0; column < 6; ++column)
        tree->resizeColumnToContents(column);
    encryptionPage->applyCipherList(base);
}

void MainWindow::loadSettings()
{
    QSettings& settings = storedSettings->settings();
    settings.beginGroup(generalSettingsGroup);
    zoomFactor = settings.value(zoomFactorKey).toDouble();
    ui->actionHide_Show_Settings->setChecked(readSwitch(settings, hideSettingsKey));
    settings.endGroup();
}

void MainWindow::saveSettings()
{
    QSettings& settings = storedSettings->settings();
    settings.beginGroup(generalSettingsGroup);
    settings.setValue(zoomFactorKey, zoomFactor);
    settings.setValue(hideSettingsKey, ui->actionHide_Show_Settings->isChecked());
    settings.endGroup();
}

Browser* MainWindow::newTab(const QString& url)
{
    Browser* browser = new Browser(this, url);

    connect(browser, &Browser::linkHovered, this, &MainWindow::linkHovered);
    connect(browser, &Browser::titleChanged, this, &MainWindow::titleChanged);
    connect(browser, &Browser::unsupportedContent, this, &MainWindow::slot_unsupportedContent);
    connect(browser->page(), &QWebPage::downloadRequested, this, &MainWindow::slot_downloadRequested);

    const int index = perTabViews->addTab(browser);
    ui->Browser_tabWidget->setCurrentIndex(index);
    tabChanged(index);
    return browser;
}

Browser* MainWindow::currentBrowser() const
{
    if (!browserTabs)
        return nullptr;
    return qobject_cast<Browser*>(browserTabs->currentWidget());
}

void MainWindow::removeBrowserTab(int index)
{
    perTabViews->removeTab(index);
}

void MainWindow::closeTab(int index)
{
    // Only the tab in front closes; a background tab's close button does nothing.
    if (!browserTabs || index != browserTabs->currentIndex())
        return;
    removeBrowserTab(index);
}

void MainWindow::tabChanged(int index)
{
    perTabViews->showTab(index);
}

void MainWindow::tabMoved(int fromIndex, int toIndex)
{
    perTabViews->moveTab(fromIndex, toIndex);
    // The tab bar does not always report a current-index change for a move; put every stack
    // back on the current tab's entry either way.
    if (browserTabs)
        tabChanged(browserTabs->currentIndex());
}

void MainWindow::on_actionClose_Tab_triggered()
{
    if (browserTabs)
        closeTab(browserTabs->currentIndex());
}

void MainWindow::on_actionOpen_New_Tab_triggered()
{
    newTab(QStringLiteral("about:blank"));
}

void MainWindow::on_actionAbout_Brindlewick_triggered()
{
    // A fresh box each time, a child of the window, gone once it is closed.
    Dialog about(this);
    about.exec();
}

void MainWindow::linkHovered(const QString& link, const QString& title, const QString& textContent)
{
    Q_UNUSED(title);
    Q_UNUSED(textContent);
    statusBar()->showMessage(link);
}

void MainWindow::titleChanged(const QString& title)
{
    if (!browserTabs)
        return;
    const int index = browserTabs->indexOf(qobject_cast<QWidget*>(sender()));
    if (index < 0 || title.isEmpty())
        return;
    const QString text = title.length() > 16 ? title.left(16) : title.leftJustified(16, QLatin1Char(' '));
    // A page's title is shown as it reads: an "&" is no shortcut mark, and a title that looks like
    // markup is escaped, since a tool tip takes such text as rich text (images, local files).
    browserTabs->setTabText(index, QString(text).replace(QLatin1Char('&'), QLatin1String("&&")));
    browserTabs->setTabToolTip(index, Qt::mightBeRichText(title) ? Qt::convertFromPlainText(title) : title);
}
