#include "widgets/mytreewidget.h"

#include <QHeaderView>
#include <QIcon>
#include <QTreeWidgetItem>

MyTreeWidget::MyTreeWidget(QWidget* parent)
    : QTreeWidget(parent)
{
}

MyTreeWidget::~MyTreeWidget() = default;

void MyTreeWidget::updateTrackersBlocked(const QStringList& data)
{
    addTopLevelItem(new QTreeWidgetItem(data));
}

void MyTreeWidget::updateCookieList(const QStringList& data)
{
    auto* item = new QTreeWidgetItem;
    // A short row leaves its missing columns empty.
    item->setText(0, data.value(0));
    const QString action = data.value(1);
    if (action == QLatin1String("Allowed")) {
        item->setIcon(1, QIcon(QStringLiteral(":/icons/16x16/dialog-yes.png")));
        item->setToolTip(1, action);
    } else if (action == QLatin1String("Blocked")) {
        item->setIcon(1, QIcon(QStringLiteral(":/icons/16x16/dialog-no-2.png")));
        item->setToolTip(1, action + QStringLiteral(": ") + data.value(8));
    }
    for (int column = 1; column <= 7; ++column)
        item->setText(column, data.value(column));
    addTopLevelItem(item);
}

void MyTreeWidget::updateAllowedCookieList(const QList<QNetworkCookie>& cookies)
{
    clear();
    for (const QNetworkCookie& cookie : cookies) {
        addTopLevelItem(new QTreeWidgetItem(QStringList{
            cookie.domain(), cookie.path(),
            QString::fromUtf8(cookie.name()) + QLatin1Char('=') + QString::fromUtf8(cookie.value())}));
    }
}

void MyTreeWidget::customSortByColumn(int column)
{
    sortByColumn(column, header()->sortIndicatorOrder());
}

void MyTreeWidget::halfEncryptedSlotFound(const QString& url)
{
    addTopLevelItem(new QTreeWidgetItem(QStringList{url}));
}
