#ifndef NOTIFY_H
#define NOTIFY_H

#include <QBasicTimer>
#include <QDialog>
#include <QPoint>
#include <QString>

class QLabel;
class QPushButton;

// The small popup that tells the user of an event. With a parent it is drawn inside that widget,
// without one it is a frameless window of its own. It closes itself after `timeout` seconds
// (0: it stays until closed) and is deleted once closed, so raisers keep no reference.
class Notify : public QDialog
{
    Q_OBJECT

public:
    Notify(const QString& title, const QString& message, int timeout, QWidget* parent);
    ~Notify() override;

    // Whether a countdown tick shows the seconds left; set it before show().
    bool showTimeout;

    // At most this many popups are open at once: showing one more closes the oldest.
    static constexpr int maxOnScreen = 10;

    void setVisible(bool visible) override;

    // Where every new popup is placed, in the coordinates of what it is placed in. Dragging a
    // popup moves it; the Notification page loads and stores it.
    static QPoint position();
    static void setPosition(const QPoint& point);

    // Outside text (an address, a file name, a server's reason phrase) made safe to put into a
    // message: its markup is escaped and the text is marked up itself, so the label shows the
    // message as rich text and the escapes come out as the original characters. Put it on the
    // first line of the message, after no bare '<'.
    static QString escaped(const QString& text);

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    QPushButton* close_pushButton;
    QLabel* title_label;
    QLabel* info_label;
    QString title;
    QString message;
    int remaining;

private:
    void setupUi();

    QBasicTimer countdown;
    bool counted = false; // among the open popups
};

#endif // NOTIFY_H
