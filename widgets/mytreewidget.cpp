#include "widgets/mytreewidget.h"

#include <QHeaderView>
#include <QIcon>
#include <QTreeWidgetItem>

#include "cookies/cookietext.h"

namespace {

// One icon per action for every row of every log: an icon of its own costs each row its pixmap.
const QIcon& allowedIcon()
{
    static const QIcon icon(QStringLiteral(":/icons/16x16/dialog-yes.png"));
    return icon;
}

const QIcon& blockedIcon()
{
    static const QIcon icon(QStringLiteral(":/icons/16x16/dialog-no-2.png"));
    return icon;
}

} // namespace

MyTreeWidget::MyTreeWidget(QWidget* parent)
    : QTreeWidget(parent)
{
    pendingTimer.setSingleShot(true);
    pendingTimer.setInterval(0);
    connect(&pendingTimer, &QTimer::timeout, this, &MyTreeWidget::addPendingRows);
    // A clear (the tree's own slot, whoever calls it) also takes what has not been shown yet.
    connect(model(), &QAbstractItemModel::modelAboutToBeReset, this, &MyTreeWidget::dropPendingRows);
}

MyTreeWidget::~MyTreeWidget()
{
    // The base class clears its model on the way out, after these members are gone.
    disconnect(model(), nullptr, this, nullptr);
    qDeleteAll(pendingRows);
}

void MyTreeWidget::dropPendingRows()
{
    qDeleteAll(pendingRows);
    pendingRows.clear();
    pendingCookies.clear();
    cookiesPending = false;
}

void MyTreeWidget::addRows(const QList<QTreeWidgetItem*>& rows)
{
    // A sorting tree takes rows one insertion each; switched off for the batch, it sorts once after.
    const bool sorting = isSortingEnabled();
    if (sorting)
        setSortingEnabled(false);
    addTopLevelItems(rows);
    if (sorting)
        setSortingEnabled(true);
}

void MyTreeWidget::addPendingRows()
{
    pendingTimer.stop();
    // Taken out first: the rebuild's clear would drop them.
    const QList<QTreeWidgetItem*> rows = pendingRows;
    pendingRows.clear();
    if (cookiesPending) {
        const QList<QNetworkCookie> cookies = pendingCookies;
        pendingCookies.clear();
        cookiesPending = false;
        clear();
        QList<QTreeWidgetItem*> stored;
        stored.reserve(cookies.size());
        for (const QNetworkCookie& cookie : cookies)
            stored << new QTreeWidgetItem(QStringList{cookie.domain(), cookie.path(), cookieNameValue(cookie)});
        addRows(stored);
    }
    if (!rows.isEmpty())
        addRows(rows);
}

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
        item->setIcon(1, allowedIcon());
        item->setToolTip(1, action);
    } else if (action == QLatin1String("Blocked")) {
        item->setIcon(1, blockedIcon());
        const QString toolTip = action + QStringLiteral(": ") + data.value(8);
        if (toolTip != blockedToolTip)
            blockedToolTip = toolTip;
        item->setToolTip(1, blockedToolTip);
    }
    for (int column = 1; column <= 7; ++column)
        item->setText(column, data.value(column));
    pendingRows << item;
    if (!pendingTimer.isActive())
        pendingTimer.start();
}

void MyTreeWidget::updateAllowedCookieList(const QList<QNetworkCookie>& cookies)
{
    pendingCookies = cookies;
    cookiesPending = true;
    if (!pendingTimer.isActive())
        pendingTimer.start();
}

void MyTreeWidget::customSortByColumn(int column)
{
    sortByColumn(column, header()->sortIndicatorOrder());
}

void MyTreeWidget::halfEncryptedSlotFound(const QString& url)
{
    addTopLevelItem(new QTreeWidgetItem(QStringList{url}));
}
