/*
 * Answers modal dialogs and popup menus from a 20 ms timer so that a nested exec() in a test step
 * returns. A static list keeps the live answerers in the order they were made; poll() lets only
 * the oldest one still waiting act, and it takes the top menu or modal widget that is neither
 * ignored by it nor claimed by another. poll() records what it saw, calls the Answer and emits
 * finished(); its event filter frees ignored and claimed widgets once they are hidden. The static
 * factories build Answers that match buttons or actions by plainText() and, failing that, warn and
 * close the widget.
 */
#include "modalanswerer.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QEvent>
#include <QEventLoop>
#include <QInputDialog>
#include <QMenu>
#include <QTest>
#include <QtDebug>

namespace {

// Construction appends and destruction removes, so the list order is the order of making that
// poll() uses for turns.
QList<ModalAnswerer*>& liveAnswerers()
{
    static QList<ModalAnswerer*> list;
    return list;
}

QMenu* activeMenu()
{
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

QStringList menuTexts(const QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible())
            continue;
        out << ModalAnswerer::plainText(a->text());
    }
    return out;
}

// Direct actions are searched before any submenu, so a top-level action wins over one with the
// same text further down; submenus are searched depth-first.
QAction* findAction(const QMenu* menu, const QString& plain, bool recurse)
{
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible())
            continue;
        if (ModalAnswerer::plainText(a->text()) == plain)
            return a;
    }
    if (recurse) {
        for (QAction* a : menu->actions()) {
            if (a->menu() && a->isVisible()) {
                if (QAction* inner = findAction(a->menu(), plain, true))
                    return inner;
            }
        }
    }
    return nullptr;
}

// The guard notices a widget deleted by close(); a dialog whose close() left it visible is then
// rejected.
void closeIt(QWidget* w)
{
    if (!w)
        return;
    QPointer<QWidget> guard(w);
    w->close();
    if (guard && guard->isVisible()) {
        if (auto* dialog = qobject_cast<QDialog*>(guard.data()))
            dialog->reject();
    }
}

// A missing or disabled button closes the widget instead, so the step's exec() returns and the
// test fails rather than hangs.
void clickOrClose(QAbstractButton* button, QWidget* w, const char* what)
{
    if (button && button->isEnabled()) {
        button->click();
        return;
    }
    qWarning("ModalAnswerer: %s %s in %s \"%s\"; closing it", what, button ? "is disabled" : "not found",
             w->metaObject()->className(), qPrintable(w->windowTitle()));
    closeIt(w);
}

}  // namespace

ModalAnswerer::ModalAnswerer(Answer answer, int timeoutMs, QObject* parent)
    : QObject(parent), m_answer(std::move(answer)), m_timeoutMs(timeoutMs)
{
    liveAnswerers().append(this);
    // Whatever is already up when the answerer is made belongs to someone else until it hides.
    ignore(QApplication::activeModalWidget());
    ignore(activeMenu());
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_clock.start();
    m_timer.start();
}

ModalAnswerer::~ModalAnswerer()
{
    liveAnswerers().removeAll(this);
}

bool ModalAnswerer::answered() const { return m_answered; }
bool ModalAnswerer::timedOut() const { return m_timedOut; }
QString ModalAnswerer::seenTitle() const { return m_title; }
QString ModalAnswerer::seenText() const { return m_text; }
QStringList ModalAnswerer::seenMenuTexts() const { return m_menuTexts; }
QString ModalAnswerer::seenClassName() const { return m_className; }
QWidget* ModalAnswerer::seenWidget() const { return m_seen; }

void ModalAnswerer::ignore(QWidget* w)
{
    if (!w || m_ignored.contains(w))
        return;
    m_ignored.append(w);
    // The filter is how the Hide that releases the widget gets noticed.
    w->installEventFilter(this);
}

bool ModalAnswerer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide) {
        // Hidden: a later exec() of the same widget is a new question.
        for (int i = m_ignored.size() - 1; i >= 0; --i) {
            // Null entries, widgets already destroyed, are dropped in the same pass; walking
            // backwards keeps the indexes valid while removing.
            if (m_ignored.at(i) == watched || !m_ignored.at(i))
                m_ignored.removeAt(i);
        }
        // Clearing the claim lets isTaken() offer the widget again if it is shown anew.
        if (m_claimed == watched)
            m_claimed.clear();
    }
    return QObject::eventFilter(watched, event);
}

bool ModalAnswerer::isTaken(QWidget* w) const
{
    if (m_ignored.contains(w))
        return true;
    for (const ModalAnswerer* other : liveAnswerers()) {
        if (other->m_claimed == w)
            return true;
    }
    return false;
}

// Spins a local event loop until finished() or the limit, which is separate from the constructor's
// timeout; if poll() already finished, it returns at once.
bool ModalAnswerer::waitAnswered(int timeoutMs)
{
    if (!m_answered && !m_timedOut) {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &ModalAnswerer::finished, &loop, &QEventLoop::quit);
        limit.start(timeoutMs);
        loop.exec();
    }
    return m_answered;
}

void ModalAnswerer::finish()
{
    m_timer.stop();
    emit finished();
}

void ModalAnswerer::poll()
{
    if (m_answered || m_timedOut)
        return;
    // Timing out is checked before anything else, even when waiting for an older answerer.
    if (m_clock.elapsed() > m_timeoutMs) {
        m_timedOut = true;
        finish();
        return;
    }
    // Turns: only the oldest answerer still waiting may take a widget.
    for (const ModalAnswerer* other : liveAnswerers()) {
        if (other == this)
            break;
        if (!other->m_answered && !other->m_timedOut)
            return;
    }

    QWidget* target = nullptr;
    // A menu sits above any dialog it was opened from.
    for (QWidget* candidate : {static_cast<QWidget*>(activeMenu()), QApplication::activeModalWidget()}) {
        if (candidate && candidate->isVisible() && !isTaken(candidate)) {
            target = candidate;
            break;
        }
    }
    if (!target)
        return;

    // All of this state is set before the answer runs, because the answer may open another dialog
    // and nested polls must already see this answerer as done.
    m_answered = true;
    m_seen = target;
    m_claimed = target;
    // Watching the target's Hide clears m_claimed again.
    target->installEventFilter(this);
    m_title = target->windowTitle();
    m_className = QString::fromLatin1(target->metaObject()->className());
    if (auto* menu = qobject_cast<QMenu*>(target)) {
        m_menuTexts = menuTexts(menu);
        // A menu with "&Open\tCtrl+O" and "Close" gives "Open|Close".
        m_text = m_menuTexts.join(QLatin1Char('|'));
    } else if (auto* box = qobject_cast<QMessageBox*>(target)) {
        m_text = box->text();
    } else if (auto* input = qobject_cast<QInputDialog*>(target)) {
        m_text = input->labelText();
    }
    m_timer.stop();
    // The answer may open the next dialog; state is settled before that.
    QPointer<ModalAnswerer> self(this);
    if (m_answer)
        m_answer(target);
    if (self)
        emit finished();
}

// "Save &&&As\tCtrl+S" is cut at the tab, "&&" becomes "&" and the lone "&" is dropped: "Save
// &As".
QString ModalAnswerer::plainText(const QString& text)
{
    QString s = text;
    const int tab = s.indexOf(QLatin1Char('\t'));
    if (tab >= 0)
        s.truncate(tab);
    QString out;
    out.reserve(s.size());
    for (int i = 0; i < s.size(); ++i) {
        if (s.at(i) == QLatin1Char('&')) {
            if (i + 1 < s.size() && s.at(i + 1) == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += s.at(i);
    }
    return out;
}

ModalAnswerer::Answer ModalAnswerer::clickButton(const QString& buttonText)
{
    return [buttonText](QWidget* w) {
        const QString wanted = plainText(buttonText);
        const QList<QAbstractButton*> buttons = w->findChildren<QAbstractButton*>();
        QAbstractButton* match = nullptr;
        // An exact-case match is taken before a case-insensitive one; within one pass, a later
        // match replaces an earlier one only when it is visible and the earlier is not.
        for (auto sensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
            for (QAbstractButton* b : buttons) {
                if (plainText(b->text()).compare(wanted, sensitivity) == 0
                    && (!match || (b->isVisible() && !match->isVisible())))
                    match = b;
            }
            if (match)
                break;
        }
        if (!match) {
            QStringList have;
            for (QAbstractButton* b : buttons)
                have << plainText(b->text());
            qWarning("ModalAnswerer: no button \"%s\" (there are: %s)", qPrintable(wanted),
                     qPrintable(have.join(QStringLiteral(", "))));
        }
        clickOrClose(match, w, "button");
    };
}

ModalAnswerer::Answer ModalAnswerer::clickStandardButton(QMessageBox::StandardButton button)
{
    return [button](QWidget* w) {
        QAbstractButton* target = nullptr;
        if (auto* box = qobject_cast<QMessageBox*>(w))
            target = box->button(button);
        if (!target) {
            // both enums share their values
            for (QDialogButtonBox* bb : w->findChildren<QDialogButtonBox*>()) {
                if ((target = bb->button(QDialogButtonBox::StandardButton(int(button)))))
                    break;
            }
        }
        clickOrClose(target, w, "standard button");
    };
}

ModalAnswerer::Answer ModalAnswerer::triggerMenuAction(const QString& actionText)
{
    return [actionText](QWidget* w) {
        auto* menu = qobject_cast<QMenu*>(w);
        if (!menu) {
            qWarning("ModalAnswerer: expected a menu for \"%s\", got %s; closing it",
                     qPrintable(actionText), w->metaObject()->className());
            closeIt(w);
            return;
        }
        const QString wanted = plainText(actionText);
        QPointer<QMenu> guard(menu);
        // Only an enabled action that is not a submenu opener can be chosen this way.
        if (QAction* a = findAction(menu, wanted, false); a && a->isEnabled() && !a->menu()) {
            // Through the keyboard, so QMenu::exec() returns the action as it
            // would for a real choice.
            menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
            // If the key press did not close the menu, the action is triggered and the menu closed
            // directly.
            if (guard && guard->isVisible()) {
                a->trigger();
                guard->close();
            }
            return;
        }
        // Closing the top menu first lets its exec() return before the submenu's action runs; the
        // QPointer covers an action deleted by the close.
        if (QAction* inner = findAction(menu, wanted, true); inner && inner->isEnabled() && !inner->menu()) {
            // in a submenu: exec() of the top menu returns null then
            QPointer<QAction> act(inner);
            menu->close();
            if (act)
                act->trigger();
            return;
        }
        qWarning("ModalAnswerer: no enabled menu action \"%s\" (there are: %s); closing the menu",
                 qPrintable(wanted), qPrintable(menuTexts(menu).join(QStringLiteral(", "))));
        // The menu is closed even on failure so its exec() does not block the test.
        menu->close();
    };
}

ModalAnswerer::Answer ModalAnswerer::closeWidget()
{
    return [](QWidget* w) { closeIt(w); };
}
