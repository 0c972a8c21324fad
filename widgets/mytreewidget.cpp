#include "widgets/mytreewidget.h"

#include <QHeaderView>
#include <QIcon>
#include <QSignalBlocker>
#include <QTreeWidgetItem>

#include <algorithm>
#include <vector>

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
    if (rows.isEmpty())
        return;
    if (!isSortingEnabled()) {
        addTopLevelItems(rows);
        return;
    }
    // A sorting tree takes rows one insertion each and then sorts all of its rows again, at every
    // turn that brought one. The rows are sorted already: the batch is sorted on its own and merged
    // in, each run of new rows inserted at its place, where sorting all again would put it (after
    // the equal rows already there, in the order the rows came).
    const int column = sortColumn();
    const Qt::SortOrder order = header()->sortIndicatorOrder();
    const auto before = [order](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return order == Qt::AscendingOrder ? *a < *b : *b < *a;
    };
    QList<QTreeWidgetItem*> batch = rows;
    std::stable_sort(batch.begin(), batch.end(), before);

    std::vector<int> places;
    places.reserve(size_t(batch.size()));
    int low = 0;
    for (const QTreeWidgetItem* row : qAsConst(batch)) {
        // The first row that the new one goes before; the batch is sorted, so no earlier one.
        int high = topLevelItemCount();
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (before(row, topLevelItem(middle)))
                high = middle;
            else
                low = middle + 1;
        }
        places.push_back(low);
    }

    // Inserted from the end, so that the places still ahead stay where they were found.
    setSortingEnabled(false);
    for (int end = batch.size(); end > 0;) {
        int start = end - 1;
        while (start > 0 && places[size_t(start - 1)] == places[size_t(end - 1)])
            --start;
        insertTopLevelItems(places[size_t(start)], batch.mid(start, end - start));
        end = start;
    }
    // Switched on again without sorting (no column to sort by), then the column put back quietly.
    QHeaderView* head = header();
    head->setSortIndicator(-1, order);
    setSortingEnabled(true);
    const QSignalBlocker quiet(head);
    head->setSortIndicator(column, order);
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

void MyTreeWidget::queueRow(QTreeWidgetItem* row)
{
    pendingRows << row;
    if (!pendingTimer.isActive())
        pendingTimer.start();
}

void MyTreeWidget::updateTrackersBlocked(const QStringList& data)
{
    queueRow(new QTreeWidgetItem(data));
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
    queueRow(item);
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
    queueRow(new QTreeWidgetItem(QStringList{url}));
}
