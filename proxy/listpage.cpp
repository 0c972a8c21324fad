/*
 * Sets up a hidden web page that runs no scripts, loads through its own bounded access manager,
 * accepts navigations only between open() and close(), and answers every dialog the engine would
 * raise without showing one.
 */
#include "proxy/listpage.h"

#include "proxy/boundedaccess.h"

#include <QWebFrame>
#include <QWebSettings>

ListPage::ListPage(qint64 byteBudget, QObject* parent) : QWebPage(parent), bounded(new BoundedAccess(byteBudget, this))
{
    settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
    setNetworkAccessManager(bounded);
}

void ListPage::open(const QUrl& url)
{
    // Set before the load, since any navigation asked for while the flag is false is refused.
    opened = true;
    mainFrame()->load(url);
}

void ListPage::close()
{
    opened = false;
}

bool ListPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type)
{
    if (!opened)
        return false;
    return QWebPage::acceptNavigationRequest(frame, request, type);
}

bool ListPage::shouldInterruptJavaScript()
{
    return true;
}

void ListPage::javaScriptAlert(QWebFrame*, const QString&)
{
}

bool ListPage::javaScriptConfirm(QWebFrame*, const QString&)
{
    return false;
}

bool ListPage::javaScriptPrompt(QWebFrame*, const QString&, const QString&, QString*)
{
    return false;
}

QString ListPage::chooseFile(QWebFrame*, const QString&)
{
    return QString();
}
