#include "filter/mynetworkaccessmanager.h"

#include <QNetworkRequest>

MyNetworkAccessManager::MyNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent),
      mainWindow(nullptr),
      browser(nullptr),
      mixedContentBlockingActive(false),
      trackerCount(0)
{
}

void MyNetworkAccessManager::setBrowser(Browser* tab)
{
    browser = tab;
}

void MyNetworkAccessManager::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

void MyNetworkAccessManager::activateMixedContentBlocking(bool on)
{
    mixedContentBlockingActive = on;
}

void MyNetworkAccessManager::URLbarChanged(const QString& url)
{
    urlBarText = url;
}

void MyNetworkAccessManager::zeroTrackerCount()
{
    trackerCount = 0;
}

QNetworkReply* MyNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                     QIODevice* outgoingData)
{
    QNetworkRequest copy(request);
    return QNetworkAccessManager::createRequest(op, copy, outgoingData);
}
