#include "cookies/mycookiejar.h"

#include <QDateTime>
#include <QHostAddress>

#include <algorithm>

#include "browser/browser.h"
#include "cookies/cookie.h"
#include "cookies/cookiesite.h"
#include "cookies/cookietext.h"
#include "shell/mainwindow.h"

namespace {

bool isIpAddress(const QString& host)
{
    QHostAddress address;
    return address.setAddress(host);
}

// The domain without its leading dot: cookies for ".example.org" and "example.org" count as one.
QStringRef bareDomain(const QString& domain)
{
    return domain.startsWith(QLatin1Char('.')) ? domain.midRef(1) : domain.midRef(0);
}

// Any control character but a tab: a header cannot carry it, and servers disagree on where a
// value holding one ends.
bool isControl(uint c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool holdsControlCharacter(const QByteArray& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

// The time of a decision as the log shows it, to the second: made once a second, not at every
// cookie, for local time asks the system's time zone file at every call.
QString decisionTime()
{
    static qint64 shownSecond = -1;
    static QString shown;
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != shownSecond) {
        shownSecond = second;
        shown = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(Qt::TextDate);
    }
    return shown;
}

// Past this many the cache of sites by domain starts afresh.
constexpr int maxCachedSites = 4 * MyCookieJar::maxCookies;

} // namespace

MyCookieJar::Key::Key(const QNetworkCookie& cookie) : name(cookie.name()), domain(cookie.domain()), path(cookie.path())
{
}

uint qHash(const MyCookieJar::Key& key, uint seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, key.name);
    seed = combine(seed, key.domain);
    return combine(seed, key.path);
}

MyCookieJar::MyCookieJar(QObject* parent) : QNetworkCookieJar(parent), mainWindow(nullptr)
{
    listTimer.setSingleShot(true);
    listTimer.setInterval(0);
    connect(&listTimer, &QTimer::timeout, this, [this] { emit updateAllCookiesList(allCookies()); });
}

void MyCookieJar::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

QList<QNetworkCookie> MyCookieJar::cookiesForUrl(const QUrl& url) const
{
    QList<QNetworkCookie> cookies = QNetworkCookieJar::cookiesForUrl(url);
    const QString host = url.host();
    // The library matches an address like a name: ".0.0.1" would go to 127.0.0.1.
    if (isIpAddress(host)) {
        cookies.erase(std::remove_if(cookies.begin(), cookies.end(),
                                     [&](const QNetworkCookie& cookie) { return !domainMatches(host, cookie.domain()); }),
                      cookies.end());
    }
    // Sent with a request or read by a script: a use.
    for (const QNetworkCookie& cookie : cookies)
        noteUse(cookie);
    return cookies;
}

bool MyCookieJar::validateCookie(const QNetworkCookie& cookie, const QUrl& url) const
{
    // "Domain=.1" from 127.0.0.1 would otherwise reach every address that ends in ".1".
    const QString host = url.host();
    if (isIpAddress(host) && !domainMatches(host, cookie.domain()))
        return false;
    return QNetworkCookieJar::validateCookie(cookie, url);
}

bool MyCookieJar::domainMatches(const QString& host, const QString& domain)
{
    const QStringRef bare = bareDomain(domain);
    if (bare.isEmpty())
        return false;
    if (host.compare(bare, Qt::CaseInsensitive) == 0)
        return true;
    if (isIpAddress(host))
        return false;
    return host.size() > bare.size() && host.endsWith(bare, Qt::CaseInsensitive) &&
           host.at(host.size() - bare.size() - 1) == QLatin1Char('.');
}

QString MyCookieJar::siteOf(const QString& domain)
{
    auto cached = siteCache.constFind(domain);
    if (cached != siteCache.constEnd())
        return cached.value();
    if (siteCache.size() >= maxCachedSites)
        siteCache.clear();
    const QString site = cookieSite(domain);
    siteCache.insert(domain, site);
    return site;
}

// The base class's list is in the order cookies were stored, as are the orders in the index.
int MyCookieJar::indexOf(const QNetworkCookie& cookie, quint64 order) const
{
    const QList<QNetworkCookie> list = allCookies();
    int low = 0, high = list.size();
    while (low < high) {
        const int middle = low + (high - low) / 2;
        const auto it = held.constFind(Key(list.at(middle)));
        if (it == held.constEnd())
            break; // out of step: search the plain way
        if (it->order < order)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < list.size() && list.at(low).hasSameIdentifier(cookie))
        return low;
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).hasSameIdentifier(cookie))
            return i;
    }
    return -1;
}

void MyCookieJar::removeAt(int index)
{
    // The base class lets go of its list for the change, so the list is changed in place, not
    // copied (unless a view still holds it).
    QList<QNetworkCookie> list = allCookies();
    setAllCookies(QList<QNetworkCookie>());
    list.removeAt(index);
    setAllCookies(list);
}

bool MyCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    const auto it = held.find(Key(cookie));
    if (it == held.end())
        return false;
    const int index = indexOf(cookie, it->order);
    Site* site = it->cookies;
    uses.erase(it->jarUse);
    site->uses.erase(it->siteUse);
    if (it->expires) {
        expiries.erase(it->jarExpiry);
        site->expiries.erase(it->siteExpiry);
    }
    if (site->uses.empty())
        bySite.remove(it->site);
    held.erase(it);
    if (index < 0)
        return false;
    removeAt(index);
    return true;
}

void MyCookieJar::noteUse(const QNetworkCookie& cookie) const
{
    const auto it = held.constFind(Key(cookie));
    if (it == held.constEnd())
        return;
    uses.splice(uses.end(), uses, it->jarUse);
    it->cookies->uses.splice(it->cookies->uses.end(), it->cookies->uses, it->siteUse);
}

void MyCookieJar::evict(const Key& key)
{
    QNetworkCookie cookie;
    cookie.setName(key.name);
    cookie.setDomain(key.domain);
    cookie.setPath(key.path);
    deleteCookie(cookie);
}

qint64 MyCookieJar::currentMSecs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

void MyCookieJar::dropExpired(const Expiries& from, qint64 now, const Key& keep)
{
    // Taken from the front of an order by expiry: no walk over the live ones.
    auto it = from.begin();
    while (it != from.end() && it->first < now) {
        const auto next = std::next(it);
        if (!(it->second == keep))
            evict(Key(it->second)); // erases `it` alone
        it = next;
    }
}

bool MyCookieJar::store(const QNetworkCookie& cookie, qint64 now)
{
    // The base class first removes a cookie of the same name, domain and path (deleteCookie).
    // It reads the clock itself, after `now` was taken: a cookie it stores has not expired by
    // `now`, and the purge below never takes it anyway.
    if (!QNetworkCookieJar::insertCookie(cookie))
        return false;
    const Key key(cookie);
    const QString site = siteOf(cookie.domain());
    std::shared_ptr<Site>& slot = bySite[site];
    if (!slot)
        slot = std::make_shared<Site>();
    // Held here: a purge that empties the site removes it from bySite.
    const std::shared_ptr<Site> siteCookies = slot;
    Site* s = siteCookies.get();
    Held entry{site, nextOrder++, s, uses.insert(uses.end(), key), s->uses.insert(s->uses.end(), key), {}, {}, false};
    if (!cookie.isSessionCookie()) {
        const qint64 expiry = cookie.expirationDate().toMSecsSinceEpoch();
        entry.expires = true;
        entry.jarExpiry = expiries.emplace(expiry, key);
        entry.siteExpiry = s->expiries.emplace(expiry, key);
    }
    held.insert(key, entry);

    // The cookie just stored is the most recently used: expired cookies make room first, then the
    // least recently used of its site, or of the jar. The site keeps the cookie just stored.
    if (int(s->uses.size()) > maxCookiesPerDomain) {
        dropExpired(s->expiries, now, key);
        if (int(s->uses.size()) > maxCookiesPerDomain)
            evict(Key(s->uses.front()));
    }
    if (held.size() > maxCookies) {
        dropExpired(expiries, now, key);
        if (held.size() > maxCookies)
            evict(Key(uses.front()));
    }
    return true;
}

void MyCookieJar::scheduleList()
{
    if (!listTimer.isActive())
        listTimer.start();
}

QString MyCookieJar::blockReason(Cookie& page, const QNetworkCookie& cookie, const QString& nameValue) const
{
    switch (page.customRuleVerdict(cookie.domain(), cookie.path(), nameValue)) {
    case CookieRuleMatcher::Allow:
        return QString();
    case CookieRuleMatcher::Block:
        return QStringLiteral("custom cookie rule");
    case CookieRuleMatcher::NoRule:
        break;
    }
    if (!page.allows3rdPartyCookies()) {
        // Judged against the tab in front, whichever tab's jar this is.
        if (Browser* front = mainWindow->currentBrowser()) {
            const QString host = front->firstPartyUrl().host(QUrl::FullyDecoded);
            if (!host.isEmpty() && !domainMatches(host, cookie.domain()))
                return QStringLiteral("3rd party cookie");
        }
    }
    if (page.httpOnlyCookiesOnly() && !cookie.isHttpOnly())
        return QStringLiteral("HttpOnly attribute not set");
    if (page.sessionCookiesOnly() && !cookie.isSessionCookie())
        return QStringLiteral("non-session cookie");
    if (page.secureCookiesOnly() && !cookie.isSecure())
        return QStringLiteral("Secure attribute not set");
    return QString();
}

QStringList MyCookieJar::eventRow(const QNetworkCookie& cookie, const QString& nameValue) const
{
    return {decisionTime(),
            QStringLiteral("Allowed"),
            cookie.domain(),
            cookie.path(),
            nameValue,
            cookie.isSessionCookie() ? QString() : cookie.expirationDate().toString(Qt::TextDate),
            cookie.isSecure() ? QStringLiteral("Yes") : QStringLiteral("No"),
            cookie.isHttpOnly() ? QStringLiteral("Yes") : QStringLiteral("No")};
}

void MyCookieJar::refuseScriptCookie(const QString& text, const QUrl& url)
{
    // Only what the setter refuses: a page calling this itself logs nothing else.
    const bool control = std::any_of(text.begin(), text.end(), [](QChar c) { return isControl(c.unicode()); });
    Cookie* page = findPage<Cookie>(mainWindow);
    if (!control || !page)
        return;
    // A row only where the write would have come to a decision: of the cookies the engine would
    // have cut the text into (an HttpOnly one it drops), one the jar takes as valid for the
    // document's address. The row shows that cookie's attributes.
    QNetworkCookie cookie;
    bool valid = false;
    const int bounded = std::min<int>(text.size(), maxCookieBytes * 4);
    for (QNetworkCookie piece : QNetworkCookie::parseCookies(text.left(bounded).toUtf8())) {
        if (piece.isHttpOnly())
            continue;
        piece.normalize(url);
        if (validateCookie(piece, url)) {
            cookie = piece;
            valid = true;
            break;
        }
    }
    if (!valid)
        return;
    // The row shows the name and value as written, no more of them than a stored cookie may hold.
    QString nameValue = text.left(text.indexOf(QLatin1Char(';')));
    if (nameValue.size() > maxCookieBytes + 1)
        nameValue.truncate(maxCookieBytes + 1);
    QStringList row = eventRow(cookie, nameValue);
    row[1] = QStringLiteral("Blocked");
    row << QStringLiteral("Control character in name or value");
    emit cookieUpdated(row);
}

bool MyCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    const qint64 now = currentMSecs();
    const bool tooLarge = cookie.name().size() + cookie.value().size() > maxCookieBytes;
    // Looked at only within the size limit.
    const bool control = !tooLarge && (holdsControlCharacter(cookie.name()) || holdsControlCharacter(cookie.value()));
    Cookie* page = findPage<Cookie>(mainWindow);
    if (!page)
        return !tooLarge && !control && store(cookie, now);

    // The log shows no more of a cookie than the jar would keep.
    const QString nameValue = cookieNameValue(cookie, tooLarge ? maxCookieBytes : -1);
    QStringList row = eventRow(cookie, nameValue);

    // An expired cookie naming one the jar holds is the server removing it (a logout): no rule or
    // switch keeps the old one alive.
    const bool expired = !cookie.isSessionCookie() && cookie.expirationDate().toMSecsSinceEpoch() < now;
    if (expired && held.contains(Key(cookie))) {
        emit cookieUpdated(row);
        deleteCookie(cookie);
        scheduleList();
        return false;
    }

    QString reason;
    if (tooLarge)
        reason = QStringLiteral("Cookie too large");
    else if (control)
        reason = QStringLiteral("Control character in name or value");
    else
        reason = blockReason(*page, cookie, nameValue);
    if (!reason.isEmpty()) {
        row[1] = QStringLiteral("Blocked");
        row << reason;
        emit cookieUpdated(row);
        return false;
    }

    emit cookieUpdated(row);
    const bool stored = store(cookie, now);
    // Sent after storing, so the list shows the cookie just accepted.
    scheduleList();
    return stored;
}

size_t MyCookieJar::deleteAllCookies()
{
    size_t count = 0;
    for (const QNetworkCookie& cookie : allCookies()) {
        if (QNetworkCookieJar::deleteCookie(cookie))
            ++count;
    }
    held.clear();
    bySite.clear();
    uses.clear();
    expiries.clear();
    return count;
}
