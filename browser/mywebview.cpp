/*
 * The tab's web view: a load made through it counts as the tab leaving its page, a right click on
 * a link or image adds entries that open it in a new tab, and a link this program copies is
 * rewritten on the clipboard as its address text. "Open Link in New Tab" and "Open Image" set a
 * flag and call createWindow, which hit-tests the spot of the last menu again to find the address
 * and asks the main window for a tab. setMainWindow must come first, or no tab opens.
 */
#include "browser/mywebview.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QWebFrame>
#include <QWebHitTestResult>

#include "browser/browser.h"
#include "browser/mywebpage.h"
#include "shell/mainwindow.h"

MyWebView::MyWebView(QWidget* parent)
    : QWebView(parent),
      lastMenuPos(0, 0),
      clipboard(QApplication::clipboard()),
      mainWindow(nullptr),
      openLinkRequested(false),
      openImageRequested(false)
{
    // The setText below changes the clipboard too and comes back here, but plain text carries no
    // urls, so that second pass returns at once.
    connect(clipboard, &QClipboard::dataChanged, this, &MyWebView::copyLinkToClipboard);
}

void MyWebView::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

void MyWebView::load(const QUrl& url)
{
    // Held across the load so that the page's leave question counts as the tab's own: a silenced
    // page lets it go, and a "stay" emits leaveRefused.
    const MyWebPage::Leaving leave(page());
    QWebView::load(url);
}

// Whether the clipboard's contents were put there by this program. On the headless platforms the
// clipboard is private to the process, so whatever it holds is ours.
static bool clipboardIsOurs(const QClipboard* clipboard)
{
    if (clipboard->ownsClipboard())
        return true;
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void MyWebView::copyLinkToClipboard()
{
    // Only what this program copied is rewritten: another program's clipboard (files from a
    // file manager, say) is left as it is.
    if (!clipboardIsOurs(clipboard))
        return;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasUrls() || data->urls().isEmpty())
        return;
    clipboard->setText(data->urls().first().toDisplayString(), QClipboard::Clipboard);
}

void MyWebView::openLinkInNewTab()
{
    openLinkRequested = true;
    createWindow(QWebPage::WebBrowserWindow);
}

void MyWebView::openImage()
{
    openImageRequested = true;
    createWindow(QWebPage::WebBrowserWindow);
}

void MyWebView::contextMenuEvent(QContextMenuEvent* event)
{
    // Kept because createWindow hit-tests at this spot again after the menu has closed.
    lastMenuPos = event->pos();
    const QWebHitTestResult hit = page()->mainFrame()->hitTestContent(lastMenuPos);
    const bool hasLink = !hit.linkUrl().isEmpty();
    const bool hasImage = !hit.imageUrl().isEmpty();
    if (!hasLink && !hasImage) {
        QWebView::contextMenuEvent(event);
        return;
    }

    QMenu menu(this);
    if (hasLink) {
        menu.addAction(pageAction(QWebPage::OpenLink));
        menu.addAction(tr("Open Link in New Tab"), this, &MyWebView::openLinkInNewTab);
        menu.addAction(pageAction(QWebPage::DownloadLinkToDisk));
        menu.addAction(pageAction(QWebPage::CopyLinkToClipboard));
        menu.addSeparator();
    }
    if (hasImage) {
        menu.addAction(tr("Open Image"), this, &MyWebView::openImage);
        menu.addAction(pageAction(QWebPage::DownloadImageToDisk));
        menu.addAction(pageAction(QWebPage::CopyImageToClipboard));
        menu.addAction(pageAction(QWebPage::CopyImageUrlToClipboard));
    }
    menu.exec(mapToGlobal(lastMenuPos));
}

QWebView* MyWebView::createWindow(QWebPage::WebWindowType type)
{
    if (type != QWebPage::WebBrowserWindow)
        return QWebView::createWindow(type);

    // For a link wrapping an image, "Open Image" sets only its own flag, so the image's address is
    // opened. A window the page opens by itself finds neither flag set and gets a tab with an
    // empty address.
    const QWebHitTestResult hit = page()->mainFrame()->hitTestContent(lastMenuPos);
    QUrl url;
    if (openLinkRequested && !hit.linkUrl().isEmpty()) {
        url = hit.linkUrl();
        openLinkRequested = false;
    }
    if (openImageRequested && !hit.imageUrl().isEmpty()) {
        url = hit.imageUrl();
        openImageRequested = false;
    }
    // Without a main window there is nowhere to open a tab.
    if (!mainWindow)
        return nullptr;
    Browser* tab = mainWindow->newTab(url.toString());
    return tab->webView();
}
