/*
 * Runs the list source program as a child process, passing the URL, source, byte budget, memory
 * bound and attributes as arguments, and turns its output lines into signals: begun and received
 * as they come, rows gathered until a single done(). end() lets done() out once and kills a
 * process still running, while dispose() and the destructor cut the connections first so a dying
 * load reports nothing.
 */
#include "proxy/listsourceload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// A line is a word and its text; a row's text is percent-encoded, so a line never holds a newline.
constexpr int maxLineBytes = 64 * 1024;

} // namespace

ListSourceLoad::ListSourceLoad(const QUrl& url, int source, qint64 byteBudget, int memoryLimitMb,
                               const QByteArray& attributes, QObject* parent)
    : QObject(parent), url(url), source(source), byteBudget(byteBudget), memoryLimitMb(memoryLimitMb),
      attributes(attributes)
{
}

ListSourceLoad::~ListSourceLoad()
{
    if (process) {
        // Disconnected first, so the kill's finished() cannot run end() and emit done() from an
        // object being destroyed; the wait is bounded at five seconds.
        disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

const char* ListSourceLoad::programName()
{
    return "brindlewick-listsource";
}

long ListSourceLoad::residentMb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // The second field of statm counts resident pages: 25600 pages of 4096 bytes give 100 MiB.
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

QString ListSourceLoad::program()
{
    static const QString found = [] {
        QDir dir(QCoreApplication::applicationDirPath());
        // Runs once per process, looking in the program's folder, its parent and its grandparent,
        // and stops early at the root.
        for (int up = 0; up < 3; ++up) {
            const QFileInfo candidate(dir.filePath(QString::fromLatin1(programName())));
            if (candidate.isFile() && candidate.isExecutable())
                return candidate.absoluteFilePath();
            if (!dir.cdUp())
                break;
        }
        return QString();
    }();
    return found;
}

void ListSourceLoad::start()
{
    const QString path = program();
    if (path.isEmpty()) {
        // Queued, so done() comes from the event loop after start() has returned, not from inside
        // it.
        QTimer::singleShot(0, this, [this] { end(false); });
        return;
    }
    process = new QProcess(this);
    // Its messages go where the browser's go; nothing of it is read but its rows.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, &ListSourceLoad::readOutput);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [this] {
        // Leftover output is read first; if it held an end line, end(false) finds the load ended
        // and does nothing.
        readOutput();
        end(false);
    });
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A process that fails to start emits no finished(), so only this reports it.
        if (error == QProcess::FailedToStart)
            QTimer::singleShot(0, this, [this] { end(false); });
    });
    process->start(path, {QStringLiteral("--parent"), QString::number(getpid()), QStringLiteral("--source"),
                          QString::number(source), QStringLiteral("--url"), url.toString(QUrl::FullyEncoded),
                          QStringLiteral("--budget"), QString::number(byteBudget), QStringLiteral("--memory-mb"),
                          QString::number(memoryLimitMb), QStringLiteral("--attributes"),
                          QString::fromLatin1(attributes)});
}

void ListSourceLoad::dispose()
{
    ended = true;
    disconnect(this, nullptr, nullptr, nullptr);
    if (!process || process->state() == QProcess::NotRunning) {
        deleteLater();
        return;
    }
    disconnect(process, nullptr, this, nullptr);
    // The object outlives the kill until the process has ended, then deletes itself; dispose()
    // does not wait.
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &QObject::deleteLater);
    process->kill();
}

void ListSourceLoad::readOutput()
{
    if (ended || !process)
        return;
    const QByteArray more = process->readAllStandardOutput();
    outputBytes += more.size();
    // A row is never longer than the page text it was read from.
    if (outputBytes > 4 * byteBudget + (1 << 20)) {
        end(false);
        return;
    }
    pending += more;
    int start = 0;
    for (;;) {
        const int newline = pending.indexOf('\n', start);
        if (newline < 0)
            break;
        handleLine(pending.mid(start, newline - start));
        start = newline + 1;
        // A line may have ended the load; nothing after it is handled.
        if (ended)
            return;
    }
    pending.remove(0, start);
    // An incomplete line over 64 KiB fails the load.
    if (pending.size() > maxLineBytes)
        end(false);
}

void ListSourceLoad::handleLine(const QByteArray& line)
{
    if (line.startsWith("row ")) {
        rows << QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(4)));
    } else if (line.startsWith("bytes ")) {
        emit received(line.mid(6).toLongLong());
    } else if (line == "begun") {
        emit begun();
    } else if (line == "end 1") {
        end(true);
    } else if (line == "end 0") {
        end(false);
    }
}

void ListSourceLoad::end(bool ok)
{
    if (ended)
        return;
    ended = true;
    if (process && process->state() != QProcess::NotRunning)
        process->kill();
    // Rows gathered before a failure are dropped.
    const QStringList found = ok ? rows : QStringList();
    rows.clear();
    emit done(ok, found);
}
