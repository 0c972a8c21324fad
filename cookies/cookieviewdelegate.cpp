/*
 * Draws column 0 of the rule tree as a flat push button whose icon follows the row's text,
 * "Blocked" or "Allowed". It gives that column no text editor and signals buttonClicked on a mouse
 * release there. Other columns keep the standard painting, editing and event handling. While
 * painting, it also sets the row's tooltip through the parent Cookie page.
 */
#include "cookies/cookieviewdelegate.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTreeWidgetItem>

#include "cookies/cookie.h"

CookieViewDelegate::CookieViewDelegate(QObject* parent) : QStyledItemDelegate(parent)
{
}

void CookieViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!index.isValid())
        return;
    if (index.column() != 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    QStyleOptionButton button;
    button.features = QStyleOptionButton::Flat;
    button.state = QStyle::State_Enabled;
    button.iconSize = QSize(16, 16);
    // The button rectangle is 26 by 16 at the cell's top left, wider than the 16-pixel icon.
    button.rect = QRect(option.rect.topLeft(), QSize(26, 16));

    const QString action = index.data(Qt::DisplayRole).toString();
    QString tip;
    if (action == QLatin1String("Blocked")) {
        static const QIcon blocked(QStringLiteral(":/icons/16x16/dialog-no-2.png"));
        button.icon = blocked;
        tip = action;
    } else if (action == QLatin1String("Allowed")) {
        static const QIcon allowed(QStringLiteral(":/icons/16x16/dialog-yes.png"));
        button.icon = allowed;
        tip = action;
    }
    if (!tip.isEmpty()) {
        // Without a Cookie page as parent, the tooltip is left alone.
        auto* page = qobject_cast<Cookie*>(parent());
        QTreeWidgetItem* row = page ? page->customCookieRuleItem(index.row()) : nullptr;
        // Only a changed tooltip is written: writing it reports a change of the row.
        if (row && row->toolTip(0) != tip)
            row->setToolTip(0, tip);
    }
    // Any other text is drawn as a button with no icon and sets no tooltip.
    QApplication::style()->drawControl(QStyle::CE_PushButton, &button, painter);
}

QWidget* CookieViewDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const
{
    if (index.isValid() && index.column() == 0)
        return nullptr;
    return QStyledItemDelegate::createEditor(parent, option, index);
}

bool CookieViewDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                     const QModelIndex& index)
{
    // Emitted on every release in column 0, before the base class handles the event; a press alone
    // does not emit.
    if (index.isValid() && index.column() == 0 && event->type() == QEvent::MouseButtonRelease)
        emit buttonClicked(index);
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
