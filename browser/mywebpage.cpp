#include "browser/mywebpage.h"

#include <QLineEdit>
#include <QNetworkRequest>

#include "browser/general.h"
#include "shell/mainwindow.h"

MyWebPage::MyWebPage(QObject* parent) : QWebPage(parent), mainWindow(nullptr)
{
    // Content the engine cannot show goes to the download handling instead of failing.
    setForwardUnsupportedContent(true);
}

void MyWebPage::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

bool MyWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type)
{
    if (type != NavigationTypeLinkClicked)
        return true;
    if (linkDelegationPolicy() != DelegateAllLinks)
        return QWebPage::acceptNavigationRequest(frame, request, type);
    if (frame) {
        // The tab loads the link itself (it may force https first).
        emit linkClicked(request.url());
        return false;
    }
    // A link that targets a new window: the tab made by createWindow loads it.
    return true;
}

QString MyWebPage::userAgentForUrl(const QUrl& url) const
{
    // Read at every request, so an edit on the General page counts from the next one on.
    if (general* generalPage = findPage<general>(mainWindow)) {
        const QString agent = generalPage->userAgent();
        if (!agent.isEmpty())
            return agent;
    }
    return QWebPage::userAgentForUrl(url);
}
