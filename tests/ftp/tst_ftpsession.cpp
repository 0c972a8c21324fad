/*
 * Drives FtpSession against a scripted local FTP server and checks both what the session emits and
 * what it sends on the wire. Each test prepares ScriptedFtp by setting its greeting, per-command
 * answers or a transfer callback that opens the data connection and writes replies. It then queues
 * commands on a session, usually through Run, and waits for done. Run's spies record
 * commandStarted, commandFinished and done rows, and its lambdas collect downloaded bytes, listed
 * names and the command current at each finish, so every assertion runs after the queue has
 * drained. The listing parser is tested on its own, without a server.
 */
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "ftp/ftpentry.h"
#include "ftp/ftpsession.h"
#include "scriptedftp.h"

// Lets FtpEntry be held in a QVariant; initTestCase also registers it at run time.
Q_DECLARE_METATYPE(FtpEntry)

namespace {

// Commands queued the way a browser uses them: connect, anonymous log-in, then `then`.
struct Run {
    // The spies are built in the initializer list before connectToHost and login are queued, so no
    // row is missed; connect takes id 1 and login id 2, and login sends the two commands that the
    // tests later skip with mid(2).
    explicit Run(quint16 port, int timeoutMs = 5000)
        : finished(&session, &FtpSession::commandFinished), started(&session, &FtpSession::commandStarted),
          done(&session, &FtpSession::done)
    {
        session.setTimeout(timeoutMs);
        // Draining on every readyRead keeps bytes equal to the whole download, in order.
        QObject::connect(&session, &FtpSession::readyRead, [this] { bytes += session.readAll(); });
        QObject::connect(&session, &FtpSession::listInfo, [this](const FtpEntry& e) { names << e.name(); });
        QObject::connect(&session, &FtpSession::commandFinished, [this](int, bool) {
            // Read inside the slot, while the finishing command is still current, so the tests can
            // check the kind of the last command to finish.
            commandsSeen << session.currentCommand();
        });
        session.connectToHost(QStringLiteral("127.0.0.1"), port);
        session.login();
    }
    // The count is checked first because done may already have fired, and QSignalSpy::wait waits
    // only for a new emission.
    bool wait(int ms = 10000) { return done.count() > 0 || done.wait(ms); }
    // Returns the error flag of the first commandFinished row with this id; an id that never
    // finished also gives false.
    bool failedAt(int id) const
    {
        for (const QList<QVariant>& row : finished) {
            if (row.at(0).toInt() == id)
                return row.at(1).toBool();
        }
        return false;
    }

    // Declared before the spies so that, by member order, the session exists when the spies attach
    // to it.
    FtpSession session;
    QSignalSpy finished, started, done;
    QByteArray bytes;
    QStringList names;
    QList<int> commandsSeen;
};

// Three Unix lines: a directory whose name holds a space, a file dated by year, and a symlink
// whose entry name is only "link".
QByteArray listing()
{
    return "drwxr-xr-x   2 ftp      ftp          4096 Jan 01 12:00 sub dir\r\n"
           "-rw-r--r--   1 ftp      ftp           512 Feb 28  2020 a.txt\r\n"
           "lrwxrwxrwx   1 ftp      ftp            11 Mar 03 08:15 link -> a.txt\r\n";
}

} // namespace

class tst_FtpSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<FtpEntry>(); }
    void listingLines_data();
    void listingLines();
    void greetings_data();
    void greetings();
    void transferEndsAfterReplyAndData_data();
    void transferEndsAfterReplyAndData();
    void unreadDataOutlivesTheDataConnection();
    void refusedRetrDropsQueuedCommands();
    void silentServerTimesOut_data();
    void silentServerTimesOut();
    void passiveAddressIsIgnored();
    void lineBreakInPathIsNeverSent_data();
    void lineBreakInPathIsNeverSent();
    void listingLimitCutsTheListing();
};

// Rows with parsed false leave the other columns empty, since listingLines returns before fetching
// them.
void tst_FtpSession::listingLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("kind");

    QTest::newRow("unix file") << QByteArray("-rw-r--r--   1 ftp ftp  1536 Jan 01 12:00 a.txt") << true << "a.txt"
                               << qint64(1536) << "file";
    QTest::newRow("unix dir, year") << QByteArray("drwxr-xr-x 2 0 0 4096 Dec 24  2019 pub") << true << "pub"
                                    << qint64(4096) << "dir";
    // The name keeps its doubled and trailing blanks, so it is the rest of the line after the
    // time, not one whitespace-split field.
    QTest::newRow("unix spaces kept") << QByteArray("-rw-r--r-- 1 u g 7 Jan  1 12:00 two  spaces ") << true
                                      << "two  spaces " << qint64(7) << "file";
    // Only an owner before the size, one field fewer than the rows above.
    QTest::newRow("unix no group") << QByteArray("-rw-r--r-- 1 owner 42 Jul 4 09:30 x") << true << "x"
                                   << qint64(42) << "file";
    QTest::newRow("unix link") << QByteArray("lrwxrwxrwx 1 u g 11 Mar 03 08:15 link -> a.txt") << true << "link"
                               << qint64(11) << "link";
    // The size is 2^40, beyond 32 bits.
    QTest::newRow("unix big") << QByteArray("-rw-r--r-- 1 u g 1099511627776 Jan 1 2024 huge") << true << "huge"
                              << qint64(1099511627776LL) << "file";
    QTest::newRow("unix utf-8") << QByteArray("-rw-r--r-- 1 u g 3 Jan 1 2024 gr\xc3\xbc\xc3\x9f.txt") << true
                                << QString::fromUtf8("grüß.txt") << qint64(3) << "file";
    // A lone 0xE9 is not valid UTF-8, and the expected name is its Latin-1 reading.
    QTest::newRow("latin-1 bytes") << QByteArray("-rw-r--r-- 1 u g 3 Jan 1 2024 caf\xe9") << true
                                   << QString::fromLatin1("caf\xe9") << qint64(3) << "file";
    // DOS style: <DIR> gives a directory of size 0, here with a two-digit year.
    QTest::newRow("dos dir") << QByteArray("01-31-20  12:00PM       <DIR>          My Folder") << true
                             << "My Folder" << qint64(0) << "dir";
    // The trailing CR is not part of the name.
    QTest::newRow("dos file") << QByteArray("01-31-2020  09:15AM             1234 report.doc\r") << true
                              << "report.doc" << qint64(1234) << "file";
    QTest::newRow("total") << QByteArray("total 12") << false << QString() << qint64(0) << QString();
    QTest::newRow("empty") << QByteArray() << false << QString() << qint64(0) << QString();
    QTest::newRow("junk") << QByteArray("-rw-r--r-- no date here") << false << QString() << qint64(0) << QString();
}

void tst_FtpSession::listingLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, parsed);
    FtpEntry entry;
    // parse reports whether the line was an entry; only then is the entry checked.
    QCOMPARE(FtpEntry::parse(line, &entry), parsed);
    if (!parsed)
        return;
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(QString, kind);
    QCOMPARE(entry.name(), name);
    QCOMPARE(entry.size(), size);
    // Exactly one of the three kind checks expects true for each parsed row.
    QCOMPARE(entry.isFile(), kind == "file");
    QCOMPARE(entry.isDir(), kind == "dir");
    QCOMPARE(entry.isSymLink(), kind == "link");
}

void tst_FtpSession::greetings_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<bool>("ok");

    QTest::newRow("one line") << QByteArray("220 hello\r\n") << true;
    QTest::newRow("multi-line") << QByteArray("220-Welcome\r\n220-to the\r\n220 server\r\n") << true;
    // Only "220 " ends the reply, not a line of another code or "220" without the blank.
    QTest::newRow("digits inside") << QByteArray("220-Rules:\r\n230 not the end\r\n 220 nor this\r\n220x\r\n"
                                                 "220 end\r\n")
                                   << true;
    // Bare LF counts as a line end.
    QTest::newRow("bare LF") << QByteArray("220-a\n220 b\n") << true;
    // A 1xx preliminary reply is followed by waiting for 220, not by failure.
    QTest::newRow("wait first") << QByteArray("120 in a moment\r\n220 now\r\n") << true;
    QTest::newRow("busy") << QByteArray("421 too many users\r\n") << false;
    QTest::newRow("not ftp") << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << false;
    // 200 KiB with no line end must fail the connect.
    QTest::newRow("endless line") << QByteArray(200 * 1024, 'x') << false;
}

void tst_FtpSession::greetings()
{
    QFETCH(QByteArray, greeting);
    QFETCH(bool, ok);
    ScriptedFtp server;
    server.greeting = greeting;
    Run run(server.port());
    // close is queued behind connect and login, so a good greeting gives three finished commands
    // and a QUIT.
    run.session.close();
    QVERIFY(run.wait());
    // Id 1 is the connect, which ends with the greeting.
    QCOMPARE(run.failedAt(1), !ok);
    if (ok) {
        // The log-in is answered by its own replies, so the greeting ended where it should.
        QCOMPARE(run.finished.count(), 3);
        QCOMPARE(run.failedAt(2), false);
        QCOMPARE(run.failedAt(3), false);
        QTRY_COMPARE(server.commands, QList<QByteArray>({"USER anonymous", "PASS anonymous@", "QUIT"}));
        QTRY_COMPARE(server.peer->state(), QAbstractSocket::UnconnectedState);
    } else {
        // When the greeting fails, the queued login and close never finish and the server gets no
        // command.
        QCOMPARE(run.finished.count(), 1);
        QVERIFY(!run.session.errorString().isEmpty());
        QVERIFY(server.commands.isEmpty());
    }
}

void tst_FtpSession::transferEndsAfterReplyAndData_data()
{
    QTest::addColumn<bool>("isList");
    QTest::addColumn<bool>("replyFirst");

    QTest::newRow("list, reply first") << true << true;
    QTest::newRow("list, data first") << true << false;
    QTest::newRow("get, reply first") << false << true;
    QTest::newRow("get, data first") << false << false;
}

void tst_FtpSession::transferEndsAfterReplyAndData()
{
    QFETCH(bool, isList);
    QFETCH(bool, replyFirst);
    QByteArray body = isList ? listing() : QByteArray();
    // 50000 bytes cycling through 0..250, including NUL, CR and LF, so the download must arrive
    // unaltered.
    for (int i = 0; !isList && i < 50000; ++i)
        body += char(i % 251);

    ScriptedFtp server;
    // The body goes out in pieces that cut lines in half, on a timer, so the client sees the end
    // of the data well apart from the final reply.
    QTimer pacer;
    pacer.setInterval(20);
    QByteArray left = body;
    QTcpSocket* data = nullptr;
    // Runs when the server gets the transfer command; with replyFirst the 226 goes out before any
    // data.
    server.transfer = [&](const QByteArray&) {
        data = server.acceptData();
        server.reply("150 here it comes\r\n");
        if (replyFirst)
            server.reply("226 done\r\n");
        pacer.start();
    };
    QObject::connect(&pacer, &QTimer::timeout, [&] {
        QVERIFY(data);
        // 37 bytes per 20 ms tick, a size that cuts listing lines in the middle.
        data->write(left.left(37));
        left.remove(0, 37);
        // The second operand counts the bytes sent; for a download, after four ticks (148 > 111)
        // the rest is written at once and the connection closed.
        if (left.isEmpty() || (!isList && left.size() > 0 && body.size() - left.size() > 37 * 3)) {
            data->write(left);
            left.clear();
            data->disconnectFromHost();
            pacer.stop();
            if (!replyFirst)
                QTimer::singleShot(100, [&] { server.reply("226 done\r\n"); });
        }
    });

    Run run(server.port());
    const int id = isList ? run.session.list(QStringLiteral("/pub")) : run.session.get(QStringLiteral("/pub/f"));
    QVERIFY(run.wait());
    QCOMPARE(run.failedAt(id), false);
    // The transfer is the last command to finish, so done follows it.
    QCOMPARE(run.commandsSeen.last(), int(isList ? FtpSession::List : FtpSession::Get));
    QVERIFY(left.isEmpty());
    if (isList) {
        QCOMPARE(run.names, QStringList({"sub dir", "a.txt", "link"}));
        // A listing uses TYPE A and a download TYPE I, both through EPSV.
        QCOMPARE(server.commands.mid(2), QList<QByteArray>({"TYPE A", "EPSV", "LIST /pub"}));
    } else {
        QCOMPARE(run.bytes.size(), body.size());
        QCOMPARE(run.bytes, body);
        QCOMPARE(server.commands.mid(2), QList<QByteArray>({"TYPE I", "EPSV", "RETR /pub/f"}));
    }
}

void tst_FtpSession::unreadDataOutlivesTheDataConnection()
{
    ScriptedFtp server;
    server.transfer = [&](const QByteArray&) {
        QTcpSocket* data = server.acceptData();
        server.reply("150 ok\r\n");
        data->write(QByteArray(300 * 1024, 'z'));  // more than the session's socket buffer
        data->disconnectFromHost();
        server.reply("226 ok\r\n");
    };
    FtpSession session;
    QByteArray atFinish;
    // Nobody reads on readyRead: everything is still there when the fetch has finished.
    connect(&session, &FtpSession::commandFinished, this, [&](int, bool error) {
        if (!error && session.currentCommand() == FtpSession::Get) {
            QCOMPARE(session.bytesAvailable(), qint64(300 * 1024));
            atFinish = session.readAll();
        }
    });
    QSignalSpy done(&session, &FtpSession::done);
    session.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    session.login();
    session.get(QStringLiteral("/z"));
    QVERIFY(done.wait(10000));
    // done(false) means the whole queue ended without error.
    QCOMPARE(done.first().at(0).toBool(), false);
    QCOMPARE(atFinish, QByteArray(300 * 1024, 'z'));
}

void tst_FtpSession::refusedRetrDropsQueuedCommands()
{
    ScriptedFtp server;
    // RETR is refused outright, with no data connection.
    server.transfer = [&](const QByteArray&) { server.reply("550 No such file\r\n"); };
    Run run(server.port());
    const int get = run.session.get(QStringLiteral("/missing"));
    const int next = run.session.list(QStringLiteral("/"));
    QVERIFY(run.wait());
    QCOMPARE(run.failedAt(get), true);
    QVERIFY(run.session.errorString().contains(QLatin1String("550")));
    // One done, carrying the error.
    QCOMPARE(run.done.count(), 1);
    QCOMPARE(run.done.first().at(0).toBool(), true);
    // The list queued after the failed get never started.
    for (const QList<QVariant>& row : run.started)
        QVERIFY(row.at(0).toInt() != next);
    QVERIFY(run.bytes.isEmpty());
}

void tst_FtpSession::silentServerTimesOut_data()
{
    QTest::addColumn<QByteArray>("quietAfter");

    QTest::newRow("no greeting") << QByteArray("greeting");
    QTest::newRow("no answer to USER") << QByteArray("USER");
    QTest::newRow("no data, no final reply") << QByteArray("RETR");
}

void tst_FtpSession::silentServerTimesOut()
{
    QFETCH(QByteArray, quietAfter);
    ScriptedFtp server;
    // An empty greeting or answer makes the server stay silent at that step.
    if (quietAfter == "greeting")
        server.greeting = QByteArray();
    if (quietAfter == "USER")
        server.answers.insert("USER", QByteArray());
    // For RETR the server sends 150, then neither data nor a final reply.
    server.transfer = [&](const QByteArray&) { server.reply("150 opening\r\n"); };

    // 300 ms timeout, so each case fails quickly.
    Run run(server.port(), 300);
    const int get = run.session.get(QStringLiteral("/f"));
    QVERIFY(run.wait());
    QCOMPARE(run.done.first().at(0).toBool(), true);
    // The last finished row is the one that timed out.
    const int failedId = run.finished.last().at(0).toInt();
    QVERIFY(run.failedAt(failedId));
    // Expected: 1 for the connect, 2 for the login, otherwise the get.
    QCOMPARE(failedId, quietAfter == "greeting" ? 1 : quietAfter == "USER" ? 2 : get);
    QCOMPARE(run.session.errorString(), QStringLiteral("The server did not answer in time"));
}

void tst_FtpSession::passiveAddressIsIgnored()
{
    ScriptedFtp server;
    // EPSV is refused, so the session falls back to PASV.
    server.answers.insert("EPSV", "500 EPSV not understood\r\n");
    // A hostile reply naming an outside host: the data connection still goes to the server itself.
    server.answers.insert("PASV", server.pasvReply("10,255,255,1").toLatin1());
    server.transfer = [&](const QByteArray&) {
        QTcpSocket* data = server.acceptData();
        QVERIFY(data);
        server.reply("150 ok\r\n");
        data->write("payload");
        data->disconnectFromHost();
        server.reply("226 ok\r\n");
    };
    Run run(server.port());
    const int first = run.session.get(QStringLiteral("/a"));
    const int second = run.session.get(QStringLiteral("/b"));
    QVERIFY(run.wait());
    QCOMPARE(run.failedAt(first), false);
    QCOMPARE(run.failedAt(second), false);
    // Both downloads arrived, so each data connection reached the test server.
    QCOMPARE(run.bytes, QByteArray("payloadpayload"));
    // After one refusal EPSV is not tried again.
    QCOMPARE(server.commands.mid(2), QList<QByteArray>({"TYPE I", "EPSV", "PASV", "RETR /a", "TYPE I", "PASV",
                                                        "RETR /b"}));
}

void tst_FtpSession::lineBreakInPathIsNeverSent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isList");

    // CR LF, LF, CR and NUL each precede text shaped as a second command.
    QTest::newRow("CR LF, get") << QStringLiteral("/a\r\nDELE b") << false;
    QTest::newRow("LF, list") << QStringLiteral("/a\nDELE b") << true;
    QTest::newRow("CR, get") << QStringLiteral("/a\rDELE b") << false;
    QTest::newRow("NUL, list") << QString::fromUtf16(u"/a\0DELE b", 9) << true;
}

void tst_FtpSession::lineBreakInPathIsNeverSent()
{
    QFETCH(QString, path);
    QFETCH(bool, isList);
    ScriptedFtp server;
    Run run(server.port());
    const int id = isList ? run.session.list(path) : run.session.get(path);
    QVERIFY(run.wait());
    QCOMPARE(run.failedAt(id), true);
    // Only the login reached the server: no TYPE, passive command or transfer was sent for the bad
    // path.
    QCOMPARE(server.commands, QList<QByteArray>({"USER anonymous", "PASS anonymous@"}));
}

void tst_FtpSession::listingLimitCutsTheListing()
{
    // Lines of junk count too: the bound is on what the server sends, not on what it means.
    QByteArray listing;
    // Twenty entry lines n0..n19, then junk until the listing is at least 200000 bytes.
    for (int i = 0; i < 20; ++i)
        listing += "-rw-r--r-- 1 o g 1 Jan  1 12:00 n" + QByteArray::number(i) + "\r\n";
    while (listing.size() < 200000)
        listing += "junk that is no entry at all\r\n";
    ScriptedFtp server;
    server.transfer = [&](const QByteArray&) {
        QTcpSocket* data = server.acceptData();
        server.reply("150 ok\r\n");
        data->write(listing);
        data->disconnectFromHost();
        server.reply("226 ok\r\n");
    };
    Run run(server.port());
    // Cut inside the line of "n19".
    run.session.setListingLimit(listing.indexOf("-rw-r--r-- 1 o g 1 Jan  1 12:00 n19") + 5);
    const int id = run.session.list(QStringLiteral("/"));
    QVERIFY(run.wait());
    // A cut listing does not fail the command; listingCut reports it.
    QCOMPARE(run.failedAt(id), false);
    QVERIFY(run.session.listingCut());
    // The line that the bound cut in two is not an entry.
    QCOMPARE(run.names.size(), 19);
    QCOMPARE(run.names.last(), QStringLiteral("n18"));
}

// The moc include is needed because a Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(tst_FtpSession)
#include "tst_ftpsession.moc"
