#ifndef BOUNDEDACCESS_H
#define BOUNDEDACCESS_H

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

// The network access of a hidden list page: the web engine's own kind (no filter, jar or cache),
// bounded before the engine reads. Every request asks for the body as it is (no compression the
// library would inflate on its own), only http and https are fetched (a redirect to any other
// scheme fails the request), each reply's read buffer is capped, and every byte is counted
// before the engine gets it; past the budget every reply of the access fails.
class BoundedAccess : public QNetworkAccessManager
{
    Q_OBJECT

public:
    static constexpr qint64 readBufferBytes = 64 * 1024;

    BoundedAccess(qint64 byteBudget, QObject* parent = nullptr);

    qint64 received() const { return bytes; }
    bool exhausted() const { return overBudget; }

    // Counts `more` bytes; false once the total is past the budget.
    bool take(qint64 more);

signals:
    // The first byte of any answer has come.
    void answerBegun();
    // The total so far, after each read.
    void receivedBytes(qint64 total);
    void budgetExceeded();

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override;

private:
    qint64 budget;
    qint64 bytes = 0;
    bool begun = false;
    bool overBudget = false;
    friend class BoundedReply;
};

// One reply of a bounded access, in front of the library's own; a child of the access, which the
// network library expects of every reply it hands out.
class BoundedReply : public QNetworkReply
{
    Q_OBJECT

public:
    BoundedReply(BoundedAccess* access, QNetworkReply* inner, QNetworkAccessManager::Operation op, const QNetworkRequest& request);
    // A request that is never sent: it fails at once with `error`.
    BoundedReply(QNetworkAccessManager* access, QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                 NetworkError error, const QString& text);
    ~BoundedReply() override;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    void abort() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void copyMetaData();
    void pull();
    void innerFinished();
    void fail(NetworkError code, const QString& text);

    QPointer<BoundedAccess> access;
    // A child of the access, as this reply is: the access deletes its replies as it goes, in
    // either order.
    QPointer<QNetworkReply> inner;
    QByteArray buffer;
    bool metaDataCopied = false;
    bool ended = false;
};

#endif // BOUNDEDACCESS_H
