#ifndef LISTPAGE_H
#define LISTPAGE_H

#include <QWebPage>

class BoundedAccess;

// A hidden proxy list page. It runs no scripts, whatever the web engine's attributes say: the
// engine offers no time limit for a script, so a list page's endless loop would take the GUI
// thread for good; lists that a site builds by script are not read. It is never shown either,
// so whatever it would ask the user (alert, confirm, prompt, a file to upload) is answered here
// without a dialog.
//
// It loads only while open: once its source has reported, the page refuses every navigation of
// its own (a refresh, a redirect by markup), so a page that reloads itself loads nothing more.
// Its requests go through a bounded access (see boundedaccess.h) with the given byte budget.
// A list page lives in a list source process of its own (listsourcemain.cpp), never in the
// browser: the engine parses and lays out on the thread of its page, whatever the markup costs.
class ListPage : public QWebPage
{
    Q_OBJECT

public:
    explicit ListPage(qint64 byteBudget, QObject* parent = nullptr);

    BoundedAccess* access() const { return bounded; }

    // Yes, should the engine ever ask.
    bool shouldInterruptJavaScript() override;

    // Loads `url` and accepts navigations until one of the three below.
    void open(const QUrl& url);
    // Refuses every further navigation; the document stays.
    void close();

protected:
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
    void javaScriptAlert(QWebFrame* frame, const QString& message) override;
    bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
    bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                          QString* result) override;
    QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;

private:
    BoundedAccess* bounded;
    bool opened = false;
};

#endif // LISTPAGE_H
