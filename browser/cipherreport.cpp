/*
 * Builds the rich-text report of an https connection: a cipher block, then, only when the peer
 * sent a certificate, its fingerprint, dates, issuer and subject fields and public key. Most lines
 * go through pair(), which pads the label so values line up inside the enclosing pre block and
 * escapes the value. The helpers hold no state beyond the constant rule line.
 */
#include "browser/cipherreport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>

namespace {

// Drawn under each section heading; built once, on first use of the namespace's statics.
const QString ruleLine = QString(61, QLatin1Char('_')) + QStringLiteral("<br>");

// Labels are padded to 32 characters so the values line up; a leading "<br>" does not count.
QString label(const QString& text)
{
    // Example: "<br>Protocol:" is 13 characters, 9 of them counted, so 23 spaces follow; a label
    // of 32 or more counted characters gets none, as qMax stops a negative count.
    const int leading = text.startsWith(QLatin1String("<br>")) ? 4 : 0;
    return text + QString(qMax(0, 32 - (text.size() - leading)), QLatin1Char(' '));
}

// The label is inserted as markup, the value escaped, so a value holding "<" shows as text.
QString pair(const QString& name, const QString& value)
{
    return label(name) + value.toHtmlEscaped();
}

QString fields(const QSslCertificate& certificate, bool issuer)
{
    // Fields appear in this fixed order; a field the certificate lacks adds nothing, not even its
    // label.
    static const QList<QPair<QSslCertificate::SubjectInfo, QString>> names{
        {QSslCertificate::Organization, QStringLiteral("<br>Organization (O):")},
        {QSslCertificate::CommonName, QStringLiteral("<br>Common Name (CN):")},
        {QSslCertificate::LocalityName, QStringLiteral("<br>Locality Name (L):")},
        {QSslCertificate::OrganizationalUnitName, QStringLiteral("<br>Organizational Unit Name (OU):")},
        {QSslCertificate::CountryName, QStringLiteral("<br>Country Name (C):")},
        {QSslCertificate::StateOrProvinceName, QStringLiteral("<br>State or Province (ST):")},
        {QSslCertificate::DistinguishedNameQualifier, QStringLiteral("<br>Distinguished Name Qualifier:")},
        {QSslCertificate::SerialNumber, QStringLiteral("<br>Certificate's Serial Number:")},
        {QSslCertificate::EmailAddress, QStringLiteral("<br>Email address:")},
    };
    QString text;
    for (const auto& field : names) {
        // A field with several values has them run together with no separator.
        const QStringList values =
            issuer ? certificate.issuerInfo(field.first) : certificate.subjectInfo(field.first);
        if (!values.isEmpty())
            text += pair(field.second, values.join(QString()));
    }
    return text;
}

} // namespace

QString cipherReport(const QUrl& url, const QSslConfiguration& configuration, const QSslCipher& cipher)
{
    QString report = QStringLiteral("<pre>");
    // Without a cipher the warning replaces the host and cipher lines, but the certificate part
    // below is still added.
    if (cipher.isNull()) {
        report += QStringLiteral("<b style=\"color:red\">!!!WARNING!!! NO CIPHER FOUND! POSSIBLY USING NULL CIPHER!!!</b>");
    } else {
        // The host is shown decoded, so an internationalised name appears in its readable form,
        // then escaped.
        report += url.host(QUrl::FullyDecoded).toHtmlEscaped() + QStringLiteral("<br>");
        report += QStringLiteral("<br><b>Cipher Info</b><br>") + ruleLine;
        report += pair(QStringLiteral("Cipher:"), cipher.name());
        report += pair(QStringLiteral("<br>Protocol:"), cipher.protocolString());
        report += pair(QStringLiteral("<br>Authentication:"), cipher.authenticationMethod());
        report += pair(QStringLiteral("<br>Encryption:"), cipher.encryptionMethod());
        report += pair(QStringLiteral("<br>Key exchange:"), cipher.keyExchangeMethod());
        // Shown as used/supported, for example "256/256".
        report += pair(QStringLiteral("<br>Bits (used/supported):"),
                       QString::number(cipher.usedBits()) + QLatin1Char('/') + QString::number(cipher.supportedBits()));
    }

    const QSslCertificate certificate = configuration.peerCertificate();
    if (!certificate.isNull()) {
        // The SHA-1 digest is 20 bytes, so 40 upper-case hex digits, split below into 20 pairs
        // joined as "AB:CD:...".
        const QByteArray digest = certificate.digest(QCryptographicHash::Sha1).toHex().toUpper();
        QStringList pairs;
        for (int i = 0; i < digest.size(); i += 2)
            pairs << QString::fromLatin1(digest.mid(i, 2));
        report += QStringLiteral("<br><br><b>Certificate Info</b><br>") + ruleLine;
        report += pair(QStringLiteral("Fingerprint:"), pairs.join(QLatin1Char(':')));
        report += pair(QStringLiteral("<br>Version:"), QString::fromLatin1(certificate.version()));
        report += pair(QStringLiteral("<br>Serial Number:"), QString::fromLatin1(certificate.serialNumber()));
        report += pair(QStringLiteral("<br>Effective date:"), certificate.effectiveDate().toString(Qt::TextDate));
        report += pair(QStringLiteral("<br>Expiry date:"), certificate.expiryDate().toString(Qt::TextDate));
        report += pair(QStringLiteral("<br>Blacklisted:"),
                       certificate.isBlacklisted() ? QStringLiteral("Yes") : QStringLiteral("No")) +
                  QLatin1Char('\n');

        report += QStringLiteral("<br><b>Issuer Info</b>") + fields(certificate, true);
        report += QStringLiteral("<br><br><b>Subject Info</b>") + fields(certificate, false);

        const QSslKey key = certificate.publicKey();
        if (!key.isNull()) {
            // For an algorithm other than RSA or DSA the kind stays empty, giving a heading such
            // as "(256 bit )".
            QString kind;
            if (key.algorithm() == QSsl::Rsa)
                kind = QStringLiteral("RSA");
            else if (key.algorithm() == QSsl::Dsa)
                kind = QStringLiteral("DSA");
            report += QStringLiteral("<br><br><b>Public Key Info (") + QString::number(key.length()) +
                      QStringLiteral(" bit ") + kind + QStringLiteral(")</b><br>") + ruleLine +
                      QString::fromLatin1(key.toPem());
        }
    }
    report += QStringLiteral("</pre>");
    return report;
}
