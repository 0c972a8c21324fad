#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/startup.h"

namespace {

// What a started program saw of its own process, from its /proc/self files.
struct ChildView {
    QByteArray limits;
    QByteArray status;

    // The soft and hard "Max open files", or -1 each when missing.
    QPair<qint64, qint64> openFiles() const
    {
        for (const QByteArray& line : limits.split('\n')) {
            if (!line.startsWith("Max open files"))
                continue;
            const QList<QByteArray> fields = line.mid(int(qstrlen("Max open files"))).simplified().split(' ');
            if (fields.size() >= 2)
                return {fields[0].toLongLong(), fields[1].toLongLong()};
        }
        return {-1, -1};
    }
    // Whether the signal stands in the status line's mask ("SigIgn", "SigCgt").
    bool inMask(const QByteArray& name, int signal) const
    {
        for (const QByteArray& line : status.split('\n')) {
            if (line.startsWith(name + ':')) {
                bool ok = false;
                const qulonglong mask = line.mid(name.size() + 1).trimmed().toULongLong(&ok, 16);
                return ok && (mask & (1ULL << (signal - 1)));
            }
        }
        return false;
    }
};

// Written by every child below: its own limits, then its own status.
const char* const report = "cat /proc/self/limits > \"$1.limits\"; cat /proc/self/status > \"$1.status\"";

bool readView(const QString& base, ChildView* view)
{
    QFile limits(base + ".limits");
    QFile status(base + ".status");
    if (!limits.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
        return false;
    view->limits = limits.readAll();
    view->status = status.readAll();
    return !view->limits.isEmpty() && view->status.contains("SigIgn:");
}

} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startedProgramsGetTheStartingSettings_data();
    void startedProgramsGetTheStartingSettings();
    void writePastTheFileSizeLimitFails();

private:
    QTemporaryDir dir;
    rlimit startedWith{};
};

void tst_Startup::initTestCase()
{
    QVERIFY(dir.isValid());
    // As a desktop session starts programs: a soft limit below the hard one.
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 512)
        QSKIP("the hard limit on open files leaves no room to raise the soft one");
    limit.rlim_cur = 512;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    startedWith = limit;

    prepareProcess();
    rlimit raised{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &raised) == 0);
    QCOMPARE(raised.rlim_cur, startedWith.rlim_max);

    // A stand-in for the desktop's opener, found first on the path.
    QFile opener(dir.filePath("xdg-open"));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write(QByteArray("#!/bin/sh\nset -- \"$(echo \"$1\" | sed 's|^file://||')\"\n") + report + "\n");
    opener.close();
    QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("PATH", QFile::encodeName(dir.path()) + ":" + qgetenv("PATH"));
}

void tst_Startup::startedProgramsGetTheStartingSettings_data()
{
    QTest::addColumn<QString>("how");
    // As the desktop services open a finished download with xdg-open (the headless platform has
    // no desktop services of its own).
    QTest::newRow("detached QProcess") << "detached";
    // As the session bus library starts dbus-launch.
    QTest::newRow("fork and exec") << "fork";
}

void tst_Startup::startedProgramsGetTheStartingSettings()
{
    QFETCH(QString, how);
    const QString base = dir.filePath(how);
    if (how == "detached") {
        QVERIFY(QProcess::startDetached("xdg-open", {QUrl::fromLocalFile(base).toString()}));
    } else {
        const QByteArray path = QFile::encodeName(base);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", report, "sh", path.constData(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ChildView view;
    QTRY_VERIFY_WITH_TIMEOUT(readView(base, &view), 10000);

    // The limit the browser was started with, not the one it raised for itself.
    const QPair<qint64, qint64> openFiles = view.openFiles();
    QCOMPARE(openFiles.first, qint64(startedWith.rlim_cur));
    QCOMPARE(openFiles.second, qint64(startedWith.rlim_max));
    // The file size signal as a program expects it: neither ignored nor caught.
    QVERIFY(!view.inMask("SigIgn", SIGXFSZ));
    QVERIFY(!view.inMask("SigCgt", SIGXFSZ));
    // A broken pipe ends it, as a program expects, while the browser goes on ignoring it.
    QVERIFY(!view.inMask("SigIgn", SIGPIPE));
    QVERIFY(!view.inMask("SigCgt", SIGPIPE));
    struct sigaction own{};
    QVERIFY(::sigaction(SIGPIPE, nullptr, &own) == 0);
    QVERIFY(own.sa_handler == SIG_IGN);
}

// The browser itself survives a write past a file size limit: the write fails with EFBIG.
void tst_Startup::writePastTheFileSizeLimitFails()
{
    struct sigaction current{};
    QVERIFY(::sigaction(SIGXFSZ, nullptr, &current) == 0);
    QVERIFY(current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);

    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    rlimit tight = saved;
    tight.rlim_cur = 4096;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
    const QByteArray path = QFile::encodeName(dir.filePath("limited"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const QByteArray bytes(8192, 'x');
    const ssize_t first = ::write(fd, bytes.constData(), size_t(bytes.size()));
    const ssize_t second = ::write(fd, bytes.constData(), size_t(bytes.size()));
    const int error = errno;
    ::close(fd);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    QCOMPARE(first, ssize_t(4096));
    QCOMPARE(second, ssize_t(-1));
    QCOMPARE(error, EFBIG);
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
