#ifndef MYNETWORKACCESSMANAGER_H
#define MYNETWORKACCESSMANAGER_H

#include <QNetworkAccessManager>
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
    ~MyNetworkAccessManager() override;

    void setBrowser(Browser* tab);
    void setMainWindow(MainWindow* window);

    // Read by the tab and by tests.
    QString urlBar() const { return urlBarText; }
    bool mixedContentBlocking() const { return mixedContentBlockingActive; }
    int trackers() const { return trackerCount; }
    static QString endpoint(const QUrl& url);

    // A tab's next manager goes on where this one was: the address bar's text, the
    // mixed-content switch, the tracker count and the proxy.
    void takeOverFrom(const MyNetworkAccessManager& earlier);
    // The tab no longer sends requests here. The manager goes once none of its replies is left:
    // its destructor waits for its network thread, which may be waiting for the GUI thread
    // while a reply is in progress.
    void retire();
    // Each reply is marked with the tab's document that was shown when it was asked for.
    void nextDocument() { ++documentNumber; }
    bool askedByEarlierDocument(QNetworkReply* reply) const;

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
    QNetworkReply* filteredRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData);
    void replyGone();
    QNetworkReply* block(Operation op, QNetworkRequest& copy, QIODevice* outgoingData);
    QNetworkReply* handOver(Operation op, const QNetworkRequest& copy, QIODevice* outgoingData);
    // The Cache page's mode as the request's cache load and save control.
    void applyCacheMode(QNetworkRequest& request) const;
    void spoofGooglePREFCookie(QNetworkRequest& copy);

    QString urlBarText;
    MainWindow* mainWindow;
    Browser* browser;
    bool mixedContentBlockingActive;
    int trackerCount;
    int documentNumber = 0;
    int liveReplies = 0;
    bool retired = false;
};

#endif // MYNETWORKACCESSMANAGER_H
