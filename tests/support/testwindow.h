#pragma once

#include <QString>
#include <QUrl>

#include <memory>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "shell/mainwindow.h"
#include "shell/pagelookup.h"

#include "pageload.h"
#include "testworkdir.h"

// A main window started in its own working directory with the given config.ini (about:blank as
// home page unless the text names one). Members are declared so the window goes before the folder.
struct TestWindow {
    explicit TestWindow(const QString& configIni = QString()) : dir(configIni), window(new MainWindow)
    {
        tab = window->currentBrowser();
    }
    template <class Page> Page* page() const { return findPage<Page>(window.get()); }
    bool load(const QUrl& url, int timeoutMs = 15000, bool* ok = nullptr)
    {
        return loadAndWait(tab->webView(), url, timeoutMs, ok);
    }

    TestWorkdir dir;
    std::unique_ptr<MainWindow> window;
    Browser* tab = nullptr;
};
