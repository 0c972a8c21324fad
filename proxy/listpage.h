#ifndef LISTPAGE_H
#define LISTPAGE_H

#include <QWebPage>

// A hidden proxy list page. It runs no scripts, whatever the web engine's attributes say: the
// engine offers no time limit for a script, so a list page's endless loop would take the GUI
// thread for good; lists that a site builds by script are not read. It is never shown either,
// so whatever it would ask the user (alert, confirm, prompt, a file to upload) is answered here
// without a dialog.
class ListPage : public QWebPage
{
    Q_OBJECT

public:
    explicit ListPage(QObject* parent = nullptr);

    // Yes, should the engine ever ask.
    bool shouldInterruptJavaScript() override;

protected:
    void javaScriptAlert(QWebFrame* frame, const QString& message) override;
    bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
    bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                          QString* result) override;
    QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;
};

#endif // LISTPAGE_H
