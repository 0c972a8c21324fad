/*
 * Runs the queued FTP commands one at a time. enqueue schedules startNext on the event loop, and
 * runCurrent sends each command's first line and sets the stage. controlReadable splits server
 * bytes into replies, and handleReply advances the stage from each one. A listing or download
 * sends TYPE, then EPSV (or PASV once EPSV has been refused), then opens a data socket to the
 * control connection's peer. It finishes only once both the final 2xx reply and the data socket's
 * close have arrived. Every outcome goes through fail or succeed into finishCurrent, and epoch
 * lets abort cancel the work already queued on the event loop.
 */
#include "ftp/ftpsession.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <QTcpSocket>

#include <utility>

namespace {

// Bounds on what a server may send before a line ends.
const int maxReplyBytes = 64 * 1024;
// A listing line still unfinished past this many bytes is dropped, together with the rest of it up
// to its line end.
const int maxListingLine = 8 * 1024;
// Caps the data socket's read buffer, and is also the amount of unread download data at which an
// unstreamed Get moves the bytes into `data`.
const qint64 dataReadBuffer = 256 * 1024;

// The first digit must be 1 to 5, the reply kinds FTP uses: "230 ok" passes, while "600" and "23"
// do not.
bool isThreeDigits(const QByteArray& line)
{
    return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9';
}

// A line break or NUL inside an argument would end the command early and start another one.
bool isSafeArgument(const QString& text)
{
    return !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')) &&
           !text.contains(QChar(0));
}

} // namespace

FtpSession::FtpSession(QObject* parent) : QObject(parent)
{
    // The timer is single-shot and restarted on each sign of activity, so it measures silence
    // rather than total time.
    idle.setSingleShot(true);
    idle.setInterval(defaultTimeout);
    connect(&idle, &QTimer::timeout, this, [this] {
        // With finishing set, the command's result is already queued, so a late timeout must not
        // replace it.
        if (!current || finishing)
            return;
        dropConnections();
        fail(tr("The server did not answer in time"));
    });
}

FtpSession::~FtpSession()
{
    dropConnections();
}

void FtpSession::setTimeout(int milliseconds)
{
    idle.setInterval(milliseconds);
}

int FtpSession::connectToHost(const QString& host, quint16 port)
{
    // The fields go in Pending's order: id, command, host, port, user, password, path. enqueue
    // fills in the id.
    Pending p{0, ConnectToHost, host, port, {}, {}, {}};
    return enqueue(p);
}

int FtpSession::login(const QString& user, const QString& password)
{
    Pending p{0, Login, {}, 0, user, password, {}};
    return enqueue(p);
}

int FtpSession::list(const QString& path)
{
    Pending p{0, List, {}, 0, {}, {}, path};
    return enqueue(p);
}

int FtpSession::get(const QString& path)
{
    Pending p{0, Get, {}, 0, {}, {}, path};
    return enqueue(p);
}

int FtpSession::close()
{
    Pending p{0, Close, {}, 0, {}, {}, {}};
    return enqueue(p);
}

void FtpSession::abort()
{
    // Bumping epoch turns any queued start or report lambda into a no-op, which is how abort stays
    // silent.
    ++epoch;
    queue.clear();
    current.reset();
    finishing = false;
    startScheduled = false;
    idle.stop();
    if (control && control->state() == QAbstractSocket::ConnectedState) {
        // QUIT is written and flushed before dropConnections aborts the socket, so it has a chance
        // to leave.
        control->write("QUIT\r\n");
        control->flush();
    }
    dropConnections();
}

// File data stays in the data socket until it is read, so a reader copies it once, into its
// own buffer.
qint64 FtpSession::bytesAvailable() const
{
    qint64 held = data.size();
    // Socket bytes count only while a Get is running; after it finishes, dataClosed has moved any
    // remainder into `data`.
    if (dataSocket && current && current->command == Get && !finishing)
        held += dataSocket->bytesAvailable();
    return held;
}

QByteArray FtpSession::readAll()
{
    QByteArray all = std::exchange(data, QByteArray());
    if (dataSocket && current && current->command == Get && !finishing)
        all += dataSocket->read(dataSocket->bytesAvailable());
    return all;
}

qint64 FtpSession::read(char* into, qint64 maxSize)
{
    // A zero or negative maxSize gives 0, not the -1 that means "nothing there".
    if (maxSize <= 0 || !into)
        return 0;
    qint64 done = 0;
    if (!data.isEmpty()) {
        // Example: `data` holds 10 bytes and maxSize is 4. Four bytes are copied and removed, and
        // the socket is not touched because done already equals maxSize.
        done = qMin<qint64>(maxSize, data.size());
        memcpy(into, data.constData(), size_t(done));
        data.remove(0, int(done));
    }
    if (done < maxSize && dataSocket && current && current->command == Get && !finishing) {
        const qint64 more = dataSocket->read(into + done, maxSize - done);
        if (more > 0)
            done += more;
    }
    return done > 0 ? done : -1;
}

int FtpSession::enqueue(Pending pending)
{
    pending.id = nextId++;
    queue.append(pending);
    // Commands never run inside the call that queues them: the caller connects first.
    if (!current && !startScheduled) {
        // startScheduled keeps several enqueue calls in one event-loop turn from scheduling
        // several starts. While a command runs, finishCurrent picks up the queue instead.
        startScheduled = true;
        const quint32 at = epoch;
        QMetaObject::invokeMethod(
            this,
            [this, at] {
                // An abort between scheduling and running changes epoch, so a stale start does
                // nothing.
                if (at != epoch)
                    return;
                startScheduled = false;
                startNext();
            },
            Qt::QueuedConnection);
    }
    return pending.id;
}

void FtpSession::startNext()
{
    if (current || queue.isEmpty())
        return;
    current.reset(new Pending(queue.takeFirst()));
    // The error text is cleared for each command, so errorString() reports the latest command
    // only.
    lastError.clear();
    QPointer<FtpSession> self(this);
    emit commandStarted(current->id);
    // A commandStarted receiver may delete the session or call abort(), which resets current; in
    // either case nothing is run.
    if (!self || !current)
        return;
    runCurrent();
}

void FtpSession::runCurrent()
{
    const bool connected = control && control->state() == QAbstractSocket::ConnectedState;
    switch (current->command) {
    case ConnectToHost: {
        // Any earlier connection is dropped first, so connecting again replaces the control
        // socket.
        dropConnections();
        if (current->host.isEmpty()) {
            fail(tr("No host to connect to"));
            return;
        }
        control = new QTcpSocket(this);
        connect(control, &QTcpSocket::readyRead, this, &FtpSession::controlReadable);
        // The peer address is kept because the data connection always goes there, whatever address
        // a PASV reply names.
        connect(control, &QTcpSocket::connected, this, [this] { peer = control->peerAddress(); });
        connect(control, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            // In Closing the disconnect and errors are expected, so they are ignored.
            if (!current || finishing || stage == Closing)
                return;
            // The error text is read before dropConnections schedules the socket for deletion and
            // clears the pointer.
            const QString why = control->errorString();
            dropConnections();
            fail(why);
        });
        connect(control, &QTcpSocket::disconnected, this, [this] {
            if (!current || finishing || stage == Closing)
                return;
            dropConnections();
            fail(tr("The server closed the connection"));
        });
        // The command completes on the server's 2xx greeting; a 1xx reply keeps it waiting.
        stage = Greeting;
        idle.start();
        control->connectToHost(current->host, current->port);
        return;
    }
    case Login: {
        if (!connected) {
            fail(tr("Not connected"));
            return;
        }
        const bool anonymous = current->user.isEmpty();
        if (anonymous) {
            current->user = QStringLiteral("anonymous");
            current->password = QStringLiteral("anonymous@");
        }
        // The check runs after the anonymous names are filled in, so it covers the values actually
        // sent.
        if (!isSafeArgument(current->user) || !isSafeArgument(current->password)) {
            fail(tr("The user name or password holds a line break"));
            return;
        }
        stage = User;
        idle.start();
        // A 2xx reply to USER finishes the login; a 331 reply leads to PASS.
        sendLine("USER " + current->user.toUtf8());
        return;
    }
    case List:
    case Get:
        if (!isSafeArgument(current->path)) {
            fail(tr("The path holds a line break"));
            return;
        }
        if (!connected) {
            fail(tr("Not connected"));
            return;
        }
        // Resets the per-transfer state left by the previous listing or download.
        finalReplySeen = false;
        finalReplyError = false;
        dataDone = false;
        data.clear();
        listingLine.clear();
        skippingLine = false;
        listingSeen = 0;
        cut = false;
        stage = TypeSet;
        idle.start();
        // TYPE A (ASCII) is used for listings and TYPE I (binary) for file data.
        sendLine(current->command == List ? QByteArrayLiteral("TYPE A") : QByteArrayLiteral("TYPE I"));
        return;
    case Close:
        // Closing succeeds without waiting for the server's reply to QUIT; the Closing stage makes
        // handleReply and the socket handlers ignore whatever follows.
        stage = Closing;
        if (dataSocket) {
            dataSocket->disconnect(this);
            dataSocket->abort();
            dataSocket->deleteLater();
            dataSocket = nullptr;
        }
        if (connected) {
            control->write("QUIT\r\n");
            control->disconnectFromHost();
        }
        succeed();
        return;
    case None:
        succeed();
        return;
    }
}

void FtpSession::sendLine(const QByteArray& line)
{
    // Appends the CRLF that ends every FTP command line.
    control->write(line + "\r\n");
}

void FtpSession::fail(const QString& why)
{
    // Only the first outcome of a command counts; later calls to fail or succeed return at once.
    if (!current || finishing)
        return;
    lastError = why;
    // Only the data socket goes here. The control connection stays open unless the caller dropped
    // it, as the socket and timeout paths do.
    if (dataSocket) {
        dataSocket->disconnect(this);
        dataSocket->abort();
        dataSocket->deleteLater();
        dataSocket = nullptr;
    }
    finishCurrent(true);
}

void FtpSession::succeed()
{
    if (!current || finishing)
        return;
    finishCurrent(false);
}

// Reported from the event loop, so a receiver may delete the session or queue more commands.
void FtpSession::finishCurrent(bool error)
{
    // finishing blocks fail, succeed and the socket handlers until the queued report has run.
    finishing = true;
    idle.stop();
    if (stage != Closing)
        stage = Idle;
    const quint32 at = epoch;
    QMetaObject::invokeMethod(
        this,
        [this, at, error] {
            if (at != epoch || !current)
                return;
            // The queue is cleared before commandFinished is emitted, so commands queued by a
            // receiver of that signal survive the failure.
            if (error)
                queue.clear();
            QPointer<FtpSession> self(this);
            emit commandFinished(current->id, error);
            // The receiver may have deleted the session or aborted it, and either way nothing more
            // may run.
            if (!self || at != epoch)
                return;
            current.reset();
            finishing = false;
            // done is emitted only once the queue is empty after this command.
            if (queue.isEmpty()) {
                emit done(error);
                return;
            }
            startNext();
        },
        Qt::QueuedConnection);
}

void FtpSession::controlReadable()
{
    if (!control)
        return;
    controlBuffer += control->read(control->bytesAvailable());
    // Any bytes from the server restart the silence timer while a command is running.
    if (current && !finishing)
        idle.start();
    int from = 0;
    // The loop checks control because handling a reply can drop the connections, which also clears
    // controlBuffer.
    while (control) {
        const int end = controlBuffer.indexOf('\n', from);
        if (end < 0)
            break;
        QByteArray line = controlBuffer.mid(from, end - from);
        from = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (replyCode) {
            // Inside a multi-line reply only "<code> " ends it; other lines may even start with digits.
            if (line.size() >= 4 && line.startsWith(QByteArray::number(replyCode)) && line[3] == ' ') {
                const int code = replyCode;
                replyCode = 0;
                handleReply(code, replyText + '\n' + line);
            } else if (replyText.size() + line.size() > maxReplyBytes) {
                dropConnections();
                fail(tr("The server's reply is too long"));
            } else {
                replyText += '\n' + line;
            }
            continue;
        }
        if (!isThreeDigits(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
            if (current && !finishing) {
                dropConnections();
                fail(tr("The server sent a malformed reply"));
            }
            break;
        }
        // A bare "230" with nothing after the code is a complete single-line reply.
        const int code = line.left(3).toInt();
        if (line.size() > 3 && line[3] == '-') {
            replyCode = code;
            replyText = line;
        } else {
            handleReply(code, line);
        }
    }
    if (!control) {
        controlBuffer.clear();
        return;
    }
    // Consumed lines are removed and an unfinished tail is kept; a tail longer than maxReplyBytes
    // without a line end fails the command.
    controlBuffer.remove(0, from);
    if (controlBuffer.size() > maxReplyBytes) {
        dropConnections();
        fail(tr("The server's reply is too long"));
    }
}

void FtpSession::handleReply(int code, const QByteArray& text)
{
    if (!current || finishing)
        return;  // a late or unasked reply (a "421" before closing, say)
    // The first digit gives the reply kind: 1 preliminary, 2 done, 3 more needed, 4 or 5 refused.
    const int kind = code / 100;
    const QString why = QString::fromUtf8(text).trimmed();
    switch (stage) {
    case Greeting:
        if (kind == 1)
            return;
        if (kind == 2)
            succeed();
        else
            fail(why);
        return;
    case User:
        if (kind == 2) {
            succeed();
        } else if (code == 331) {
            stage = Pass;
            sendLine("PASS " + current->password.toUtf8());
        } else {
            fail(why);
        }
        return;
    case Pass:
        if (kind == 2)
            succeed();
        else
            fail(why);
        return;
    case TypeSet:
        if (kind != 2) {
            fail(why);
        } else if (epsvRefused) {
            stage = Pasv;
            sendLine("PASV");
        } else {
            stage = Epsv;
            sendLine("EPSV");
        }
        return;
    case Epsv: {
        if (code == 229) {
            // "229 Entering Extended Passive Mode (|||6446|)"
            const int open = text.indexOf('('), shut = text.lastIndexOf(')');
            if (open >= 0 && shut > open + 1) {
                const QByteArray inner = text.mid(open + 1, shut - open - 1);
                // The delimiter is the first character inside the parentheses. For "|||6446|",
                // splitting on '|' gives "", "", "", "6446", "", five parts, and parts[3] is the
                // port.
                const QList<QByteArray> parts = inner.split(inner[0]);
                bool ok = false;
                const int port = parts.size() == 5 ? parts[3].toInt(&ok) : 0;
                if (ok && port > 0 && port < 65536) {
                    openDataConnection(quint16(port));
                    return;
                }
            }
            fail(tr("The server named no data port"));
        } else if (kind == 5 || kind == 4) {
            epsvRefused = true;
            stage = Pasv;
            sendLine("PASV");
        } else {
            fail(why);
        }
        return;
    }
    case Pasv: {
        if (code != 227) {
            fail(why);
            return;
        }
        // The address in the reply is ignored: data goes to the host the control connection reached.
        static const QRegularExpression numbers(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
        const QRegularExpressionMatch m = numbers.match(QString::fromLatin1(text.mid(3)));
        const int high = m.hasMatch() ? m.captured(5).toInt() : -1;
        const int low = m.hasMatch() ? m.captured(6).toInt() : -1;
        // Only the last two of the six numbers are used. For example, 19 and 137 give port
        // 19*256+137 = 5001.
        const int port = high * 256 + low;
        if (high < 0 || high > 255 || low < 0 || low > 255 || port == 0) {
            fail(tr("The server named no data port"));
            return;
        }
        openDataConnection(quint16(port));
        return;
    }
    // A 1xx reply such as "150" keeps waiting. A 2xx reply is recorded, and the command completes
    // only once the data socket has also closed, in whichever order the two arrive.
    case DataConnecting:
    case Transfer:
        if (kind == 1)
            return;
        if (kind == 2) {
            finalReplySeen = true;
            checkTransferDone();
        } else {
            fail(why);
        }
        return;
    case Idle:
    case Closing:
        return;
    }
}

void FtpSession::openDataConnection(quint16 port)
{
    // LIST or RETR goes out only after the data socket connects, so the server already has a data
    // connection when it starts sending.
    stage = DataConnecting;
    dataSocket = new QTcpSocket(this);
    // Small reads reuse the same memory; reading whatever the kernel holds allocates afresh each time.
    dataSocket->setReadBufferSize(dataReadBuffer);
    connect(dataSocket, &QTcpSocket::connected, this, [this] {
        if (!current || finishing)
            return;
        stage = Transfer;
        const QByteArray path = current->path.toUtf8();
        if (current->command == List)
            sendLine(path.isEmpty() ? QByteArrayLiteral("LIST") : "LIST " + path);
        else
            sendLine("RETR " + path);
    });
    connect(dataSocket, &QTcpSocket::readyRead, this, &FtpSession::dataReadable);
    connect(dataSocket, &QTcpSocket::disconnected, this, &FtpSession::dataClosed);
    connect(dataSocket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // A remote close during Transfer is the normal end of the data. While the socket is still
        // connecting, the same error fails the command.
        if (e == QAbstractSocket::RemoteHostClosedError && stage == Transfer)
            return;  // the normal end of the data; disconnected() follows
        if (current && !finishing)
            fail(dataSocket ? dataSocket->errorString() : tr("The data connection failed"));
    });
    dataSocket->connectToHost(peer, port);
}

void FtpSession::dataReadable()
{
    if (!dataSocket || !current || finishing)
        return;
    idle.start();
    if (current->command == List) {
        // readAll() would keep pulling from the kernel and grow its array step by step; take what
        // the socket holds in one piece instead.
        QByteArray bytes = dataSocket->read(dataSocket->bytesAvailable());
        // Example: with a limit of 1000, 900 bytes already seen and 300 arriving, only 100 are
        // kept, seen reaches 1000, and the listing is cut.
        const bool overLimit = listingLimit > 0 && listingSeen + bytes.size() > listingLimit;
        if (overLimit)
            bytes.truncate(int(listingLimit - listingSeen));
        listingSeen += bytes.size();
        QPointer<FtpSession> self(this);
        if (!bytes.isEmpty())
            listingBytes(bytes, false);
        // A listInfo receiver may delete the session, so the cut happens only if it still exists.
        if (overLimit && self)
            cutListing();
        return;
    }
    if (dataSocket->bytesAvailable() <= 0)
        return;
    QPointer<FtpSession> self(this);
    emit readyRead();
    // A full socket buffer stops reading, and with it the news of the data's end: keep unread
    // bytes here instead.
    if (self && !streamed && dataSocket && current && !finishing && dataSocket->bytesAvailable() >= dataReadBuffer)
        data += dataSocket->read(dataSocket->bytesAvailable());
}

void FtpSession::dataClosed()
{
    if (!dataSocket || !current || finishing)
        return;
    QPointer<FtpSession> self(this);
    // Bytes that arrived with the close are handled first.
    dataReadable();
    if (!self || !dataSocket || !current || finishing)
        return;
    if (current->command == List) {
        // Flushing parses a last listing line that has no line end.
        listingBytes(QByteArray(), true);
    } else if (dataSocket->bytesAvailable() > 0) {
        // Nobody read it yet: keep it past the socket's end.
        data += dataSocket->read(dataSocket->bytesAvailable());
    }
    // A listInfo receiver may have deleted or aborted the session during the flush.
    if (!self || !dataSocket)
        return;
    dataSocket->disconnect(this);
    dataSocket->deleteLater();
    dataSocket = nullptr;
    // The data side is done; checkTransferDone finishes the command if the final reply has already
    // been seen.
    dataDone = true;
    checkTransferDone();
}

void FtpSession::checkTransferDone()
{
    // Both flags are needed, whichever of the reply and the data close comes first.
    if (finalReplySeen && dataDone)
        succeed();
}

void FtpSession::listingBytes(const QByteArray& bytes, bool flush)
{
    QPointer<FtpSession> self(this);
    listingLine += bytes;
    int from = 0;
    for (;;) {
        int end = listingLine.indexOf('\n', from);
        // Example: "abc\ndef" without flush parses "abc" and keeps "def"; with flush, "def" is
        // parsed too.
        if (end < 0) {
            if (!flush || from >= listingLine.size())
                break;
            end = listingLine.size();  // a last line without its line end
        }
        const QByteArray line = listingLine.mid(from, end - from);
        from = end + 1;
        // The first line end after an overlong tail was dropped closes that line, so the text
        // before it is discarded.
        if (skippingLine) {
            skippingLine = false;
            continue;
        }
        FtpEntry entry;
        // Lines FtpEntry cannot read, such as "total 12" or banners, are skipped without a signal.
        if (FtpEntry::parse(line, &entry)) {
            emit listInfo(entry);
            if (!self || !current || finishing)
                return;
        }
    }
    // After a flushed last line, from is one past the end, hence the qMin.
    listingLine.remove(0, qMin(from, listingLine.size()));
    if (listingLine.size() > maxListingLine) {
        listingLine.clear();
        // The unfinished tail is dropped and the rest of its line is skipped when its line end
        // arrives.
        skippingLine = true;
    }
}

// The line cut in two at the bound is dropped. The server is still sending, so the control
// connection cannot be trusted with another command: it goes too.
void FtpSession::cutListing()
{
    if (!current || finishing || current->command != List)
        return;
    listingLine.clear();
    skippingLine = false;
    cut = true;
    // Dropping the control connection makes later queued commands that need it fail with "Not
    // connected".
    dropConnections();
    succeed();
}

void FtpSession::dropConnections()
{
    // Each socket is disconnected from this session first, so aborting it sends nothing to these
    // handlers. It is deleted later because this may run inside one of its own signals.
    for (QTcpSocket** socket : {&dataSocket, &control}) {
        if (!*socket)
            continue;
        (*socket)->disconnect(this);
        (*socket)->abort();
        (*socket)->deleteLater();
        *socket = nullptr;
    }
    // Also clears the reply parsing state, so a new connection starts with no half-read reply.
    controlBuffer.clear();
    replyCode = 0;
    replyText.clear();
}
