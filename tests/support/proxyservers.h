#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QProcess>
#include <QString>

#include <memory>

// A real proxy from Debian on 127.0.0.1 with a free port, started by the test: tinyproxy (HTTP,
// adds a Via header) or microsocks (SOCKS5). Its config file and log lie in the current working
// directory (the test's own). Start-up waits until the port accepts connections.
class ProxyServer {
public:
    enum Kind { Tinyproxy, Microsocks };

    explicit ProxyServer(Kind kind);
    ~ProxyServer();  // stops the process
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    bool start(int timeoutMs = 15000);
    void stop();
    bool isRunning() const;

    Kind kind() const { return m_kind; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QNetworkProxy::ProxyType type() const;
    QString errorString() const { return m_error; }

    // What the proxy logged so far: tinyproxy's log file, microsocks' output. Each proxied
    // request shows up there with its target (tinyproxy: the request line, microsocks: host:port).
    QByteArray log() const;
    bool logContains(const QByteArray& text) const { return log().contains(text); }
    // Spins the event loop until the log holds `text`.
    bool waitForLog(const QByteArray& text, int timeoutMs = 10000) const;

    // A host name that the system resolves to 127.0.0.1 from /etc/hosts (so without a name
    // server) and that Qt does not take for a loopback host. Qt never proxies a connection to a
    // loopback address or "localhost", so a page must be addressed by such a name to go through
    // a proxy. Empty when /etc/hosts names none.
    static QString loopbackAlias();

private:
    bool startOnce(int timeoutMs);

    Kind m_kind;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
    QString m_logFile;
    QString m_error;
};
