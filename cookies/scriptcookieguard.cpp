#include "cookies/scriptcookieguard.h"

#include <QWebFrame>
#include <QWebPage>

#include "cookies/mycookiejar.h"

namespace {

const char* const bridgeName = "__brindlewickCookieGuard";

// Takes the bridge out of the page's sight and puts a setter in front of the engine's, on the
// prototype that holds it, so that the page cannot reach the engine's own through its document.
// The property stays configurable, as the engine made it: a page may define its own.
// A refused text is first put to the engine as an empty write, so that a document the engine
// refuses (a sandboxed one: a SecurityError) or a call on something that is no document fails as
// the engine's own setter would, writing nothing; the bridge gets the written document's address
// through the engine's own getter, taken before the page could change it.
const char* const wrapper = R"JS(
(function () {
    var bridge = window.__brindlewickCookieGuard;
    try { delete window.__brindlewickCookieGuard; } catch (e) {}
    if (window.__brindlewickCookieGuard) window.__brindlewickCookieGuard = undefined;
    var own = function (name) {
        var owner = document, found;
        while (owner && !(found = Object.getOwnPropertyDescriptor(owner, name)))
            owner = Object.getPrototypeOf(owner);
        return found ? { owner: owner, found: found } : null;
    };
    var cookie = own('cookie'), address = own('URL');
    if (!cookie || !cookie.found.set || !cookie.found.configurable || !bridge)
        return;
    var set = cookie.found.set;
    var url = address && address.found.get;
    var control = /[\x00-\x08\x0a-\x1f\x7f]/;
    Object.defineProperty(cookie.owner, 'cookie', {
        configurable: true,
        enumerable: cookie.found.enumerable,
        get: cookie.found.get,
        set: function (value) {
            var text = String(value);
            if (!control.test(text))
                return set.call(this, text);
            set.call(this, '');
            bridge.refuse(text, url ? String(url.call(this)) : '');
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

    Q_INVOKABLE void refuse(const QString& text, const QString& address)
    {
        if (!jar || !frame)
            return;
        // A document without an address of its own (about:blank, srcdoc) writes for the one
        // that made it, the frame it lies in.
        QUrl url(address);
        for (QWebFrame* owner = frame; url.host().isEmpty() && owner->parentFrame();) {
            owner = owner->parentFrame();
            url = owner->url();
        }
        jar->refuseScriptCookie(text, url);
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
