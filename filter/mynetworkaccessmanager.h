#ifndef MYNETWORKACCESSMANAGER_H
#define MYNETWORKACCESSMANAGER_H

#include <QNetworkAccessManager>
#include <QSet>
#include <QString>
#include <QStringList>

class Browser;
class MainWindow;
class QTreeWidget;

// One per tab: every request of the tab's page passes here.
class MyNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit MyNetworkAccessManager(QObject* parent = nullptr);

    void setBrowser(Browser* tab);
    void setMainWindow(MainWindow* window);

    // Read by the tab and by tests.
    QString urlBar() const { return urlBarText; }
    bool mixedContentBlocking() const { return mixedContentBlockingActive; }
    int trackers() const { return trackerCount; }
    // Endpoints ("host:port") whose connections a Yes trusted and the tab could not let go of
    // yet: requests to them fail at once without traffic until it can.
    void refuseEndpoints(const QSet<QString>& endpoints) { refusedEndpoints = endpoints; }
    static QString endpoint(const QUrl& url);

signals:
    void halfEncryptedURLFound(const QString& url);
    void numberOfTrackers(int count);
    void trackerBlocked(const QStringList& row);

public slots:
    void activateMixedContentBlocking(bool on);
    void URLbarChanged(const QString& url);
    void zeroTrackerCount();

    // The pattern of the first checked row of a rule tree that matches the address, or null.
    static QString matchingTrackerRule(QTreeWidget* rules, const QUrl& url);
    // Whether a checked row of the mixed-content allow list matches the address's host and path.
    static bool allowListMatches(QTreeWidget* allowList, const QUrl& url);

public:
    // A fresh Google PREF cookie value in the Cookie Control page's language; null without the page.
    QString randomGooglePREFCookie();
    // A host that "google" stands in, at its start or after at least two characters, with at least
    // two characters after it.
    static bool isGoogleHost(const QString& host);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    QNetworkReply* block(Operation op, QNetworkRequest& copy, QIODevice* outgoingData);
    QNetworkReply* handOver(Operation op, const QNetworkRequest& copy, QIODevice* outgoingData);
    // The Cache page's mode as the request's cache load and save control.
    void applyCacheMode(QNetworkRequest& request) const;
    void spoofGooglePREFCookie(QNetworkRequest& copy);

    QString urlBarText;
    QSet<QString> refusedEndpoints;
    MainWindow* mainWindow;
    Browser* browser;
    bool mixedContentBlockingActive;
    int trackerCount;
};

#endif // MYNETWORKACCESSMANAGER_H
