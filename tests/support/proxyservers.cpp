#include "proxyservers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

const char* programOf(ProxyServer::Kind kind)
{
    // Any kind other than Tinyproxy maps to the SOCKS5 program.
    return kind == ProxyServer::Tinyproxy ? "/usr/bin/tinyproxy" : "/usr/bin/microsocks";
}

quint16 freeLoopbackPort()
{
    // Port 0 lets the system choose an unused port; the probe closes when it leaves scope, so the
    // port is free again but not reserved, which is why start() retries.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool portAccepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Waits at most 200 ms so each poll in startOnce() stays short; abort() drops the connection
    // at once instead of closing it gracefully.
    const bool connected = socket.waitForConnected(200);
    socket.abort();
    return connected;
}

}  // namespace

ProxyServer::ProxyServer(Kind kind) : m_kind(kind) {}

ProxyServer::~ProxyServer()
{
    stop();
}

QNetworkProxy::ProxyType ProxyServer::type() const
{
    return m_kind == Tinyproxy ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy;
}

bool ProxyServer::start(int timeoutMs)
{
    // Ends a process from an earlier start so m_process begins empty and its port is released.
    stop();
    // The port is free when probed but may be taken before the proxy binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOnce(timeoutMs))
            return true;
        // A failed attempt may leave a started process behind; it is ended before the next port is
        // probed.
        stop();
    }
    return false;
}

bool ProxyServer::startOnce(int timeoutMs)
{
    m_port = freeLoopbackPort();
    if (m_port == 0) {
        m_error = QStringLiteral("no free port");
        return false;
    }
    const QString name = m_kind == Tinyproxy ? QStringLiteral("tinyproxy") : QStringLiteral("microsocks");
    // Each port gets its own log, for example port 41234 gives microsocks-41234.log; an old file
    // of that name is removed so log() sees only this run.
    m_logFile = QDir::current().absoluteFilePath(QStringLiteral("%1-%2.log").arg(name).arg(m_port));
    QFile::remove(m_logFile);

    m_process = std::make_unique<QProcess>();
    QStringList arguments;
    if (m_kind == Tinyproxy) {
        const QString configFile = QDir::current().absoluteFilePath(QStringLiteral("tinyproxy-%1.conf").arg(m_port));
        QFile config(configFile);
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            m_error = QStringLiteral("cannot write ") + configFile;
            return false;
        }
        config.write(QStringLiteral("Port %1\n"
                                    "Listen 127.0.0.1\n"
                                    "Allow 127.0.0.1\n"
                                    "Timeout 60\n"
                                    "MaxClients 50\n"
                                    "LogLevel Connect\n"
                                    "LogFile \"%2\"\n")
                         .arg(m_port)
                         .arg(m_logFile)
                         .toUtf8());
        config.close();
        // -d keeps the proxy in the foreground so QProcess can watch and end it; its console
        // output is discarded because it logs to the file.
        arguments << QStringLiteral("-d") << QStringLiteral("-c") << configFile;
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setStandardOutputFile(QProcess::nullDevice());
    } else {
        arguments << QStringLiteral("-i") << QStringLiteral("127.0.0.1") << QStringLiteral("-p")
                  << QString::number(m_port);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        // The SOCKS5 program has no log file of its own, so its merged stdout and stderr become
        // the log.
        m_process->setStandardOutputFile(m_logFile);
    }
    m_process->start(QString::fromLatin1(programOf(m_kind)), arguments);
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = m_process->errorString();
        return false;
    }

    // This deadline covers only the wait for the port, so a start can take up to twice timeoutMs.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            // The log so far goes into the error message, so a failed start shows the program's
            // own reason.
            m_error = name + QStringLiteral(" ended at start: ") + QString::fromLocal8Bit(log());
            return false;
        }
        if (portAccepts(m_port))
            return true;
        // Lets queued events run for up to 50 ms between probes, so other sockets in the test keep
        // working while this waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    m_error = name + QStringLiteral(" did not accept connections in time");
    return false;
}

void ProxyServer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // terminate() asks the process to exit; if it has not ended after 5 seconds kill() forces
        // it, so stop() can block for up to 10 seconds.
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Resetting makes isRunning() false and lets start() run again.
    m_process.reset();
}

bool ProxyServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray ProxyServer::log() const
{
    QFile file(m_logFile);
    // A missing log, as before the program writes anything, gives an empty array.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool ProxyServer::waitForLog(const QByteArray& text, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!logContains(text)) {
        if (deadline.hasExpired())
            return false;
        // qWait spins the event loop, so a request the test started can progress while the log is
        // polled every 20 ms.
        QTest::qWait(20);
    }
    return true;
}

QString ProxyServer::loopbackAlias()
{
    QFile hosts(QStringLiteral("/etc/hosts"));
    if (!hosts.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    while (!hosts.atEnd()) {
        QString line = QString::fromLatin1(hosts.readLine());
        line = line.section(QLatin1Char('#'), 0, 0).trimmed();
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        if (fields.size() < 2 || fields.first() != QLatin1String("127.0.0.1"))
            continue;
        for (int i = 1; i < fields.size(); ++i) {
            const QString name = fields.at(i).toLower();
            if (name == QLatin1String("localhost") || name.startsWith(QLatin1String("localhost.")))
                continue;
            if (!QHostAddress(name).isNull())
                continue;
            return name;
        }
    }
    return QString();
}
