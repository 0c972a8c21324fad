#ifndef TORRENTCLIENT_H
#define TORRENTCLIENT_H

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkReply;
class DownloadFile;
class QThread;

// The download client's own manager: ftp:// addresses go through our FTP session, streamed,
// never through the network library's built-in FTP.
class DownloadAccessManager : public QNetworkAccessManager
{
protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};

// Runs the download of one file over whatever the network library serves for the address. The
// body goes to a temporary file beside the target as it arrives; the target is replaced only when
// the whole body arrived, so a failed or cancelled run never leaves a partial file or touches an
// earlier one.
class TorrentClient : public QObject
{
    Q_OBJECT

public:
    // Both start the download before they return.
    TorrentClient(const QUrl& url, const QString& fileName, QObject* parent);
    // Takes over a page's running reply; it serves the first run only.
    TorrentClient(QNetworkReply*& reply, const QString& fileName, QObject* parent);
    ~TorrentClient() override;

    // Why the last run failed: the reply's own text, or ours when the file or the body was at fault.
    QString errorString() const;
    // Percent done from the counters, truncated; 0 while the total is unknown.
    int percent() const;
    // The download's address: the given one, or the taken-over reply's.
    const QUrl& address() const { return url; }
    // A run is under way or its file is still being committed (a cancel during the commit does
    // not stop it): the target may yet change.
    bool writing() const;

    // What a reply may hold unread while it downloads; a page's reply gets it before its save
    // dialog opens.
    static constexpr qint64 readBufferLimit = 8 * 1024 * 1024;

    // The data sync of a file being written: 0, or the errno value it failed with. Null puts the
    // system's fdatasync back; tests put in one that fails.
    using DataSync = int (*)(int descriptor);
    static void setDataSync(DataSync sync);

    qint64 bytesReceived;
    qint64 totalBytes;
    bool stopped;
    bool completed;

signals:
    void progressUpdated(int percent);
    void progressFinished(QNetworkReply* reply);
    void progressFailed(QNetworkReply* reply);
    void stopDownload();
    void downloadedBytes(qint64 received, qint64 total);

public slots:
    void start();
    void stop();
    void downloadInProgress(qint64 bytesReceived, qint64 totalBytes);
    void downloadFinished(QNetworkReply* reply);
    void downloadFinished();

private:
    void startNewRequest();
    void attach(QNetworkReply* running);
    void writeAvailable();
    // Hands a piece of the body to the writer thread.
    void post(QByteArray data);
    QByteArray takePiece(QNetworkReply* source);
    void written(quint64 run, qint64 size, const QString& error, QByteArray piece);
    void failWriting(const QString& text);
    // Drops the file being written, its temporary file with it, on the writer thread.
    void discardFile(Qt::ConnectionType onWriter = Qt::QueuedConnection);
    void retireWriter();
    void replyGone();
    void endRun(QNetworkReply* finished);
    void releaseRun(QNetworkReply* finished);
    void commit(QNetworkReply* finished);
    void committed(QNetworkReply* finished, bool ok, const QString& error);
    QString bodyFault(QNetworkReply* finished) const;

    DownloadAccessManager manager;
    QUrl url;
    QString fileName;
    QPointer<QNetworkReply> reply;
    QNetworkRequest request;
    // The run's target, written and committed on `writer` so the disk never holds up the window.
    // Only the writer thread touches it once it is open.
    DownloadFile* file = nullptr;
    QThread* writer = nullptr;
    // Threads of ended runs, finishing their last task.
    QList<QThread*> retiring;

    // The reply of the run in progress; the body is drained from it as it arrives.
    QPointer<QNetworkReply> running;
    bool runOnPageReply = false;
    quint64 run = 0;
    qint64 bytesQueued = 0;
    qint64 inFlight = 0;
    // Whether the run's reply has told its progress yet.
    bool progressReported = false;
    // Pieces the writer has handed back, for the next reads.
    QList<QByteArray> spare;
    static constexpr int spareLimit = 8;
    bool committing = false;
    QString writeError;
    QString failure;
};

#endif // TORRENTCLIENT_H
