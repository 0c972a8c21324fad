#ifndef FTPREPLY_H
#define FTPREPLY_H

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QStringList>

#include "ftp/ftpentry.h"

class FtpSession;

// An ftp:// address: a directory becomes an HTML listing, a file is fetched. Logs in
// anonymously. For the web engine the body is handed over in one piece once complete; a
// download takes a file's data as it arrives instead.
class FtpReply : public QNetworkReply
{
    Q_OBJECT

public:
    enum Delivery { Whole, Streamed };

    explicit FtpReply(const QUrl& url, Delivery delivery = Whole);

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    void abort() override;

    // The size the listing gave a regular file the address names; -1 for a link, a listing or
    // before the listing. A whole reply announces what arrived as its length, so a reader checks
    // the body against this.
    qint64 listedSize() const { return listed; }

    // How long the server may stay silent before the reply fails.
    void setTimeout(int milliseconds);

    // "1023 bytes", "1 K", ...
    static QString sizeText(qint64 bytes);

    // Bounds on a listing, so a hostile server's costs no more than the page that shows it.
    // The web engine lays out 50,000 rows in about a second; twice as many take several seconds
    // and some 400 MB.
    static constexpr int maxEntries = 50000;
    static constexpr qint64 maxListingBytes = 16 * 1024 * 1024;
    static constexpr int maxNameBytes = 4096;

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
    void cutListing(const QString& why);
    bool fetching() const;

    FtpSession* ftp;
    QList<FtpEntry> items;
    QByteArray content;
    qint64 offset;
    Delivery delivery;
    qint64 streamedBytes = 0;
    qint64 listed = -1;
    bool fetchedFile = false;  // a streamed file's data, not a page, was delivered
    int namesSkipped = 0;
    QString cutReason;  // why the listing shows only part of the folder; empty when whole
};

#endif // FTPREPLY_H
