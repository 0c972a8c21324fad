// ftp:// replies against curl on the same local pyftpdlib server, in the same run:
// a 10,000-entry folder as a listing page, and a 100 MB file; and a 1,000,000-entry listing from
// a generating server in its own process (cut by the listing bound), with the peak memory.
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_ftp [rounds] [listing|file|millionEntries]
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include <algorithm>
#include <vector>

#include "filter/ftpreply.h"
#include "filter/mynetworkaccessmanager.h"
#include "ftpserver.h"

namespace {

// Number of rounds every test measures and takes the median of; main replaces the default of 5
// only with a positive first argument, so there is always at least one value.
int rounds = 5;
// 100 MiB; file() checks each reply's body against this size and derives its MB/s figures from it.
const qint64 fileSize = 100LL * 1024 * 1024;

// Takes the vector by value so the sort leaves the caller's order alone; with an even count it
// returns the upper middle value, e.g. {1, 2, 3, 4} gives index 2, which is 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds for one curl transfer to /dev/null, as curl itself measures it.
double curlSeconds(const QUrl& url)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                        QStringLiteral("-w"), QStringLiteral("%{time_total}"), url.toString()});
    curl.waitForFinished(120000);
    return curl.readAllStandardOutput().trimmed().toDouble();
}

// Seconds from asking until the reply is finished, and its body size.
double replySeconds(const QUrl& url, qint64* bytes)
{
    // The timer starts before the reply exists, so building the reply and opening the connection
    // count toward the time.
    QElapsedTimer timer;
    timer.start();
    // The reply is built directly, with no access manager and no page, to time it alone.
    FtpReply reply(url);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    finished.wait(120000);
    const double seconds = timer.nsecsElapsed() / 1e9;
    *bytes = reply.bytesAvailable();
    return seconds;
}

// A bare FTP server that makes up a listing of `n` entries as it sends it, so the listing costs
// the measured process nothing but what it keeps.
const char generator[] = R"PY(
import socket, sys, threading
n = int(sys.argv[1])
ctl = socket.socket(); ctl.bind(("127.0.0.1", 0)); ctl.listen(8)
dat = socket.socket(); dat.bind(("127.0.0.1", 0)); dat.listen(8)
print("ready %d" % ctl.getsockname()[1], flush=True)
def session(c):
    f = c.makefile("rb")
    c.sendall(b"220 generator\r\n")
    for line in f:
        cmd = line.strip().split(b" ")[0].upper()
        if cmd == b"USER": c.sendall(b"331 password\r\n")
        elif cmd == b"PASS": c.sendall(b"230 in\r\n")
        elif cmd == b"TYPE": c.sendall(b"200 ok\r\n")
        elif cmd == b"EPSV": c.sendall(b"229 Entering Extended Passive Mode (|||%d|)\r\n" % dat.getsockname()[1])
        elif cmd == b"LIST":
            d, _ = dat.accept()
            c.sendall(b"150 here\r\n")
            try:
                block = []
                for i in range(n):
                    block.append(b"-rw-r--r-- 1 owner group %d Jan  1 12:00 entry-%07d.txt\r\n" % (i, i))
                    if len(block) == 10000:
                        d.sendall(b"".join(block)); block = []
                d.sendall(b"".join(block))
                d.close()
                c.sendall(b"226 done\r\n")
            except OSError:
                d.close()
        elif cmd == b"QUIT":
            c.sendall(b"221 bye\r\n"); break
        else: c.sendall(b"502 no\r\n")
    c.close()
while True:
    c, _ = ctl.accept()
    threading.Thread(target=session, args=(c,), daemon=True).start()
)PY";

// Returns the number after `field` in /proc/self/status, in kB, e.g. "VmRSS:     123456 kB"
// becomes 123456; it returns 0 when the file cannot be opened or has no such line.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Starts the peak (VmHWM) again from what is resident now.
void resetPeak()
{
    // On Linux, writing "5" to clear_refs sets the peak resident size (VmHWM) back to the current
    // resident size; if the file cannot be opened, the peak simply keeps running.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace

// Qt Test runs the private slots in order of declaration, with initTestCase first, so the server
// and files exist before any measurement.
class bench_Ftp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listing();
    void file();
    void millionEntries();

private:
    QTemporaryDir root;
    // Declared after root, so it is destroyed first and stops serving before the temporary folder
    // is removed.
    QScopedPointer<FtpServer> server;
};

void bench_Ftp::initTestCase()
{
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath("many"));
    for (int i = 0; i < 10000; ++i) {
        // Zero-padding to five digits, as in entry-00042.txt, makes the name order match the
        // number order; sizes cycle from 0 to 2,999 bytes.
        QFile f(root.filePath(QStringLiteral("many/entry-%1.txt").arg(i, 5, 10, QLatin1Char('0'))));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(i % 3000, 'x'));
    }
    QFile big(root.filePath("big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // fillRange writes block.size() / 4 words, exactly 1,048,576 bytes; the fixed seed gives the
    // same content every run, and the loop runs 100 times.
    QByteArray block(1 << 20, 0);
    QRandomGenerator random(100);
    for (qint64 written = 0; written < fileSize; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        big.write(block);
    }
    big.close();
    server.reset(new FtpServer(root.path()));
    // On failure the server's own error text is printed.
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

void bench_Ftp::listing()
{
    std::vector<double> ours, page, curl;
    qint64 bytes = 0;
    MyNetworkAccessManager manager;
    QWebPage web;
    web.setNetworkAccessManager(&manager);
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(replySeconds(server->url("/many/"), &bytes));
        QElapsedTimer timer;
        timer.start();
        // The spy exists before load() so the loadFinished signal cannot be missed.
        QSignalSpy loaded(&web, &QWebPage::loadFinished);
        web.mainFrame()->load(server->url("/many/"));
        QVERIFY(loaded.wait(60000));
        page.push_back(timer.nsecsElapsed() / 1e9);
        QCOMPARE(web.mainFrame()->findAllElements("tr").count(), 10002);  // heading, parent and entries
        // Clearing the page frees the 10,000-row document before curl runs and before the next
        // round loads it again.
        web.mainFrame()->setHtml(QString());
        curl.push_back(curlSeconds(server->url("/many/")));
    }
    qInfo("10,000 entries: reply %.3f s (%lld bytes of HTML), shown in a web page %.3f s, curl LIST %.3f s "
          "(medians of %d)",
          median(ours), bytes, median(page), median(curl), rounds);
}

void bench_Ftp::file()
{
    std::vector<double> ours, curl;
    qint64 bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(replySeconds(server->url("/big.bin"), &bytes));
        QCOMPARE(bytes, fileSize);
        curl.push_back(curlSeconds(server->url("/big.bin")));
    }
    // Both sizes are in MiB, so 104,857,600 bytes give 100; a ratio above 1 means the reply
    // finished faster than curl.
    const double mb = fileSize / 1048576.0;
    qInfo("100 MB file: reply %.3f s = %.0f MB/s, curl %.3f s = %.0f MB/s, ratio %.2f (medians of %d)",
          median(ours), mb / median(ours), median(curl), mb / median(curl), median(curl) / median(ours), rounds);
}

void bench_Ftp::millionEntries()
{
    // This local process shadows the member server; the generator takes the place of pyftpdlib for
    // this test.
    QProcess server;
    // With -c, Python's sys.argv[1] is "1000000", the entry count the script reads.
    server.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(generator),
                                                       QStringLiteral("1000000")});
    QVERIFY(server.waitForStarted(10000));
    QVERIFY(server.waitForReadyRead(10000));
    const QByteArray ready = server.readLine().trimmed();
    QVERIFY(ready.startsWith("ready "));
    const QUrl url(QStringLiteral("ftp://127.0.0.1:%1/many/").arg(QString::fromLatin1(ready.mid(6))));

    MyNetworkAccessManager manager;
    QWebPage web;
    web.setNetworkAccessManager(&manager);
    for (int i = 0; i < rounds; ++i) {
        // Emptying the page and letting events run releases the previous round's document before
        // the idle size is read.
        web.mainFrame()->setHtml(QString());
        QCoreApplication::processEvents();
        const qint64 idle = statusKiB("VmRSS:");
        // From here, VmHWM covers only this round's reply and page load.
        resetPeak();
        qint64 bytes = 0;
        const double reply = replySeconds(url, &bytes);
        QElapsedTimer timer;
        timer.start();
        QSignalSpy loaded(&web, &QWebPage::loadFinished);
        web.mainFrame()->load(url);
        QVERIFY(loaded.wait(120000));
        const double page = timer.nsecsElapsed() / 1e9;
        const int rows = web.mainFrame()->findAllElements("tr").count();
        const bool cut = web.mainFrame()->toPlainText().contains(QStringLiteral("The listing was cut"));
        const qint64 peak = statusKiB("VmHWM:");
        qInfo("1,000,000 entries: reply %.3f s (%lld bytes of HTML), shown in a web page %.3f s (goal <= 5 s), "
              "%d rows%s; memory idle %lld MiB, peak %lld MiB (goal <= 300 MB), %lld MiB above idle",
              reply, bytes, page, rows, cut ? ", cut" : ", NOT CUT", idle / 1024, peak / 1024, (peak - idle) / 1024);
    }
    web.mainFrame()->setHtml(QString());
    // The generator accepts connections forever, so it has to be killed.
    server.kill();
    server.waitForFinished(5000);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    // A positive first argument is taken out of the list so qExec does not read it as a test name,
    // e.g. "./bench_ftp 3 file" runs only file() with 3 rounds.
    if (args.size() > 1 && args.at(1).toInt() > 0)
        rounds = args.takeAt(1).toInt();
    bench_Ftp bench;
    return QTest::qExec(&bench, args);  // the rest picks test functions, as in any Qt Test
}

#include "bench_ftp.moc"
