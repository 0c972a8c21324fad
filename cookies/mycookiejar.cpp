#include "cookies/mycookiejar.h"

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

bool MyCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    return QNetworkCookieJar::insertCookie(cookie);
}

size_t MyCookieJar::deleteAllCookies()
{
    const size_t count = static_cast<size_t>(allCookies().size());
    setAllCookies(QList<QNetworkCookie>());
    return count;
}
