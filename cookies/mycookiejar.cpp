#include "cookies/mycookiejar.h"

#include <QDateTime>

#include "browser/browser.h"
#include "cookies/cookie.h"
#include "shell/mainwindow.h"

MyCookieJar::MyCookieJar(QObject* parent) : QNetworkCookieJar(parent), mainWindow(nullptr)
{
}

void MyCookieJar::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

QList<QNetworkCookie> MyCookieJar::cookiesForUrl(const QUrl& url) const
{
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool MyCookieJar::domainMatches(const QString& host, const QString& domain)
{
    const QString bare = domain.startsWith(QLatin1Char('.')) ? domain.mid(1) : domain;
    if (bare.isEmpty())
        return false;
    if (host.compare(bare, Qt::CaseInsensitive) == 0)
        return true;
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
    const bool stored = QNetworkCookieJar::insertCookie(cookie);
    if (stored) {
        QList<QNetworkCookie> held = allCookies();
        if (held.size() > maxCookies) {
            held.erase(held.begin(), held.begin() + (held.size() - maxCookies));
            setAllCookies(held);
        }
    }
    return stored;
}

bool MyCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    Cookie* page = findPage<Cookie>(mainWindow);
    if (!page)
        return store(cookie);

    const QString nameValue = QString::fromUtf8(cookie.name()) + QLatin1Char('=') + QString::fromUtf8(cookie.value());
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

    QString reason;
    switch (page->customRuleVerdict(cookie.domain(), cookie.path(), nameValue)) {
    case CookieRuleMatcher::Allow:
        break;
    case CookieRuleMatcher::Block:
        reason = QStringLiteral("custom cookie rule");
        break;
    case CookieRuleMatcher::NoRule:
        if (!page->allows3rdPartyCookies()) {
            // Judged against the tab in front, whichever tab's jar this is.
            if (Browser* front = mainWindow->currentBrowser()) {
                const QString host = front->urlBarUrl().host(QUrl::FullyDecoded);
                if (!host.isEmpty() && !domainMatches(host, cookie.domain()))
                    reason = QStringLiteral("3rd party cookie");
            }
        }
        if (reason.isEmpty() && page->httpOnlyCookiesOnly() && !cookie.isHttpOnly())
            reason = QStringLiteral("HttpOnly attribute not set");
        if (reason.isEmpty() && page->sessionCookiesOnly() && !cookie.isSessionCookie())
            reason = QStringLiteral("non-session cookie");
        if (reason.isEmpty() && page->secureCookiesOnly() && !cookie.isSecure())
            reason = QStringLiteral("Secure attribute not set");
        break;
    }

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
