#include "shell/mainwindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QWhatsThis>

#include "browser/browser.h"
#include "browser/mywebpage.h"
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
      configFile("config.ini"),
      findLineEdit(nullptr),
      highlightAllCheckBox(nullptr),
      caseSensitiveCheckBox(nullptr),
      findFlags(QWebPage::FindFlags())
{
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
    ui->mainToolBar->addWidget(findLineEdit);
    ui->mainToolBar->addAction(ui->actionFindForward);
    ui->mainToolBar->addAction(ui->actionFindBackward);
    highlightAllCheckBox = new QCheckBox(QStringLiteral("Highlight all"), this);
    caseSensitiveCheckBox = new QCheckBox(QStringLiteral("Case sensitive"), this);
    ui->mainToolBar->addWidget(highlightAllCheckBox);
    ui->mainToolBar->addWidget(caseSensitiveCheckBox);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addAction(whatsThis);

    connect(ui->Browser_tabWidget, SIGNAL(tabCloseRequested(int)), this, SLOT(closeTab(int)));
    connect(ui->Browser_tabWidget, SIGNAL(currentChanged(int)), this, SLOT(tabChanged(int)));
    connect(ui->Browser_tabWidget->tabBar(), SIGNAL(tabMoved(int,int)), this, SLOT(tabMoved(int,int)));

    loadSettings();

    // The home page comes from the General page; without it the first tab starts empty.
    newTab(QString());
}

MainWindow::~MainWindow()
{
    saveSettings();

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
    return {};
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
    browserTabs->setTabText(index, text);
    browserTabs->setTabToolTip(index, title);
}
