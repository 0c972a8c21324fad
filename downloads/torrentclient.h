#ifndef TORRENTCLIENT_H
#define TORRENTCLIENT_H

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

class QNetworkReply;
class QThread;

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
    // Moves at most `most` bytes from the reply to the file; false when the file refused them.
    bool writeFrom(QNetworkReply* source, qint64 most);
    void failWriting(const QString& text);
    void discardFile();
    void endRun(QNetworkReply* finished);
    void releaseRun(QNetworkReply* finished);
    void commit(QNetworkReply* finished);
    QString bodyFault(QNetworkReply* finished) const;

    QNetworkAccessManager manager;
    QUrl url;
    QString fileName;
    QPointer<QNetworkReply> reply;
    QNetworkRequest request;
    QSaveFile file;

    // The reply of the run in progress; the body is drained from it as it arrives.
    QPointer<QNetworkReply> running;
    bool runOnPageReply = false;
    qint64 bytesWritten = 0;
    qint64 bytesHandedToDisk = 0;
    QByteArray piece;
    bool committing = false;
    QThread* commitThread = nullptr;
    QString writeError;
    QString failure;
};

#endif // TORRENTCLIENT_H
