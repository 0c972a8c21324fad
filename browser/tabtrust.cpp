#include "browser/tabtrust.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSettings>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "browser/tabdiskcache.h"
#include "filter/mynetworkaccessmanager.h"
#include "shell/mainwindow.h"
#include "ui_mainwindow.h"

namespace {
// Set on a reply whose certificate failed.
const char* const certificateErrorsProperty = "brindlewickCertificateErrors";
// Replies that may wait at once for the answer to the open certificate question.
const int maxWaitingReplies = 16;
// One certificate question on screen in the whole window, whichever tab asked it; replies
// presenting a certificate meanwhile wait for its answer.
QPointer<QMessageBox> openQuestion;
int waitingReplies = 0;
// Some page of the process got content over a connection a Yes trusted since the engine's memory
// cache was last emptied.
bool trustedContentInMemory = false;

// What a question about a certificate is remembered by: the certificate, or the reply's own
// when the error names none.
QByteArray certificateKey(const QSslError& error, QNetworkReply* reply)
{
    QSslCertificate certificate = error.certificate();
    if (certificate.isNull())
        certificate = reply->sslConfiguration().peerCertificate();
    return certificate.digest(QCryptographicHash::Sha256);
}

// The signature algorithm as the TLS library names it, or null.
QString signatureAlgorithm(const QSslCertificate& certificate)
{
    static const QRegularExpression line(QStringLiteral("Signature Algorithm: ([^\\s]{1,80})"));
    return line.match(certificate.toText()).captured(1);
}

// Qt names no reason for a certificate refused for a weak key or a weak signature ("Unknown
// error"): the certificate itself tells it.
QString errorLine(const QSslError& error)
{
    const QSslCertificate certificate = error.certificate();
    if (error.error() != QSslError::UnspecifiedError || certificate.isNull())
        return error.errorString();
    QStringList reasons;
    const QSslKey key = certificate.publicKey();
    const bool rsaOrDsa = key.algorithm() == QSsl::Rsa || key.algorithm() == QSsl::Dsa;
    if (!key.isNull() && ((rsaOrDsa && key.length() < 2048) || (key.algorithm() == QSsl::Ec && key.length() < 224))) {
        const QString kind = key.algorithm() == QSsl::Rsa ? QStringLiteral("RSA")
                             : key.algorithm() == QSsl::Dsa ? QStringLiteral("DSA") : QStringLiteral("EC");
        reasons << QStringLiteral("The certificate's key is too weak: %1 bit %2").arg(key.length()).arg(kind);
    }
    const QString signature = signatureAlgorithm(certificate);
    static const QRegularExpression weakDigest(QStringLiteral("^(sha1|md5|md4|md2)"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (weakDigest.match(signature).hasMatch() || signature.startsWith(QLatin1String("dsaWithSHA1")))
        reasons << QStringLiteral("The certificate's signature is too weak: %1").arg(signature);
    return reasons.isEmpty() ? error.errorString() : reasons.join(QLatin1String("; "));
}

// An address as a question names it: whole up to a length a box can show.
QString shownAddress(const QUrl& url)
{
    const QString text = url.toString();
    const int limit = 1000;
    if (text.size() <= limit)
        return text;
    return text.left(limit / 2) + QStringLiteral("...") + text.right(limit / 2);
}

// The host (and a port of its own) whose certificate a question is about.
QString shownHost(const QUrl& url)
{
    QString text = url.host();
    if (text.contains(QLatin1Char(':')))
        text = QLatin1Char('[') + text + QLatin1Char(']');
    if (url.port() != -1)
        text += QLatin1Char(':') + QString::number(url.port());
    const int limit = 1000;
    return text.size() <= limit ? text : text.left(limit / 2) + QStringLiteral("...") + text.right(limit / 2);
}
} // namespace

TabTrust::TabTrust(Browser* tab) : QObject(tab), tab(tab) {}

bool TabTrust::certificateFailed(QNetworkReply* reply)
{
    return reply->property(certificateErrorsProperty).toBool();
}

void TabTrust::replyFinished(QNetworkReply* reply)
{
    Q_UNUSED(reply);
    // The engine may keep what came over a trusted connection for any page of the process.
    if (trustGiven)
        trustedContentInMemory = true;
}

void TabTrust::documentLoadStarted()
{
    loadingLocked = false;
    loadingReplySeen = false;
}

void TabTrust::documentReplyFinished(QNetworkReply* reply, bool loading)
{
    // A redirect is no document: the lock goes by the reply it leads to, if the tab sees one.
    const bool redirect = !reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().isEmpty();
    // A reply over a connection a Yes trusted brings no errors of its own.
    const bool forgiven = !forgivenCertificates.isEmpty() &&
                          forgivenCertificates.contains(
                              reply->sslConfiguration().peerCertificate().digest(QCryptographicHash::Sha256));
    const bool locked = !redirect && !forgiven && !certificateFailed(reply) &&
                        reply->error() == QNetworkReply::NoError && reply->url().scheme() == QLatin1String("https");
    if (loading) {
        loadingLocked = locked;
        loadingReplySeen = !redirect;
    } else if (shownReplyPending) {
        shownLocked = locked;
        shownReplyPending = false;
    }
}

void TabTrust::documentShown(bool committed)
{
    if (!committed)
        return;
    // A document the engine took from its memory cache brought no reply: it gets no lock.
    shownLocked = loadingLocked;
    shownReplyPending = !loadingReplySeen;
    loadingLocked = false;
    loadingReplySeen = false;
}

bool TabTrust::deservesLock(const QUrl& shown) const
{
    return shownLocked && shown.scheme() == QLatin1String("https");
}

void TabTrust::takeDownload(QNetworkReply* reply)
{
    forgetEndedDownloads();
    if (reply)
        downloadReplies.append(reply);
}

bool TabTrust::isDownload(QNetworkReply* reply) const
{
    return std::any_of(downloadReplies.cbegin(), downloadReplies.cend(),
                       [reply](const QPointer<QNetworkReply>& taken) { return taken == reply; });
}

void TabTrust::mainFrameLoadStarted()
{
    ++document;
}

bool TabTrust::anyQuestionOpen()
{
    return openQuestion || waitingReplies > 0;
}

QMessageBox::StandardButton TabTrust::certificateQuestion(const QByteArray& key, const QString& text, bool* asked,
                                                          QNetworkReply* reply)
{
    *asked = false;
    const QPointer<TabTrust> self(this);
    const QPointer<QNetworkReply> wanted(reply);
    quint64 askedOn = 0;
    for (;;) {
        askedOn = document;
        if (answersDocument != document) {
            certificateAnswers.clear();
            answersDocument = document;
        }
        const auto known = certificateAnswers.constFind(key);
        if (known != certificateAnswers.constEnd())
            return known.value();
        // One question at a time in the window: a reply waits for the open one, whose answer
        // may be its own. Each waits in a loop of its own, so their number is bounded.
        const QPointer<QMessageBox> open = openQuestion;
        if (!open)
            break;
        if (waitingReplies >= maxWaitingReplies)
            return QMessageBox::NoButton;
        ++waitingReplies;
        QEventLoop wait;
        connect(open, &QDialog::finished, &wait, &QEventLoop::quit);
        connect(open, &QObject::destroyed, &wait, &QEventLoop::quit);
        wait.exec();
        --waitingReplies;
        if (!self || !wanted || tab->isFromLeftPage(wanted))
            return QMessageBox::NoButton;
    }

    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("SSL Error!"), text, QMessageBox::Yes | QMessageBox::No, tab);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    // Ctrl+Q reaches the window from the box too, as from a page's dialog.
    if (tab->mainWindow && tab->mainWindow->ui)
        box->addAction(tab->mainWindow->ui->actionQuit);
    openQuestion = box;
    // Stored as the box closes, so that the replies waiting for it find the answer; the box no
    // longer counts as open then, although its own call returns only once those waiting did.
    QMessageBox* asking = box;
    connect(box, &QDialog::finished, this, [this, key, askedOn, asking](int result) {
        if (openQuestion.data() == asking)
            openQuestion.clear();
        if (answersDocument == askedOn)
            certificateAnswers.insert(key, QMessageBox::StandardButton(result));
    });
    *asked = true;
    const auto answer = QMessageBox::StandardButton(box->exec());
    delete box;
    if (!self)
        return QMessageBox::NoButton;
    return answer;
}

void TabTrust::sslErrors(QNetworkReply* r, const QList<QSslError>& errors)
{
    if (!r)
        return;
    r->setProperty(certificateErrorsProperty, true);
    // A page the tab has left asks nothing: its reply fails.
    if (tab->isFromLeftPage(r))
        return;
    // The question runs a nested loop: the page may navigate and drop the reply, or the tab
    // may close, before it is answered.
    const QPointer<QNetworkReply> reply(r);
    const QPointer<TabTrust> self(this);
    auto ask = [&] {
        QString message = QStringLiteral("The following SSL errors occured:\n\n");
        bool onlySelfSigned = !errors.isEmpty();
        for (const QSslError& error : errors)
            onlySelfSigned = onlySelfSigned && error.error() == QSslError::SelfSignedCertificate;

        if (!onlySelfSigned) {
            // Forgiving a self-signed certificate would not save this reply. A resource just fails;
            // the page itself shows its errors and goes to plain http only when the user says so.
            if (!tab->isMainPageReply(r))
                return;
            for (const QSslError& error : errors)
                message += QLatin1Char('\t') + errorLine(error) + QLatin1Char('\n');
            bool asked = false;
            // After a redirect this is the target's address, not the one asked for.
            QUrl plain = r->url();
            plain.setScheme(QStringLiteral("http"));
            const auto answer = certificateQuestion(
                "http:" + certificateKey(errors.value(0), r),
                message + QStringLiteral("\nThe page cannot be loaded securely. Load it unencrypted over plain http?") +
                    QStringLiteral("\n\n") + shownAddress(plain),
                &asked, r);
            if (!self || (reply && tab->isFromLeftPage(reply)))
                return;
            if (asked && answer == QMessageBox::Yes)
                tab->webView()->load(plain);
        } else {
            QList<QSslError> shown;
            for (const QSslError& error : errors) {
                message += QLatin1Char('\t') + errorLine(error) + QLatin1Char('\n');
                shown << error;
                bool asked = false;
                // The certificate may be an image's of another host than the page's.
                const auto answer = certificateQuestion(
                    certificateKey(error, r),
                    message + QStringLiteral("\nDo you still want to continue?\n\n") + shownHost(r->url()), &asked, r);
                // An answer given after the tab left the page is no answer for it.
                if (!reply || !self || tab->isFromLeftPage(reply))
                    return;
                // Only the errors the user was shown are forgiven, not every error of the reply.
                // The manager keeps them forgiven on its connection to the host until the tab
                // lets go of the manager.
                if (answer == QMessageBox::Yes) {
                    trust(error, reply);
                    reply->ignoreSslErrors(shown);
                }
            }
        }
    };
    ask();
}

void TabTrust::trust(const QSslError& error, QNetworkReply* reply)
{
    trustGiven = true;
    trustedContentInMemory = true;
    forgivenCertificates.insert(certificateKey(error, reply));
    if (auto* cache = qobject_cast<TabDiskCache*>(tab->networkAccessManager()->cache()))
        cache->forgive(reply->url());
}

bool TabTrust::letGo()
{
    if (!trustGiven)
        return false;
    trustGiven = false;
    forgivenCertificates.clear();
    return true;
}

void TabTrust::forgetTrustedContent()
{
    if (!trustedContentInMemory)
        return;
    trustedContentInMemory = false;
    // Every page of the process loses the copies the engine kept; what they show stays.
    QWebSettings::clearMemoryCaches();
}

void TabTrust::forgetEndedDownloads()
{
    downloadReplies.erase(std::remove_if(downloadReplies.begin(), downloadReplies.end(),
                                         [](const QPointer<QNetworkReply>& reply) {
                                             return !reply || reply->isFinished();
                                         }),
                          downloadReplies.end());
}
