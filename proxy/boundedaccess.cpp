/*
 * Puts a counting reply in front of each reply the access manager creates, so that a body is
 * measured and buffered before any reader gets it. createRequest does one of two things. It can
 * return a reply that fails at once, when the scheme is not http or https or the access is already
 * past its budget. Otherwise it sends a copy of the request with compression off and redirects
 * left unfollowed, then wraps the library's reply. Each BoundedReply pulls chunks from its inner
 * reply on readyRead, hands their size to take on the access, and fails once the total passes the
 * budget. The access's begun, bytes and overBudget flags are shared by all of its replies.
 */
#include "proxy/boundedaccess.h"

#include <QTimer>

namespace {

// Compared lowercased, so "HTTPS" passes; an empty or relative scheme fails.
bool fetchedScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Copied from the inner reply in copyMetaData; raw header pairs are copied separately after these.
const QNetworkRequest::KnownHeaders knownHeaders[] = {
    QNetworkRequest::ContentTypeHeader, QNetworkRequest::ContentLengthHeader, QNetworkRequest::LocationHeader,
    QNetworkRequest::LastModifiedHeader, QNetworkRequest::ContentDispositionHeader, QNetworkRequest::SetCookieHeader,
};

const QNetworkRequest::Attribute copiedAttributes[] = {
    QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute,
    QNetworkRequest::RedirectionTargetAttribute, QNetworkRequest::ConnectionEncryptedAttribute,
    QNetworkRequest::SourceIsFromCacheAttribute,
};

} // namespace

BoundedAccess::BoundedAccess(qint64 byteBudget, QObject* parent) : QNetworkAccessManager(parent), budget(byteBudget)
{
}

// The total is shared by every reply of the access. With a budget of 100 and two replies taking 60
// each, the first call returns true (60) and the second false (120), emitting budgetExceeded once.
// Later calls still add and emit receivedBytes, but return false.
bool BoundedAccess::take(qint64 more)
{
    // answerBegun goes out at most once per access, from here or from copyMetaData, whichever
    // comes first.
    if (!begun) {
        begun = true;
        emit answerBegun();
    }
    bytes += more;
    emit receivedBytes(bytes);
    if (bytes <= budget)
        return true;
    if (!overBudget) {
        overBudget = true;
        emit budgetExceeded();
    }
    return false;
}

QNetworkReply* BoundedAccess::createRequest(Operation op, const QNetworkRequest& request, QIODevice* data)
{
    if (!fetchedScheme(request.url()))
        return new BoundedReply(this, op, request, QNetworkReply::ProtocolUnknownError,
                                QStringLiteral("Only http and https are fetched"));
    // Once any reply has passed the budget, later requests are never sent.
    if (overBudget)
        return new BoundedReply(this, op, request, QNetworkReply::OperationCanceledError,
                                QStringLiteral("Past the list pages' byte budget"));
    QNetworkRequest bounded(request);
    // The body as sent: the library would otherwise inflate a compressed one before anyone counts.
    bounded.setRawHeader("Accept-Encoding", "identity");
    // The library hands the redirect back as a reply rather than following it, so copyMetaData
    // sees the target first.
    bounded.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* inner = QNetworkAccessManager::createRequest(op, bounded, data);
    return new BoundedReply(this, inner, op, bounded);
}

BoundedReply::BoundedReply(BoundedAccess* access, QNetworkReply* inner, QNetworkAccessManager::Operation op, const QNetworkRequest& request)
    : QNetworkReply(access), access(access), inner(inner)
{
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
    // Unbuffered: readData serves from this class's own buffer, which bytesAvailable adds to the
    // base count.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The library's HTTP thread reads no further ahead than this.
    inner->setReadBufferSize(BoundedAccess::readBufferBytes);
    connect(inner, &QNetworkReply::metaDataChanged, this, [this] {
        if (!ended)
            copyMetaData();
    });
    connect(inner, &QIODevice::readyRead, this, &BoundedReply::pull);
    connect(inner, &QNetworkReply::finished, this, &BoundedReply::innerFinished);
}

BoundedReply::BoundedReply(QNetworkAccessManager* access, QNetworkAccessManager::Operation op,
                           const QNetworkRequest& request, NetworkError error, const QString& text)
    : QNetworkReply(access)
{
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    fail(error, text);
}

BoundedReply::~BoundedReply()
{
    if (inner) {
        disconnect(inner, nullptr, this, nullptr);
        // Not at once: the access may be deleting its replies one after another right now.
        inner->deleteLater();
    }
}

qint64 BoundedReply::bytesAvailable() const
{
    return buffer.size() + QNetworkReply::bytesAvailable();
}

void BoundedReply::abort()
{
    if (!ended)
        fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

// Once the reply has ended and the buffer is drained, -1 marks the end of data; 0 while still open
// means wait for the next readyRead.
qint64 BoundedReply::readData(char* data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, buffer.size());
    if (n == 0)
        return ended ? -1 : 0;
    memcpy(data, buffer.constData(), size_t(n));
    buffer.remove(0, int(n));
    return n;
}

void BoundedReply::copyMetaData()
{
    const QVariant target = inner->attribute(QNetworkRequest::RedirectionTargetAttribute);
    // Resolved against this reply's url, so a relative redirect keeps http or https and passes.
    if (target.isValid() && !fetchedScheme(url().resolved(target.toUrl()))) {
        fail(ProtocolUnknownError, QStringLiteral("A redirect to a scheme other than http or https"));
        return;
    }
    // access is a QPointer and is null once the access is gone.
    if (access && !access->begun) {
        access->begun = true;
        emit access->answerBegun();
    }
    for (QNetworkRequest::KnownHeaders header : knownHeaders)
        setHeader(header, inner->header(header));
    for (const RawHeaderPair& pair : inner->rawHeaderPairs())
        setRawHeader(pair.first, pair.second);
    for (QNetworkRequest::Attribute attribute : copiedAttributes)
        setAttribute(attribute, inner->attribute(attribute));
    metaDataCopied = true;
    emit metaDataChanged();
}

void BoundedReply::pull()
{
    if (ended)
        return;
    if (!metaDataCopied) {
        copyMetaData();
        if (ended)
            return;
    }
    const QByteArray chunk = inner->readAll();
    if (chunk.isEmpty())
        return;
    // Counted before the engine sees a byte of it.
    if (!access || !access->take(chunk.size())) {
        fail(OperationCanceledError, QStringLiteral("Past the list pages' byte budget"));
        return;
    }
    buffer += chunk;
    emit readyRead();
}

void BoundedReply::innerFinished()
{
    if (ended)
        return;
    // Copies the metadata too, where no byte came before.
    pull();
    if (ended)
        return;
    ended = true;
    // An inner error is passed on only after the remaining data has been pulled into the buffer.
    if (inner->error() != NoError) {
        setError(inner->error(), inner->errorString());
        emit errorOccurred(inner->error());
    }
    setFinished(true);
    emit finished();
}

void BoundedReply::fail(NetworkError code, const QString& text)
{
    ended = true;
    if (inner) {
        // Disconnecting before abort keeps the inner reply's signals from reaching pull or
        // innerFinished; the cleared buffer makes readData return -1 at once.
        disconnect(inner, nullptr, this, nullptr);
        inner->abort();
    }
    buffer.clear();
    setError(code, text);
    setFinished(true);
    // Told from the event loop, never from inside the caller's own handler.
    QTimer::singleShot(0, this, [this, code] {
        emit errorOccurred(code);
        emit finished();
    });
}
