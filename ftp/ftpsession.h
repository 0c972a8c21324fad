#ifndef FTPSESSION_H
#define FTPSESSION_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "ftp/ftpentry.h"

class QTcpSocket;

// A small FTP client: commands are queued, run one after the other in passive mode and reported
// from the event loop. A failing command drops the ones queued behind it.
class FtpSession : public QObject
{
    Q_OBJECT

public:
    enum Command { None, ConnectToHost, Login, List, Get, Close };

    explicit FtpSession(QObject* parent = nullptr);
    ~FtpSession() override;

    // Each returns the command's id, reported again by commandStarted and commandFinished.
    int connectToHost(const QString& host, quint16 port = 21);
    int login(const QString& user = QString(), const QString& password = QString());  // empty: anonymous
    int list(const QString& path = QString());
    int get(const QString& path);  // binary; the data comes through readyRead/readAll
    int close();

    // Drops every queued command and the connections at once, without any further signal.
    void abort();

    Command currentCommand() const { return current ? current->command : None; }
    int currentId() const { return current ? current->id : 0; }
    bool hasPendingCommands() const { return !queue.isEmpty(); }
    QString errorString() const { return lastError; }

    qint64 bytesAvailable() const;
    QByteArray readAll();
    qint64 read(char* into, qint64 maxSize);  // -1 when nothing is there

    // How long the server may stay silent while a command waits on it.
    void setTimeout(int milliseconds);
    int timeout() const { return idle.interval(); }

    // A listing longer than this many bytes ends there, successfully, with listingCut() true;
    // the connection goes with it. 0: no bound.
    void setListingLimit(qint64 bytes) { listingLimit = bytes; }
    bool listingCut() const { return cut; }

    // Streamed file data: what the reader leaves unread stays in the data connection, which
    // then pauses, instead of piling up here.
    void setStreamed(bool on) { streamed = on; }

    static const int defaultTimeout = 30000;

signals:
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void listInfo(const FtpEntry& entry);
    void readyRead();
    void done(bool error);

private:
    struct Pending {
        int id;
        Command command;
        QString host;
        quint16 port;
        QString user;
        QString password;
        QString path;
    };
    enum Stage { Idle, Greeting, User, Pass, TypeSet, Epsv, Pasv, DataConnecting, Transfer, Closing };

    int enqueue(Pending pending);
    void startNext();
    void runCurrent();
    void fail(const QString& why);
    void succeed();
    void finishCurrent(bool error);

    void sendLine(const QByteArray& line);
    void controlReadable();
    void handleReply(int code, const QByteArray& text);
    void openDataConnection(quint16 port);
    void dataReadable();
    void dataClosed();
    void checkTransferDone();
    void listingBytes(const QByteArray& bytes, bool flush);
    void cutListing();
    void dropConnections();

    QList<Pending> queue;
    QScopedPointer<Pending> current;
    int nextId = 1;
    bool startScheduled = false;
    bool finishing = false;

    QTcpSocket* control = nullptr;
    QTcpSocket* dataSocket = nullptr;
    QHostAddress peer;
    Stage stage = Idle;
    bool epsvRefused = false;

    QByteArray controlBuffer;
    int replyCode = 0;           // of a multi-line reply still open
    QByteArray replyText;

    bool finalReplySeen = false;
    bool finalReplyError = false;
    bool dataDone = false;
    QByteArray data;             // file bytes left over from a closed data connection
    QByteArray listingLine;      // an unfinished listing line
    bool skippingLine = false;   // the rest of an overlong listing line
    qint64 listingLimit = 0;
    qint64 listingSeen = 0;
    bool cut = false;
    bool streamed = false;
    quint32 epoch = 0;           // bumped by abort(), so work queued before it is dropped

    QString lastError;
    QTimer idle;
};

#endif // FTPSESSION_H
