#ifndef LISTPAGE_H
#define LISTPAGE_H

#include <QWebPage>

// A hidden proxy list page. Its scripts run as the web engine's attributes say, but it is never
// shown, so whatever it would ask the user (alert, confirm, prompt, a file to upload, whether to
// stop a runaway script) is answered here without a dialog.
class ListPage : public QWebPage
{
    Q_OBJECT

public:
    explicit ListPage(QObject* parent = nullptr);

    // Yes: a script that runs too long is stopped.
    bool shouldInterruptJavaScript() override;

protected:
    void javaScriptAlert(QWebFrame* frame, const QString& message) override;
    bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
    bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                          QString* result) override;
    QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;
};

#endif // LISTPAGE_H
