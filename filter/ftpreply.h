#ifndef FTPREPLY_H
#define FTPREPLY_H

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QStringList>

#include "ftp/ftpentry.h"

class FtpSession;

// An ftp:// address for the web engine: a directory becomes an HTML listing, a file is fetched
// whole. Logs in anonymously; the body is handed over in one piece once complete.
class FtpReply : public QNetworkReply
{
    Q_OBJECT

public:
    explicit FtpReply(const QUrl& url);

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    void abort() override;

    // How long the server may stay silent before the reply fails.
    void setTimeout(int milliseconds);

    // "1023 bytes", "1 K", ...
    static QString sizeText(qint64 bytes);

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private slots:
    void processCommand(int command, bool error);
    void processListInfo(const FtpEntry& urlInfo);
    void processData();

private:
    void setContent();
    void setListContent();
    bool namesTheFile() const;
    void fail(NetworkError code, const QString& text);
    void deliver();

    FtpSession* ftp;
    QList<FtpEntry> items;
    QByteArray content;
    qint64 offset;
};

#endif // FTPREPLY_H
