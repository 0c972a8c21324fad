// The main window's download handling: save dialog, duplicates, the download tree's rows and the
// popups that tell of downloads.
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTreeWidget>

#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "filter/ftpreply.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "shell/directioncontrols.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"

namespace {

// A name from a server or an address, reduced to a bare file name: no folders, no control
// characters, no direction controls, no "." or "..", before it reaches the save dialog.
QString bareFileName(const QString& proposed)
{
    QString name;
    name.reserve(proposed.size());
    for (const QChar c : proposed) {
        if (c.category() != QChar::Other_Control && !isDirectionControl(c.unicode()))
            name += c;
    }
    const int cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(cut + 1);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

QString nameFromDisposition(const QByteArray& header)
{
    // Up to a first zero byte; a quoted name after the last "filename=" wins, an unquoted one
    // leaves the whole header as the name.
    QString text = QString::fromUtf8(header.constData());
    static const QRegularExpression quoted(QStringLiteral("(.*filename=)\"(.*)\""));
    text.replace(quoted, QStringLiteral("\\2"));
    return text;
}

QString nameFromUrl(const QUrl& url)
{
    return url.path(QUrl::FullyDecoded).split(QLatin1Char('/')).last();
}

QString lastPathPart(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A page reply that is not taken over would go on downloading into memory.
void release(QNetworkReply* reply)
{
    if (!reply)
        return;
    reply->abort();
    reply->deleteLater();
}

// One file however its path is spelled: through a linked folder, with "." or doubled slashes.
QString fileIdentity(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = info.absoluteDir().canonicalPath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : folder + QLatin1Char('/') + info.fileName();
}

enum class Countdown { Always, AsPage };

void raisePopup(MainWindow* window, const QString& title, const QString& body, PopupEvent event, int timeout, Countdown countdown)
{
    notification* page = notification::popupsAllowed(window, event);
    if (!page)
        return;
    if (timeout < 0)
        timeout = page->popupTimeout();
    auto* popup = new Notify(title, body, timeout, window);
    if (countdown == Countdown::AsPage)
        popup->showTimeout = page->showsPopupCountdown();
    popup->show();
}

void tellAlreadyDownloading(MainWindow* window, const QString& target)
{
    raisePopup(window, QStringLiteral("Already Downloading!"),
               QStringLiteral("Downloading to file ") + Notify::escaped(lastPathPart(target)) +
                   QStringLiteral(" already in progress ..."),
               PopupEvent::DownloadError, 10, Countdown::Always);
}

} // namespace

int MainWindow::writerOf(const QString& path, int except) const
{
    QString identity;
    for (int i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs.at(i);
        if (i == except || !job.client->writing())
            continue;
        if (job.savePath == path)
            return i;
        if (identity.isEmpty())
            identity = fileIdentity(path);
        if (fileIdentity(job.savePath) == identity)
            return i;
    }
    return -1;
}

void MainWindow::setUpDownloadTree()
{
    downloads* page = findPage<downloads>(this);
    if (!page)
        return;
    QTreeWidget* view = page->torrentView();
    auto* delegate = new TorrentViewDelegate(this);
    view->setItemDelegate(delegate);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setAlternatingRowColors(true);
    view->setRootIsDecorated(false);
    // The style's minimum would widen the button's column past its 26 pixels.
    view->header()->setMinimumSectionSize(qMin(view->header()->minimumSectionSize(), 26));
    view->setColumnWidth(3, 26);
    view->header()->setSectionResizeMode(3, QHeaderView::Fixed);
    view->header()->resizeSection(3, 26);
    view->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    view->header()->resizeSection(2, 100);
    connect(view, &QTreeWidget::itemDoubleClicked, this, &MainWindow::openFile);
    connect(delegate, &TorrentViewDelegate::buttonClicked, this, &MainWindow::startstopDownload);
}

void MainWindow::dropDownloads()
{
    for (const Job& job : qAsConst(jobs)) {
        disconnect(job.client, nullptr, this, nullptr);
        delete job.client;
    }
    jobs.clear();
    client = nullptr;
}

const TorrentClient* MainWindow::clientForRow(int row) const
{
    return row >= 0 && row < jobs.size() ? jobs.at(row).client : nullptr;
}

int MainWindow::rowOfClient(TorrentClient* wanted) const
{
    for (int i = 0; i < jobs.size(); ++i) {
        if (jobs.at(i).client == wanted)
            return i;
    }
    return -1;
}

void MainWindow::slot_unsupportedContent(QNetworkReply* reply)
{
    if (!reply)
        return;
    // A tab's ftp:// file arrives whole before the page can tell it cannot show it: fetching it
    // again would transfer it twice.
    auto* ftpFile = qobject_cast<FtpReply*>(reply);
    const bool holdsWholeFile = ftpFile && ftpFile->isFinished() && ftpFile->error() == QNetworkReply::NoError;
    if (!reply->rawHeader("Content-Disposition").isEmpty() || holdsWholeFile) {
        startDownload(reply);
        return;
    }
    const QUrl url = reply->url();
    release(reply);
    startDownload(url);
}

void MainWindow::slot_downloadRequested(const QNetworkRequest& request)
{
    startDownload(request.url());
}

void MainWindow::startDownload(const QUrl& url)
{
    beginDownload(url, nullptr);
}

void MainWindow::startDownload(QNetworkReply*& reply)
{
    beginDownload(reply->url(), reply);
}

void MainWindow::beginDownload(const QUrl& url, QNetworkReply* pageReply)
{
    // The save dialog runs a nested event loop: the tab, and its reply with it, may go meanwhile.
    QPointer<QNetworkReply> guarded(pageReply);

    // The reply runs on behind the dialog: bounded now, it waits for the client instead of
    // reading the whole body into memory.
    if (pageReply)
        pageReply->setReadBufferSize(TorrentClient::readBufferLimit);

    const QByteArray disposition = pageReply ? pageReply->rawHeader("Content-Disposition") : QByteArray();
    const QString name =
        bareFileName(disposition.isEmpty() ? nameFromUrl(url) : nameFromDisposition(disposition));

    // A type without file-name patterns has no filter of its own: an empty entry would head the list.
    const QString typeFilter = mimeDatabase.mimeTypeForFile(name, QMimeDatabase::MatchExtension).filterString();
    const QString filter = (typeFilter.isEmpty() ? QString() : typeFilter + QStringLiteral(";;")) +
                           QStringLiteral("Any (*.*)");
    const QString target = FileDialogs::getSaveFileName(this, QStringLiteral("Save File"),
                                                        QDir::currentPath() + QLatin1Char('/') + name, filter);

    if (target.isEmpty()) {
        release(guarded);
        return;
    }
    if (writerOf(target, -1) >= 0) {
        release(guarded);
        tellAlreadyDownloading(this, target);
        return;
    }
    // One row per path: a completed download of the same address is fetched again in its row;
    // another address under its name, or any download under a failed or cancelled one's, becomes
    // a new job in that row's place, from the reply in hand.
    int replaced = -1;
    for (int i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs.at(i);
        if (job.savePath != target)
            continue;
        if (!job.client->completed || job.client->address() != url) {
            replaced = i;
            break;
        }
        release(guarded);
        raisePopup(this, QStringLiteral("File Already Downloaded "),
              QStringLiteral("Redownloading file ") + Notify::escaped(lastPathPart(target)) + QStringLiteral(" ..."),
              PopupEvent::DownloadStart, 10, Countdown::AsPage);
        job.client->start();
        return;
    }

    if (guarded) {
        QNetworkReply* running = guarded.data();
        client = new TorrentClient(running, target, this);
    } else {
        // The page's reply went with its tab: the address is fetched anew.
        client = new TorrentClient(url, target, this);
    }
    connect(client, &TorrentClient::progressUpdated, this, &MainWindow::updateProgress);
    connect(client, &TorrentClient::downloadedBytes, this, &MainWindow::updateBytes);
    connect(client, &TorrentClient::progressFinished, this, &MainWindow::finishedProgress);
    connect(client, &TorrentClient::progressFailed, this, &MainWindow::failedProgress);
    if (replaced >= 0) {
        TorrentClient* old = jobs.at(replaced).client;
        disconnect(old, nullptr, this, nullptr);
        old->deleteLater();
        jobs[replaced] = Job{client, target};
    } else {
        jobs.append(Job{client, target});
    }

    downloads* page = findPage<downloads>(this);
    if (!page)
        return;
    QTreeWidgetItem* row = replaced >= 0 ? page->torrentView()->topLevelItem(replaced) : nullptr;
    if (row)
        row->setToolTip(4, QString());
    else
        row = new QTreeWidgetItem(page->torrentView());
    row->setToolTip(0, target);
    row->setText(0, QFileInfo(target).fileName());
    row->setText(1, QString());
    row->setText(2, QStringLiteral("0"));
    row->setText(4, QStringLiteral("Starting ..."));
    row->setToolTip(3, QStringLiteral("Cancel download"));

    raisePopup(this, QStringLiteral("Download Started"),
          QStringLiteral("File ") + Notify::escaped(row->text(0)) + QStringLiteral(" is being downloaded."),
          PopupEvent::DownloadStart, 10, Countdown::AsPage);
}

// The row of the client that sent the signal, or null when it or the page is missing.
static QTreeWidgetItem* senderRow(MainWindow* window, int row)
{
    downloads* page = findPage<downloads>(window);
    return page && row >= 0 ? page->torrentView()->topLevelItem(row) : nullptr;
}

void MainWindow::updateProgress(int percent)
{
    QTreeWidgetItem* row = senderRow(this, rowOfClient(qobject_cast<TorrentClient*>(sender())));
    if (!row)
        return;
    row->setText(2, QString::number(percent));
    row->setText(4, QStringLiteral("Downloading ..."));
}

void MainWindow::updateBytes(qint64 received, qint64 total)
{
    QTreeWidgetItem* row = senderRow(this, rowOfClient(qobject_cast<TorrentClient*>(sender())));
    if (!row)
        return;
    row->setText(1, formatSize(received) + QStringLiteral(" / ") + formatSize(total));
}

void MainWindow::finishedProgress(QNetworkReply* reply)
{
    Q_UNUSED(reply);
    const int index = rowOfClient(qobject_cast<TorrentClient*>(sender()));
    QTreeWidgetItem* row = senderRow(this, index);
    if (!row)
        return;
    QTreeWidget* view = row->treeWidget();
    view->update(view->model()->index(index, 3));
    row->setToolTip(3, QStringLiteral("Start download"));
    row->setText(4, QStringLiteral("Complete"));
    raisePopup(this, QStringLiteral("Download Complete"),
          QStringLiteral("File ") + Notify::escaped(row->text(0)) +
              QStringLiteral(" successfully downloaded. Go to <b>Downloads</b> tab and double-click file you want "
                             "to open."),
          PopupEvent::DownloadComplete, 10, Countdown::AsPage);
}

void MainWindow::failedProgress(QNetworkReply* reply)
{
    auto* failed = qobject_cast<TorrentClient*>(sender());
    const int index = rowOfClient(failed);
    QTreeWidgetItem* row = senderRow(this, index);
    if (!row)
        return;
    QString text = failed->errorString();
    if (text.isEmpty() && reply)
        text = reply->errorString();
    // A failed run never touches the target: a file found there is the one from before.
    if (QFileInfo(jobs.at(index).savePath).isFile())
        text += QStringLiteral("; the earlier file is kept");

    row->setText(2, QStringLiteral("0"));
    row->setText(4, QStringLiteral("Error! ") + text);
    raisePopup(this, QStringLiteral("Error!"), Notify::escaped(text), PopupEvent::DownloadError, -1,
          Countdown::AsPage);
    row->treeWidget()->resizeColumnToContents(4);
    row->setToolTip(4, text);
    // After a run that has ended this only marks the client stopped.
    QPointer<TorrentClient> guard(failed);
    failed->stop();
    if (!guard || !(row = senderRow(this, index)))
        return;
    row->setText(1, QStringLiteral("0"));
    row->setToolTip(3, QStringLiteral("Start download"));
}

void MainWindow::startstopDownload(const QModelIndex& index)
{
    downloads* page = findPage<downloads>(this);
    if (!index.isValid() || !page || index.row() >= jobs.size())
        return;
    TorrentClient* job = jobs.at(index.row()).client;
    QTreeWidgetItem* row = page->torrentView()->topLevelItem(index.row());
    if (!row)
        return;
    if (job->stopped) {
        // Two runs on one file would both end "Complete" with only one's bytes in it.
        const QString& path = jobs.at(index.row()).savePath;
        if (writerOf(path, index.row()) >= 0) {
            tellAlreadyDownloading(this, path);
            return;
        }
        job->start();
        // A run still committing its file refuses to start: the row keeps what it says.
        if (job->stopped)
            return;
        row->setText(2, QStringLiteral("0"));
        row->setText(4, QStringLiteral("Starting..."));
        row->setToolTip(3, QStringLiteral("Cancel download"));
        return;
    }
    // The cancel's outcome reaches failedProgress before stop() returns.
    job->stop();
    row->setText(1, QString());
    row->setText(4, QStringLiteral("Cancelled"));
    row->setToolTip(3, QStringLiteral("Start download"));
}

void MainWindow::openFile(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    downloads* page = findPage<downloads>(this);
    if (!item || !page)
        return;
    const int row = page->torrentView()->indexOfTopLevelItem(item);
    if (row < 0 || row >= jobs.size())
        return;
    const Job& job = jobs.at(row);
    if (job.client->stopped && job.client->completed)
        QDesktopServices::openUrl(QUrl::fromLocalFile(job.savePath));
}
