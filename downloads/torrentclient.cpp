#include "downloads/torrentclient.h"

#include <QNetworkReply>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <future>

#include <unistd.h>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

#include "filter/ftpreply.h"

namespace {

// What may wait for the writer thread: with the reply's read buffer it bounds the memory a
// download needs, whatever the file's size.
constexpr qint64 inFlightLimit = 16 * 1024 * 1024;
// Bytes taken from the reply per turn of the event loop.
constexpr qint64 readSlice = 4 * 1024 * 1024;
constexpr qint64 readPiece = 1024 * 1024;

void followSafeRedirects(QNetworkRequest& request)
{
    // An https download never continues over http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
}

// A write cut short by a full disk or a file size limit ends without an error of the file's
// own: the system's reason is in errno.
QString writeFailure(const QSaveFile& file, qint64 written, int code)
{
    QString why;
    if (file.error() != QFileDevice::NoError)
        why = file.errorString();
    else if (code != 0)
        why = QString::fromLocal8Bit(std::strerror(code));
    else
        why = QStringLiteral("the disk took no more");
    return QStringLiteral("%1 (%2 bytes written)").arg(why).arg(written);
}

// The commit waits until the whole file is on the disk. Started on each full stretch while the
// body still arrives, the disk works alongside the network, and the commit finds little left.
void startWriteBack(const QSaveFile& file, qint64 before, qint64 written)
{
#ifdef Q_OS_LINUX
    const qint64 stretch = 8 * 1024 * 1024;
    const qint64 end = (before + written) / stretch * stretch;
    if (end > before / stretch * stretch && file.handle() >= 0)
        ::sync_file_range(file.handle(), end - stretch, stretch, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file);
    Q_UNUSED(before);
    Q_UNUSED(written);
#endif
}

QString cannotWrite(const QString& fileName, const QString& why)
{
    return QStringLiteral("Cannot write file %1: %2").arg(fileName, why);
}

std::atomic<TorrentClient::DataSync> dataSync{nullptr};

// The system's data sync; 0 or the reason it failed.
int syncData(int descriptor)
{
    if (const TorrentClient::DataSync replaced = dataSync.load())
        return replaced(descriptor);
    return ::fdatasync(descriptor) == 0 ? 0 : errno;
}

} // namespace

void TorrentClient::setDataSync(DataSync sync)
{
    dataSync.store(sync);
}

// The run's save file. Started writeback alone leaves the device's own flush to the commit, and
// that flush is most of what a durable file costs: so once enough has been written since the last
// sync, a sync runs beside the writes and the commit finds almost nothing left. One sync at a time;
// it uses the file's descriptor, so every close waits for it first. Linux tells of a writeback
// error once per open file, to whichever sync comes first: every sync's result is kept, and the
// commit fails on any of them. Only the writer thread calls.
class DownloadFile : public QSaveFile
{
public:
    using QSaveFile::QSaveFile;
    ~DownloadFile() override { settle(); }

    void written(qint64 total)
    {
        constexpr qint64 syncEvery = 64 * 1024 * 1024;
        if (total - synced < syncEvery || handle() < 0)
            return;
        if (pending.valid() && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        settle();
        synced = total;
        const int descriptor = handle();
        pending = std::async(std::launch::async, [descriptor] { return syncData(descriptor); });
    }

    // Before the descriptor closes: commit, cancel or delete.
    void settle()
    {
        if (!pending.valid())
            return;
        const int failed = pending.get();
        if (failed != 0 && syncFailure == 0)
            syncFailure = failed;
    }

    // The last sync, whose result the save file's own commit would not look at; then the commit.
    // False with the system's reason when any sync of the file failed; the earlier file stays.
    bool commitSynced(QString* why)
    {
        settle();
        if (syncFailure == 0 && handle() >= 0 && flush())
            syncFailure = syncData(handle());
        if (syncFailure != 0) {
            *why = QString::fromLocal8Bit(std::strerror(syncFailure));
            cancelWriting();
            commit();
            return false;
        }
        if (commit())
            return true;
        *why = errorString();
        return false;
    }

private:
    std::future<int> pending;
    qint64 synced = 0;
    int syncFailure = 0;
};

QNetworkReply* DownloadAccessManager::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    if (op == GetOperation && request.url().scheme() == QLatin1String("ftp")) {
        auto* reply = new FtpReply(request.url(), FtpReply::Streamed);
        reply->setParent(this);
        return reply;
    }
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

TorrentClient::TorrentClient(const QUrl& url, const QString& fileName, QObject* parent)
    : QObject(parent),
      bytesReceived(0),
      totalBytes(0),
      stopped(true),
      completed(false),
      url(url),
      fileName(fileName),
      request(url)
{
    followSafeRedirects(request);
    start();
}

TorrentClient::TorrentClient(QNetworkReply*& pageReply, const QString& fileName, QObject* parent)
    : QObject(parent),
      bytesReceived(0),
      totalBytes(0),
      stopped(true),
      completed(false),
      url(pageReply->url()),
      fileName(fileName),
      reply(pageReply),
      request(pageReply->request())
{
    // The copy keeps the page request's headers for a restart through our own manager.
    request.setUrl(url);
    followSafeRedirects(request);
    start();
}

TorrentClient::~TorrentClient()
{
    // Dropped at shutdown: nothing more is reported and the partial body goes with the temporary file.
    disconnect(&manager, nullptr, this, nullptr);
    if (running) {
        disconnect(running, nullptr, this, nullptr);
        if (runOnPageReply)
            running->deleteLater();
    }
    discardFile(Qt::BlockingQueuedConnection);
    // Threads of ended runs finish their last task (a commit's sync, say) first.
    for (QThread* thread : qAsConst(retiring)) {
        thread->wait();
        delete thread;
    }
}

QString TorrentClient::errorString() const
{
    return failure;
}

bool TorrentClient::writing() const
{
    return !stopped || committing || running;
}

int TorrentClient::percent() const
{
    return totalBytes > 0 ? int(double(bytesReceived) / double(totalBytes) * 100.0) : 0;
}

void TorrentClient::start()
{
    // The last run's file is still being committed; its outcome comes first.
    if (committing)
        return;
    stopped = false;
    completed = false;
    bytesReceived = 0;
    totalBytes = 0;
    bytesQueued = 0;
    inFlight = 0;
    progressReported = false;
    ++run;
    writeError.clear();
    failure.clear();

    discardFile();
    file = new DownloadFile(fileName);
    // Unbuffered: a write the disk cuts short is seen at once. Buffered, the short write would
    // surface only while closing, where the save file does not look, and a truncated file
    // would be committed.
    if (file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // One thread per run: it ends with the run's last task, so an ended download holds
        // neither a thread nor its descriptors.
        writer = new QThread;
        writer->setObjectName(QStringLiteral("download writer"));
        QThread* thread = writer;
        connect(thread, &QThread::finished, this, [this, thread] {
            if (!retiring.removeOne(thread))
                return;
            thread->wait();
            delete thread;
        });
        writer->start();
        file->moveToThread(writer);
    } else {
        writeError = cannotWrite(fileName, file->errorString());
        delete file;
        file = nullptr;
    }

    if (reply) {
        runOnPageReply = true;
        // The page's reply is bounded like our own, so a slow disk never holds the body in memory.
        reply->setReadBufferSize(readBufferLimit);
        attach(reply);
        connect(reply, &QNetworkReply::finished, this, qOverload<>(&TorrentClient::downloadFinished));
        if (reply->isFinished()) {
            // Finished behind the save dialog: handled once the creator has connected our signals.
            QPointer<QNetworkReply> finished = reply.data();
            QTimer::singleShot(0, this, [this, finished] {
                if (finished)
                    endRun(finished);
            });
            return;
        }
        // Behind the save dialog the reply filled its bound and stopped reading: it announces
        // nothing more until someone reads what it holds.
        writeAvailable();
    } else {
        runOnPageReply = false;
        startNewRequest();
    }

    if (!writeError.isEmpty()) {
        // Reported from the event loop, after the creator has connected our signals.
        QPointer<QNetworkReply> doomed = running.data();
        QTimer::singleShot(0, this, [this, doomed] {
            if (doomed && doomed == running)
                doomed->abort();
        });
    }
}

void TorrentClient::startNewRequest()
{
    QNetworkReply* own = manager.get(request);
    own->setReadBufferSize(readBufferLimit);
    // Once the run's reply is gone, the manager's network thread and kept-alive connections go
    // too, unless another run has started meanwhile; a restart sets them up again.
    connect(own, &QObject::destroyed, &manager, [this] {
        if (!running)
            manager.clearConnectionCache();
    }, Qt::QueuedConnection);
    connect(&manager, &QNetworkAccessManager::finished, this, qOverload<QNetworkReply*>(&TorrentClient::downloadFinished),
            Qt::UniqueConnection);
    attach(own);
}

void TorrentClient::attach(QNetworkReply* runReply)
{
    running = runReply;
    // Gone before its end (a page's reply goes with its tab): the run ends here.
    connect(runReply, &QObject::destroyed, this, &TorrentClient::replyGone);
    connect(this, &TorrentClient::stopDownload, runReply, &QNetworkReply::abort);
    connect(runReply, &QNetworkReply::downloadProgress, this, &TorrentClient::downloadInProgress);
    connect(runReply, &QIODevice::readyRead, this, &TorrentClient::writeAvailable);
}

void TorrentClient::stop()
{
    stopped = true;
    if (!running && !committing)
        discardFile();
    emit stopDownload();
}

void TorrentClient::downloadInProgress(qint64 received, qint64 total)
{
    if (sender() && sender() != running)
        return;
    bytesReceived = received;
    totalBytes = total;
    progressReported = true;
    const int done = percent();
    emit downloadedBytes(received, total);
    emit progressUpdated(done);
}

void TorrentClient::downloadFinished(QNetworkReply* finished)
{
    endRun(finished);
}

void TorrentClient::downloadFinished()
{
    if (auto* finished = qobject_cast<QNetworkReply*>(sender()))
        endRun(finished);
}

QByteArray TorrentClient::takePiece(QNetworkReply* source)
{
    // A piece the writer handed back keeps its pages: a fresh one would fault them in anew.
    QByteArray piece = spare.isEmpty() ? QByteArray() : spare.takeLast();
    const qint64 want = qMin(source->bytesAvailable(), readPiece);
    piece.resize(int(want));
    const qint64 got = source->read(piece.data(), want);
    piece.resize(int(qMax<qint64>(got, 0)));
    return piece;
}

void TorrentClient::post(QByteArray data)
{
    bytesQueued += data.size();
    inFlight += data.size();
    DownloadFile* target = file;
    const quint64 thisRun = run;
    QMetaObject::invokeMethod(target, [this, target, data = std::move(data), thisRun]() mutable {
        QString error;
        const qint64 before = target->pos();
        errno = 0;
        const qint64 done = target->write(data);
        if (done != data.size()) {
            error = writeFailure(*target, before + qMax<qint64>(done, 0), errno);
            // The run's end may already be on its way here: its commit must fail too.
            target->settle();
            target->cancelWriting();
        } else {
            startWriteBack(*target, before, done);
            target->written(before + done);
        }
        const qint64 size = data.size();
        // Delivered on the window's thread; dropped with this client when it goes first.
        QMetaObject::invokeMethod(
            this, [this, thisRun, size, error, piece = std::move(data)]() mutable {
                written(thisRun, size, error, std::move(piece));
            },
            Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void TorrentClient::written(quint64 thisRun, qint64 size, const QString& error, QByteArray piece)
{
    if (thisRun != run)
        return;
    if (file && spare.size() < spareLimit)
        spare.append(std::move(piece));
    inFlight -= size;
    if (!error.isEmpty()) {
        if (writeError.isEmpty())
            failWriting(cannotWrite(fileName, error));
        return;
    }
    // The writer caught up: take what waited in the reply meanwhile.
    if (running && inFlight < inFlightLimit / 2 && running->bytesAvailable() > 0)
        writeAvailable();
}

void TorrentClient::writeAvailable()
{
    QNetworkReply* source = running;
    if (!source || !file || !writeError.isEmpty() || source->error() != QNetworkReply::NoError)
        return;
    qint64 budget = readSlice;
    while (budget > 0 && inFlight < inFlightLimit && source->bytesAvailable() > 0) {
        QByteArray data = takePiece(source);
        if (data.isEmpty())
            break;
        budget -= data.size();
        post(std::move(data));
    }
    // More waits and the writer keeps up: go on after other events had their turn.
    if (inFlight < inFlightLimit && source->bytesAvailable() > 0 && !source->isFinished()) {
        QPointer<QNetworkReply> pending = source;
        QTimer::singleShot(0, this, [this, pending] {
            if (pending && pending == running)
                writeAvailable();
        });
    }
}

void TorrentClient::replyGone()
{
    if (running || committing)
        return;
    // The reply is half destroyed: nothing may reach it any more, and the outcome is told from
    // the event loop, away from the tab's teardown.
    disconnect(this, &TorrentClient::stopDownload, nullptr, nullptr);
    runOnPageReply = false;
    reply = nullptr;
    failure = QStringLiteral("Download interrupted: the page it came from was closed");
    discardFile();
    stopped = true;
    completed = false;
    bytesReceived = 0;
    totalBytes = 0;
    const quint64 endedRun = run;
    QTimer::singleShot(0, this, [this, endedRun] {
        if (endedRun == run)
            emit progressFailed(nullptr);
    });
}

void TorrentClient::failWriting(const QString& text)
{
    writeError = text;
    discardFile();
    if (running && !running->isFinished())
        running->abort();
}

void TorrentClient::discardFile(Qt::ConnectionType onWriter)
{
    if (!file)
        return;
    // A cancelled save file closes, and its temporary file goes, only through commit().
    DownloadFile* doomed = file;
    file = nullptr;
    retireWriter();
    QMetaObject::invokeMethod(doomed, [doomed] {
        doomed->settle();
        doomed->cancelWriting();
        doomed->commit();
        delete doomed;
        QThread::currentThread()->quit();
    }, onWriter);
}

void TorrentClient::retireWriter()
{
    // An ended run keeps no memory either.
    spare.clear();
    if (writer)
        retiring.append(std::exchange(writer, nullptr));
}

QString TorrentClient::bodyFault(QNetworkReply* finished) const
{
    const QVariant status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        if (code < 200 || code > 299) {
            const QString reason = finished->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            return QStringLiteral("Server replied: %1 %2").arg(code).arg(reason).trimmed();
        }
    }
    // A decoded body has another length than the one announced; only a plain one can be checked.
    const QByteArray encoding = finished->rawHeader("Content-Encoding").trimmed().toLower();
    QVariant length = finished->header(QNetworkRequest::ContentLengthHeader);
    // A tab's ftp:// file announces what arrived; the listing tells what should have.
    if (const auto* ftpFile = qobject_cast<const FtpReply*>(finished); ftpFile && ftpFile->listedSize() >= 0)
        length = ftpFile->listedSize();
    if (length.isValid() && (encoding.isEmpty() || encoding == "identity")) {
        const qint64 announced = length.toLongLong();
        if (bytesQueued < announced)
            return QStringLiteral("Download incomplete: %1 of %2 bytes received").arg(bytesQueued).arg(announced);
        if (bytesQueued > announced)
            return QStringLiteral("More arrived than was announced: %1 bytes received, %2 announced")
                .arg(bytesQueued)
                .arg(announced);
    }
    return QString();
}

void TorrentClient::endRun(QNetworkReply* finished)
{
    if (!finished || finished != running)
        return;

    if (writeError.isEmpty() && file && finished->error() == QNetworkReply::NoError) {
        // The rest of the body, however much the reply still holds, goes to the writer.
        while (finished->bytesAvailable() > 0) {
            QByteArray data = takePiece(finished);
            if (data.isEmpty())
                break;
            post(std::move(data));
        }
    }

    bool cancelled = false;
    if (!writeError.isEmpty()) {
        failure = writeError;
    } else if (finished->error() == QNetworkReply::OperationCanceledError) {
        cancelled = true;
        failure = finished->errorString();
    } else if (finished->error() != QNetworkReply::NoError) {
        failure = finished->errorString();
    } else {
        failure = bodyFault(finished);
    }

    if (failure.isEmpty()) {
        if (!progressReported) {
            // A reply that finished behind the save dialog told its progress before we listened.
            bytesReceived = bytesQueued;
            totalBytes = bytesQueued;
            emit downloadedBytes(bytesReceived, totalBytes);
            emit progressUpdated(percent());
        }
        committing = true;
        releaseRun(finished);
        commit(finished);
        return;
    }
    discardFile();
    releaseRun(finished);
    if (!cancelled) {
        stopped = true;
        completed = false;
    }
    bytesReceived = 0;
    totalBytes = 0;
    emit progressFailed(finished);
}

void TorrentClient::commit(QNetworkReply* finished)
{
    // The commit waits until the whole file is on the disk, on the writer thread.
    DownloadFile* target = file;
    file = nullptr;
    retireWriter();
    QPointer<QNetworkReply> reported(finished);
    QMetaObject::invokeMethod(target, [this, target, reported] {
        QString error;
        const bool ok = target->commitSynced(&error);
        delete target;
        QMetaObject::invokeMethod(this, [this, reported, ok, error] { committed(reported, ok, error); },
                                  Qt::QueuedConnection);
        QThread::currentThread()->quit();
    }, Qt::QueuedConnection);
}

void TorrentClient::committed(QNetworkReply* finished, bool ok, const QString& error)
{
    committing = false;
    stopped = true;
    if (ok) {
        completed = true;
        emit progressFinished(finished);
    } else {
        failure = writeError.isEmpty() ? cannotWrite(fileName, error) : writeError;
        completed = false;
        bytesReceived = 0;
        totalBytes = 0;
        emit progressFailed(finished);
    }
    if (finished)
        finished->deleteLater();
}

void TorrentClient::releaseRun(QNetworkReply* finished)
{
    // Every run's end is handled once: later signals of this reply and stop requests miss it.
    disconnect(finished, nullptr, this, nullptr);
    disconnect(this, &TorrentClient::stopDownload, finished, nullptr);
    disconnect(&manager, &QNetworkAccessManager::finished, this, nullptr);
    running = nullptr;
    if (runOnPageReply) {
        // The page handed the reply over to us; a restart goes through our own manager.
        reply = nullptr;
        runOnPageReply = false;
        finished->close();
    }
    // Released once the outcome has been reported; the receivers read it synchronously.
    if (!committing)
        finished->deleteLater();
}
