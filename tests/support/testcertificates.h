#pragma once

#include <QPair>
#include <QSslCertificate>
#include <QSslKey>

// A test CA and a server certificate for 127.0.0.1 / localhost, plus a second,
// untrusted self-signed one. Made once per process with the openssl command
// line (RSA 2048, SHA-256, valid from yesterday for 30 days), so no key
// material lives in the repository.
class TestCertificates {
public:
    static bool ensure();  // false, with a qWarning, when they cannot be made
    static QSslCertificate caCertificate();
    static QSslCertificate serverCertificate();
    static QSslKey serverKey();
    // Adds the CA to the default QSslConfiguration, so no TLS question comes up.
    static void trustCa();
    // Self-signed, signed by nobody we trust: for tests that need a TLS error.
    static QSslCertificate selfSignedCertificate();
    static QSslKey selfSignedKey();
    // A certificate for the DNS name `host`, signed by the test CA, and its key; made once per
    // host and process. Both null when they cannot be made.
    static QPair<QSslCertificate, QSslKey> hostCertificate(const QString& host);
    // Certificates for 127.0.0.1 that fail the check in one way each, with their keys; made once
    // per kind and process. Both null when they cannot be made.
    enum Flaw {
        Expired,        // signed by the test CA, its validity ended a month ago
        UnknownIssuer,  // signed by a CA nobody trusts (not self-signed)
        SelfSigned,     // self-signed, another than selfSignedCertificate()
        WeakKey,        // signed by the test CA, a 1024-bit RSA key
        Sha1Signature,  // signed by the test CA with SHA-1
    };
    static QPair<QSslCertificate, QSslKey> flawedCertificate(Flaw flaw);
    // Makes `count` keys at once, for the certificates asked for next (each still gets a key of
    // its own): saves a test that needs several of them waiting for one key after the other.
    static void prepareKeys(int count);
};
