#include "filter/ftpreply.h"

#include <QMetaObject>
#include <QPointer>

#include <limits>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

#include "ftp/ftpsession.h"
#include "shell/directioncontrols.h"

namespace {

const QStringList& sizeUnits()
{
    static const QStringList units{QStringLiteral("bytes"), QStringLiteral("K"),  QStringLiteral("M"),
                                   QStringLiteral("G"),     QStringLiteral("Ti"), QStringLiteral("Pi"),
                                   QStringLiteral("Ei"),    QStringLiteral("Zi"), QStringLiteral("Yi")};
    return units;
}

const qint64 maxContent = std::numeric_limits<int>::max() - 64;
const qint64 reserveLimit = 512LL * 1024 * 1024;

// Large bodies are asked for huge pages: touching 4 KiB pages one fault at a time costs more than
// the transfer itself on a fast link.
void reserveBody(QByteArray& body, qint64 size)
{
    body.reserve(int(size));
#ifdef Q_OS_LINUX
    const quintptr page = 2 * 1024 * 1024;
    const quintptr begin = (quintptr(body.data()) + page - 1) & ~(page - 1);
    const quintptr end = (quintptr(body.data()) + quintptr(size)) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A name as the page shows it: isolated from its neighbours, and without the controls that turn
// its text around ("invoice<U+202E>fdp.exe" would read "invoiceexe.pdf"). Its link keeps it exact.
// A folder's path in the heading is shown the same way.
QByteArray shownName(const QString& name)
{
    QString shown;
    shown.reserve(name.size());
    for (const QChar c : name) {
        if (!isDirectionControl(c.unicode()))
            shown += c;
    }
    return "<bdi>" + shown.toHtmlEscaped().toUtf8() + "</bdi>";
}

bool holdsLineBreak(const QString& path)
{
    return path.contains(QLatin1Char('\r')) || path.contains(QLatin1Char('\n')) || path.contains(QChar(0));
}

} // namespace

FtpReply::FtpReply(const QUrl& url, Delivery delivery)
    : QNetworkReply(nullptr), ftp(new FtpSession(this)), offset(0), delivery(delivery)
{
    connect(ftp, &FtpSession::listInfo, this, &FtpReply::processListInfo);
    connect(ftp, &FtpSession::readyRead, this, &FtpReply::processData);
    connect(ftp, &FtpSession::commandFinished, this, &FtpReply::processCommand);
    ftp->setListingLimit(maxListingBytes);
    ftp->setStreamed(delivery == Streamed);
    setUrl(url);
    setRequest(QNetworkRequest(url));
    setOperation(QNetworkAccessManager::GetOperation);

    // A page could otherwise smuggle FTP commands in through an ftp:// sub-request.
    if (holdsLineBreak(url.path(QUrl::FullyDecoded))) {
        QMetaObject::invokeMethod(
            this, [this] { fail(ContentNotFoundError, QStringLiteral("Unknown command")); }, Qt::QueuedConnection);
        return;
    }
    ftp->connectToHost(url.host(QUrl::FullyDecoded), quint16(url.port(21)));
}

bool FtpReply::isSequential() const
{
    return true;
}

// A streamed file's data stays in the session until it is read.
bool FtpReply::fetching() const
{
    return delivery == Streamed && !isFinished() && ftp->currentCommand() == FtpSession::Get;
}

qint64 FtpReply::bytesAvailable() const
{
    if (error() != NoError)
        return 0;
    return content.size() - offset + (fetching() ? ftp->bytesAvailable() : 0);
}

qint64 FtpReply::readData(char* data, qint64 maxSize)
{
    if (error() != NoError)
        return -1;
    // An empty read comes with no buffer at all (QIODevice::read(0)).
    if (maxSize <= 0 || !data)
        return 0;
    if (offset < content.size()) {
        const qint64 count = qMin(maxSize, content.size() - offset);
        memcpy(data, content.constData() + offset, size_t(count));
        offset += count;
        return count;
    }
    if (fetching()) {
        const qint64 got = ftp->read(data, maxSize);
        if (got > 0)
            streamedBytes += got;
        return qMax<qint64>(got, 0);
    }
    return -1;
}

void FtpReply::abort()
{
    if (isFinished())
        return;
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void FtpReply::setTimeout(int milliseconds)
{
    ftp->setTimeout(milliseconds);
}

void FtpReply::processListInfo(const FtpEntry& urlInfo)
{
    if (isFinished() || !cutReason.isEmpty())
        return;
    const QString& name = urlInfo.name();
    if (name.size() > maxNameBytes || (name.size() > maxNameBytes / 3 && name.toUtf8().size() > maxNameBytes)) {
        ++namesSkipped;
        return;
    }
    if (items.size() >= maxEntries) {
        cutListing(QStringLiteral("it holds more than %1 entries").arg(maxEntries));
        return;
    }
    items.append(urlInfo);
}

// Ended from the event loop: this runs inside the session's own signal.
void FtpReply::cutListing(const QString& why)
{
    cutReason = why;
    ftp->abort();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!isFinished())
                setListContent();
        },
        Qt::QueuedConnection);
}

void FtpReply::processData()
{
    if (isFinished())
        return;
    if (delivery == Streamed) {
        // The reader takes the data from the session as it arrives.
        QPointer<FtpReply> self(this);
        if (!isOpen())
            open(ReadOnly | Unbuffered);
        emit readyRead();
        const QVariant total = header(QNetworkRequest::ContentLengthHeader);
        if (self && !isFinished())
            emit downloadProgress(streamedBytes, total.isValid() ? total.toLongLong() : -1);
        return;
    }
    const qint64 count = ftp->bytesAvailable();
    if (count <= 0)
        return;
    // A QByteArray cannot hold 2 GiB; such a file fails instead of overflowing the body.
    if (content.size() + count > maxContent) {
        // Ended from the event loop: this runs inside the data socket's own signal.
        ftp->abort();
        QMetaObject::invokeMethod(
            this, [this] { fail(ContentNotFoundError, QStringLiteral("Unknown command")); }, Qt::QueuedConnection);
        return;
    }
    const int old = content.size();
    content.resize(old + int(count));
    const qint64 got = ftp->read(content.data() + old, count);
    content.resize(old + int(qMax<qint64>(got, 0)));
}

void FtpReply::processCommand(int, bool error)
{
    if (isFinished())
        return;
    const FtpSession::Command command = ftp->currentCommand();
    if (error) {
        // A folder holding one entry of its own name looks like that file; when the server
        // refuses to send it (a permanent "5xx" before any data), the listing already held is
        // the answer. A transfer that broke off is a failure.
        const bool refused = ftp->errorString().startsWith(QLatin1Char('5'));
        // A download asked for a file, and never gets a page instead.
        if (delivery == Whole && command == FtpSession::Get && refused && content.isEmpty()) {
            setListContent();
            return;
        }
        fail(ContentNotFoundError, QStringLiteral("Unknown command"));
        return;
    }
    const QString path = url().path(QUrl::FullyDecoded);
    switch (command) {
    case FtpSession::ConnectToHost:
        ftp->login();
        break;
    case FtpSession::Login:
        ftp->list(path);
        break;
    case FtpSession::List:
        if (ftp->listingCut() && cutReason.isEmpty())
            cutReason = QStringLiteral("it is longer than %1 MiB").arg(maxListingBytes / (1024 * 1024));
        if (cutReason.isEmpty() && namesTheFile()) {
            const qint64 size = items.first().size();
            // A link is listed with its own size, not its target's: for it only the server's end
            // of the transfer tells when the data are complete.
            const bool sized = items.first().isFile();
            if (sized)
                listed = size;
            if (sized && delivery == Streamed) {
                // The listing told the size: a body that falls short of it is incomplete.
                setHeader(QNetworkRequest::ContentLengthHeader, size);
            } else if (sized && size > 0 && size <= reserveLimit) {
                // One allocation instead of a growing body.
                reserveBody(content, size);
            }
            ftp->get(path);
        } else {
            setListContent();
        }
        break;
    case FtpSession::Get:
        if (delivery == Streamed) {
            // What the data connection held at its end; small, as the connection was paused.
            content = ftp->readAll();
            offset = 0;
            fetchedFile = true;
            streamedBytes += content.size();
            open(ReadOnly | Unbuffered);
            deliver();
            break;
        }
        processData();
        if (!isFinished())
            setContent();
        break;
    default:
        break;
    }
}

// Only an address that names the one entry of its listing is a file; a folder holding a
// single file is still a folder.
bool FtpReply::namesTheFile() const
{
    if (items.size() != 1 || items.first().isDir())
        return false;
    const QString path = url().path(QUrl::FullyDecoded);
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return false;
    const QString name = items.first().name();
    return name == path.section(QLatin1Char('/'), -1) || name == path;
}

// The session goes first, so a receiver may delete the reply as soon as it hears of the end.
// A failed reply has no body, whatever had arrived.
void FtpReply::fail(NetworkError code, const QString& text)
{
    if (isFinished())
        return;
    ftp->abort();
    content = QByteArray();
    offset = 0;
    if (!isOpen())
        open(ReadOnly | Unbuffered);
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    emit error(code);
    QT_WARNING_POP
    emit finished();
}

void FtpReply::deliver()
{
    ftp->abort();
    const qint64 size = delivery == Streamed && fetchedFile ? streamedBytes : content.size();
    if (!(delivery == Streamed && fetchedFile))
        setHeader(QNetworkRequest::ContentLengthHeader, size);
    setFinished(true);
    QPointer<FtpReply> self(this);
    if (delivery == Streamed)
        emit downloadProgress(size, size);
    if (!self)
        return;
    emit readyRead();
    if (self)
        emit finished();
}

void FtpReply::setContent()
{
    open(ReadOnly | Unbuffered);
    deliver();
}

QString FtpReply::sizeText(qint64 bytes)
{
    const QStringList& names = sizeUnits();
    int unit = 0;
    while (bytes / 1024 != 0 && unit + 1 < names.size()) {
        bytes /= 1024;
        ++unit;
    }
    return QString::number(bytes) + QLatin1Char(' ') + names.at(unit);
}

void FtpReply::setListContent()
{
    QUrl dir = url();
    if (!dir.path(QUrl::FullyDecoded).endsWith(QLatin1Char('/')))
        dir.setPath(dir.path(QUrl::FullyDecoded) + QLatin1Char('/'), QUrl::DecodedMode);
    open(ReadOnly | Unbuffered);

    // Built as UTF-8 right away: the page is the largest thing a listing costs.
    // A password in the address is never used, and never written into the page.
    QByteArray page;
    page.reserve(400 + items.size() * 160);
    page += "<html><head><title>" + addressText(url(), QUrl::RemovePassword).toHtmlEscaped().toUtf8() +
            "</title><style type=\"text/css\">  th { background-color: #aaaaaa; color: black }\n"
            "  table { border: solid 1px #aaaaaa }\n"
            "  tr.odd { background-color: #dddddd; color: black\n }\n"
            "  tr.even { background-color: white; color: black\n }\n"
            "  </style></head><body><h1>Listing for " + shownName(dir.path(QUrl::FullyDecoded)) +
            "</h1><table align=\"center\" cellspacing=\"0\" width=\"90%\">"
            "<tr><th>Name</th><th>Size</th></tr>";

    const QUrl parent = dir.resolved(QUrl(QStringLiteral("..")));
    if (parent.isParentOf(dir)) {
        page += "<tr><td><strong><a href=\"" + parent.toString(QUrl::RemovePassword).toHtmlEscaped().toUtf8() +
                "\">Parent directory</a></strong></td><td></td></tr>";
    }

    bool odd = true;
    for (const FtpEntry& item : qAsConst(items)) {
        // One path segment each: a name like "javascript:x" or "a/b" stays a name in this folder.
        const QUrl child = dir.resolved(QUrl::fromEncoded(QUrl::toPercentEncoding(item.name())));
        page += odd ? "<tr class=\"odd\">" : "<tr class=\"even\">";
        odd = !odd;
        page += "<td><a href=\"" + child.toString(QUrl::RemovePassword).toHtmlEscaped().toUtf8() + "\">" +
                shownName(item.name()) + "</a></td>";
        if (item.isFile())
            page += "<td>" + sizeText(item.size()).toUtf8() + "</td></tr>";
        else
            page += "<td></td></tr>";
    }
    if (namesSkipped > 0 && cutReason.isEmpty())
        cutReason = QStringLiteral("%1 names longer than %2 bytes were left out").arg(namesSkipped).arg(maxNameBytes);
    if (!cutReason.isEmpty()) {
        // Plain text, so the reader knows the folder holds more than is shown.
        page += "<tr><td colspan=\"2\">" +
                (QStringLiteral("The listing was cut: ") + cutReason + QLatin1Char('.')).toHtmlEscaped().toUtf8() +
                "</td></tr>";
    }
    page += "</table></body></html>";

    items.clear();
    content = page;
    offset = 0;
    setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/HTML; charset=UTF-8"));
    deliver();
}
