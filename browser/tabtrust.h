#ifndef TABTRUST_H
#define TABTRUST_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QUrl>

class Browser;
class QNetworkReply;

// A tab's certificate trust: the questions about certificates that failed and their answers,
// the certificates and endpoints a Yes forgave, letting go of them when the tab leaves the
// page, and which document deserves the lock. The tab asks it; it lives as long as the tab.
class TabTrust : public QObject
{
    Q_OBJECT

public:
    explicit TabTrust(Browser* tab);

    // The manager's certificate errors of a reply of the tab: asks the user or refuses.
    void sslErrors(QNetworkReply* r, const QList<QSslError>& errors);
    // Whether the reply's certificate failed, whatever the answer.
    static bool certificateFailed(QNetworkReply* reply);

    // A finished reply of the main frame that is the page's own: the lock's verdict for it.
    void documentReplyFinished(QNetworkReply* reply);
    // Whether the lock may show for the https document at `shown`.
    bool deservesLock(const QUrl& shown) const;

    // Replies the page handed to the downloads.
    void takeDownload(QNetworkReply* reply);
    bool isDownload(QNetworkReply* reply) const;

    // The main frame starts loading a document: answers given on the one before no longer hold.
    // A change of address within the document (a fragment, pushState) starts none.
    void mainFrameLoadStarted();

    // Whether a certificate question of any tab is open, or a reply waits for its answer: the
    // event loop cannot end under it.
    static bool anyQuestionOpen();

    // Lets go of the connections a Yes trusted, so the next request to their hosts is asked
    // again; later when a question or login of this tab holds the manager's thread.
    // Returns whether they were let go.
    bool dropTrustedConnections();
    void dropTrustedConnectionsLater();

    // Counts a call of the tab that holds the manager's thread while it waits for the user.
    // The count lives in a tab that the call's nested loop may delete.
    class BlockingCall
    {
    public:
        explicit BlockingCall(TabTrust* trust) : trust(trust) { ++trust->blockingCalls; }
        ~BlockingCall()
        {
            if (trust)
                --trust->blockingCalls;
        }
        BlockingCall(const BlockingCall&) = delete;
        BlockingCall& operator=(const BlockingCall&) = delete;

    private:
        QPointer<TabTrust> trust;
    };

private:
    // A certificate question, asked once per certificate (key) until the tab's address changes;
    // *asked tells whether this call showed it. NoButton when it could not be asked.
    QMessageBox::StandardButton certificateQuestion(const QByteArray& key, const QString& text, bool* asked);
    void forgetEndedDownloads();

    Browser* tab;
    // Answers to certificate questions by certificate, for the document they were given on
    // (counted by main-frame load starts).
    QHash<QByteArray, QMessageBox::StandardButton> certificateAnswers;
    quint64 document = 0;
    quint64 answersDocument = 0;
    // A Yes let the manager keep connections over a certificate that failed.
    bool trustGiven = false;
    QSet<QByteArray> forgivenCertificates;
    // The endpoints of the connections a Yes trusted.
    QSet<QString> trustedEndpoints;
    // Replies the page handed to the downloads: letting go of connections would end them too.
    QList<QPointer<QNetworkReply>> downloadReplies;
    bool dropTrustPending = false;
    // Questions and logins of this tab in progress: each holds the manager's thread.
    int blockingCalls = 0;
    // The page whose main reply failed or had certificate errors: it shows no lock.
    QUrl insecureDocument;
};

#endif // TABTRUST_H
