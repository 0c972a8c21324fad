#include "proxy/listpage.h"

#include <QWebSettings>

ListPage::ListPage(QObject* parent) : QWebPage(parent)
{
    settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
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
