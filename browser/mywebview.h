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
