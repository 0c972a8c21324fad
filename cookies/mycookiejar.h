#ifndef MYCOOKIEJAR_H
#define MYCOOKIEJAR_H

#include <QHash>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStringList>
#include <QTimer>
#include <cstddef>
#include <list>
#include <map>
#include <memory>

class Cookie;
class MainWindow;

// One per tab, in memory only: cookies end with the tab. Every cookie the tab's network layer
// wants stored is judged by the Cookie Control page's rules and switches and logged.
class MyCookieJar : public QNetworkCookieJar
{
    Q_OBJECT

public:
    explicit MyCookieJar(QObject* parent = nullptr);

    // Pages choose how many cookies they set: past this many one goes, and past the second figure
    // one of the same site (registrable domain, see cookieSite()), so that one site cannot push
    // out another's. Expired cookies go first, then the one least recently set, sent or read by a
    // script.
    static constexpr int maxCookies = 3000;
    static constexpr int maxCookiesPerDomain = 180;
    // A cookie whose name and value together are longer is blocked: it would go back with every
    // request.
    static constexpr int maxCookieBytes = 4096;

    void setMainWindow(MainWindow* window);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

    // A page script's document.cookie text that holds a control character other than a tab,
    // refused whole before the engine cut it at its line feeds, for the document at `url`:
    // nothing stored, and logged as blocked where one of its cookies would have been valid there.
    void refuseScriptCookie(const QString& text, const QUrl& url);

    // Read by the cookie lists and by tests.
    QList<QNetworkCookie> cookies() const { return allCookies(); }

    // The standard cookie domain match: the host is the domain (without its leading dot) or ends
    // with "." and that domain; letter case does not count. An IP address matches only itself.
    static bool domainMatches(const QString& host, const QString& domain);

signals:
    void cookieUpdated(const QStringList& row);
    // Sent once the calls of one turn of the event loop are done, with the list as it then is.
    void updateAllCookiesList(const QList<QNetworkCookie>& cookies);

public slots:
    size_t deleteAllCookies();

protected:
    // On an IP host a cookie may name no domain but the host itself.
    bool validateCookie(const QNetworkCookie& cookie, const QUrl& url) const override;
    // The time, in milliseconds since the epoch, that the jar's own expiry checks go by; read
    // once per cookie.
    virtual qint64 currentMSecs() const;

private:
    // What makes two cookies one: the jar keeps one cookie per name, domain and path.
    struct Key {
        QByteArray name;
        QString domain;
        QString path;
        explicit Key(const QNetworkCookie& cookie);
        bool operator==(const Key& other) const
        {
            return name == other.name && domain == other.domain && path == other.path;
        }
    };
    friend uint qHash(const Key& key, uint seed);
    using Uses = std::list<Key>;                 // least recently used first
    using Expiries = std::multimap<qint64, Key>; // by expiry, soonest first; no session cookies
    struct Site {
        Uses uses;
        Expiries expiries;
    };
    struct Held {
        QString site;
        quint64 order; // grows with every cookie stored, as the base class's list does
        Site* cookies; // its site's orders
        Uses::iterator jarUse, siteUse;
        Expiries::iterator jarExpiry, siteExpiry;
        bool expires;
    };

    // The log's row of an allowed cookie.
    QStringList eventRow(const QNetworkCookie& cookie, const QString& nameValue) const;
    // Why the custom rules or the switches block the cookie; empty when they let it in.
    QString blockReason(Cookie& page, const QNetworkCookie& cookie, const QString& nameValue) const;
    bool store(const QNetworkCookie& cookie, qint64 now);
    QString siteOf(const QString& domain);
    int indexOf(const QNetworkCookie& cookie, quint64 order) const;
    void removeAt(int index);
    void noteUse(const QNetworkCookie& cookie) const;
    // Removes the cookies of an order by expiry that expired before `now`, soonest first, all
    // but `keep`.
    void dropExpired(const Expiries& expiries, qint64 now, const Key& keep);
    void evict(const Key& key);
    void scheduleList();

    MainWindow* mainWindow;
    // An index of the base class's list, kept in step at every change, so that neither the caps
    // nor a replacement walks the whole jar.
    // The orders of use and of expiry are apart from the storing order the list is searched by:
    // a use moves a cookie in the first without touching the list.
    QHash<Key, Held> held;
    QHash<QString, std::shared_ptr<Site>> bySite;
    mutable Uses uses;
    Expiries expiries;
    QHash<QString, QString> siteCache;
    quint64 nextOrder = 0;
    // Many cookies in one turn give one list: whoever holds the list would make every later
    // change copy it.
    QTimer listTimer;
};

#endif // MYCOOKIEJAR_H
