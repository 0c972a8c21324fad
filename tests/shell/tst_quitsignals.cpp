#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include "inibuilder.h"
#include "testworkdir.h"

namespace {

// config.ini as a session left it: words the browser writes back in its own form, a key it
// writes that is missing, custom cookie rules and a group no page knows.
QString sessionConfig(int rules)
{
    IniBuilder ini;
    ini.group("general_settings")
        .set("home_page", "about:blank")
        .set("hide_settings", "yes")
        .group("tracker_blocker")
        .set("block_trackers", "on")
        .group("kept_as_it_was")
        .set("anything", "left alone");
    ini.group("custom_cookies");
    for (int i = 1; i <= rules; ++i)
        ini.raw(QStringLiteral("%1\\action=Allowed\n%1\\domain=\\\\.site%1\\\\.example\n%1\\path=/\n"
                               "%1\\name-value=name%1=.*\n%1\\flags=63")
                    .arg(i));
    ini.set("size", rules);
    return ini.text();
}

// The browser as a desktop starts it, in its own working directory.
class Browser
{
public:
    explicit Browser(const QString& folder)
    {
        process.setWorkingDirectory(folder);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process.start(QStringLiteral(BRINDLEWICK_EXECUTABLE), QStringList());
    }
    ~Browser()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // Until the browser catches the quit signals, one would end it as it ends any program.
    bool catchesSignals(int timeoutMs = 60000)
    {
        if (!process.waitForStarted(timeoutMs))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs && process.state() == QProcess::Running) {
            QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
            if (status.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : status.readAll().split('\n')) {
                    if (!line.startsWith("SigCgt:"))
                        continue;
                    const qulonglong mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
                    const qulonglong wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1));
                    if ((mask & wanted) == wanted)
                        return true;
                }
            }
            QTest::qWait(10);
        }
        return false;
    }
    // Only to the browser while it runs: a process id of 0 would name the whole process group.
    void send(int signal)
    {
        const qint64 pid = process.processId();
        if (pid > 0 && process.state() == QProcess::Running)
            ::kill(pid_t(pid), signal);
    }
    // A signal sent while the same one is pending merges with it: this waits until it was taken.
    bool taken(int signal, int timeoutMs = 60000)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs && process.state() == QProcess::Running) {
            QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
            if (!status.open(QIODevice::ReadOnly))
                return false;
            bool pending = false;
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:"))
                    pending = pending || (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (signal - 1)));
            }
            if (!pending)
                return true;
            QTest::qWait(1);
        }
        return false;
    }
    bool ended(int timeoutMs = 120000)
    {
        return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    }

    QProcess process;
};

} // namespace

class tst_QuitSignals : public QObject
{
    Q_OBJECT

private slots:
    void signalQuitsAsQuitDoes_data();
    void signalQuitsAsQuitDoes();
    void secondSignalEndsAtOnce();
    void killsDuringQuitLeaveNoSideFiles();
};

void tst_QuitSignals::signalQuitsAsQuitDoes_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM (logout, kill)") << int(SIGTERM);
    QTest::newRow("SIGHUP (the terminal or session goes)") << int(SIGHUP);
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
}

// The signal runs the quit's work, so the session's settings reach the file, whole, and the
// process ends by itself.
void tst_QuitSignals::signalQuitsAsQuitDoes()
{
    QFETCH(int, signal);
    TestWorkdir dir(sessionConfig(2000));
    Browser browser(dir.path());
    QVERIFY(browser.catchesSignals());
    browser.send(signal);
    QVERIFY2(browser.ended(), "the browser did not end");
    QCOMPARE(browser.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(browser.process.exitCode(), 0);

    const auto stored = dir.settings();
    QCOMPARE(stored->value("general_settings/hide_settings").toString(), QStringLiteral("true"));
    QCOMPARE(stored->value("tracker_blocker/block_trackers").toString(), QStringLiteral("true"));
    QVERIFY(stored->contains("general_settings/zoom_factor"));
    QCOMPARE(stored->value("kept_as_it_was/anything").toString(), QStringLiteral("left alone"));
    QCOMPARE(stored->value("custom_cookies/size").toInt(), 2000);
    QCOMPARE(stored->value("custom_cookies/2000/domain").toString(), QStringLiteral("\\.site2000\\.example"));
    QCOMPARE(QDir(dir.path()).entryList({"config.ini*"}, QDir::Files | QDir::Hidden), QStringList{"config.ini"});
}

// A second signal ends the process even where the quit hangs, and the file stays whole: the
// earlier one or the new one.
void tst_QuitSignals::secondSignalEndsAtOnce()
{
    TestWorkdir dir(sessionConfig(2000));
    const QByteArray before = dir.readFile("config.ini");
    Browser browser(dir.path());
    QVERIFY(browser.catchesSignals());
    browser.send(SIGTERM);
    QVERIFY(browser.taken(SIGTERM));
    browser.send(SIGTERM);
    QVERIFY2(browser.ended(), "the browser did not end");
    QCOMPARE(browser.process.exitStatus(), QProcess::CrashExit);
    const QByteArray after = dir.readFile("config.ini");
    if (after != before) {
        const auto stored = dir.settings();
        QCOMPARE(stored->value("general_settings/hide_settings").toString(), QStringLiteral("true"));
        QCOMPARE(stored->value("custom_cookies/2000/domain").toString(), QStringLiteral("\\.site2000\\.example"));
    }
}

// A quit killed at any moment leaves config.ini whole, and what it leaves beside it does not pile
// up: the next start removes it.
void tst_QuitSignals::killsDuringQuitLeaveNoSideFiles()
{
    // Some 4 MB: writing and checking take long enough for kills to land within them.
    const int rules = 20000;
    TestWorkdir dir(sessionConfig(rules));
    // How long a whole signal quit takes here, from the signal.
    qint64 quitMs = 0;
    {
        Browser browser(dir.path());
        QVERIFY(browser.catchesSignals());
        QElapsedTimer timer;
        timer.start();
        browser.send(SIGTERM);
        QVERIFY(browser.ended());
        quitMs = timer.elapsed();
        QCOMPARE(browser.process.exitStatus(), QProcess::NormalExit);
    }
    const QStringList leftovers{"config.ini", "config.ini.new", "config.ini.new.lock"};
    QRandomGenerator random(20260516);
    for (int kill = 0; kill < 12; ++kill) {
        Browser browser(dir.path());
        QVERIFY(browser.catchesSignals());
        browser.send(SIGTERM);
        QTest::qWait(int(random.bounded(quint32(quitMs + 1))));
        browser.send(SIGKILL);
        QVERIFY(browser.ended());

        const auto stored = dir.settings();
        QCOMPARE(stored->status(), QSettings::NoError);
        QCOMPARE(stored->value("custom_cookies/size").toInt(), rules);
        QCOMPARE(stored->value(QStringLiteral("custom_cookies/%1/domain").arg(rules)).toString(),
                 QStringLiteral("\\.site%1\\.example").arg(rules));
        QCOMPARE(stored->value("kept_as_it_was/anything").toString(), QStringLiteral("left alone"));
        const QStringList left = QDir(dir.path()).entryList({"config.ini*"}, QDir::Files | QDir::Hidden);
        // Where the file system makes no anonymous temporary file, QSettings writes a named one.
        static const QRegularExpression temporary(QStringLiteral("^config\\.ini\\.new\\.[A-Za-z0-9]{6}$"));
        for (const QString& name : left)
            QVERIFY2(leftovers.contains(name) || temporary.match(name).hasMatch(), qPrintable(left.join(' ')));
    }
    Browser last(dir.path());
    QVERIFY(last.catchesSignals());
    last.send(SIGTERM);
    QVERIFY(last.ended());
    QCOMPARE(QDir(dir.path()).entryList({"config.ini*"}, QDir::Files | QDir::Hidden), QStringList{"config.ini"});
    QCOMPARE(dir.settings()->value("general_settings/hide_settings").toString(), QStringLiteral("true"));
}

QTEST_GUILESS_MAIN(tst_QuitSignals)
#include "tst_quitsignals.moc"
