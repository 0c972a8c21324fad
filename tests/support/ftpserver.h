#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>

// Debian's pyftpdlib on 127.0.0.1 and a free port, anonymous and read-only, serving `root`.
// Started by Debian's own interpreter (/usr/bin/python3), which has the module.
class FtpServer {
public:
    explicit FtpServer(const QString& root);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Waits for the server's ready line; false (with errorString()) when it did not come or the
    // interpreter ended. A loaded machine may take long to start Python: by default the wait
    // lasts as long as Qt Test's limit for the running test function leaves room for.
    bool start(int timeoutMs = -1);
    // Qt Test's per-function limit (QTEST_FUNCTION_TIMEOUT, else 5 minutes) less a margin for
    // the test's own work, so a server that never starts still ends in a message.
    static int startLimitMs();
    quint16 port() const { return m_port; }
    QUrl url(const QString& path = QStringLiteral("/")) const;  // ftp://127.0.0.1:<port><path>
    QString errorString() const { return m_error; }

private:
    QString m_root;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
