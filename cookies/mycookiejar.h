#ifndef MYCOOKIEJAR_H
#define MYCOOKIEJAR_H

#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStringList>
#include <cstddef>

class MainWindow;

// One per tab, in memory only: cookies end with the tab. Every cookie the tab's network layer
// wants stored is judged by the Cookie Control page's rules and switches and logged.
class MyCookieJar : public QNetworkCookieJar
{
    Q_OBJECT

public:
    explicit MyCookieJar(QObject* parent = nullptr);

    // Pages choose how many cookies they set: past this many the oldest goes.
    static constexpr int maxCookies = 3000;

    void setMainWindow(MainWindow* window);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool insertCookie(const QNetworkCookie& cookie) override;

    // Read by the cookie lists and by tests.
    QList<QNetworkCookie> cookies() const { return allCookies(); }

    // The standard cookie domain match: the host is the domain (without its leading dot) or ends
    // with "." and that domain; letter case does not count.
    static bool domainMatches(const QString& host, const QString& domain);

signals:
    void cookieUpdated(const QStringList& row);
    void updateAllCookiesList(const QList<QNetworkCookie>& cookies);

public slots:
    size_t deleteAllCookies();

private:
    bool holds(const QNetworkCookie& cookie) const;
    bool store(const QNetworkCookie& cookie);

    MainWindow* mainWindow;
};

#endif // MYCOOKIEJAR_H
