#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QElapsedTimer>

#include <functional>

class QWidget;

// Answers the modal dialog, message box or popup menu that a step is about to
// open, so a nested exec() never blocks a test. Create it before the step.
//
// Widgets already up when it is made are left alone until they are hidden.
// Answerers alive at the same time take turns in the order they were made:
// the oldest still waiting gets the next widget, and a widget one of them
// answered is not offered to another while it stays shown.
class ModalAnswerer : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(QWidget*)>;

    // Polls every 20 ms for QApplication::activeModalWidget() or a QMenu in
    // activePopupWidget(); hands the first new one to `answer`, once. Gives up
    // after timeoutMs.
    explicit ModalAnswerer(Answer answer, int timeoutMs = 10000, QObject* parent = nullptr);
    ~ModalAnswerer() override;

    bool answered() const;
    bool timedOut() const;
    QString seenTitle() const;      // windowTitle of the widget it answered
    // QMessageBox: text(); QMenu: action texts joined with "|"; QInputDialog:
    // labelText(); else empty.
    QString seenText() const;
    // QMenu: texts of the visible actions in order, separators skipped,
    // mnemonic '&' and any "\t<shortcut>" removed.
    QStringList seenMenuTexts() const;
    QString seenClassName() const;  // metaObject()->className() of that widget
    QWidget* seenWidget() const;    // null once it is gone
    bool waitAnswered(int timeoutMs = 10000);  // spins until answered or given up

    // Leave `w` alone until it is next hidden.
    void ignore(QWidget* w);

    // ready-made answers; when the button or action is missing or disabled
    // they warn and close the widget instead, so the test fails rather than hangs
    static Answer clickButton(const QString& buttonText);   // '&' mnemonics ignored
    static Answer clickStandardButton(QMessageBox::StandardButton button);  // QMessageBox / QDialogButtonBox
    static Answer triggerMenuAction(const QString& actionText);  // QMenu; mnemonics ignored; closes the menu
    static Answer closeWidget();  // close(), or reject() when that did not hide it

    static QString plainText(const QString& text);  // without mnemonics and shortcut part

signals:
    void finished();  // answered or gave up

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void poll();
    bool isTaken(QWidget* w) const;
    void finish();

    Answer m_answer;
    int m_timeoutMs;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_answered = false;
    bool m_timedOut = false;
    QList<QPointer<QWidget>> m_ignored;
    QPointer<QWidget> m_claimed;  // the widget answered, while it stays shown
    QPointer<QWidget> m_seen;
    QString m_title, m_text, m_className;
    QStringList m_menuTexts;
};
