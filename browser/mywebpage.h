#ifndef MYWEBPAGE_H
#define MYWEBPAGE_H

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QWebPage>

class MainWindow;

class MyWebPage : public QWebPage
{
    Q_OBJECT

public:
    explicit MyWebPage(QObject* parent = nullptr);
    void setMainWindow(MainWindow* window);

    // Held while the tab itself takes its page elsewhere (a load, back, forward, reload, a clicked
    // link): the engine asks the page's leave question, through javaScriptConfirm, only then.
    class Leaving
    {
    public:
        explicit Leaving(QWebPage* page);
        ~Leaving();
        Leaving(const Leaving&) = delete;
        Leaving& operator=(const Leaving&) = delete;

    private:
        QPointer<MyWebPage> page;
    };

    // Whether one of this page's dialogs, and so the script that called it, is on the stack.
    bool dialogRunning() const { return dialogDepth > 0; }
    // Whether any page's dialog is on the stack: no page can be torn down then.
    static bool anyDialogRunning();
    // The tab holding this page is deleted once none of the page's dialogs is on the stack; until
    // then the page shows no more dialogs and starts no new script.
    void deleteTabWhenIdle(QWidget* tab);

    void triggerAction(WebAction action, bool checked = false) override;

signals:
    // A load whose reply went to the downloads ended without a page of its own: the page shown
    // before stays.
    void loadHandedToDownloads();
    // The user answered the leave question with "stay": the page shown stays.
    void leaveRefused();

protected:
    // The engine's error page for a load interrupted because its reply went to the downloads is
    // left out; every other failure keeps its error page.
    bool extension(Extension extension, const ExtensionOption* option, ExtensionReturn* output) override;
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
    QString userAgentForUrl(const QUrl& url) const override;
    // From a page's second dialog on, the user may stop it making more until the tab's address is
    // on another site.
    void javaScriptAlert(QWebFrame* frame, const QString& msg) override;
    bool javaScriptConfirm(QWebFrame* frame, const QString& msg) override;
    bool javaScriptPrompt(QWebFrame* frame, const QString& msg, const QString& defaultValue, QString* result) override;

private:
    // Whether the user has not stopped the page's dialogs.
    bool dialogsAllowed() const;
    // Runs one of the page's dialogs, offering from the second on to stop further ones.
    int runPageDialog(QDialog* dialog);
    // In place of a dialog the page may not show: lets the window handle its events, so a page
    // that asks without end does not take it.
    void answerAtOnce(QWebFrame* frame);
    // Once the tab is closed, a script that goes on asking gets an exception from its frame's
    // dialog functions, which ends a loop on them.
    void endLoopOfClosedTab(QWebFrame* frame);
    void deleteTabIfIdle();
    QMessageBox* pageMessageBox(const QString& kind, const QString& msg, QMessageBox::StandardButtons buttons);
    void addressChanged(const QUrl& url);

    MainWindow* mainWindow;
    // Dialogs shown since the tab's address came to this site, and whether the user stopped
    // further ones.
    int dialogsShown = 0;
    bool dialogsStopped = false;
    QString dialogsSite;
    bool siteKnown = false;
    // Dialogs of this page on the stack, and the tab's leave steps under way.
    int dialogDepth = 0;
    int leaving = 0;
    // Since the last dialog answered at once.
    QElapsedTimer sinceAnsweredAtOnce;
    // The tab closed while a dialog was on the stack, deleted once none is.
    bool tabClosed = false;
    QPointer<QWidget> closedTab;
    int answersSinceClosed = 0;
    QList<QPointer<QWebFrame>> loopsEnded;
    bool deletionQueued = false;
    // Addresses of replies handed to the downloads whose interrupted loads have not failed yet.
    QList<QUrl> handedToDownloads;
};

#endif // MYWEBPAGE_H
