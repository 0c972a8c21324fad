#include "shell/mainwindow.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QSettings>
#include <QSslCipher>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWhatsThis>

#include "browser/browser.h"
#include "browser/general.h"
#include "browser/mywebpage.h"
#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "filter/mynetworkaccessmanager.h"
#include "notify/notification.h"
#include "pages/cache.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "proxy/proxy.h"
#include "shell/dialog.h"
#include "shell/settingsarray.h"
#include "ui_encryption.h"
#include "ui_general.h"
#include "ui_mainwindow.h"
#include "ui_trackerblocker.h"
#include "widgets/mytreewidget.h"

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
      configFile("config.ini"),
      client(nullptr),
      findLineEdit(nullptr),
      highlightAllCheckBox(nullptr),
      caseSensitiveCheckBox(nullptr),
      findFlags(QWebPage::FindFlags())
{
    // A long rules file is read while the rest of the window is built.
    trackerblocker::readRulesAhead(configFile);
    initResources();
    ui = new Ui_MainWindow;
    ui->setupUi(this);

    pageAreas = {ui->General_scrollArea,    ui->TrackerBlocker_scrollArea, ui->CookieControl_scrollArea,
                 ui->Proxy_scrollArea,      ui->Encryption_scrollArea,     ui->Cache_scrollArea,
                 ui->Downloads_scrollArea,  ui->Notification_scrollArea};
    browserTabs = ui->Browser_tabWidget;

    // The download tree takes the height; the file information box keeps about its minimum.
    ui->splitter_3->setSizes({3000, 10});

    setWindowTitle(QStringLiteral("Brindlewick - ") + QStringLiteral("1.6.4"));

    // The find bar, after the tool bar's own actions.
    QAction* whatsThis = QWhatsThis::createAction(this);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addWidget(new QLabel(QStringLiteral(" Find text "), this));
    findLineEdit = new QLineEdit(this);
    connect(findLineEdit, SIGNAL(textChanged(QString)), this, SLOT(slot_FindText(QString)));
    ui->mainToolBar->addWidget(findLineEdit);
    ui->mainToolBar->addAction(ui->actionFindForward);
    ui->mainToolBar->addAction(ui->actionFindBackward);
    highlightAllCheckBox = new QCheckBox(QStringLiteral("Highlight all"), this);
    connect(highlightAllCheckBox, SIGNAL(clicked()), this, SLOT(slot_FindText()));
    caseSensitiveCheckBox = new QCheckBox(QStringLiteral("Case sensitive"), this);
    connect(caseSensitiveCheckBox, SIGNAL(clicked()), this, SLOT(slot_FindText()));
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

    connect(ui->Browser_tabWidget, SIGNAL(tabCloseRequested(int)), this, SLOT(closeTab(int)));
    connect(ui->Browser_tabWidget, SIGNAL(currentChanged(int)), this, SLOT(tabChanged(int)));
    connect(ui->Browser_tabWidget->tabBar(), SIGNAL(tabMoved(int,int)), this, SLOT(tabMoved(int,int)));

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
    newTab(generalPage->ui->HomePage_lineEdit->text());

    // Now that a tab exists, bring the Cache page and every tab's disk cache up to date.
    cachePage->update();
}

MainWindow::~MainWindow()
{
    saveSettings();

    // The Cache page may clear every tab's disk cache: the tabs must all still be there.
    if (Cache* cachePage = findPage<Cache>(this))
        cachePage->exitWork();

    // Running downloads end without a file, before anything they report to goes.
    dropDownloads();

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

QScrollArea* MainWindow::pageScrollArea(PageSlot slot) const
{
    return pageAreas[static_cast<size_t>(slot)].data();
}

QList<QStackedWidget*> MainWindow::perTabStacks() const
{
    QList<QStackedWidget*> stacks;
    if (trackerblocker* trackerPage = findPage<trackerblocker>(this))
        stacks << trackerPage->ui->TrackerBlocker_stackedWidget;
    if (Cookie* cookiePage = findPage<Cookie>(this))
        stacks << cookiePage->cookieListStack() << cookiePage->allowedCookiesStack();
    if (encryption* encryptionPage = findPage<encryption>(this))
        stacks << encryptionPage->ui->BlockedMCB_stackedWidget << ui->cipherDetails_stackedWidget;
    return stacks;
}

void MainWindow::loadCiphers()
{
    encryption* encryptionPage = findPage<encryption>(this);
    if (!encryptionPage)
        return;
    const QSslConfiguration base = QSslConfiguration::defaultConfiguration();
    QTreeWidget* tree = encryptionPage->ui->Ciphers_treeWidget;
    tree->clear();

    QSettings settings(configFile, QSettings::IniFormat);
    settings.beginGroup("encryption");
    const QList<int> entries = storedArrayEntries(settings, "cipher", {"name", "pfs", "protocol", "enabled"});
    settings.beginReadArray("cipher");
    // Every row change would apply the whole list again: it is applied once, below.
    const QSignalBlocker quiet(tree);
    for (int i : entries) {
        settings.setArrayIndex(i);
        const QString name = settings.value("name").toString();
        const bool pfs = settings.value("pfs").toBool();
        const QString protocol = settings.value("protocol").toString();
        const bool enabled = settings.value("enabled").toBool();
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
    QSettings settings(configFile, QSettings::IniFormat);
    settings.beginGroup("general_settings");
    zoomFactor = settings.value("zoom_factor").toDouble();
    ui->actionHide_Show_Settings->setChecked(settings.value("hide_settings").toBool());
    settings.endGroup();
}

void MainWindow::saveSettings()
{
    QSettings settings(configFile, QSettings::IniFormat);
    settings.beginGroup("general_settings");
    settings.setValue("zoom_factor", zoomFactor);
    settings.setValue("hide_settings", ui->actionHide_Show_Settings->isChecked());
    settings.endGroup();
}

Browser* MainWindow::newTab(const QString& url)
{
    Browser* browser = new Browser(this, url);

    connect(browser, SIGNAL(linkHovered(QString,QString,QString)), this,
            SLOT(linkHovered(QString,QString,QString)));
    connect(browser, SIGNAL(titleChanged(QString)), this, SLOT(titleChanged(QString)));
    connect(browser, &Browser::unsupportedContent, this, &MainWindow::slot_unsupportedContent);
    connect(browser->page(), &QWebPage::downloadRequested, this, &MainWindow::slot_downloadRequested);

    if (trackerblocker* trackerPage = findPage<trackerblocker>(this)) {
        auto* blockedTrackersView = new MyTreeWidget;
        blockedTrackersView->setSortingEnabled(true);
        blockedTrackersView->header()->setDefaultSectionSize(200);
        blockedTrackersView->header()->setMinimumSectionSize(100);
        blockedTrackersView->setMinimumHeight(200);
        blockedTrackersView->setHeaderLabels({QStringLiteral("URL"), QStringLiteral("Blocked by rule")});
        trackerPage->ui->TrackerBlocker_stackedWidget->addWidget(blockedTrackersView);
        connect(browser->networkAccessManager(), SIGNAL(trackerBlocked(QStringList)), blockedTrackersView,
                SLOT(updateTrackersBlocked(QStringList)));
        connect(browser, SIGNAL(clearTrackerList()), blockedTrackersView, SLOT(clear()));
    }

    if (Cookie* cookiePage = findPage<Cookie>(this)) {
        auto* cookieLogView = new MyTreeWidget;
        cookieLogView->setSortingEnabled(true);
        cookieLogView->header()->setSortIndicatorShown(true);
        cookieLogView->setMinimumHeight(200);
        cookieLogView->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Action"), QStringLiteral("Domain"),
                                        QStringLiteral("Path"), QStringLiteral("Name=Value"),
                                        QStringLiteral("Expiration time"), QStringLiteral("Secure"),
                                        QStringLiteral("HttpOnly")});
        cookieLogView->setSelectionMode(QAbstractItemView::ExtendedSelection);
        cookieLogView->sortByColumn(0, Qt::AscendingOrder);
        connect(browser, &Browser::clearCookieList, cookieLogView, &QTreeWidget::clear);

        auto* allowedCookiesView = new MyTreeWidget;
        allowedCookiesView->setSortingEnabled(true);
        allowedCookiesView->header()->setSortIndicatorShown(true);
        allowedCookiesView->setMinimumHeight(200);
        allowedCookiesView->setHeaderLabels({QStringLiteral("Domain"), QStringLiteral("Path"), QStringLiteral("Name=Value")});
        allowedCookiesView->setSelectionMode(QAbstractItemView::ExtendedSelection);
        allowedCookiesView->sortByColumn(0, Qt::AscendingOrder);

        MyCookieJar* jar = browser->cookieJar();
        connect(jar, &MyCookieJar::cookieUpdated, cookieLogView, &MyTreeWidget::updateCookieList);
        connect(jar, &MyCookieJar::updateAllCookiesList, allowedCookiesView, &MyTreeWidget::updateAllowedCookieList);
        connect(cookiePage, &Cookie::ClearAllCookies, jar, &MyCookieJar::deleteAllCookies);

        cookiePage->cookieListStack()->addWidget(cookieLogView);
        cookiePage->allowedCookiesStack()->addWidget(allowedCookiesView);
    }

    if (encryption* encryptionPage = findPage<encryption>(this)) {
        auto* blockedContentView = new MyTreeWidget;
        blockedContentView->setSortingEnabled(true);
        blockedContentView->header()->setSortIndicatorShown(true);
        blockedContentView->setHeaderLabels({QStringLiteral("Blocked Content URLs")});
        blockedContentView->setSelectionMode(QAbstractItemView::ExtendedSelection);
        connect(browser, SIGNAL(clearMixedContentBlockingList()), blockedContentView, SLOT(clear()));
        connect(browser->networkAccessManager(), SIGNAL(halfEncryptedURLFound(QString)), blockedContentView,
                SLOT(halfEncryptedSlotFound(QString)));
        encryptionPage->ui->BlockedMCB_stackedWidget->addWidget(blockedContentView);

        auto* cipherDetailsView = new QTextEdit(ui->cipherDetails_stackedWidget);
        connect(browser, SIGNAL(cipherDetailsChanged(QString)), cipherDetailsView, SLOT(setHtml(QString)));
        QFont font(QStringLiteral("Courier"), 10);
        font.setFixedPitch(true);
        font.setKerning(false);
        font.setStyleHint(QFont::Monospace);
        cipherDetailsView->setFont(font);
        cipherDetailsView->setWordWrapMode(QTextOption::NoWrap);
        cipherDetailsView->setAcceptRichText(true);
        ui->cipherDetails_stackedWidget->addWidget(cipherDetailsView);
    }

    const int index = ui->Browser_tabWidget->addTab(browser, QString());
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
    if (!browserTabs)
        return;
    if (QWidget* tab = browserTabs->widget(index))
        tab->deleteLater();
    for (QStackedWidget* stack : perTabStacks()) {
        if (QWidget* view = stack->widget(index)) {
            stack->removeWidget(view);
            view->deleteLater();
        }
    }
    browserTabs->removeTab(index);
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
    for (QStackedWidget* stack : perTabStacks())
        stack->setCurrentIndex(index);
}

void MainWindow::tabMoved(int fromIndex, int toIndex)
{
    for (QStackedWidget* stack : perTabStacks()) {
        QWidget* view = stack->widget(fromIndex);
        if (!view)
            continue;
        stack->removeWidget(view);
        stack->insertWidget(toIndex, view);
    }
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
