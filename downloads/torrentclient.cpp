#include "downloads/torrentclient.h"

#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <memory>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {

// Bytes written per turn of the event loop, so a backlog never freezes the window for long.
constexpr qint64 writeSlice = 4 * 1024 * 1024;
constexpr qint64 readPiece = 1024 * 1024;
// Written data is handed to the disk in steps of this size, so the final sync has little left.
constexpr qint64 flushStep = 16 * 1024 * 1024;

void followSafeRedirects(QNetworkRequest& request)
{
    // An https download never continues over http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
}

} // namespace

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
    if (commitThread) {
        disconnect(commitThread, nullptr, this, nullptr);
        commitThread->wait();
        delete commitThread;
    }
    // Dropped at shutdown: nothing more is reported and the partial body goes with the temporary file.
    disconnect(&manager, nullptr, this, nullptr);
    if (running) {
        disconnect(running, nullptr, this, nullptr);
        if (runOnPageReply)
            running->deleteLater();
    }
    discardFile();
}

void TorrentClient::discardFile()
{
    // A cancelled save file closes, and its temporary file goes, only through commit().
    if (file.isOpen()) {
        file.cancelWriting();
        file.commit();
    }
}

QString TorrentClient::errorString() const
{
    return failure;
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
    bytesWritten = 0;
    bytesHandedToDisk = 0;
    writeError.clear();
    failure.clear();

    discardFile();
    file.setFileName(fileName);
    if (!file.open(QIODevice::WriteOnly))
        writeError = QStringLiteral("Cannot write file %1: %2").arg(fileName, file.errorString());

    if (reply) {
        runOnPageReply = true;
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
    connect(&manager, &QNetworkAccessManager::finished, this, qOverload<QNetworkReply*>(&TorrentClient::downloadFinished),
            Qt::UniqueConnection);
    attach(own);
}

void TorrentClient::attach(QNetworkReply* runReply)
{
    running = runReply;
    connect(this, &TorrentClient::stopDownload, runReply, &QNetworkReply::abort);
    connect(runReply, &QNetworkReply::downloadProgress, this, &TorrentClient::downloadInProgress);
    connect(runReply, &QIODevice::readyRead, this, &TorrentClient::writeAvailable);
}

void TorrentClient::stop()
{
    stopped = true;
    if (!running)
        discardFile();
    emit stopDownload();
}

void TorrentClient::downloadInProgress(qint64 received, qint64 total)
{
    if (sender() && sender() != running)
        return;
    bytesReceived = received;
    totalBytes = total;
    emit downloadedBytes(received, total);
    int percent = 0;
    if (total > 0)
        percent = int(double(received) / double(total) * 100.0);
    emit progressUpdated(percent);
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

void TorrentClient::writeAvailable()
{
    QNetworkReply* source = running;
    if (!source || !writeError.isEmpty() || source->error() != QNetworkReply::NoError)
        return;
    qint64 budget = writeSlice;
    while (budget > 0 && source->bytesAvailable() > 0) {
        if (!writeFrom(source, qMin(readPiece, budget))) {
            failWriting(QStringLiteral("Cannot write file %1: %2").arg(fileName, file.errorString()));
            return;
        }
        budget -= readPiece;
    }
    if (source->bytesAvailable() > 0 && !source->isFinished()) {
        QPointer<QNetworkReply> pending = source;
        QTimer::singleShot(0, this, [this, pending] {
            if (pending && pending == running)
                writeAvailable();
        });
    }
}

bool TorrentClient::writeFrom(QNetworkReply* source, qint64 most)
{
    if (piece.size() < most)
        piece.resize(int(most));
    const qint64 n = source->read(piece.data(), most);
    if (n <= 0)
        return n == 0;
    if (file.write(piece.constData(), n) != n)
        return false;
    bytesWritten += n;
#ifdef Q_OS_LINUX
    // Start the disk's writeback now instead of leaving it all to the sync at commit, which
    // would hold the window for as long as the whole file takes to reach the disk.
    if (bytesWritten - bytesHandedToDisk >= flushStep) {
        if (!file.flush())
            return false;
        ::sync_file_range(file.handle(), bytesHandedToDisk, bytesWritten - bytesHandedToDisk, SYNC_FILE_RANGE_WRITE);
        bytesHandedToDisk = bytesWritten;
    }
#endif
    return true;
}

void TorrentClient::failWriting(const QString& text)
{
    writeError = text;
    discardFile();
    if (running && !running->isFinished())
        running->abort();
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
    const QVariant length = finished->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && (encoding.isEmpty() || encoding == "identity")) {
        const qint64 announced = length.toLongLong();
        if (announced != bytesWritten)
            return QStringLiteral("Download incomplete: %1 of %2 bytes received").arg(bytesWritten).arg(announced);
    }
    return QString();
}

void TorrentClient::endRun(QNetworkReply* finished)
{
    if (!finished || finished != running)
        return;

    if (writeError.isEmpty() && finished->error() == QNetworkReply::NoError) {
        // What is left in the reply goes to the file before the verdict.
        while (writeError.isEmpty() && finished->bytesAvailable() > 0) {
            if (!writeFrom(finished, readPiece))
                writeError = QStringLiteral("Cannot write file %1: %2").arg(fileName, file.errorString());
        }
    }

    bool succeeded = false;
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
        succeeded = failure.isEmpty();
    }
    if (!succeeded)
        discardFile();

    if (succeeded) {
        committing = true;
        releaseRun(finished);
        commit(finished);
        return;
    }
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
    // The commit waits until the whole file is on the disk; that wait stays off the window's thread.
    committing = true;
    QPointer<QNetworkReply> reported(finished);
    auto ok = std::make_shared<bool>(false);
    auto text = std::make_shared<QString>();
    commitThread = QThread::create([this, ok, text] {
        *ok = file.commit();
        if (!*ok)
            *text = file.errorString();
    });
    connect(commitThread, &QThread::finished, this, [this, ok, text, reported] {
        commitThread->deleteLater();
        commitThread = nullptr;
        committing = false;
        if (*ok) {
            stopped = true;
            completed = true;
            emit progressFinished(reported);
        } else {
            failure = QStringLiteral("Cannot write file %1: %2").arg(fileName, *text);
            stopped = true;
            completed = false;
            bytesReceived = 0;
            totalBytes = 0;
            emit progressFailed(reported);
        }
        if (reported)
            reported->deleteLater();
    });
    commitThread->start();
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
