#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

// A scripted FTP peer on 127.0.0.1: a greeting, stock answers for the log-in and passive-mode
// commands, and a script of the test's own for LIST and RETR.
class ScriptedFtp : public QObject
{
public:
    ScriptedFtp()
    {
        control.listen(QHostAddress::LocalHost);
        data.listen(QHostAddress::LocalHost);
        connect(&control, &QTcpServer::newConnection, this, [this] {
            peer = control.nextPendingConnection();
            ++connections;
            connect(peer, &QTcpSocket::readyRead, this, [this] { readCommands(); });
            if (!greeting.isNull())
                peer->write(greeting);
        });
    }

    quint16 port() const { return control.serverPort(); }
    QString pasvReply(const QByteArray& host = "127,0,0,1") const
    {
        return QStringLiteral("227 Entering Passive Mode (%1,%2,%3)\r\n")
            .arg(QString::fromLatin1(host))
            .arg(data.serverPort() / 256)
            .arg(data.serverPort() % 256);
    }

    // The data connection the client opened after its latest EPSV or PASV.
    QTcpSocket* acceptData()
    {
        if (!data.hasPendingConnections())
            data.waitForNewConnection(5000);
        return data.nextPendingConnection();
    }
    void reply(const QByteArray& text) { peer->write(text); }

    // One Unix listing line for a file.
    static QByteArray fileLine(const QByteArray& name, qint64 size = 12)
    {
        return "-rw-r--r-- 1 owner group " + QByteArray::number(size) + " Jan  1 12:00 " + name + "\r\n";
    }

    // Sends `listing` for LIST and `body` for RETR on the data connection, then the final reply:
    // "226" for a listing, `end` for a file ("226 ...", "426 ...", or empty to close the control
    // connection instead).
    void serve(const QByteArray& listing, const QByteArray& body = QByteArray(), const QByteArray& end = "226 done\r\n")
    {
        transfer = [this, listing, body, end](const QByteArray& line) {
            QTcpSocket* socket = acceptData();
            if (!socket)
                return;
            reply("150 here it comes\r\n");
            const bool list = line.startsWith("LIST");
            socket->write(list ? listing : body);
            socket->disconnectFromHost();
            if (list || !end.isEmpty())
                reply(list ? QByteArray("226 done\r\n") : end);
            else
                peer->disconnectFromHost();
        };
    }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("ftp://127.0.0.1:%1%2").arg(port()).arg(path));
    }

    QByteArray greeting = "220 scripted\r\n";
    QMap<QByteArray, QByteArray> answers{{"USER", "331 password please\r\n"},
                                         {"PASS", "230 in\r\n"},
                                         {"TYPE", "200 ok\r\n"},
                                         {"QUIT", "221 bye\r\n"}};
    std::function<void(const QByteArray& line)> transfer;  // LIST and RETR
    QList<QByteArray> commands;
    int connections = 0;
    QTcpSocket* peer = nullptr;

private:
    void readCommands()
    {
        while (peer->canReadLine()) {
            QByteArray line = peer->readLine();
            line.chop(2);
            commands << line;
            const QByteArray verb = line.split(' ').first();
            if (answers.contains(verb)) {
                peer->write(answers.value(verb));
            } else if (verb == "EPSV") {
                peer->write("229 Entering Extended Passive Mode (|||" + QByteArray::number(data.serverPort()) +
                            "|)\r\n");
            } else if (verb == "PASV") {
                peer->write(pasvReply().toLatin1());
            } else if ((verb == "LIST" || verb == "RETR") && transfer) {
                transfer(line);
            } else {
                peer->write("502 not here\r\n");
            }
        }
    }

    QTcpServer control;
    QTcpServer data;
};
