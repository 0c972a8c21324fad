#include "cookies/mycookiejar.h"

#include <QDateTime>
#include <QHostAddress>

#include <algorithm>

#include "browser/browser.h"
#include "cookies/cookie.h"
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

} // namespace

MyCookieJar::MyCookieJar(QObject* parent) : QNetworkCookieJar(parent), mainWindow(nullptr)
{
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

bool MyCookieJar::holds(const QNetworkCookie& cookie) const
{
    for (const QNetworkCookie& held : allCookies()) {
        if (held.hasSameIdentifier(cookie))
            return true;
    }
    return false;
}

bool MyCookieJar::store(const QNetworkCookie& cookie)
{
    if (!QNetworkCookieJar::insertCookie(cookie))
        return false;
    // The cookie just stored is the newest; the first of its domain in the list is the oldest.
    const QString domain = cookie.domain();
    const QStringRef key = bareDomain(domain);
    int sameDomain = 0;
    QNetworkCookie oldest;
    bool evict = false;
    {
        // Let go before deleting: a copy still held would make the jar copy its whole list.
        const QList<QNetworkCookie> held = allCookies();
        for (const QNetworkCookie& other : held) {
            const QString otherDomain = other.domain();
            if (bareDomain(otherDomain).compare(key, Qt::CaseInsensitive) == 0 && sameDomain++ == 0)
                oldest = other;
        }
        if (sameDomain <= maxCookiesPerDomain && held.size() > maxCookies)
            oldest = held.first();
        evict = sameDomain > maxCookiesPerDomain || held.size() > maxCookies;
    }
    if (evict)
        QNetworkCookieJar::deleteCookie(oldest);
    return true;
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

bool MyCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    const bool tooLarge = cookie.name().size() + cookie.value().size() > maxCookieBytes;
    Cookie* page = findPage<Cookie>(mainWindow);
    if (!page)
        return !tooLarge && store(cookie);

    // The log shows no more of a cookie than the jar would keep.
    const QString nameValue = cookieNameValue(cookie, tooLarge ? maxCookieBytes : -1);
    QStringList row{QDateTime::currentDateTime().toString(Qt::TextDate),
                    QStringLiteral("Allowed"),
                    cookie.domain(),
                    cookie.path(),
                    nameValue,
                    cookie.isSessionCookie() ? QString() : cookie.expirationDate().toString(Qt::TextDate),
                    cookie.isSecure() ? QStringLiteral("Yes") : QStringLiteral("No"),
                    cookie.isHttpOnly() ? QStringLiteral("Yes") : QStringLiteral("No")};

    // An expired cookie naming one the jar holds is the server removing it (a logout): no rule or
    // switch keeps the old one alive.
    const bool expired = !cookie.isSessionCookie() && cookie.expirationDate() < QDateTime::currentDateTimeUtc();
    if (expired && holds(cookie)) {
        emit cookieUpdated(row);
        QNetworkCookieJar::deleteCookie(cookie);
        emit updateAllCookiesList(allCookies());
        return false;
    }

    const QString reason = tooLarge ? QStringLiteral("Cookie too large") : blockReason(*page, cookie, nameValue);
    if (!reason.isEmpty()) {
        row[1] = QStringLiteral("Blocked");
        row << reason;
        emit cookieUpdated(row);
        return false;
    }

    emit cookieUpdated(row);
    const bool stored = store(cookie);
    // Sent after storing, so the list shows the cookie just accepted.
    emit updateAllCookiesList(allCookies());
    return stored;
}

size_t MyCookieJar::deleteAllCookies()
{
    size_t count = 0;
    for (const QNetworkCookie& cookie : allCookies()) {
        if (QNetworkCookieJar::deleteCookie(cookie))
            ++count;
    }
    return count;
}
