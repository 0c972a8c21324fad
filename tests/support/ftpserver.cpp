#include "ftpserver.h"

#include <QDeadlineTimer>

namespace {

// Binds port 0 so no other test can take the port between choosing and binding it.
const char script[] = R"PY(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.ERROR)
authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[1])
handler = FTPHandler
handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), handler)
print("ready %d" % server.address[1], flush=True)
server.serve_forever()
)PY";

} // namespace

FtpServer::FtpServer(const QString& root) : m_root(root)
{
    // Separate channels keep the script's stderr out of the stdout lines scanned for the ready
    // line; stderr only ends up in the error message.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

FtpServer::~FtpServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

int FtpServer::startLimitMs()
{
    bool ok = false;
    int limit = qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT", &ok);
    if (!ok || limit <= 0)
        limit = 5 * 60 * 1000;
    // Leaves 30 s for the test's own work, but never less than half the limit. The 5-minute
    // default gives max(270000, 150000) = 270000 ms; a 40 s limit gives max(10000, 20000) = 20000
    // ms.
    return qMax(limit - 30000, limit / 2);
}

bool FtpServer::start(int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = startLimitMs();
    // Started before the launch, so one deadline bounds both the start-up and the wait for the
    // ready line.
    const QDeadlineTimer deadline(timeoutMs);
    m_process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script), m_root});
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    QByteArray seen;
    while (!deadline.hasExpired()) {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("ready ")) {
                m_port = quint16(line.mid(6).toUInt());
                // A port that parses as 0, or does not parse, counts as failure.
                return m_port != 0;
            }
            seen += line + '\n';
        }
        // Checked only after the available lines are drained, so output printed just before the
        // process ended is still read.
        if (m_process.state() == QProcess::NotRunning)
            break;
        // qMax keeps the wait at least 1 ms, because a deadline that has just expired reports 0 ms
        // left.
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    // The message carries every line seen plus whatever stderr holds, such as a Python traceback
    // when the module cannot be imported.
    m_error = QStringLiteral("no ready line: ") + QString::fromLocal8Bit(seen + m_process.readAllStandardError());
    return false;
}

QUrl FtpServer::url(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("ftp"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    url.setPath(path);
    return url;
}
