#ifndef CIPHERREPORT_H
#define CIPHERREPORT_H

#include <QSslCipher>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

// The rich-text report of an https page's connection: its cipher, certificate and public key.
// Everything that comes from the peer is escaped, so a certificate cannot add markup.
QString cipherReport(const QUrl& url, const QSslConfiguration& configuration, const QSslCipher& cipher);

#endif // CIPHERREPORT_H
