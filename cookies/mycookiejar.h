#ifndef MYCOOKIEJAR_H
#define MYCOOKIEJAR_H

#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStringList>
#include <cstddef>

class MainWindow;

// One per tab, in memory only: cookies end with the tab.
class MyCookieJar : public QNetworkCookieJar
{
    Q_OBJECT

public:
    explicit MyCookieJar(QObject* parent = nullptr);

    void setMainWindow(MainWindow* window);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool insertCookie(const QNetworkCookie& cookie) override;

    // Read by the cookie lists and by tests.
    QList<QNetworkCookie> cookies() const { return allCookies(); }

signals:
    void cookieUpdated(const QStringList& row);
    void updateAllCookiesList(const QList<QNetworkCookie>& cookies);

public slots:
    size_t deleteAllCookies();

private:
    MainWindow* mainWindow;
};

#endif // MYCOOKIEJAR_H
