#include "notify/notify.h"

#include <QBitmap>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimerEvent>

// Shared by every popup of the process.
static QPoint notifyPosition(0, 0);
static QPoint pressPosition(0, 0);

// The popups shown and not closed yet, oldest first.
static QList<QPointer<Notify>>& openPopups()
{
    static QList<QPointer<Notify>> popups;
    return popups;
}

Notify::Notify(const QString& title, const QString& message, int timeout, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()),
      showTimeout(true),
      close_pushButton(nullptr),
      title_label(nullptr),
      info_label(nullptr),
      title(title),
      message(message),
      remaining(timeout)
{
    // Closing hides the popup and schedules its deletion, whatever closed it.
    setAttribute(Qt::WA_DeleteOnClose);
    setupUi();
    move(notifyPosition);
}

Notify::~Notify()
{
    countdown.stop();
    openPopups().removeAll(this);
}

void Notify::setVisible(bool visible)
{
    if (visible && !counted) {
        // However many events come at once, only the newest few popups stay on screen.
        QList<QPointer<Notify>>& popups = openPopups();
        popups.removeAll(nullptr);
        while (popups.size() >= maxOnScreen) {
            const QPointer<Notify> oldest = popups.takeFirst();
            if (oldest && !oldest->isHidden())
                oldest->close();
        }
        popups << this;
        counted = true;
    } else if (!visible && counted) {
        openPopups().removeAll(this);
        counted = false;
    }
    QDialog::setVisible(visible);
}

QPoint Notify::position()
{
    return notifyPosition;
}

void Notify::setPosition(const QPoint& point)
{
    notifyPosition = point;
}

QString Notify::escaped(const QString& text)
{
    // The span makes the label take the message as rich text even when nothing else in it is
    // markup; without it "&amp;" would be shown as it stands.
    return QStringLiteral("<span>") + text.toHtmlEscaped() + QStringLiteral("</span>");
}

void Notify::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("Notify"));
    setModal(false);
    resize(300, 120);
    QFont font;
    font.setStyleStrategy(QFont::PreferAntialias);
    setFont(font);
    setStyleSheet(QStringLiteral("QDialog#Notify {background-color: rgb(255, 255, 153);}"));

    close_pushButton = new QPushButton(this);
    close_pushButton->setObjectName(QStringLiteral("close_pushButton"));
    close_pushButton->setGeometry(QRect(270, 4, 20, 20));
    close_pushButton->setFlat(true);
    close_pushButton->setIcon(QIcon(QStringLiteral(":/icons/16x16/dialog-close-2.png")));
    close_pushButton->setStyleSheet(QStringLiteral("QPushButton {\nbackground-color: rgba(255, 255, 255, 10)\n}"));
    close_pushButton->setToolTip(QStringLiteral("Close"));
    close_pushButton->setText(QString());

    title_label = new QLabel(this);
    title_label->setObjectName(QStringLiteral("title_label"));
    title_label->setGeometry(QRect(30, 4, 211, 32));
    QFont titleFont;
    titleFont.setPointSize(8);
    titleFont.setBold(true);
    titleFont.setWeight(75);
    titleFont.setStyleStrategy(QFont::PreferAntialias);
    title_label->setFont(titleFont);
    title_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    title_label->setText(title + QStringLiteral("\n"));

    info_label = new QLabel(this);
    info_label->setObjectName(QStringLiteral("info_label"));
    info_label->setGeometry(QRect(16, 40, 268, 56));
    info_label->setWordWrap(true);
    info_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    info_label->setText(message);

    connect(close_pushButton, &QPushButton::clicked, this, &QWidget::close);

    // No window type: a child drawn inside the parent, or a frameless window without one.
    setWindowFlags(Qt::FramelessWindowHint | Qt::CustomizeWindowHint);

    if (remaining != 0)
        countdown.start(1000, this);

    // Only the artwork's opaque area is drawn and takes the mouse.
    const QPixmap background(QStringLiteral(":/icons/notify.png"));
    setMask(background.mask());
}

void Notify::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != countdown.timerId()) {
        QDialog::timerEvent(event);
        return;
    }

    QString text = title;
    if (remaining != 0) {
        if (showTimeout)
            text += QStringLiteral("\n(closing in: ") + QString::number(remaining) + QStringLiteral(")");
        else
            text += QStringLiteral("\n");
    }
    title_label->setText(text);

    if (remaining != 0) {
        --remaining;
        if (remaining == 0) {
            countdown.stop();
            close();
        }
    }
}

void Notify::mousePressEvent(QMouseEvent* event)
{
    // A press keeps the popup for good: nothing restarts the countdown.
    if (remaining != 0)
        countdown.stop();
    title_label->setText(title);
    pressPosition = event->pos();
}

void Notify::mouseReleaseEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
}

void Notify::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() == Qt::NoButton)
        return;
    // A window moves on the screen, a child inside its parent; the grabbed point stays under
    // the cursor either way.
    const QPoint cursor = isWindow() ? event->globalPos() : mapToParent(event->pos());
    notifyPosition = cursor - pressPosition;
    move(notifyPosition);
}
