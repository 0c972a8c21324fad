#include "proxy/listpage.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebFrame>
#include <QWebSettings>

namespace {

// The web engine's own kind of network access (no filter, jar or cache), which also tells the
// page how much each of its requests delivers.
class CountingAccess : public QNetworkAccessManager
{
public:
    explicit CountingAccess(ListPage* page) : QNetworkAccessManager(page), page(page) {}

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override
    {
        QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, data);
        auto* seen = new qint64(0);
        connect(reply, &QNetworkReply::downloadProgress, page, [page = page, seen](qint64 received, qint64) {
            if (received > *seen) {
                const qint64 more = received - *seen;
                *seen = received;
                emit page->received(more);
            }
        });
        connect(reply, &QObject::destroyed, [seen] { delete seen; });
        return reply;
    }

private:
    ListPage* page;
};

const QUrl blank(QStringLiteral("about:blank"));

} // namespace

ListPage::ListPage(QObject* parent) : QWebPage(parent)
{
    settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
    setNetworkAccessManager(new CountingAccess(this));
}

// The engine ends the page's requests while the page is being taken apart, and their last
// progress would then be told by what is no longer a list page.
ListPage::~ListPage()
{
    for (QNetworkReply* reply : networkAccessManager()->findChildren<QNetworkReply*>())
        disconnect(reply, nullptr, this, nullptr);
}

void ListPage::open(const QUrl& url)
{
    opened = true;
    blanking = false;
    mainFrame()->load(url);
}

void ListPage::close()
{
    opened = false;
}

void ListPage::stop()
{
    opened = false;
    triggerAction(Stop);
}

void ListPage::discard()
{
    stop();
    blanking = true;
    mainFrame()->load(blank);
}

bool ListPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type)
{
    if (!opened) {
        if (!blanking || request.url() != blank)
            return false;
        blanking = false;
        return true;
    }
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
