#include "proxy/listpage.h"

ListPage::ListPage(QObject* parent) : QWebPage(parent)
{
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
