#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "httpserver.h"

class QTcpServer;
class QTcpSocket;

// What one loopback proxy answers to a proxy checker, whatever host a request names: the test
// page over http and, inside a CONNECT tunnel, over https, and the proxy judge.
struct ProxyBehaviour {
    enum Tunnel {
        Open,         // CONNECT opens TLS under a certificate for the test host signed by the test CA
        Untrusted,    // CONNECT opens TLS under a self-signed certificate
        Refused,      // CONNECT is answered with `connectRefusal`
    };
    // Answers that never end, whatever is asked: header lines after a status line, or one
    // status line that never ends; sent a piece at a time while the connection stays open.
    enum Endless { Ends, EndlessHeaderLines, EndlessStatusLine };
    Response http;          // HEAD http://<host>/wiki/Main_Page
    Response https;         // HEAD /wiki/Main_Page inside the tunnel
    Response judge;         // GET http://<host>/proxy/azenv.php
    // The answers to the second, third ... judge request, the last one for every later one.
    QList<Response> laterJudges;
    Tunnel tunnel = Open;
    Response connectRefusal;
    bool silent = false;    // takes connections and never answers anything
    Endless endless = Ends;

    // 200 OK for both test pages and a judge that sees 127.0.0.1, the loopback proxy's address.
    static ProxyBehaviour working();
    static ProxyBehaviour silentProxy();
    static ProxyBehaviour endlessProxy(Endless endless);
    // A judge body as such pages print it: one NAME = value line per variable.
    static QByteArray judgeBody(const QByteArray& remoteAddress, const QList<QByteArray>& moreLines = {});
};

// Loopback HTTP proxies on 127.0.0.1, one port per proxy, all on the calling thread. Nothing is
// forwarded: each proxy answers the checker's requests itself, so no request leaves the machine.
class ProxyFixture : public QObject {
    Q_OBJECT
public:
    // `testHost`: the name the checker's https request asks for (its tunnels' certificate).
    explicit ProxyFixture(const QString& testHost, QObject* parent = nullptr);
    ~ProxyFixture() override;

    // The new proxy's port, 0 when it cannot listen (with a warning).
    quint16 addProxy(const ProxyBehaviour& behaviour);
    // "127.0.0.1:<port>" of every proxy, in the order they were added.
    QStringList entries() const;
    static QString entry(quint16 port);
    // Requests a proxy has seen (none for a silent or endless one); connections a silent or
    // endless one has taken, and the most it held open at the same time.
    QList<RecordedRequest> requests(quint16 port) const;
    int heldConnections(quint16 port) const;
    int peakOpenConnections(quint16 port) const;
    // The most bytes one connection of an endless proxy handed to the system before the peer
    // closed it. Its socket's send buffer is small, so this is near what the peer took in.
    qint64 mostBytesSent(quint16 port) const;
    int proxyCount() const;

    // A port on 127.0.0.1 where nothing listens.
    static quint16 closedPort();

private:
    struct Proxy;
    QString m_testHost;
    std::vector<std::unique_ptr<Proxy>> m_proxies;
};
