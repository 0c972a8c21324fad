#pragma once

#include <QSignalSpy>
#include <QUrl>
#include <QWebView>

// Loads url in the view and waits for the load to finish: true when it finished in time, with
// the engine's verdict in *ok when asked for.
inline bool loadAndWait(QWebView* view, const QUrl& url, int timeoutMs = 15000, bool* ok = nullptr)
{
    QSignalSpy loaded(view, SIGNAL(loadFinished(bool)));
    view->load(url);
    if (!loaded.wait(timeoutMs))
        return false;
    if (ok)
        *ok = loaded.last().value(0).toBool();
    return true;
}
