#ifndef DOWNLOADS_H
#define DOWNLOADS_H

#include <QByteArray>
#include <QString>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <functional>

#include "shell/pagelookup.h"

class MainWindow;
class QTreeWidget;
class QTreeWidgetItem;
class Ui_downloads;

// A byte count as the download tree and the file information show it ("1.00 KB").
QString formatSize(qint64 bytes);

// The SHA-1 of a file's whole content as 40 lowercase hex digits, read in pieces so any size
// gets its real digest; null when the file cannot be read or `cancelled` says so between pieces.
QByteArray fileSha1(const QString& path, const std::function<bool()>& cancelled = {});

// The Downloads page: one row per download in its tree, and the current row's file information.
class downloads : public QWidget
{
    Q_OBJECT

public:
    explicit downloads(QWidget* parent = nullptr);
    ~downloads() override;

    void setMainWindow(MainWindow* window);
    // A digest still running stops at its next piece and is waited for; none outlives the page.
    void stopDigests();
    QTreeWidget* torrentView() const;

    // The text the file information box shows for a target path; `digest` adds the SHA-1 line.
    static QString fileInformation(const QString& path, bool digest = true);

private slots:
    void on_torrentView_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);

private:
    MainWindow* mainWindow;
    Ui_downloads* ui;
    // The digest of a large file takes seconds: it is read on its own thread, and only the
    // newest selection's result is shown.
    QThreadPool digests;
    std::atomic<quint64> selection{0};
};

template <> struct PageSlotOf<downloads> { static constexpr PageSlot value = PageSlot::Downloads; };

// Paints each row's progress bar and start/stop button from the row's client, read anew at every
// paint, and reports releases on the button's column.
class TorrentViewDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit TorrentViewDelegate(MainWindow* mainWindow);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

signals:
    void buttonClicked(const QModelIndex& index);

private:
    MainWindow* mainWindow;
};

#endif // DOWNLOADS_H
