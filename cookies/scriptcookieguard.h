#ifndef SCRIPTCOOKIEGUARD_H
#define SCRIPTCOOKIEGUARD_H

#include <QObject>
#include <QPointer>

class MyCookieJar;
class QWebFrame;
class QWebPage;

// Refuses a page script's document.cookie write whose text holds a control character other than
// a tab, whole. The engine cuts such a text at its line feeds and hands the jar each piece as a
// cookie of its own, which the jar cannot tell from a response's several Set-Cookie headers: only
// the setter still sees the text whole. In every frame, each time its window object is cleared
// (before any of the new document's scripts run), the setter is wrapped; a refused write is
// logged by the jar.
class ScriptCookieGuard : public QObject
{
    Q_OBJECT

public:
    // Owned by `page`.
    ScriptCookieGuard(QWebPage* page, MyCookieJar* jar);

private:
    void watch(QWebFrame* frame);
    void wrap(QWebFrame* frame);

    QPointer<MyCookieJar> jar;
};

#endif // SCRIPTCOOKIEGUARD_H
