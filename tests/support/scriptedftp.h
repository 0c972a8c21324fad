#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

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
