#include "filter/ftpreply.h"

#include <QMetaObject>

#include <limits>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

#include "ftp/ftpsession.h"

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

bool holdsLineBreak(const QString& path)
{
    return path.contains(QLatin1Char('\r')) || path.contains(QLatin1Char('\n')) || path.contains(QChar(0));
}

} // namespace

FtpReply::FtpReply(const QUrl& url) : QNetworkReply(nullptr), ftp(new FtpSession(this)), offset(0)
{
    connect(ftp, &FtpSession::listInfo, this, &FtpReply::processListInfo);
    connect(ftp, &FtpSession::readyRead, this, &FtpReply::processData);
    connect(ftp, &FtpSession::commandFinished, this, &FtpReply::processCommand);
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

qint64 FtpReply::bytesAvailable() const
{
    return content.size() - offset;
}

qint64 FtpReply::readData(char* data, qint64 maxSize)
{
    if (offset >= content.size())
        return -1;
    const qint64 count = qMin(maxSize, content.size() - offset);
    memcpy(data, content.constData() + offset, size_t(count));
    offset += count;
    return count;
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
    items.append(urlInfo);
}

void FtpReply::processData()
{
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
    if (error) {
        fail(ContentNotFoundError, QStringLiteral("Unknown command"));
        return;
    }
    const QString path = url().path(QUrl::FullyDecoded);
    switch (ftp->currentCommand()) {
    case FtpSession::ConnectToHost:
        ftp->login();
        break;
    case FtpSession::Login:
        ftp->list(path);
        break;
    case FtpSession::List:
        if (namesTheFile()) {
            // The listing told the size: one allocation instead of a growing body.
            if (items.first().size() > 0 && items.first().size() <= reserveLimit)
                reserveBody(content, items.first().size());
            ftp->get(path);
        } else {
            setListContent();
        }
        break;
    case FtpSession::Get:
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
void FtpReply::fail(NetworkError code, const QString& text)
{
    if (isFinished())
        return;
    ftp->abort();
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
    setHeader(QNetworkRequest::ContentLengthHeader, content.size());
    setFinished(true);
    emit readyRead();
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

    // A password in the address is never used, and never written into the page.
    QString page;
    page.reserve(400 + items.size() * 160);
    page += QStringLiteral("<html><head><title>") + url().toString(QUrl::RemovePassword).toHtmlEscaped() +
            QStringLiteral("</title><style type=\"text/css\">  th { background-color: #aaaaaa; color: black }\n"
                           "  table { border: solid 1px #aaaaaa }\n"
                           "  tr.odd { background-color: #dddddd; color: black\n }\n"
                           "  tr.even { background-color: white; color: black\n }\n"
                           "  </style></head><body><h1>Listing for ") +
            dir.path(QUrl::FullyDecoded).toHtmlEscaped() +
            QStringLiteral("</h1><table align=\"center\" cellspacing=\"0\" width=\"90%\">"
                           "<tr><th>Name</th><th>Size</th></tr>");

    const QUrl parent = dir.resolved(QUrl(QStringLiteral("..")));
    if (parent.isParentOf(dir)) {
        page += QStringLiteral("<tr><td><strong><a href=\"") + parent.toString(QUrl::RemovePassword).toHtmlEscaped() +
                QStringLiteral("\">Parent directory</a></strong></td><td></td></tr>");
    }

    bool odd = true;
    for (const FtpEntry& item : qAsConst(items)) {
        // One path segment each: a name like "javascript:x" or "a/b" stays a name in this folder.
        const QUrl child = dir.resolved(QUrl::fromEncoded(QUrl::toPercentEncoding(item.name())));
        page += odd ? QStringLiteral("<tr class=\"odd\">") : QStringLiteral("<tr class=\"even\">");
        odd = !odd;
        page += QStringLiteral("<td><a href=\"") + child.toString(QUrl::RemovePassword).toHtmlEscaped() + QStringLiteral("\">") +
                item.name().toHtmlEscaped() + QStringLiteral("</a></td>");
        if (item.isFile())
            page += QStringLiteral("<td>") + sizeText(item.size()) + QStringLiteral("</td></tr>");
        else
            page += QStringLiteral("<td></td></tr>");
    }
    page += QStringLiteral("</table></body></html>");

    content = page.toUtf8();
    setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/HTML; charset=UTF-8"));
    deliver();
}
