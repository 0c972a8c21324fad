// Started by bench_rules, once per measured start: does what the browser's main() does, then
// prints "loaded" once the first tab's home page has finished loading, and quits. Runs in the
// working directory (config.ini) that bench_rules prepared.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "shell/mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    MainWindow window;
    window.setWindowState(Qt::WindowMaximized);
    window.show();
    QObject::connect(window.currentBrowser()->webView(), &QWebView::loadFinished, [&app](bool ok) {
        std::printf(ok ? "loaded\n" : "failed\n");
        std::fflush(stdout);
        app.quit();
    });
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}
