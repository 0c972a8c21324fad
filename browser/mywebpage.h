#ifndef MYWEBPAGE_H
#define MYWEBPAGE_H

#include <QList>
#include <QMessageBox>
#include <QUrl>
#include <QWebPage>

class MainWindow;

class MyWebPage : public QWebPage
{
    Q_OBJECT

public:
    explicit MyWebPage(QObject* parent = nullptr);
    void setMainWindow(MainWindow* window);

signals:
    // A load whose reply went to the downloads ended without a page of its own: the page shown
    // before stays.
    void loadHandedToDownloads();

protected:
    // The engine's error page for a load interrupted because its reply went to the downloads is
    // left out; every other failure keeps its error page.
    bool extension(Extension extension, const ExtensionOption* option, ExtensionReturn* output) override;
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
    QString userAgentForUrl(const QUrl& url) const override;
    // From a page's second dialog on, the user may stop it making more until its address changes.
    void javaScriptAlert(QWebFrame* frame, const QString& msg) override;
    bool javaScriptConfirm(QWebFrame* frame, const QString& msg) override;
    bool javaScriptPrompt(QWebFrame* frame, const QString& msg, const QString& defaultValue, QString* result) override;

private:
    // Whether the user has not stopped the page's dialogs.
    bool dialogsAllowed() const;
    // Runs one of the page's dialogs, offering from the second on to stop further ones.
    int runPageDialog(QDialog* dialog);
    QMessageBox* pageMessageBox(const QString& kind, const QString& msg, QMessageBox::StandardButtons buttons);
    void addressChanged(const QUrl& url);

    MainWindow* mainWindow;
    // Dialogs shown since the address last changed, and whether the user stopped further ones.
    int dialogsShown = 0;
    bool dialogsStopped = false;
    QUrl dialogsAddress;
    // Addresses of replies handed to the downloads whose interrupted loads have not failed yet.
    QList<QUrl> handedToDownloads;
};

#endif // MYWEBPAGE_H
