#ifndef BROWSER_H
#define BROWSER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QWidget>

class MainWindow;
class MyCookieJar;
class MyNetworkAccessManager;
class MyWebPage;
class MyWebView;
class QAuthenticator;
class QNetworkReply;
class QWebPage;
class TabTrust;
class Ui_Browser;

// One browser tab: address bar, indicators and the tab's own page, filter and cookie jar.
class Browser : public QWidget
{
    Q_OBJECT

public:
    Browser(QWidget* parent, const QString& url);
    ~Browser() override;

    MyCookieJar* cookieJar() const;
    MyNetworkAccessManager* networkAccessManager() const;
    QWebPage* page() const;
    MyWebView* webView() const;
    QUrl urlBarUrl() const;
    // The address a cookie's site is judged against: while the main frame loads a new page, the
    // address that load asked for, followed through redirects (the bar still shows the page
    // before it); otherwise the address bar's.
    QUrl firstPartyUrl() const;
    QString urlBarText() const;
    // What a typed address loads: trimmed, and `schemePrefix` put before a text without a scheme
    // or of the form host:port[/...]; with an empty prefix the text is taken as it stands.
    static QUrl typedAddress(const QString& typed, const QString& schemePrefix);
    void focusWebView();
    void goForward();
    void goBack();

    // The Cache page's view of this tab's disk cache.
    QString diskCacheStatus() const;
    void applyCacheSettings();
    void clearDiskCache();

signals:
    void linkHovered(const QString& link, const QString& title, const QString& textContent);
    void loadStarted();
    void titleChanged(const QString& title);
    void urlChanged(const QUrl& url);
    void unsupportedContent(QNetworkReply* reply);
    void activateMixedContentBlocking(bool on);
    void clearTrackerList();
    void clearMixedContentBlockingList();
    void clearCookieList();
    void cipherDetailsChanged(const QString& html);
    // Of the tab's current manager, whichever it is.
    void trackerBlocked(const QStringList& row);
    void halfEncryptedURLFound(const QString& url);
    // The tab sends its requests through another manager from now on.
    void networkAccessManagerChanged(MyNetworkAccessManager* manager);

public slots:
    void loadFinished(bool ok);
    void slot_loadStarted();
    void returnPressed();
    void slot_frame_loadStarted();
    void slot_frame_loadFinished(bool ok);
    void slot_urlChanged(const QUrl& url);
    void checkTrackers(QNetworkReply* reply);
    void updateTrackersNumber(int n);
    void urlFocus();
    void handlelinkClicked(const QUrl& url);
    void slot_forward();
    void slot_backward();
    void finished(QNetworkReply* reply);
    void sslErrors(QNetworkReply* r, const QList<QSslError>& errors);
    void checkEncrypted(QNetworkReply* r);
    void authenticate(QNetworkReply* reply, QAuthenticator* authenticator);

public:
    // Whether a cipher report waits for the view to show the address it was made for.
    bool holdsEarlyReport() const { return !earlyReport.isEmpty(); }

private slots:
    void on_Home_pushButton_clicked();
    void rememberSessionCipher(QNetworkReply* reply);
    // A load went to the downloads, or the user chose to stay on the page: the bar and
    // mixed-content blocking follow the page still shown.
    void keepShownPage();

private:
    // The tab's trust reads where the main frame is and loads the http form of a page.
    friend class TabTrust;

    // The address of the page shown, or of the one the main frame is loading, without fragment.
    QUrl pageAddress() const;
    bool isMainPageReply(QNetworkReply* reply) const;
    // Whether the reply was asked for by a page the tab has left, or is leaving.
    bool isFromLeftPage(QNetworkReply* reply) const;
    // A manager for the tab, going on where `earlier` was; connected to the tab.
    void useManager(MyNetworkAccessManager* earlier);
    void showEncryption();

    MainWindow* mainWindow;
    MyCookieJar* jar;
    MyNetworkAccessManager* manager;
    MyWebPage* webPage;
    TabTrust* trust = nullptr;
    QUrl requestedUrl;
    // From a main-frame load start until the view shows the new address: the address the main
    // frame is loading (followed through redirects) and its report, when its reply finished before
    // the view showed it (a small page ends before the engine shows it).
    bool awaitingAddress = false;
    QUrl awaitedAddress;
    QString earlyReport;
    // From a main-frame load start until the view shows the new address or the load ends.
    bool mainFrameLoading = false;
    // The address HTTPS enforcing made https for the tab's last typed address or clicked link:
    // only a failed request for exactly it falls back to http. Dropped at a main-frame load of any
    // other address. And the links of the page enforcing rewrote to https.
    QUrl upgradedAddress;
    QSet<QByteArray> upgradedLinks;
    // From the view's load start to its end: the progress bar follows the load only meanwhile.
    bool loadUnderWay = false;
    // Everything the constructor connects, and what connects the current manager; the
    // destructor disconnects exactly these.
    QList<QMetaObject::Connection> connections;
    QList<QMetaObject::Connection> managerConnections;
    Ui_Browser* ui;
};

#endif // BROWSER_H
