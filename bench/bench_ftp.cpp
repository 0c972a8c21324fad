// ftp:// replies against curl on the same local pyftpdlib server, in the same run:
// a 10,000-entry folder as a listing page, and a 100 MB file.
// Run headless: QT_QPA_PLATFORM=offscreen ./bench_ftp [rounds] [listing|file]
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

int rounds = 5;
const qint64 fileSize = 100LL * 1024 * 1024;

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
    QElapsedTimer timer;
    timer.start();
    FtpReply reply(url);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    finished.wait(120000);
    const double seconds = timer.nsecsElapsed() / 1e9;
    *bytes = reply.bytesAvailable();
    return seconds;
}

} // namespace

class bench_Ftp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listing();
    void file();

private:
    QTemporaryDir root;
    QScopedPointer<FtpServer> server;
};

void bench_Ftp::initTestCase()
{
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath("many"));
    for (int i = 0; i < 10000; ++i) {
        QFile f(root.filePath(QStringLiteral("many/entry-%1.txt").arg(i, 5, 10, QLatin1Char('0'))));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(i % 3000, 'x'));
    }
    QFile big(root.filePath("big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, 0);
    QRandomGenerator random(100);
    for (qint64 written = 0; written < fileSize; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        big.write(block);
    }
    big.close();
    server.reset(new FtpServer(root.path()));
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
        QSignalSpy loaded(&web, &QWebPage::loadFinished);
        web.mainFrame()->load(server->url("/many/"));
        QVERIFY(loaded.wait(60000));
        page.push_back(timer.nsecsElapsed() / 1e9);
        QCOMPARE(web.mainFrame()->findAllElements("tr").count(), 10002);  // heading, parent and entries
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
    const double mb = fileSize / 1048576.0;
    qInfo("100 MB file: reply %.3f s = %.0f MB/s, curl %.3f s = %.0f MB/s, ratio %.2f (medians of %d)",
          median(ours), mb / median(ours), median(curl), mb / median(curl), median(curl) / median(ours), rounds);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() > 1 && args.at(1).toInt() > 0)
        rounds = args.takeAt(1).toInt();
    bench_Ftp bench;
    return QTest::qExec(&bench, args);  // the rest picks test functions, as in any Qt Test
}

#include "bench_ftp.moc"
