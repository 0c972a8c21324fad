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
// the certificates a Yes forgave, letting go of them when the tab leaves the page, and which
// document deserves the lock. The tab asks it; it lives as long as the tab.
class TabTrust : public QObject
{
    Q_OBJECT

public:
    explicit TabTrust(Browser* tab);

    // The manager's certificate errors of a reply of the tab: asks the user or refuses.
    void sslErrors(QNetworkReply* r, const QList<QSslError>& errors);
    // Whether the reply's certificate failed, whatever the answer.
    static bool certificateFailed(QNetworkReply* reply);

    // A finished reply of the tab's current manager.
    void replyFinished(QNetworkReply* reply);
    // The main frame starts loading a document; its lock is earned by its own reply.
    void documentLoadStarted();
    // A finished reply of the main frame that is a document's own: of the one the main frame
    // loads (`loading`), else of the one shown, whose reply ended after the view showed it.
    void documentReplyFinished(QNetworkReply* reply, bool loading);
    // The view shows a document: a new one (`committed`), or the same one after a script or a
    // fragment changed its address, which keeps its verdict.
    void documentShown(bool committed);
    // Whether the lock may show for the document at `shown`.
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

    // The tab leaves the page: what a Yes trusted ends with it. Returns whether a Yes had
    // trusted anything, in which case the tab needs a manager without those connections.
    bool letGo();
    // Before any tab's main frame loads: the engine's memory cache, shared by every page of
    // the process, gives up what it may hold from a connection a Yes trusted, so that nothing
    // of it is shown again without the question.
    static void forgetTrustedContent();

private:
    // A certificate question for `reply`, asked once per certificate (key) until the tab's
    // address changes; *asked tells whether this call showed it. NoButton when it could not be
    // asked, or the tab left the reply's page while it waited for another question.
    QMessageBox::StandardButton certificateQuestion(const QByteArray& key, const QString& text, bool* asked,
                                                    QNetworkReply* reply);
    void forgetEndedDownloads();
    // The user forgave `error` on the reply's connection.
    void trust(const QSslError& error, QNetworkReply* reply);

    Browser* tab;
    // Answers to certificate questions by certificate, for the document they were given on
    // (counted by main-frame load starts).
    QHash<QByteArray, QMessageBox::StandardButton> certificateAnswers;
    quint64 document = 0;
    quint64 answersDocument = 0;
    // A Yes let the manager keep connections over a certificate that failed.
    bool trustGiven = false;
    QSet<QByteArray> forgivenCertificates;
    // Replies the page handed to the downloads.
    QList<QPointer<QNetworkReply>> downloadReplies;
    // The lock: whether the shown document's own reply ended without errors over a connection
    // nobody forgave, and the same for the document the main frame is loading.
    bool shownLocked = false;
    bool loadingLocked = false;
    bool loadingReplySeen = false;
    // The shown document's own reply had not ended when the view showed it.
    bool shownReplyPending = false;
};

#endif // TABTRUST_H
