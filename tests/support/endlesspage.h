#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// An HTTP server on 127.0.0.1 whose pages, unless set, never end: after the head it streams
// table rows for as long as the peer reads them. Set pages are answered whole; stalled ones send
// their head and the start of a table, then nothing, with the connection left open.
class EndlessPage : public QObject {
public:
    EndlessPage()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
    }
    ~EndlessPage() override
    {
        // Connections still open go before the bookkeeping they report to.
        for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
            disconnect(socket, nullptr, this, nullptr);
            delete socket;
        }
    }
    bool start() { return server.listen(QHostAddress::LocalHost); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())); }
    // `target` is the request's path and query.
    void setPage(const QByteArray& target, const QByteArray& body) { pages.insert(target, body); }
    void setStalled(const QByteArray& target) { stalled.insert(target, true); }
    void clearStalled() { stalled.clear(); }
    int requests(const QByteArray& target) const { return asked.value(target); }
    // Bytes sent on endless pages so far.
    qint64 streamed() const { return sent; }

private:
    void serve(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray& head = heads[socket];
            if (head.endsWith("\r\n\r\n")) {
                socket->readAll();
                return;
            }
            head += socket->readAll();
            if (!head.contains("\r\n\r\n"))
                return;
            const QByteArray target = head.split(' ').value(1);
            head = "\r\n\r\n";
            ++asked[target];
            if (pages.contains(target) && !stalled.contains(target)) {
                const QByteArray& body = pages[target];
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
                return;
            }
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                          "<html><body><table>");
            if (stalled.contains(target))
                return;
            connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { topUp(socket); });
            topUp(socket);
        });
        connect(socket, &QObject::destroyed, this, [this, socket] { heads.remove(socket); });
    }
    void topUp(QTcpSocket* socket)
    {
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 64 * 1024) {
            QByteArray rows;
            for (int i = 0; i < 256; ++i, ++row) {
                rows += "<tr class=Even><td>10." + QByteArray::number((row >> 16) & 255) + '.'
                        + QByteArray::number((row >> 8) & 255) + '.' + QByteArray::number(row & 255)
                        + "</td><td>80</td></tr>";
            }
            sent += socket->write(rows);
        }
    }

    QTcpServer server;
    QHash<QByteArray, QByteArray> pages;
    QHash<QByteArray, bool> stalled;
    QHash<QByteArray, int> asked;
    QHash<QTcpSocket*, QByteArray> heads;
    qint64 sent = 0;
    quint32 row = 0;
};
