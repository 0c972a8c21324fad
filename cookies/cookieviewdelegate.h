#ifndef COOKIEVIEWDELEGATE_H
#define COOKIEVIEWDELEGATE_H

#include <QStyledItemDelegate>

// The Action column of the cookie rule tree: a flat allow/block button that a click flips and
// that is never edited as text. The other columns keep the standard look and editing.
class CookieViewDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    // The parent is the Cookie Control page, through which the rule rows are reached.
    explicit CookieViewDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

signals:
    void buttonClicked(const QModelIndex& index);
};

#endif // COOKIEVIEWDELEGATE_H
