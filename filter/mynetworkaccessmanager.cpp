#include "filter/mynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTime>
#include <QTreeWidget>

#include "browser/general.h"
#include "cookies/cookie.h"
#include "downloads/torrentclient.h"
#include "filter/ftpreply.h"
#include "filter/rulematcher.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "pages/cache.h"
#include "pages/encryption.h"
#include "pages/trackerblocker.h"
#include "proxy/proxy.h"
#include "shell/mainwindow.h"

MyNetworkAccessManager::MyNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent),
      mainWindow(nullptr),
      browser(nullptr),
      mixedContentBlockingActive(false),
      trackerCount(0)
{
}

MyNetworkAccessManager::~MyNetworkAccessManager()
{
    // The base class deletes the replies still here, after this part of the object is gone.
    for (QNetworkReply* reply : findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly))
        disconnect(reply, &QObject::destroyed, this, nullptr);
}

namespace {
const char* const documentProperty = "brindlewickDocument";
}

void MyNetworkAccessManager::takeOverFrom(const MyNetworkAccessManager& earlier)
{
    urlBarText = earlier.urlBarText;
    mixedContentBlockingActive = earlier.mixedContentBlockingActive;
    trackerCount = earlier.trackerCount;
    setProxy(earlier.proxy());
}

void MyNetworkAccessManager::retire()
{
    retired = true;
    if (liveReplies == 0)
        deleteLater();
}

void MyNetworkAccessManager::replyGone()
{
    --liveReplies;
    if (retired && liveReplies == 0)
        deleteLater();
}

bool MyNetworkAccessManager::askedByEarlierDocument(QNetworkReply* reply) const
{
    return reply->property(documentProperty).toInt() != documentNumber;
}

void MyNetworkAccessManager::setBrowser(Browser* tab)
{
    browser = tab;
}

void MyNetworkAccessManager::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

void MyNetworkAccessManager::activateMixedContentBlocking(bool on)
{
    mixedContentBlockingActive = on;
}

void MyNetworkAccessManager::URLbarChanged(const QString& url)
{
    urlBarText = url;
}

void MyNetworkAccessManager::zeroTrackerCount()
{
    trackerCount = 0;
}

// The pattern of the first checked rule that matches, or a null string.
QString MyNetworkAccessManager::matchingTrackerRule(QTreeWidget* rules, const QUrl& url)
{
    return RuleMatcher::of(rules, RuleMatcher::ByFirstCharacter)->firstMatch(url);
}

// Whether a checked allow-list row matches the request's host and path.
bool MyNetworkAccessManager::allowListMatches(QTreeWidget* allowList, const QUrl& url)
{
    return !RuleMatcher::of(allowList, RuleMatcher::HostAndPath)->firstMatch(url).isNull();
}

QString MyNetworkAccessManager::endpoint(const QUrl& url)
{
    return url.host(QUrl::FullyDecoded).toLower() + QLatin1Char(':') + QString::number(url.port(443));
}

// A blocked request: handed over without an address, so it fails at once without traffic.
QNetworkReply* MyNetworkAccessManager::block(Operation op, QNetworkRequest& copy, QIODevice* outgoingData)
{
    copy.setUrl(QUrl());
    return QNetworkAccessManager::createRequest(op, copy, outgoingData);
}

void MyNetworkAccessManager::applyCacheMode(QNetworkRequest& request) const
{
    Cache* cachePage = findPage<Cache>(mainWindow);
    if (!cachePage)
        return;
    switch (cachePage->mode()) {
    case Cache::NoCache:
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        break;
    case Cache::EnableCache:
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
        break;
    case Cache::AlwaysCache:
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysCache);
        break;
    case Cache::NoModeChosen:
        break;
    }
}

bool MyNetworkAccessManager::isGoogleHost(const QString& host)
{
    // Read without a regular expression: "^(.+.)*google.{2,3}" backtracks for tens of
    // milliseconds on a long host that ends in "google".
    static const QString google = QStringLiteral("google");
    for (int at = host.indexOf(google); at >= 0; at = host.indexOf(google, at + 1)) {
        if (at != 1 && host.size() - at - google.size() >= 2)
            return true;
    }
    return false;
}

QString MyNetworkAccessManager::randomGooglePREFCookie()
{
    Cookie* cookiePage = findPage<Cookie>(mainWindow);
    if (!cookiePage)
        return QString();
    const QByteArray millisecond = QString::number(QTime::currentTime().msec()).toLatin1();
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(millisecond, QCryptographicHash::Md5).toHex().left(16));
    const qint64 lastModified = QDateTime::currentMSecsSinceEpoch() / 1000;
    const qint64 time = QDateTime::currentMSecsSinceEpoch() / 1000;
    const QString value = QStringLiteral("PREF=ID=") + id + QStringLiteral(":FF=4:LD=") +
                          cookiePage->googlePREFLanguage() + QStringLiteral(":NR=50:TM=") + QString::number(time) +
                          QStringLiteral(":LM=") + QString::number(lastModified) +
                          QStringLiteral(":GBV=1:SG=1:S=");
    return value + QString::fromLatin1(value.toLatin1().toBase64().left(16));
}

void MyNetworkAccessManager::spoofGooglePREFCookie(QNetworkRequest& copy)
{
    Cookie* cookiePage = findPage<Cookie>(mainWindow);
    if (!cookiePage || !cookiePage->spoofsGooglePREFCookie() ||
        !isGoogleHost(copy.url().host(QUrl::FullyDecoded)))
        return;
    QString value;
    bool spoofed = false;
    if (cookiePage->spoofsGooglePREFCookieManually()) {
        value = cookiePage->googlePREFCookie();
        spoofed = true;
    }
    if (cookiePage->spoofsGooglePREFCookieRandomly()) {
        value = randomGooglePREFCookie();
        cookiePage->showGooglePREFCookie(value);
        spoofed = !value.isNull();
    }
    if (!spoofed)
        return;
    // The library would replace the header with the jar's cookies for the address; the jar's
    // other cookies go along, its own PREF gives way to the spoofed one. Only parts that hold
    // something are joined: an empty field sends no empty cookie and no empty header.
    QList<QByteArray> parts;
    if (!value.isEmpty())
        parts << value.toLatin1();
    if (QNetworkCookieJar* jar = cookieJar()) {
        for (const QNetworkCookie& cookie : jar->cookiesForUrl(copy.url())) {
            if (cookie.name() != "PREF")
                parts << cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
    }
    copy.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    if (parts.isEmpty())
        copy.setRawHeader("Cookie", QByteArray());
    else
        copy.setRawHeader("Cookie", parts.join("; "));
}

QNetworkReply* MyNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                     QIODevice* outgoingData)
{
    QNetworkReply* reply = filteredRequest(op, request, outgoingData);
    reply->setProperty(documentProperty, documentNumber);
    ++liveReplies;
    connect(reply, &QObject::destroyed, this, &MyNetworkAccessManager::replyGone);
    return reply;
}

QNetworkReply* MyNetworkAccessManager::filteredRequest(Operation op, const QNetworkRequest& request,
                                                       QIODevice* outgoingData)
{
    QNetworkRequest copy(request);

    const QString scheme = request.url().scheme();
    // The library's own ftp backend cannot list a directory; only a GET is ours.
    if (scheme == QLatin1String("ftp")) {
        if (op == GetOperation)
            return new FtpReply(request.url());
        return QNetworkAccessManager::createRequest(op, copy, outgoingData);
    }

    if (encryption* encryptionPage = findPage<encryption>(mainWindow)) {
        // The address bar is parsed last: only plain requests while blocking is armed need it.
        if (encryptionPage->isBlockingMixedContent() && mixedContentBlockingActive &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) &&
            QUrl(urlBarText, QUrl::TolerantMode).scheme() == QLatin1String("https")) {
            if (allowListMatches(encryptionPage->mixedContentAllowList(), request.url())) {
                // Allowed plain content follows the cache mode like every other request.
                applyCacheMode(copy);
                return handOver(op, copy, outgoingData);
            }
            const QString address = request.url().toString();
            emit halfEncryptedURLFound(address);
            if (notification::popupsAllowed(mainWindow, PopupEvent::MixedContent)) {
                auto* popup = new Notify(QStringLiteral("Mixed HTTPS Content Found!"),
                                         QStringLiteral("The following URL uses unencrypted http:// schema: ") +
                                             Notify::escaped(address),
                                         10, nullptr);
                popup->show();
            }
            return block(op, copy, outgoingData);
        }
    }

    spoofGooglePREFCookie(copy);

    if (browser && mainWindow) {
        if (general* generalPage = findPage<general>(mainWindow)) {
            if (generalPage->isRemovingReferer())
                copy.setRawHeader("Referer", QByteArray());
            // Pipelining is allowed only while the Proxy page shows no proxy host; without that
            // page it never is.
            if (generalPage->isHttpPipelining() && op != QNetworkAccessManager::PostOperation) {
                const Proxy* proxyPage = findPage<Proxy>(mainWindow);
                if (proxyPage && !proxyPage->hasProxyHost())
                    copy.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
            }
            if (trackerblocker* trackerPage = findPage<trackerblocker>(mainWindow)) {
                if (trackerPage->isBlockingTrackers()) {
                    const QString rule = matchingTrackerRule(trackerPage->rules(),
                                                             request.url());
                    if (!rule.isNull()) {
                        ++trackerCount;
                        emit numberOfTrackers(trackerCount);
                        emit trackerBlocked({request.url().toString(), rule});
                        return block(op, copy, outgoingData);
                    }
                }
            }
        }
    }

    copy.setPriority(QNetworkRequest::HighPriority);

    applyCacheMode(copy);
    return handOver(op, copy, outgoingData);
}

// The web engine reads what a page shows as it arrives, so the bound costs it nothing; a reply
// that turns out to be a download waits unread until its save dialog has been answered, and
// without the bound it would read on into memory meanwhile.
QNetworkReply* MyNetworkAccessManager::handOver(Operation op, const QNetworkRequest& copy, QIODevice* outgoingData)
{
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, copy, outgoingData);
    reply->setReadBufferSize(TorrentClient::readBufferLimit);
    return reply;
}
