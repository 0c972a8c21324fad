/*
 * Backs the Downloads page: byte counts for display, SHA-1 digests read in 1 MiB pieces, the file
 * information text, and the torrent tree's progress and button cells. Selecting a row shows the
 * name, size and type lines at once, then hashes the file on the page's single-thread pool. Every
 * selection and stopDigests() bump the shared `selection` counter, so an older digest stops
 * between pieces and its result is dropped. The delegate asks the main window for the row's client
 * at each paint and emits buttonClicked for releases in column 3.
 */
#include "downloads/downloads.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionProgressBar>

#include "downloads/torrentclient.h"
#include "shell/mainwindow.h"
#include "ui_downloads.h"
#include "ui_mainwindow.h"

QString formatSize(qint64 bytes)
{
    // The unit follows the byte count, not the rounded value: 1048575 is "1024.00 KB".
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    // Between 1024 and 1048575 bytes the count is shown in kilobytes: 1536 gives "1.50 KB".
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 2) + QStringLiteral(" KB");
    if (bytes < 1073741824)
        return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
    if (bytes < Q_INT64_C(1099511627776))
        return QString::number(double(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
    return QString::number(double(bytes) / 1099511627776.0, 'f', 2) + QStringLiteral(" TB");
}

QByteArray fileSha1(const QString& path, const std::function<bool()>& cancelled)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // One 1 MiB buffer is reused for every read, so memory stays the same whatever the file's
    // size.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        // Checked after a read and before hashing it, so a cancel costs at most one more 1 MiB
        // read.
        if (cancelled && cancelled())
            return QByteArray();
        hash.addData(buffer.constData(), int(n));
    }
    return hash.result().toHex();
}

downloads::downloads(QWidget* parent) : QWidget(parent), mainWindow(nullptr), ui(new Ui_downloads)
{
    // One thread: a new selection's digest waits behind the old one, which quits at its next
    // piece, so at most one file is read at a time.
    digests.setMaxThreadCount(1);
    ui->setupUi(this);
}

downloads::~downloads()
{
    stopDigests();
    delete ui;
}

void downloads::stopDigests()
{
    // Bumping first makes a running digest's cancel check true, so waitForDone() returns after at
    // most one more piece; clear() drops digests not yet started.
    ++selection;
    digests.clear();
    digests.waitForDone();
}

void downloads::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

QTreeWidget* downloads::torrentView() const
{
    return ui->torrentView;
}

QString downloads::fileInformation(const QString& path, bool digest)
{
    const QFileInfo info(path);
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchDefault);
    QString text = QStringLiteral("Name:\t") + info.fileName();
    text += QStringLiteral("\nPath:\t") + info.path();
    text += QStringLiteral("\nSize:\t") + formatSize(info.size());
    text += QStringLiteral("\nMime Type:\t") + type.name();
    text += QStringLiteral("\nSuffixes:\t") + type.suffixes().join(QStringLiteral(", "));
    text += QStringLiteral("\nDescription:\t") + type.comment();
    if (!digest)
        return text;
    // Here the digest runs on the caller's thread with no way to cancel it.
    const QByteArray sha1 = fileSha1(path);
    // An unreadable file gives a null digest, and the SHA1 line is left out.
    if (!sha1.isNull())
        text += QStringLiteral("\nSHA1:\t") + QString::fromLatin1(sha1);
    return text;
}

void downloads::on_torrentView_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    Q_UNUSED(previous);
    if (!current || !mainWindow)
        return;
    const QString path = current->toolTip(0);
    const QString head = fileInformation(path, false);
    mainWindow->ui->fileInformation_plainTextEdit->setPlainText(head);

    // This selection's number; the digest compares it with `selection` between pieces and before
    // showing its result.
    const quint64 mine = ++selection;
    digests.clear();
    digests.start([this, path, head, mine] {
        const QByteArray sha1 = fileSha1(path, [this, mine] { return selection != mine; });
        // Checked again after hashing: a selection made during the last piece still wins.
        if (sha1.isNull() || selection != mine)
            return;
        // The text box is set on the GUI thread; the queued call checks `selection` once more,
        // since another selection may come before it runs.
        QMetaObject::invokeMethod(
            this,
            [this, head, sha1, mine] {
                if (selection == mine && mainWindow)
                    mainWindow->ui->fileInformation_plainTextEdit->setPlainText(
                        head + QStringLiteral("\nSHA1:\t") + QString::fromLatin1(sha1));
            },
            Qt::QueuedConnection);
    });
}

TorrentViewDelegate::TorrentViewDelegate(MainWindow* mainWindow) : QStyledItemDelegate(mainWindow), mainWindow(mainWindow)
{
}

void TorrentViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!index.isValid())
        return;
    // Without a client for the row, every column paints as plain text.
    const TorrentClient* client = mainWindow ? mainWindow->clientForRow(index.row()) : nullptr;
    if (index.column() == 2 && client) {
        // Clamped at 0 so the bar never shows less than its minimum.
        const int progress = qMax(client->percent(), 0);

        QStyleOptionProgressBar bar;
        bar.state = QStyle::State_Enabled;
        bar.direction = QApplication::layoutDirection();
        bar.rect = option.rect;
        bar.fontMetrics = QApplication::fontMetrics();
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = progress;
        bar.text = QString::asprintf("%d%%", progress);
        bar.textAlignment = Qt::AlignCenter;
        bar.textVisible = true;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
        return;
    }
    if (index.column() == 3 && client) {
        QStyleOptionButton button;
        button.features = QStyleOptionButton::Flat;
        button.state = QStyle::State_Enabled;
        // A fixed 26x16 button at the cell's top-left, whatever the cell's size.
        button.rect = QRect(option.rect.topLeft(), QSize(26, 16));
        button.iconSize = QSize(16, 16);
        button.icon = QIcon(client->stopped ? QStringLiteral(":/icons/16x16/media-playback-start-3.png")
                                            : QStringLiteral(":/icons/16x16/media-playback-stop-3.png"));
        QApplication::style()->drawControl(QStyle::CE_PushButton, &button, painter);
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
}

bool TorrentViewDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index)
{
    // A release anywhere in column 3 emits buttonClicked; the base class still gets the event.
    if (index.isValid() && index.column() == 3 && event->type() == QEvent::MouseButtonRelease)
        emit buttonClicked(index);
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
