#include "cookies/scriptcookieguard.h"

#include <QWebFrame>
#include <QWebPage>

#include "cookies/mycookiejar.h"

namespace {

const char* const bridgeName = "__brindlewickCookieGuard";

// Takes the bridge out of the page's sight and puts a setter in front of the engine's, on the
// prototype that holds it, so that the page cannot reach the engine's own through its document.
const char* const wrapper = R"JS(
(function () {
    var bridge = window.__brindlewickCookieGuard;
    try { delete window.__brindlewickCookieGuard; } catch (e) {}
    if (window.__brindlewickCookieGuard) window.__brindlewickCookieGuard = undefined;
    var owner = document, found;
    while (owner && !(found = Object.getOwnPropertyDescriptor(owner, 'cookie')))
        owner = Object.getPrototypeOf(owner);
    if (!found || !found.set || !found.configurable || !bridge)
        return;
    var set = found.set;
    var control = /[\x00-\x08\x0a-\x1f\x7f]/;
    Object.defineProperty(owner, 'cookie', {
        configurable: false,
        enumerable: found.enumerable,
        get: found.get,
        set: function (value) {
            var text = String(value);
            if (control.test(text))
                bridge.refuse(text);
            else
                set.call(this, text);
        }
    });
})();
)JS";

// What the wrapped setter of one frame calls for a refused text.
class Bridge : public QObject
{
    Q_OBJECT

public:
    Bridge(QWebFrame* frame, MyCookieJar* jar) : QObject(frame), frame(frame), jar(jar) {}

    Q_INVOKABLE void refuse(const QString& text)
    {
        if (!jar || !frame)
            return;
        // A frame without an address of its own (about:blank) writes for the one it lies in.
        QWebFrame* owner = frame;
        while (owner->parentFrame() && owner->url().host().isEmpty())
            owner = owner->parentFrame();
        jar->refuseScriptCookie(text, owner->url());
    }

private:
    QPointer<QWebFrame> frame;
    QPointer<MyCookieJar> jar;
};

} // namespace

ScriptCookieGuard::ScriptCookieGuard(QWebPage* page, MyCookieJar* jar) : QObject(page), jar(jar)
{
    watch(page->mainFrame());
    connect(page, &QWebPage::frameCreated, this, &ScriptCookieGuard::watch);
}

void ScriptCookieGuard::watch(QWebFrame* frame)
{
    connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, [this, frame] { wrap(frame); });
}

void ScriptCookieGuard::wrap(QWebFrame* frame)
{
    if (!jar)
        return;
    // One bridge per frame, kept for the frame's life: the page's next documents get it again.
    auto* bridge = frame->findChild<Bridge*>(QString(), Qt::FindDirectChildrenOnly);
    if (!bridge)
        bridge = new Bridge(frame, jar);
    frame->addToJavaScriptWindowObject(QString::fromLatin1(bridgeName), bridge);
    frame->evaluateJavaScript(QString::fromLatin1(wrapper));
}

#include "scriptcookieguard.moc"
