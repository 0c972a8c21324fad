#ifndef MYWEBVIEW_H
#define MYWEBVIEW_H

#include <QPoint>
#include <QWebView>

class MainWindow;
class QClipboard;

class MyWebView : public QWebView
{
    Q_OBJECT

public:
    explicit MyWebView(QWidget* parent = nullptr);
    void setMainWindow(MainWindow* window);
    // The tab's own load: the page's leave question comes as the tab leaves it.
    using QWebView::load;
    void load(const QUrl& url);

public slots:
    void copyLinkToClipboard();
    void openLinkInNewTab();
    void openImage();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    QWebView* createWindow(QWebPage::WebWindowType type) override;

private:
    QPoint lastMenuPos;
    QClipboard* clipboard;
    MainWindow* mainWindow;
    bool openLinkRequested;
    bool openImageRequested;
};

#endif // MYWEBVIEW_H
