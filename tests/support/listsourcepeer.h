#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QUrl>

// List sources served by a second process (listsources.py under Debian's Python) on 127.0.0.1:
// as an outside site, it never waits on the browser's event loop, and a page that never ends
// writes as fast as the socket takes it. Every target not set streams rows without end.
// `target` is a request's path and query.
class ListSourcePeer {
public:
    ListSourcePeer();
    ~ListSourcePeer();
    bool start(int timeoutMs = 60000);
    QString errorString() const { return error; }
    QUrl url() const;

    // A whole page; its head held back `delayMs`; sent gzip-compressed with `gzip`.
    void setPage(const QByteArray& target, const QByteArray& body, int delayMs = 0, bool gzip = false);
    void setEndless(const QByteArray& target);
    void setStalled(const QByteArray& target);
    void setSilent(const QByteArray& target);
    void setRedirect(const QByteArray& target, const QByteArray& location);
    // A gzip body that inflates to `bytes` bytes of rows.
    void setBomb(const QByteArray& target, qint64 bytes);
    void clear();

    // Bytes the endless pages have sent so far.
    qint64 streamed();
    int requests(const QByteArray& target);
    // The Accept-Encoding of the last request for `target`.
    QString acceptEncoding(const QByteArray& target);

private:
    QJsonObject command(const QJsonObject& request);

    QProcess process;
    quint16 port = 0;
    QString error;
};
