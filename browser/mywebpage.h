#ifndef MYWEBPAGE_H
#define MYWEBPAGE_H

#include <QWebPage>

class MainWindow;

class MyWebPage : public QWebPage
{
    Q_OBJECT

public:
    explicit MyWebPage(QObject* parent = nullptr);
    void setMainWindow(MainWindow* window);

protected:
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
    QString userAgentForUrl(const QUrl& url) const override;

private:
    MainWindow* mainWindow;
};

#endif // MYWEBPAGE_H
