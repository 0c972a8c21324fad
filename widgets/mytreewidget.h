#ifndef MYTREEWIDGET_H
#define MYTREEWIDGET_H

#include <QList>
#include <QNetworkCookie>
#include <QStringList>
#include <QTimer>
#include <QTreeWidget>

// The tree behind every live list: its slots take rows straight from the signals of a tab's
// request filter and cookie jar. It keeps no data of its own; the rows are the list.
//
// One response can set thousands of cookies, one page block thousands of requests: the rows of the
// cookie log, the blocked trackers and the blocked mixed content, and stored-cookie lists, that
// arrive within one turn of the event loop are shown together at the next turn, the rows merged
// into their sorted places and the stored list rebuilt once, from the latest list.
class MyTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit MyTreeWidget(QWidget* parent = nullptr);
    ~MyTreeWidget() override;

    // Shows what is still waiting for the next turn now; called before acting on the rows.
    void addPendingRows();

public slots:
    // One row: the blocked address and the pattern of the rule that matched.
    void updateTrackersBlocked(const QStringList& data);
    // One cookie event: time, action, domain, path, name=value, expiration, secure, HttpOnly,
    // and for a blocked cookie the reason.
    void updateCookieList(const QStringList& data);
    // The whole list again from a tab's stored cookies.
    void updateAllowedCookieList(const QList<QNetworkCookie>& cookies);
    // Sorts in the order the header's indicator shows right now.
    void customSortByColumn(int column);
    void halfEncryptedSlotFound(const QString& url);

private:
    void addRows(const QList<QTreeWidgetItem*>& rows);
    void queueRow(QTreeWidgetItem* row);
    void dropPendingRows();

    QTimer pendingTimer;
    QList<QTreeWidgetItem*> pendingRows;
    QList<QNetworkCookie> pendingCookies;
    bool cookiesPending = false;
    // The tooltip of the last blocked row, shared by the next rows of the same reason.
    QString blockedToolTip;
};

#endif // MYTREEWIDGET_H
