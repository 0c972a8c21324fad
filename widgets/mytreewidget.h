#ifndef MYTREEWIDGET_H
#define MYTREEWIDGET_H

#include <QList>
#include <QNetworkCookie>
#include <QStringList>
#include <QTreeWidget>

// The tree behind every live list: its slots take rows straight from the signals of a tab's
// request filter and cookie jar. It keeps no data of its own; the rows are the list.
class MyTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit MyTreeWidget(QWidget* parent = nullptr);
    ~MyTreeWidget() override;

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
};

#endif // MYTREEWIDGET_H
