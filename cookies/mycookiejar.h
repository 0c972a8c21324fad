#ifndef MYCOOKIEJAR_H
#define MYCOOKIEJAR_H

#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStringList>
#include <cstddef>

class Cookie;
class MainWindow;

// One per tab, in memory only: cookies end with the tab. Every cookie the tab's network layer
// wants stored is judged by the Cookie Control page's rules and switches and logged.
class MyCookieJar : public QNetworkCookieJar
{
    Q_OBJECT

public:
    explicit MyCookieJar(QObject* parent = nullptr);

    // Pages choose how many cookies they set: past this many the oldest goes, and past the
    // second figure the oldest of the same domain, so that one site cannot push out another's.
    static constexpr int maxCookies = 3000;
    static constexpr int maxCookiesPerDomain = 180;
    // A cookie whose name and value together are longer is blocked: it would go back with every
    // request.
    static constexpr int maxCookieBytes = 4096;

    void setMainWindow(MainWindow* window);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool insertCookie(const QNetworkCookie& cookie) override;

    // Read by the cookie lists and by tests.
    QList<QNetworkCookie> cookies() const { return allCookies(); }

    // The standard cookie domain match: the host is the domain (without its leading dot) or ends
    // with "." and that domain; letter case does not count. An IP address matches only itself.
    static bool domainMatches(const QString& host, const QString& domain);

signals:
    void cookieUpdated(const QStringList& row);
    void updateAllCookiesList(const QList<QNetworkCookie>& cookies);

public slots:
    size_t deleteAllCookies();

protected:
    // On an IP host a cookie may name no domain but the host itself.
    bool validateCookie(const QNetworkCookie& cookie, const QUrl& url) const override;

private:
    // Why the custom rules or the switches block the cookie; empty when they let it in.
    QString blockReason(Cookie& page, const QNetworkCookie& cookie, const QString& nameValue) const;
    bool holds(const QNetworkCookie& cookie) const;
    bool store(const QNetworkCookie& cookie);

    MainWindow* mainWindow;
};

#endif // MYCOOKIEJAR_H
