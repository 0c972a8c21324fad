/*
 * Exercises TorrentClient, which saves either a URL or an already-running QNetworkReply to a
 * target path, against HTTP, HTTPS and FTP servers started by the test. Each test builds a client
 * and attaches a Watch of signal spies right after construction. It then waits for
 * progressFinished or progressFailed and checks the client's stopped, completed, bytesReceived,
 * totalBytes and errorString() values, along with the files in a temporary folder. init() gives
 * every test function and data row its own folder and file.bin target, so files from one run
 * cannot satisfy another run's checks. Restarts call start() on the same client, and the same
 * spies count outcomes across runs. Process-wide settings such as the sync hook and the file size
 * limit are put back by scope guards.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "downloads/torrentclient.h"
#include "filecount.h"
#include "ftpserver.h"
#include "processfigures.h"
#include "httpserver.h"
#include "scriptedftp.h"
#include "shell/startup.h"
#include "testcertificates.h"

// Lets Response be held in a QVariant, which the outcome_data columns and QFETCH in outcome()
// require.
Q_DECLARE_METATYPE(Response)

namespace {

// Builds a reproducible body of lowercase letters. Byte i is 'a' + (i*7 + i/251) % 26, so byte 0
// is 'a', byte 1 is 'h' and byte 251 is 'q'. The i/251 term shifts the 26-letter cycle of i*7
// every 251 bytes, so the data does not repeat every 26 bytes.
QByteArray pattern(int size)
{
    // Left uninitialized because the loop below writes all size bytes.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + i / 251) % 26);
    return data;
}

// 300,000 bytes in pieces of 1,000 every 20 ms: a run still going when the test acts on it.
Response slowBody()
{
    Response slow;
    slow.contentType = "application/octet-stream";
    for (int i = 0; i < 300; ++i)
        slow.chunks << pattern(1000);
    // At 20 ms per piece the whole body takes about six seconds, long enough for a test to stop it
    // or remove its source while it is still arriving.
    slow.chunkIntervalMs = 20;
    return slow;
}

// Signals of one client, counted from its creation.
struct Watch {
    // Each spy is attached when the Watch is built, so a signal emitted before that (for instance,
    // inside the client's constructor) is not counted.
    explicit Watch(TorrentClient* client)
        : finished(client, &TorrentClient::progressFinished),
          failed(client, &TorrentClient::progressFailed),
          bytes(client, &TorrentClient::downloadedBytes),
          percent(client, &TorrentClient::progressUpdated)
    {
    }
    // Waits up to 30 s until the finished and failed counts add up to count. The spies accumulate
    // across restarts of the same client, so after one start() the second outcome is awaited with
    // count 2.
    bool waitOutcome(int count = 1)
    {
        return QTest::qWaitFor([&] { return finished.count() + failed.count() >= count; }, 30000);
    }
    // bytes records (received, total) pairs and percent a single percentage, which the tests read
    // with at(0) and at(1).
    QSignalSpy finished, failed, bytes, percent;
};

} // namespace

// One client per file: outcomes by what the server sends, cancel, restarts and taken-over replies.
class tst_TorrentClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void outcome_data();
    void outcome();
    void cancelLeavesNoFileAndKeepsTheOldOne();
    void restartRewritesTheFile();
    void everyFailedRunReportsOnce();
    void unwritableFolderFails();
    void tlsErrorsAndDowngradesFail_data();
    void tlsErrorsAndDowngradesFail();
    void takenOverReplyThenOwnRestart();
    void takenOverReplyGoneWithItsTab();
    void replyFinishedBeforeTakeOver();
    void largeBodyGoesToDiskAsItArrives();
    void longBodySyncedAsItArrives_data();
    void longBodySyncedAsItArrives();
    void failedSyncFailsTheCommit_data();
    void failedSyncFailsTheCommit();
    void fileSizeLimitFailsTheRun();
    void endedRunsGiveBackThreadsAndDescriptors_data();
    void endedRunsGiveBackThreadsAndDescriptors();
    void ftpDownloads_data();
    void ftpDownloads();
    void ftpDownloadFromPyftpdlib_data();
    void ftpDownloadFromPyftpdlib();

private:
    // Hidden files are listed too, so a leftover temporary file with a dot name would show up
    // beside file.bin.
    QStringList folderEntries() const { return QDir(dir->path()).entryList(QDir::Files | QDir::Hidden); }
    bool writeTarget(const QByteArray& content) const
    {
        QFile old(target);
        // A short write counts as failure as well as an open error, so a test starts only from the
        // complete old content.
        return old.open(QIODevice::WriteOnly) && old.write(content) == content.size();
    }
    // The save file is an unnamed temporary file: what stays behind is an open descriptor.
    bool noFileLeftOpen() const
    {
        // Polls for up to 10 s instead of checking once, and succeeds when no file under the
        // folder is still open.
        return QTest::qWaitFor([&] { return openFileSizesBelow(dir->path()).isEmpty(); }, 10000);
    }

    // Plain HTTP server shared by the whole test case and started once in initTestCase.
    HttpServer server;
    // HTTPS server that is not switched to the untrusted certificate, so its downloads are
    // expected to pass certificate checks.
    HttpServer secure{HttpServer::Https};
    // HTTPS server switched to an untrusted certificate before it starts; downloads from it are
    // expected to fail.
    HttpServer untrusted{HttpServer::Https};
    // Replaced in init() before each test function and data row; resetting it deletes the previous
    // QTemporaryDir, which removes that folder.
    std::unique_ptr<QTemporaryDir> dir;
    // file.bin inside the current folder, the only name a completed or failed run may leave there.
    QString target;
};

void tst_TorrentClient::initTestCase()
{
    qRegisterMetaType<QNetworkReply*>();
    QVERIFY(TestCertificates::ensure());
    // Trusting the test CA is what separates secure, whose pages download, from untrusted, whose
    // download tlsErrorsAndDowngradesFail expects to fail.
    TestCertificates::trustCa();
    QVERIFY(server.start());
    QVERIFY(secure.start());
    untrusted.useUntrustedCertificate(true);
    QVERIFY(untrusted.start());
}

void tst_TorrentClient::init()
{
    // A new folder for each run keeps folderEntries() and the open-file checks independent of
    // earlier runs.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    target = dir->filePath(QStringLiteral("file.bin"));
}

void tst_TorrentClient::outcome_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<bool>("completes");
    QTest::addColumn<QByteArray>("content");
    // The total expected in downloadedBytes, or -1 where the size is unknown until the end. When
    // failureText is not empty, it must appear in errorString().
    QTest::addColumn<qint64>("reportedTotal");
    QTest::addColumn<QString>("failureText");

    // One 200000-byte body shared by the completing rows, so the expected content is the same
    // however it is framed.
    const QByteArray body = pattern(200000);
    Response r;
    r.contentType = "application/octet-stream";
    r.body = body;
    QTest::newRow("with length") << r << true << body << qint64(body.size()) << QString();

    Response noLength = r;
    // Framed by closing the connection, so no length is announced. The 5 pieces of 40000 bytes,
    // sent 120 ms apart, still total 200000.
    noLength.framing = Response::UntilClose;
    noLength.body.clear();
    for (int i = 0; i < 5; ++i)
        noLength.chunks << body.mid(i * 40000, 40000);
    noLength.chunkIntervalMs = 120;
    QTest::newRow("without length") << noLength << true << body << qint64(-1) << QString();

    Response chunked = r;
    chunked.framing = Response::Chunked;
    chunked.body.clear();
    // Pieces of 70000, 70000 and 60000 bytes make up the 200000; with chunked framing no total is
    // announced ahead.
    chunked.chunks = {body.left(70000), body.mid(70000, 70000), body.mid(140000)};
    QTest::newRow("chunked") << chunked << true << body << qint64(-1) << QString();

    Response trickled = r;
    trickled.body.clear();
    // Eight pieces of 25000 bytes, 30 ms apart, with the length still announced, so progress
    // arrives in several steps and must end at 200000 and 100 percent.
    for (int i = 0; i < 8; ++i)
        trickled.chunks << body.mid(i * 25000, 25000);
    trickled.chunkIntervalMs = 30;
    QTest::newRow("trickled") << trickled << true << body << qint64(body.size()) << QString();

    // 24 MiB, or 25165824 bytes, in one body.
    const QByteArray large = pattern(24 * 1024 * 1024);
    Response big = r;
    big.body = large;
    QTest::newRow("large body") << big << true << large << qint64(large.size()) << QString();

    // The server announces more than it sends and closes: never "complete".
    Response cut = r;
    // 205000 bytes announced against 200000 sent; the last 5000 never arrive.
    cut.claimedLength = body.size() + 5000;
    QTest::newRow("early close") << cut << false << QByteArray() << qint64(0) << QString();

    Response missing = r;
    missing.status = 404;
    missing.body = "no such file";
    // The body text is not checked; only the status text "Not Found" must appear in errorString().
    QTest::newRow("404") << missing << false << QByteArray() << qint64(0) << QStringLiteral("Not Found");

    // A redirect without an address cannot be followed: its own status is the answer.
    Response dangling = r;
    dangling.status = 302;
    dangling.body.clear();
    // Empty failureText: only a non-empty errorString() is required.
    QTest::newRow("302 without location") << dangling << false << QByteArray() << qint64(0)
                                          << QString();
}

void tst_TorrentClient::outcome()
{
    QFETCH(Response, response);
    QFETCH(bool, completes);
    QFETCH(QByteArray, content);
    QFETCH(qint64, reportedTotal);
    QFETCH(QString, failureText);

    // Each row gets its own path from its tag, with spaces turned into dashes. The row "302
    // without location" is served at /outcome/302-without-location.
    const QString path = QStringLiteral("/outcome/") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    server.setResponse(path, response);
    // The old content lets a failed row show the file untouched and a completed row show it
    // replaced.
    QVERIFY(writeTarget("old content"));

    TorrentClient client(server.url(path), target, nullptr);
    Watch watch(&client);
    // The run is already under way right after construction, without any start() call.
    QVERIFY(!client.stopped);
    QVERIFY(watch.waitOutcome());

    QCOMPARE(watch.finished.count(), completes ? 1 : 0);
    QCOMPARE(watch.failed.count(), completes ? 0 : 1);
    QCOMPARE(client.stopped, true);
    QCOMPARE(client.completed, completes);
    // Whatever happened, no temporary file stays behind.
    QVERIFY(noFileLeftOpen());
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("file.bin")});
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    if (completes) {
        QCOMPARE(written.size(), content.size());
        QVERIFY(written == content);
        QVERIFY(!watch.bytes.isEmpty());
        if (reportedTotal < 0) {
            // Unknown until the end: the network library reports the size it got only last.
            for (int i = 0; i + 1 < watch.bytes.count(); ++i) {
                QCOMPARE(watch.bytes.at(i).at(1).toLongLong(), qint64(-1));
                QCOMPARE(watch.percent.at(i).at(0).toInt(), 0);
            }
        } else {
            // With a known length, only the final report is checked: it must carry the announced
            // total and 100 percent.
            QCOMPARE(watch.bytes.last().at(1).toLongLong(), reportedTotal);
            QCOMPARE(watch.percent.last().at(0).toInt(), 100);
        }
    } else {
        QCOMPARE(written, QByteArray("old content"));
        // A failed run leaves both counters at zero rather than at the partial amount it received.
        QCOMPARE(client.bytesReceived, qint64(0));
        QCOMPARE(client.totalBytes, qint64(0));
        QVERIFY(!client.errorString().isEmpty());
        if (!failureText.isEmpty())
            QVERIFY2(client.errorString().contains(failureText), qPrintable(client.errorString()));
    }
}

// Runs twice against the same target path. The first pass has no file there, so the folder must
// end up empty. The second pass starts from a file holding "keep me", which must come through
// unchanged.
void tst_TorrentClient::cancelLeavesNoFileAndKeepsTheOldOne()
{
    const Response slow = slowBody();
    server.setResponse("/cancel/endless", slow);
    for (const bool existing : {false, true}) {
        if (existing)
            QVERIFY(writeTarget("keep me"));
        TorrentClient client(server.url("/cancel/endless"), target, nullptr);
        Watch watch(&client);
        // Waits for real progress so the stop lands in the middle of the six-second slow body.
        QTRY_VERIFY_WITH_TIMEOUT(client.bytesReceived > 0, 10000);

        client.stop();
        // The outcome arrives before stop() returns, once.
        QCOMPARE(watch.failed.count(), 1);
        QCOMPARE(watch.finished.count(), 0);
        QVERIFY(client.stopped);
        QVERIFY(!client.completed);
        // A cancel resets the counters just as a failure does.
        QCOMPARE(client.bytesReceived, qint64(0));
        QCOMPARE(client.totalBytes, qint64(0));
        // A second stop() on an ended run must add no outcome; the 50 ms wait gives any late
        // signal time to arrive.
        client.stop();
        QTest::qWait(50);
        QCOMPARE(watch.failed.count(), 1);

        QVERIFY(noFileLeftOpen());
        if (existing) {
            QCOMPARE(folderEntries(), QStringList{QStringLiteral("file.bin")});
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("keep me"));
        } else {
            QCOMPARE(folderEntries(), QStringList());
        }
    }
}

void tst_TorrentClient::restartRewritesTheFile()
{
    server.setPage("/restart/file", "first, the longer text", "application/octet-stream");
    TorrentClient client(server.url("/restart/file"), target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QCOMPARE(watch.finished.count(), 1);

    // The first text is 22 bytes and the second 6. If the second run wrote over the old file in
    // place, 16 bytes of the first would remain after "second", so the exact match below shows the
    // file was replaced whole.
    server.setPage("/restart/file", "second", "application/octet-stream");
    client.start();
    // After start() on an ended client, stopped and completed are already cleared before any
    // outcome arrives.
    QVERIFY(!client.stopped);
    QVERIFY(!client.completed);
    QVERIFY(watch.waitOutcome(2));
    QCOMPARE(watch.finished.count(), 2);
    QCOMPARE(watch.failed.count(), 0);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("second"));
    // Two requests: the restart fetches again rather than reusing what the first run got.
    QCOMPARE(server.requestCount("/restart/file"), 2);
}

void tst_TorrentClient::everyFailedRunReportsOnce()
{
    server.setError("/again/missing", 404);
    TorrentClient client(server.url("/again/missing"), target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QCOMPARE(watch.failed.count(), 1);
    client.start();
    QVERIFY(watch.waitOutcome(2));
    // The 100 ms wait after the second outcome lets a duplicate failed signal from either run show
    // up.
    QTest::qWait(100);
    QCOMPARE(watch.failed.count(), 2);
    QCOMPARE(watch.finished.count(), 0);
    // No file existed before, and a failed run creates none.
    QVERIFY(!QFile::exists(target));
}

void tst_TorrentClient::unwritableFolderFails()
{
    server.setPage("/unwritable/file", "content", "application/octet-stream");
    // The parent folder does not exist, so the save file cannot be created at all.
    const QString nowhere = dir->filePath(QStringLiteral("missing-folder/file.bin"));
    TorrentClient client(server.url("/unwritable/file"), nowhere, nullptr);
    // Reported from the event loop, so signals connected right after construction see it.
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.finished.count(), 0);
    QVERIFY(client.stopped);
    QVERIFY(!client.completed);
    QVERIFY2(client.errorString().startsWith(QStringLiteral("Cannot write file")), qPrintable(client.errorString()));
    QVERIFY(!QFile::exists(nowhere));
}

void tst_TorrentClient::tlsErrorsAndDowngradesFail_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("untrusted certificate") << QStringLiteral("untrusted");
    QTest::newRow("https redirected to http") << QStringLiteral("downgrade");
    QTest::newRow("https redirected to https") << QStringLiteral("upgrade");
}

void tst_TorrentClient::tlsErrorsAndDowngradesFail()
{
    QFETCH(QString, kind);
    server.setPage("/tls/plain", "plain body", "application/octet-stream");
    secure.setPage("/tls/secure", "secure body", "application/octet-stream");
    untrusted.setPage("/tls/untrusted", "untrusted body", "application/octet-stream");
    secure.setRedirect("/tls/downgrade", server.url("/tls/plain").toString());
    secure.setRedirect("/tls/upgrade", secure.url("/tls/secure").toString());

    // The untrusted row fetches its own page. The other two rows fetch /tls/downgrade or
    // /tls/upgrade from secure, and both of those answer with a redirect.
    QUrl url = kind == QLatin1String("untrusted") ? untrusted.url("/tls/untrusted") : secure.url("/tls/" + kind);
    TorrentClient client(url, target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    // A redirect that stays on HTTPS is followed, and the file ends up with the redirect target's
    // body.
    if (kind == QLatin1String("upgrade")) {
        QVERIFY2(watch.finished.count() == 1, qPrintable(client.errorString()));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("secure body"));
        return;
    }
    QCOMPARE(watch.failed.count(), 1);
    QVERIFY(!QFile::exists(target));
    // Zero requests on the plain server show the downgrade redirect was refused before it was
    // followed, not after the plain body came back.
    QCOMPARE(server.requestCount("/tls/plain"), 0);
    QVERIFY(!client.errorString().isEmpty());
}

void tst_TorrentClient::takenOverReplyThenOwnRestart()
{
    Response slow;
    slow.contentType = "application/octet-stream";
    // An attachment header, as a page would send; the body must still land at target.
    slow.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"a.bin\"")));
    const QByteArray body = pattern(60000);
    // Six 10000-byte pieces, 20 ms apart, keep the page's reply running when the client takes it
    // over.
    for (int i = 0; i < 6; ++i)
        slow.chunks << body.mid(i * 10000, 10000);
    slow.chunkIntervalMs = 20;
    server.setResponse("/takeover/slow", slow);

    QNetworkAccessManager pageManager;
    QNetworkRequest pageRequest(server.url("/takeover/slow"));
    // A header that only the page's request carries; the restart's request is checked for it
    // below.
    pageRequest.setRawHeader("X-Page", "tab");
    QNetworkReply* reply = pageManager.get(pageRequest);
    // Waits for the first bytes, and the next line requires the reply to still be open, so the
    // takeover happens in the middle of the body.
    QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() > 0 || reply->isFinished(), 10000);
    QVERIFY(!reply->isFinished());

    TorrentClient client(reply, target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QCOMPARE(watch.finished.count(), 1);
    // One request: the first run read the page's reply and did not ask again.
    QCOMPARE(server.requestCount("/takeover/slow"), 1);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
    file.close();

    // The page's reply served its run; the restart asks again through the client's own manager,
    // with the page request's headers.
    client.start();
    QVERIFY(watch.waitOutcome(2));
    QCOMPARE(watch.finished.count(), 2);
    QCOMPARE(server.requestCount("/takeover/slow"), 2);
    QCOMPARE(server.requestsFor("/takeover/slow").last().header("X-Page"), QByteArray("tab"));
}

void tst_TorrentClient::takenOverReplyGoneWithItsTab()
{
    const Response slow = slowBody();
    server.setResponse("/takeover/gone", slow);
    QVERIFY(writeTarget("old content"));
    // Allocated on the heap so that deleting it in the middle of the download stands for the tab
    // closing; its reply is its child and goes with it.
    auto* pageManager = new QNetworkAccessManager;
    QNetworkReply* reply = pageManager->get(QNetworkRequest(server.url("/takeover/gone")));
    QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() > 0, 10000);
    // The thread count before the client exists; after the failure it must drop back to this or
    // below.
    const int threads = processThreads();

    TorrentClient client(reply, target, nullptr);
    Watch watch(&client);
    QTRY_VERIFY_WITH_TIMEOUT(client.bytesReceived > 0, 10000);
    // The tab closes: its manager and the reply go without a word of their end.
    delete pageManager;
    // stopped is already true when delete returns, while the failed signal arrives only later,
    // hence the wait.
    QVERIFY(client.stopped);
    QVERIFY(watch.failed.wait(10000));
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.finished.count(), 0);
    QVERIFY(client.stopped);
    QVERIFY(!client.completed);
    QCOMPARE(client.errorString(), QStringLiteral("Download interrupted: the page it came from was closed"));
    QVERIFY(noFileLeftOpen());
    QTRY_VERIFY_WITH_TIMEOUT(processThreads() <= threads, 10000);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("old content"));
    file.close();

    // A restart fetches the address with the client's own request.
    server.setPage("/takeover/gone", "again", "application/octet-stream");
    client.start();
    // The first run failed, so the restart's success is the only finished signal; waitOutcome(2)
    // counts the earlier failure as well.
    QVERIFY(watch.waitOutcome(2));
    QVERIFY2(watch.finished.count() == 1, qPrintable(client.errorString()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("again"));
}

void tst_TorrentClient::replyFinishedBeforeTakeOver()
{
    server.setPage("/takeover/quick", "all of it", "application/octet-stream");
    QNetworkAccessManager pageManager;
    QNetworkReply* reply = pageManager.get(QNetworkRequest(server.url("/takeover/quick")));
    QSignalSpy done(reply, &QNetworkReply::finished);
    // The reply has finished, with all 9 bytes of "all of it" received, before any client sees it.
    QVERIFY(done.wait(10000));

    TorrentClient client(reply, target, nullptr);
    // Connected only after construction, as the main window does.
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QCOMPARE(watch.finished.count(), 1);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("all of it"));
    QCOMPARE(server.requestCount("/takeover/quick"), 1);
    // Its progress was told before the client listened; its end tells what arrived.
    QCOMPARE(watch.bytes.count(), 1);
    // 9 is the length of "all of it", both as received and as total.
    QCOMPARE(watch.bytes.first(), (QList<QVariant>{qint64(9), qint64(9)}));
    QCOMPARE(watch.percent.count(), 1);
    QCOMPARE(watch.percent.first().first().toInt(), 100);
    QCOMPARE(client.bytesReceived, qint64(9));
    QCOMPARE(client.totalBytes, qint64(9));
}

void tst_TorrentClient::largeBodyGoesToDiskAsItArrives()
{
    // 48 MiB in pieces: by the time most has arrived, most is in the (unnamed) save file, not in
    // memory. A body held whole until its end leaves the file empty here. The peer sends from a
    // thread of its own as fast as the connection takes it, as a fast site would: whatever the
    // client cannot write at once waits in memory.
    HttpServer server(HttpServer::Http, HttpServer::OwnThread);
    QVERIFY(server.start());
    Response r;
    r.contentType = "application/octet-stream";
    const QByteArray piece = pattern(1024 * 1024);
    for (int i = 0; i < 48; ++i)
        r.chunks << piece;
    server.setResponse("/large/streamed", r);

    TorrentClient client(server.url("/large/streamed"), target, nullptr);
    Watch watch(&client);
    qint64 receivedThen = -1, onDiskThen = -1;
    // Samples once, at the first report of 36 MiB or more, which is three quarters of the 48 MiB.
    // The sizes of the open files under the folder stand for what the unnamed save file holds at
    // that moment.
    connect(&client, &TorrentClient::downloadedBytes, this, [&](qint64 received, qint64) {
        if (receivedThen < 0 && received >= 36 * 1024 * 1024) {
            receivedThen = received;
            onDiskThen = 0;
            for (const qint64 size : openFileSizesBelow(dir->path()))
                onDiskThen += size;
        }
    });
    QVERIFY(watch.waitOutcome());
    QCOMPARE(watch.finished.count(), 1);
    QVERIFY(receivedThen > 0);
    // What may wait in memory: the reply's read buffer, the pieces queued for the writer, slack.
    const qint64 heldAtMost = TorrentClient::readBufferLimit + 16 * 1024 * 1024 + 4 * 1024 * 1024;
    QVERIFY2(onDiskThen >= receivedThen - heldAtMost,
             qPrintable(QStringLiteral("%1 of %2 bytes on disk").arg(onDiskThen).arg(receivedThen)));
    // 48 MiB is 50331648 bytes.
    QCOMPARE(QFileInfo(target).size(), qint64(48 * 1024 * 1024));
}

void tst_TorrentClient::longBodySyncedAsItArrives_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("complete") << false;
    QTest::newRow("cancelled after the first syncs") << true;
}

// Past 64 MiB the file is synced beside the writes: every piece lands where it belongs, and no
// descriptor of the save file outlives the run, completed or cancelled while a sync may run.
void tst_TorrentClient::longBodySyncedAsItArrives()
{
    QFETCH(bool, cancelled);
    // 160 pieces of 1 MiB take the body well past the 64 MiB mark where syncing beside the writes
    // begins.
    const int pieces = 160;
    Response r;
    r.contentType = "application/octet-stream";
    QCryptographicHash expected(QCryptographicHash::Sha1);
    const QByteArray base = pattern(1024 * 1024);
    for (int i = 0; i < pieces; ++i) {
        QByteArray piece = base;
        // Each piece starts with its index zero-padded to 16 digits (piece 7 starts with
        // 0000000000000007), so a piece at the wrong offset changes the SHA-1 even though every
        // piece shares the same base.
        piece.replace(0, 16, QByteArray::number(i).rightJustified(16, '0'));
        expected.addData(piece);
        r.chunks << piece;
    }
    const QString path = QStringLiteral("/synced/") + (cancelled ? "cancelled" : "complete");
    // From a thread of its own, so the body comes as fast as the client takes it in.
    HttpServer server(HttpServer::Http, HttpServer::OwnThread);
    QVERIFY(server.start());
    server.setResponse(path, r);

    TorrentClient client(server.url(path), target, nullptr);
    Watch watch(&client);
    if (cancelled) {
        // The stop is called from inside a progress report, with the client as the connection's
        // context, once 80 MiB have arrived.
        connect(&client, &TorrentClient::downloadedBytes, &client, [&client](qint64 received, qint64) {
            // Past the first sync, and far enough from the end that the reply's read buffer
            // and the writes in flight cannot hold the rest: the peer outruns the client.
            if (received >= 80 * 1024 * 1024 && !client.stopped)
                client.stop();
        });
    }
    // 160 MiB take as long as the machine lets them: the wait follows the body and fails only
    // where no byte has come for 30 s.
    const auto received = [&] { return watch.bytes.isEmpty() ? qint64(-1) : watch.bytes.last().at(0).toLongLong(); };
    const auto ended = [&] { return watch.finished.count() + watch.failed.count() > 0; };
    // Each pass waits for the latest received count to change or for the run to end; only 30 s
    // with neither fails the test.
    while (!ended()) {
        const qint64 before = received();
        QVERIFY2(QTest::qWaitFor([&] { return ended() || received() != before; }, 30000),
                 qPrintable(QStringLiteral("no byte for 30 s after %1 bytes").arg(before)));
    }
    QVERIFY(noFileLeftOpen());
    if (cancelled) {
        QCOMPARE(watch.failed.count(), 1);
        // Cancelled with no file there before, so not even an empty file.bin may remain.
        QCOMPARE(folderEntries(), QStringList());
        return;
    }
    QCOMPARE(watch.finished.count(), 1);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // 160 MiB is 167772160 bytes.
    QCOMPARE(file.size(), qint64(pieces) * 1024 * 1024);
    QCryptographicHash got(QCryptographicHash::Sha1);
    QVERIFY(got.addData(&file));
    QCOMPARE(got.result().toHex(), expected.result().toHex());
}

namespace {
// Fails the first sync of a run with EIO, as a writeback error is told only once per file.
std::atomic<int> syncsLeftToFail{0};
int failingSync(int descriptor)
{
    // fetch_sub returns the value before the decrement. With 1 left, the first call sees 1 and
    // reports EIO, while later calls see 0 or less and run the real fdatasync. The hook returns 0
    // or an errno value, never -1.
    if (syncsLeftToFail.fetch_sub(1) > 0)
        return EIO;
    return ::fdatasync(descriptor) == 0 ? 0 : errno;
}
} // namespace

void tst_TorrentClient::failedSyncFailsTheCommit_data()
{
    QTest::addColumn<int>("megabytes");
    // Past 64 MiB a sync runs beside the writes and takes the error; the commit's own succeeds.
    QTest::newRow("sync beside the writes") << 72;
    // 1 MiB never reaches the 64 MiB mark, so the first sync is the commit's own.
    QTest::newRow("the commit's sync") << 1;
}

void tst_TorrentClient::failedSyncFailsTheCommit()
{
    QFETCH(int, megabytes);
    QVERIFY(writeTarget("old content"));
    Response r;
    r.contentType = "application/octet-stream";
    const QByteArray piece = pattern(1024 * 1024);
    for (int i = 0; i < megabytes; ++i)
        r.chunks << piece;
    const QString path = QStringLiteral("/sync/%1").arg(megabytes);
    server.setResponse(path, r);

    syncsLeftToFail = 1;
    TorrentClient::setDataSync(failingSync);
    // The hook is process-wide, so this guard clears it on every exit, including an early return
    // from a failed QVERIFY.
    struct Restore {
        ~Restore() { TorrentClient::setDataSync(nullptr); }
    } restore;

    TorrentClient client(server.url(path), target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    // Below 1 means failingSync ran at least once, so the failure came from the injected EIO.
    QCOMPARE(syncsLeftToFail.load() < 1, true);
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    QVERIFY(client.stopped);
    QVERIFY(!client.completed);
    // "Input/output error" is the system's text for EIO.
    QCOMPARE(client.errorString(), QStringLiteral("Cannot write file %1: Input/output error").arg(target));
    QVERIFY(noFileLeftOpen());
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("file.bin")});
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("old content"));
}

void tst_TorrentClient::fileSizeLimitFailsTheRun()
{
    // As the browser starts: a write past the limit fails instead of ending the process.
    prepareProcess();
    QVERIFY(writeTarget("old content"));
    // A 300 KiB body, 307200 bytes, against a soft limit of 100 KiB, 102400 bytes; the error text
    // below reports writing stopped at exactly that limit.
    server.setPage("/limit/file", pattern(300 * 1024), "application/octet-stream");
    rlimit saved;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    // Only the soft limit is lowered, so raising it back stays within the hard limit.
    rlimit tight = saved;
    tight.rlim_cur = 100 * 1024;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
    // Puts the saved limit back on every exit, so later tests can write large files.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_FSIZE, &limit); }
    } restore{saved};

    TorrentClient client(server.url("/limit/file"), target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    // On failure the message shows how large file.bin got.
    QVERIFY2(watch.failed.count() == 1, qPrintable(QString::number(QFileInfo(target).size())));
    QVERIFY(!client.completed);
    // The system's reason, and how far the file got.
    QCOMPARE(client.errorString(),
             QStringLiteral("Cannot write file %1: File too large (102400 bytes written)").arg(target));
    QVERIFY(noFileLeftOpen());
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("old content"));
}

void tst_TorrentClient::endedRunsGiveBackThreadsAndDescriptors_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("completed") << QStringLiteral("completed");
    QTest::newRow("failed") << QStringLiteral("failed");
    QTest::newRow("cancelled") << QStringLiteral("cancelled");
    QTest::newRow("page reply completed") << QStringLiteral("page");
    QTest::newRow("ftp completed") << QStringLiteral("ftp");
}

// A client lives until quit: what a run took while it ran is given back when it ends, or a few
// hundred downloads reach the process's descriptor limit.
void tst_TorrentClient::endedRunsGiveBackThreadsAndDescriptors()
{
    QFETCH(QString, how);
    // Every path is set up for each row. The ftp row uses the FTP file, and the other rows use
    // /resources/ followed by their name.
    const QString path = QStringLiteral("/resources/") + how;
    server.setPage("/resources/completed", pattern(300000), "application/octet-stream");
    server.setPage("/resources/page", pattern(300000), "application/octet-stream");
    server.setError("/resources/failed", 404);
    const Response slow = slowBody();
    server.setResponse("/resources/cancelled", slow);
    ScriptedFtp ftp;
    const QByteArray body = pattern(150000);
    ftp.serve(ScriptedFtp::fileLine("f.bin", body.size()), body);
    const QUrl url = how == QLatin1String("ftp") ? ftp.url("/f.bin") : server.url(path);

    // The page's manager and what the network library sets up once are there before counting.
    QNetworkAccessManager pageManager;
    {
        QNetworkReply* warm = pageManager.get(QNetworkRequest(server.url("/resources/completed")));
        QSignalSpy done(warm, &QNetworkReply::finished);
        QVERIFY(done.wait(10000));
        delete warm;
    }
    // Runs pending events once more, so the warm-up reply's leftovers are handled before the
    // baseline is taken.
    QTest::qWait(0);
    const int threads = processThreads();
    const int descriptors = openDescriptors();

    // Clients stay alive in the vector after their runs, so threads and descriptors can come back
    // only because the runs ended, not because the clients were destroyed.
    std::vector<std::unique_ptr<TorrentClient>> clients;
    for (int i = 0; i < 3; ++i) {
        // In the page row each client takes over a new reply from the page's manager; in the
        // others it fetches url itself. All three write to the same target.
        QNetworkReply* page = how == QLatin1String("page") ? pageManager.get(QNetworkRequest(url)) : nullptr;
        clients.emplace_back(page ? new TorrentClient(page, target, nullptr) : new TorrentClient(url, target, nullptr));
        TorrentClient* client = clients.back().get();
        // A new Watch for each client, so waitOutcome() with its default of 1 waits for this
        // client's run.
        Watch watch(client);
        if (how == QLatin1String("cancelled")) {
            QTRY_VERIFY_WITH_TIMEOUT(client->bytesReceived > 0, 10000);
            client->stop();
        }
        QVERIFY(watch.waitOutcome());
        QCOMPARE(watch.finished.count(), how == QLatin1String("failed") || how == QLatin1String("cancelled") ? 0 : 1);
    }
    // The server's ends of the connections are in this process too: they close with ours.
    QTRY_VERIFY2_WITH_TIMEOUT(processThreads() <= threads && openDescriptors() <= descriptors,
                              qPrintable(QStringLiteral("threads %1 -> %2, descriptors %3 -> %4")
                                             .arg(threads)
                                             .arg(processThreads())
                                             .arg(descriptors)
                                             .arg(openDescriptors())),
                              10000);
}

void tst_TorrentClient::ftpDownloads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hostilePassive");
    QTest::addColumn<QString>("failure");  // empty: completes with `body`

    const QByteArray body = pattern(150000);
    // The listing gives 150000 as the file's size, and the rows below compare what the transfer
    // delivers against it.
    const QByteArray listed = ScriptedFtp::fileLine("f.bin", body.size());
    QTest::newRow("complete") << "/f.bin" << listed << body << false << QString();
    // Here EPSV is refused and the PASV reply names another host's address; the row still expects
    // the full body.
    QTest::newRow("passive reply names another host") << "/f.bin" << listed << body << true << QString();
    // The server ends the transfer as if all had come: the listed size says otherwise.
    QTest::newRow("body short of the listed size")
        << "/f.bin" << listed << body.left(100000) << false
        << QStringLiteral("Download incomplete: 100000 of 150000 bytes received");
    QTest::newRow("body longer than the listed size")
        << "/f.bin" << ScriptedFtp::fileLine("f.bin", 100000) << body << false
        << QStringLiteral("More arrived than was announced: 150000 bytes received, 100000 announced");
    // An empty body makes the test answer RETR with 550; the expected errorString() is "Unknown
    // command".
    QTest::newRow("file refused") << "/f.bin" << listed << QByteArray() << false << QStringLiteral("Unknown command");
    // The path carries a percent-encoded CR LF followed by a DELE line. The row expects the client
    // to open no connection at all.
    QTest::newRow("line break in the path") << "/a%0D%0ADELE%20b" << listed << body << false
                                            << QStringLiteral("Unknown command");
}

void tst_TorrentClient::ftpDownloads()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, listing);
    QFETCH(QByteArray, body);
    QFETCH(bool, hostilePassive);
    QFETCH(QString, failure);

    QVERIFY(writeTarget("old content"));
    ScriptedFtp ftp;
    ftp.serve(listing, body);
    if (body.isEmpty()) {
        // The original handler is kept, so every line except RETR is still answered as the listing
        // expects.
        const auto serveListing = ftp.transfer;
        ftp.transfer = [&ftp, serveListing](const QByteArray& line) {
            if (line.startsWith("RETR"))
                ftp.reply("550 Permission denied\r\n");
            else
                serveListing(line);
        };
    }
    if (hostilePassive) {
        // Refusing EPSV leads the client to PASV, whose reply names an address other than the
        // server's.
        ftp.answers.insert("EPSV", "500 EPSV not understood\r\n");
        ftp.answers.insert("PASV", ftp.pasvReply("10,255,255,1").toLatin1());
    }

    TorrentClient client(ftp.url(path), target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QVERIFY(noFileLeftOpen());
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Our own session: no command the server did not need (no HELP, no DELE smuggled in a path).
    for (const QByteArray& command : qAsConst(ftp.commands))
        QVERIFY2(!command.startsWith("HELP") && !command.startsWith("DELE"), command.constData());
    if (failure.isEmpty()) {
        QVERIFY2(watch.finished.count() == 1, qPrintable(client.errorString()));
        QVERIFY(file.readAll() == body);
        QCOMPARE(client.totalBytes, qint64(body.size()));
        QCOMPARE(watch.percent.last().at(0).toInt(), 100);
        // The RETR line carries the path exactly as given.
        QVERIFY(ftp.commands.contains("RETR " + path.toLatin1()));
        return;
    }
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(client.errorString(), failure);
    QCOMPARE(file.readAll(), QByteArray("old content"));
    if (path.contains("%0D"))
        QCOMPARE(ftp.connections, 0);
}

void tst_TorrentClient::ftpDownloadFromPyftpdlib_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("file") << QStringLiteral("/pub.bin");
    // Listed with the link's own size (the length of its target's name), not the file's.
    QTest::newRow("link to the file") << QStringLiteral("/latest.bin");
}

void tst_TorrentClient::ftpDownloadFromPyftpdlib()
{
    QFETCH(QString, path);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // 3 MiB plus 17, or 3145745 bytes, so the size is not a multiple of a mebibyte.
    const QByteArray body = pattern(3 * 1024 * 1024 + 17);
    {
        QFile file(root.filePath("pub.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    // A relative symlink, so the listing shows it with its own size of 7, the length of "pub.bin".
    QVERIFY(QFile::link(QStringLiteral("pub.bin"), root.filePath("latest.bin")));
    FtpServer ftp(root.path());
    QVERIFY2(ftp.start(), qPrintable(ftp.errorString()));
    TorrentClient client(ftp.url(path), target, nullptr);
    Watch watch(&client);
    QVERIFY(watch.waitOutcome());
    QVERIFY2(watch.finished.count() == 1, qPrintable(client.errorString()));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
    // For the link row this is still 3145745, not the 7 bytes its listing shows.
    QCOMPARE(client.totalBytes, qint64(body.size()));
    // Restarted, the same client fetches it again over a new session.
    client.start();
    QVERIFY(watch.waitOutcome(2));
    QCOMPARE(watch.finished.count(), 2);
}

// Creates the application object the servers, replies and event-loop waits need, then runs every
// private slot in order.
QTEST_MAIN(tst_TorrentClient)
#include "tst_torrentclient.moc"
