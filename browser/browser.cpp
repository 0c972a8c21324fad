#include "browser/browser.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QAuthenticator>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QHash>
#include <QKeySequence>
#include <QLCDNumber>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebHistory>

#include "browser/cipherreport.h"
#include "browser/general.h"
#include "browser/mywebpage.h"
#include "browser/mywebview.h"
#include "browser/tabdiskcache.h"
#include "browser/tabtrust.h"
#include "cookies/cookie.h"
#include "cookies/mycookiejar.h"
#include "cookies/scriptcookieguard.h"
#include "filter/mynetworkaccessmanager.h"
#include "pages/cache.h"
#include "pages/cachefolder.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "proxy/proxy.h"
#include "shell/directioncontrols.h"
#include "shell/mainwindow.h"
#include "ui_browser.h"

namespace {
// Which way the next F6 moves the focus; one switch for the whole program.
bool urlFocusToggle = false;

const char* const emptyIcon = ":/icons/64x64/empty-64x64.png";
const QString tenSpaces = QStringLiteral("          ");
const char* const handshakeCipherProperty = "brindlewickHandshakeCipher";

// The address a clicked link is compared by with the hrefs rewritten to https.
QByteArray linkKey(const QUrl& url)
{
    QUrl key = url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    if (key.path().isEmpty())
        key.setPath(QStringLiteral("/"));
    return key.toEncoded();
}

// Whether two addresses ask for the same thing: scheme, host, port, path and query.
bool sameRequest(const QUrl& a, const QUrl& b)
{
    const auto path = [](const QUrl& url) {
        const QString p = url.path(QUrl::FullyEncoded);
        return p.isEmpty() ? QStringLiteral("/") : p;
    };
    const auto port = [](const QUrl& url) {
        return url.port(url.scheme() == QLatin1String("https") ? 443 : url.scheme() == QLatin1String("http") ? 80 : -1);
    };
    return a.isValid() && b.isValid() && a.scheme() == b.scheme() &&
           a.host(QUrl::FullyDecoded).compare(b.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0 &&
           port(a) == port(b) && path(a) == path(b) && a.hasQuery() == b.hasQuery() &&
           a.query(QUrl::FullyEncoded) == b.query(QUrl::FullyEncoded);
}
} // namespace

Browser::Browser(QWidget* parent, const QString& url)
    : QWidget(parent), mainWindow(nullptr), jar(nullptr), manager(nullptr), webPage(nullptr), ui(new Ui_Browser)
{
    ui->setupUi(this);
    ui->Ok_pushButton->setFixedWidth(100);

    mainWindow = qobject_cast<MainWindow*>(parent);
    ui->webView->setMainWindow(mainWindow);
    trust = new TabTrust(this);

    jar = new MyCookieJar(this);
    jar->setMainWindow(mainWindow);

    // The page is the view's child so that it goes before the manager and the jar. The view
    // loads nothing before it has its page and manager, so the engine makes neither a page nor a
    // manager of its own only to see them replaced.
    webPage = new MyWebPage(ui->webView);
    webPage->setMainWindow(mainWindow);
    ui->webView->setPage(webPage);
    useManager(nullptr);
    new ScriptCookieGuard(webPage, jar);

    ui->Home_pushButton->setShortcut(QKeySequence(Qt::ALT + Qt::Key_Home));
    ui->Reload_pushButton->setShortcut(QKeySequence(QKeySequence::Refresh));
    ui->Previous_pushButton->setShortcut(QKeySequence(Qt::Key_Backspace));
    ui->Next_pushButton->setShortcut(QKeySequence(Qt::SHIFT + Qt::Key_Backspace));
    QAction* focusAction = new QAction(ui->URL_lineEdit);
    focusAction->setShortcut(QKeySequence(Qt::Key_F6));
    ui->URL_lineEdit->addAction(focusAction);
    QAction* stopAction = new QAction(ui->webView);
    stopAction->setShortcut(QKeySequence(Qt::Key_Escape));
    ui->webView->addAction(stopAction);
    webPage->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);

    QWebView* view = ui->webView;
    QWebFrame* frame = webPage->mainFrame();
    // Kept, so that the destructor undoes exactly these. Add a tab's new connection here.
    connections = {
        connect(view, &QWebView::urlChanged, this, &Browser::slot_urlChanged),
        connect(webPage, &QWebPage::linkHovered, this, &Browser::linkHovered),
        connect(view, &QWebView::titleChanged, this, &Browser::titleChanged),
        connect(view, &QWebView::loadStarted, this, &Browser::loadStarted),
        connect(view, &QWebView::urlChanged, this, &Browser::urlChanged),
        connect(webPage, &QWebPage::unsupportedContent, this, &Browser::unsupportedContent),
        connect(view, &QWebView::loadStarted, this, [this] { loadUnderWay = true; }),
        // The engine tells a load handed to the downloads its last progress after its end.
        connect(view, &QWebView::loadProgress, this,
                [this](int percent) {
                    if (loadUnderWay)
                        ui->URL_progressBar->setValue(percent);
                }),
        connect(view, &QWebView::loadFinished, this, &Browser::loadFinished),
        connect(ui->URL_lineEdit, &QLineEdit::returnPressed, this, &Browser::returnPressed),
        connect(ui->Go_pushButton, &QPushButton::clicked, this, &Browser::returnPressed),
        connect(view, &QWebView::loadStarted, this, &Browser::slot_loadStarted),
        connect(frame, &QWebFrame::loadStarted, this, &Browser::slot_frame_loadStarted),
        connect(frame, &QWebFrame::loadFinished, this, &Browser::slot_frame_loadFinished),
        connect(ui->Previous_pushButton, &QPushButton::clicked, this, &Browser::slot_backward),
        connect(ui->Next_pushButton, &QPushButton::clicked, this, &Browser::slot_forward),
        connect(focusAction, &QAction::triggered, this, &Browser::urlFocus),
        connect(stopAction, &QAction::triggered, view, &QWebView::stop),
        connect(webPage, &QWebPage::linkClicked, this, &Browser::handlelinkClicked),
        connect(webPage, &MyWebPage::loadHandedToDownloads, this, &Browser::keepShownPage),
        connect(webPage, &MyWebPage::leaveRefused, this, &Browser::keepShownPage),
        connect(webPage, &QWebPage::unsupportedContent, trust, &TabTrust::takeDownload),
    };

    ui->URL_lineEdit->setText(url);
    ui->webView->load(QUrl(url));
}

Browser::~Browser()
{
    // Replies and page signals can still arrive while the children go; none may reach a
    // slot of this tab once the form is released.
    for (const QMetaObject::Connection& connection : qAsConst(connections))
        disconnect(connection);
    for (const QMetaObject::Connection& connection : qAsConst(managerConnections))
        disconnect(connection);
    delete ui;
    ui = nullptr;
    // The page is gone; the managers go before the jar they share, the ones let go of included.
    qDeleteAll(findChildren<MyNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly));
    manager = nullptr;
}

void Browser::useManager(MyNetworkAccessManager* earlier)
{
    for (const QMetaObject::Connection& connection : qAsConst(managerConnections))
        disconnect(connection);
    manager = new MyNetworkAccessManager(this);
    manager->setBrowser(this);
    manager->setMainWindow(mainWindow);
    if (earlier)
        manager->takeOverFrom(*earlier);

    // Every tab's cache lies in the one directory the Cache page names; the mode acts per request.
    // Each manager has a cache of its own: the one before keeps its list of forgiven hosts.
    if (Cache* cachePage = findPage<Cache>(mainWindow)) {
        auto* diskCache = new TabDiskCache(this);
        auto* before = earlier ? qobject_cast<QNetworkDiskCache*>(earlier->cache()) : nullptr;
        diskCache->setCacheDirectory(before ? before->cacheDirectory()
                                            : diskCacheFolder(cachePage->cacheDirectory()));
        diskCache->setMaximumCacheSize(before ? before->maximumCacheSize() : cachePage->maximumCacheSize());
        manager->setCache(diskCache);
    }

    // The jar is the tab's, shared by its managers: the manager would take it as its child.
    manager->setCookieJar(jar);
    jar->setParent(this);

    // The engine asks the page for its manager at every request.
    webPage->setNetworkAccessManager(manager);
    managerConnections = {
        connect(this, &Browser::activateMixedContentBlocking, manager,
                &MyNetworkAccessManager::activateMixedContentBlocking),
        connect(manager, &MyNetworkAccessManager::numberOfTrackers, this, &Browser::updateTrackersNumber),
        connect(manager, &QNetworkAccessManager::finished, this, &Browser::checkTrackers),
        connect(manager, &QNetworkAccessManager::authenticationRequired, this, &Browser::authenticate),
        connect(manager, &QNetworkAccessManager::finished, this, &Browser::finished),
        connect(manager, &QNetworkAccessManager::sslErrors, this, &Browser::sslErrors),
        connect(manager, &QNetworkAccessManager::finished, this, &Browser::checkEncrypted),
        connect(ui->URL_lineEdit, &QLineEdit::textChanged, manager, &MyNetworkAccessManager::URLbarChanged),
        connect(manager, &QNetworkAccessManager::encrypted, this, &Browser::rememberSessionCipher),
        connect(manager, &MyNetworkAccessManager::trackerBlocked, this, &Browser::trackerBlocked),
        connect(manager, &MyNetworkAccessManager::halfEncryptedURLFound, this, &Browser::halfEncryptedURLFound),
    };
    // Nothing of the one before is waited for: it goes once its replies, a download's included,
    // have ended, and its late questions are refused, since nothing answers them any more.
    if (earlier) {
        earlier->retire();
        emit networkAccessManagerChanged(manager);
    }
}

MyCookieJar* Browser::cookieJar() const
{
    return jar;
}

MyNetworkAccessManager* Browser::networkAccessManager() const
{
    return manager;
}

QWebPage* Browser::page() const
{
    return ui->webView->page();
}

MyWebView* Browser::webView() const
{
    return ui->webView;
}

QUrl Browser::urlBarUrl() const
{
    return QUrl(ui->URL_lineEdit->text(), QUrl::TolerantMode);
}

QUrl Browser::firstPartyUrl() const
{
    return mainFrameLoading ? awaitedAddress : urlBarUrl();
}

QString Browser::urlBarText() const
{
    return ui->URL_lineEdit->text();
}

void Browser::focusWebView()
{
    ui->webView->setFocus(Qt::OtherFocusReason);
}

void Browser::goForward()
{
    ui->webView->forward();
}

void Browser::goBack()
{
    ui->webView->back();
}

QString Browser::diskCacheStatus() const
{
    Cache* cachePage = findPage<Cache>(mainWindow);
    auto* diskCache = qobject_cast<QNetworkDiskCache*>(manager->cache());
    if (!cachePage || !diskCache)
        return QString();
    // The cache object's own directory and size: edited fields count only once Set Cache ran.
    const QString details = QStringLiteral("\n\nCache Directory: ") + diskCache->cacheDirectory() +
                            QStringLiteral("\nMax Cache Size: ") +
                            QString::number(diskCache->maximumCacheSize() / 1048576) + QStringLiteral(" MB");
    switch (cachePage->mode()) {
    case Cache::NoCache:
        return QStringLiteral("Disk cache disabled");
    case Cache::AlwaysCache:
        return QStringLiteral("Always use disk cache (Offline mode)") + details;
    case Cache::EnableCache:
        return QStringLiteral("Disk cache enabled") + details;
    case Cache::NoModeChosen:
        break;
    }
    return QString();
}

void Browser::applyCacheSettings()
{
    Cache* cachePage = findPage<Cache>(mainWindow);
    auto* diskCache = qobject_cast<QNetworkDiskCache*>(manager->cache());
    if (!cachePage || !diskCache)
        return;
    diskCache->setCacheDirectory(diskCacheFolder(cachePage->cacheDirectory()));
    diskCache->setMaximumCacheSize(cachePage->maximumCacheSize());
}

void Browser::clearDiskCache()
{
    if (auto* cache = qobject_cast<QNetworkDiskCache*>(manager->cache()))
        cache->clear();
}

void Browser::loadFinished(bool ok)
{
    Q_UNUSED(ok);
    loadUnderWay = false;
    ui->URL_progressBar->setValue(0);
}

void Browser::slot_loadStarted()
{
    emit activateMixedContentBlocking(false);
}

QUrl Browser::typedAddress(const QString& typed, const QString& schemePrefix)
{
    // Pasted text often brings blanks along.
    const QString text = typed.trimmed();
    QUrl url(text, QUrl::TolerantMode);
    if (schemePrefix.isEmpty())
        return url;
    // "name:8080/p" parses as the scheme "name": a name followed by a port number is a host.
    static const QRegularExpression hostAndPort(QStringLiteral("^[^/?#:\\s]+:\\d+([/?#].*)?$"));
    if (url.scheme().isEmpty() || hostAndPort.match(text).hasMatch()) {
        // "host:port/path" does not parse without a scheme and has no string form: prefix the text itself.
        const QString bare = url.isValid() && url.scheme().isEmpty() ? url.toString() : text;
        url = QUrl(schemePrefix + bare, QUrl::TolerantMode);
    }
    return url;
}

void Browser::returnPressed()
{
    // Without the Encryption page the text is loaded as typed.
    QString prefix;
    if (encryption* encryptionPage = findPage<encryption>(mainWindow))
        prefix = encryptionPage->isHttpsEnforcing() ? QStringLiteral("https://") : QStringLiteral("http://");
    requestedUrl = typedAddress(ui->URL_lineEdit->text(), prefix);
    // Only an address that enforcing made https may fall back; one typed as https never does.
    const bool upgraded = prefix.startsWith(QLatin1String("https")) &&
                          requestedUrl.scheme() == QLatin1String("https") &&
                          typedAddress(ui->URL_lineEdit->text(), QString()).scheme() != QLatin1String("https");
    upgradedAddress = upgraded ? requestedUrl : QUrl();
    ui->webView->load(requestedUrl);
}

void Browser::slot_frame_loadStarted()
{
    awaitingAddress = true;
    mainFrameLoading = true;
    awaitedAddress = webPage->mainFrame()->requestedUrl();
    // What the page, its server or a fall back loads is no address enforcing made.
    if (!sameRequest(awaitedAddress, upgradedAddress))
        upgradedAddress.clear();
    earlyReport.clear();
    upgradedLinks.clear();
    trust->mainFrameLoadStarted();
    // A Yes holds for the page it was given on: leaving it lets go of what it trusted, before
    // the next page's requests start. The connections it kept go with the manager that holds them.
    if (awaitedAddress.adjusted(QUrl::RemoveFragment) != ui->webView->url().adjusted(QUrl::RemoveFragment) &&
        trust->letGo())
        useManager(manager);
    TabTrust::forgetTrustedContent();
    trust->documentLoadStarted();
    ui->Ok_pushButton->setIcon(QIcon(emptyIcon));
    ui->Ok_pushButton->setText(tenSpaces);
    emit clearTrackerList();
    emit clearMixedContentBlockingList();
    Cookie* cookiePage = findPage<Cookie>(mainWindow);
    if (cookiePage && cookiePage->clearsCookieListOnPageLoad())
        emit clearCookieList();

    if (Proxy* proxyPage = findPage<Proxy>(mainWindow); proxyPage && proxyPage->isHoppingPerPage())
        proxyPage->randomProxy();

    general* generalPage = findPage<general>(mainWindow);
    // Without listed user agents the current one stays.
    if (generalPage && generalPage->isUserAgentRandom())
        generalPage->randomUserAgent();
}

void Browser::slot_frame_loadFinished(bool ok)
{
    mainFrameLoading = false;
    general* generalPage = findPage<general>(mainWindow);
    if (!ok || !generalPage || !generalPage->isPreventingRedirectLinks())
        return;

    // A search result's redirect link "/url?q=<target>&sa=..." becomes its target.
    // The whole href gives way to the target, also when the link names the search host in front.
    static const QRegularExpression redirectLink(QStringLiteral("^.*?/url\\?q=(https?\\://.*)&sa=.*$"));
    static const QRegularExpression httpStart(QStringLiteral("^http:"));
    encryption* encryptionPage = findPage<encryption>(mainWindow);
    const bool enforcing = encryptionPage && encryptionPage->isHttpsEnforcing();
    const QWebElementCollection links = webPage->mainFrame()->findAllElements(QStringLiteral("a"));
    upgradedLinks.clear();
    for (QWebElement link : links) {
        const QString href = link.attribute(QStringLiteral("href"));
        if (href.isEmpty())
            continue;
        QString target = href;
        target.replace(redirectLink, QStringLiteral("\\1"));
        const bool redirected = target != href;
        if (enforcing && target.contains(httpStart)) {
            target.replace(httpStart, QStringLiteral("https:"));
            upgradedLinks.insert(linkKey(QUrl(target, QUrl::TolerantMode)));
        }
        // Only a rewritten link holds a percent-encoded target; decoding any other href would
        // change where it leads ("?q=a%26b" would become "?q=a&b").
        if (redirected)
            target = QUrl::fromPercentEncoding(target.toUtf8());
        if (target != href)
            link.setAttribute(QStringLiteral("href"), target);
    }
}

void Browser::slot_urlChanged(const QUrl& url)
{
    // While the main frame loads, the view showing an address is the new document; otherwise
    // a script or a fragment changed the address of the one shown.
    const bool committed = mainFrameLoading;
    if (committed)
        manager->nextDocument();
    trust->documentShown(committed);
    if (url.scheme() == QLatin1String("http"))
        emit cipherDetailsChanged(QString());
    else if (!earlyReport.isEmpty() && url == awaitedAddress)
        emit cipherDetailsChanged(earlyReport);
    awaitingAddress = false;
    mainFrameLoading = false;
    earlyReport.clear();

    QWebHistory* history = ui->webView->history();
    ui->Next_pushButton->setEnabled(history->canGoForward());
    ui->Previous_pushButton->setEnabled(history->canGoBack());

    manager->zeroTrackerCount();

    ui->URL_lineEdit->setText(addressText(url));
    ui->URL_lineEdit->setCursorPosition(0);

    ui->lcdNumber->display(0);
    ui->Ok_pushButton->setIcon(QIcon(emptyIcon));

    showEncryption();

    emit activateMixedContentBlocking(ui->webView->url().scheme() == QLatin1String("https"));
}

// The lock tells of the document shown: only an https document whose own reply the tab saw end
// without errors, over a connection nobody forgave, gets it. Any other document, whatever its
// scheme, shows the empty icon.
void Browser::showEncryption()
{
    const QUrl shown = ui->webView->url();
    ui->encrypted_pushButton->setIconSize(QSize(16, 16));
    if (shown.scheme() != QLatin1String("https")) {
        ui->encrypted_pushButton->setIcon(QIcon(emptyIcon));
        ui->encrypted_pushButton->setToolTip(QStringLiteral("Unencrypted"));
    } else if (!trust->deservesLock(shown)) {
        ui->encrypted_pushButton->setIcon(QIcon(emptyIcon));
        ui->encrypted_pushButton->setToolTip(QStringLiteral("Not secure"));
    } else {
        ui->encrypted_pushButton->setIcon(QIcon(":/icons/16x16/document-encrypt.png"));
        ui->encrypted_pushButton->setToolTip(QStringLiteral("Encrypted"));
    }
}

void Browser::keepShownPage()
{
    const QUrl shown = ui->webView->url();
    ui->URL_lineEdit->setText(shown.isEmpty() ? QString() : addressText(shown));
    ui->URL_lineEdit->setCursorPosition(0);
    emit activateMixedContentBlocking(shown.scheme() == QLatin1String("https"));
}

// Every finished reply sets the verdict: loading the icons once and touching the button only
// when something changed keeps a page of many resources from paying for it each time.
static void setVerdict(QPushButton* button, const QString& iconPath, const QString& text, const QString& tip)
{
    static QHash<QString, QIcon> icons;
    auto it = icons.find(iconPath);
    if (it == icons.end())
        it = icons.insert(iconPath, QIcon(iconPath));
    if (button->icon().cacheKey() != it->cacheKey())
        button->setIcon(*it);
    if (button->text() != text)
        button->setText(text);
    if (button->toolTip() != tip)
        button->setToolTip(tip);
}

void Browser::checkTrackers(QNetworkReply* reply)
{
    trackerblocker* trackerPage = findPage<trackerblocker>(mainWindow);
    if (trackerPage && trackerPage->isBlockingTrackers() && reply) {
        const double value = ui->lcdNumber->value();
        if (value != 0)
            setVerdict(ui->Ok_pushButton, QStringLiteral(":/icons/64x64/thumbs-down-64x64.png"), QStringLiteral("NOT CLEAN!"),
                       QString::number(value, 'g', 6) + QStringLiteral(" trackers found!"));
        else
            setVerdict(ui->Ok_pushButton, QStringLiteral(":/icons/64x64/thumbs-up-64x64.png"), QStringLiteral("CLEAN!"),
                       QStringLiteral("No trackers were found :-)"));
        return;
    }
    setVerdict(ui->Ok_pushButton, QString::fromLatin1(emptyIcon), tenSpaces, QStringLiteral("Tracker blocker disabled!"));
}

void Browser::updateTrackersNumber(int n)
{
    ui->lcdNumber->display(n);
}

void Browser::urlFocus()
{
    urlFocusToggle = !urlFocusToggle;
    if (urlFocusToggle) {
        ui->URL_lineEdit->selectAll();
        ui->URL_lineEdit->setFocus(Qt::OtherFocusReason);
    } else {
        ui->webView->setFocus(Qt::OtherFocusReason);
    }
}

void Browser::handlelinkClicked(const QUrl& url)
{
    QUrl link(url);
    encryption* encryptionPage = findPage<encryption>(mainWindow);
    const bool enforcing = encryptionPage && encryptionPage->isHttpsEnforcing();
    if (enforcing)
        link.setScheme(QStringLiteral("https"));
    requestedUrl = link;
    // A link the page wrote as https never falls back to http; one enforcing made https may.
    const bool upgraded = enforcing && (url.scheme() == QLatin1String("http") || upgradedLinks.contains(linkKey(url)));
    upgradedAddress = upgraded ? requestedUrl : QUrl();
    ui->webView->page()->currentFrame()->load(requestedUrl);
}

void Browser::slot_forward()
{
    if (ui->webView->history()->canGoForward())
        ui->webView->forward();
}

void Browser::slot_backward()
{
    if (ui->webView->history()->canGoBack())
        ui->webView->back();
}

// Errors by which the https form of an address is not served at all; an answer over https
// (an error status included) and a certificate that fails are no reason to try plain http.
static bool httpsNotServed(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

QUrl Browser::pageAddress() const
{
    return (mainFrameLoading ? awaitedAddress : ui->webView->url()).adjusted(QUrl::RemoveFragment);
}

bool Browser::isMainPageReply(QNetworkReply* reply) const
{
    return mainFrameLoading && reply->url() == awaitedAddress &&
           reply->request().originatingObject() == webPage->mainFrame();
}

bool Browser::isFromLeftPage(QNetworkReply* reply) const
{
    if (reply->manager() != manager)
        return true;
    // Until the main frame shows the page it loads, only that page's own reply is of it; the
    // page still shown is on its way out.
    if (mainFrameLoading)
        return !isMainPageReply(reply);
    return manager->askedByEarlierDocument(reply);
}

void Browser::finished(QNetworkReply* reply)
{
    if (reply->url().isEmpty())
        return;
    const bool certificateFailed = TabTrust::certificateFailed(reply);
    // The page's own reply, also when the view showed it before it ended. A stopped load keeps
    // the lock of what it shows.
    const QUrl document = reply->url().adjusted(QUrl::RemoveFragment);
    trust->replyFinished(reply);
    const bool loading = isMainPageReply(reply);
    // A reply the downloads took over is no document of the tab, even at the shown page's address.
    if (!trust->isDownload(reply) && reply->request().originatingObject() == webPage->mainFrame() &&
        (loading || document == ui->webView->url().adjusted(QUrl::RemoveFragment)) &&
        reply->error() != QNetworkReply::OperationCanceledError) {
        trust->documentReplyFinished(reply, loading);
        showEncryption();
    }
    // Blocked requests have no address; a cancelled one (Stop, or the user going elsewhere)
    // is no reason to try again over http.
    if (reply->error() == QNetworkReply::NoError || reply->error() == QNetworkReply::OperationCanceledError)
        return;
    // Only the page itself falls back, and only when its host does not serve https: a failed
    // resource or a certificate that fails never takes the tab to plain http.
    if (!isMainPageReply(reply) || !httpsNotServed(reply->error()) || certificateFailed)
        return;
    encryption* encryptionPage = findPage<encryption>(mainWindow);
    // An address typed or written as https never falls back: anyone on the path can reset it.
    // Nor does one the page or its server went to (a script, a form, a redirect), on whatever
    // path or port of the host: only the very request enforcing made https.
    if (reply->url().scheme() == QLatin1String("https") && encryptionPage && encryptionPage->isHttpsEnforcing() &&
        reply->operation() == QNetworkAccessManager::GetOperation &&
        sameRequest(reply->request().url(), upgradedAddress)) {
        QUrl plain = reply->url();
        plain.setScheme(QStringLiteral("http"));
        ui->webView->load(plain);
    }
}

void Browser::sslErrors(QNetworkReply* r, const QList<QSslError>& errors)
{
    trust->sslErrors(r, errors);
}

void Browser::checkEncrypted(QNetworkReply* r)
{
    const QUrl view = ui->webView->url();
    // The page on its way may be redirected: its report is the one of the address it ends at.
    if (awaitingAddress && r->url() == awaitedAddress) {
        const QUrl target = r->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!target.isEmpty()) {
            awaitedAddress = r->url().resolved(target);
            return;
        }
    }
    if (r->url().scheme() != QLatin1String("https"))
        return;
    // Otherwise a small page would keep the report of the page before it. Only the page on its
    // way counts: the replies of the page still shown (a stopped load leaves it) are no report.
    const bool early = awaitingAddress && r->url() != view && r->url() == awaitedAddress;
    if (!early && (r->url() != view || view.scheme() != QLatin1String("https")))
        return;
    const QSslConfiguration configuration = r->sslConfiguration();
    if (configuration.isNull())
        return;
    // A server that closed the connection after answering leaves no session cipher on the
    // finished reply; the one it had once encrypted is the one that was used.
    QSslCipher cipher = configuration.sessionCipher();
    if (cipher.isNull())
        cipher = r->property(handshakeCipherProperty).value<QSslConfiguration>().sessionCipher();
    const QString report = cipherReport(r->url(), configuration, cipher);
    if (early)
        earlyReport = report;
    else
        emit cipherDetailsChanged(report);
}

void Browser::rememberSessionCipher(QNetworkReply* reply)
{
    reply->setProperty(handshakeCipherProperty, QVariant::fromValue(reply->sslConfiguration()));
}

void Browser::authenticate(QNetworkReply* reply, QAuthenticator* authenticator)
{
    QDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(QStringLiteral("HTTP Authentication"));
    auto* layout = new QGridLayout(&dialog);

    auto* prompt = new QLabel(&dialog);
    // The address is outside input: shown as plain text, never as markup.
    prompt->setTextFormat(Qt::PlainText);
    prompt->setText(QStringLiteral("Enter with username and password for: %1").arg(reply->url().toString()));
    prompt->setWordWrap(true);
    layout->addWidget(prompt, 0, 1);

    layout->addWidget(new QLabel(QStringLiteral("Username:"), &dialog), 1, 0);
    auto* user = new QLineEdit(&dialog);
    layout->addWidget(user, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("Password:"), &dialog), 2, 0);
    auto* password = new QLineEdit(&dialog);
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password, 2, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons, 3, 1);

    if (dialog.exec() == QDialog::Accepted) {
        authenticator->setUser(user->text());
        authenticator->setPassword(password->text());
    }
}

void Browser::on_Home_pushButton_clicked()
{
    if (general* generalPage = findPage<general>(mainWindow)) {
        // The home page is loaded as written, so it never falls back to http.
        upgradedAddress.clear();
        ui->webView->load(QUrl(generalPage->homePage(), QUrl::TolerantMode));
    }
}
