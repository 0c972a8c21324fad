/*
 * Makes TLS test certificates once per process by running the openssl command line in temporary
 * directories and keeps the results in one static Material. ensure() runs generate() at most once,
 * creating a CA, a server certificate it signs and a separate self-signed one; every public getter
 * goes through ensure() and returns null values when that failed. hostCertificate() and
 * flawedCertificate() later write the stored CA PEM into a new directory to sign further
 * certificates, and cache each result by host or by flaw. RSA 2048 keys can be made ahead in
 * parallel; makeCertificate() takes one from spareKeys before it falls back to running genrsa
 * itself.
 */
#include "testcertificates.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <QtDebug>

#include <memory>
#include <vector>

namespace {

struct Material {
    // Set by the first ensure() whatever the outcome, so a failed generation is not retried.
    bool tried = false;
    bool ok = false;
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
    QSslCertificate selfSigned;
    QSslKey selfSignedKey;
    QByteArray caPem, caKeyPem;  // kept to sign host certificates later
    // Caches keyed by host name and by Flaw value: a second request returns the stored pair
    // without running openssl.
    QHash<QString, QPair<QSslCertificate, QSslKey>> hosts;
    QHash<int, QPair<QSslCertificate, QSslKey>> flawed;
    QList<QByteArray> spareKeys;  // RSA 2048 keys made ahead, each used by one certificate
};

Material& material()
{
    // Built on first use; all callers share this one object, without locking.
    static Material m;
    return m;
}

// `openssl ca` is used rather than `req -x509` because only it can back-date
// the start of validity, which keeps clock skew from failing a handshake.
const char kOpensslConfig[] = R"([ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = placeholder
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = index.txt
new_certs_dir = .
rand_serial = yes
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
[ policy_any ]
commonName = supplied
organizationName = optional
[ ext_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ ext_server ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# keyCertSign lets it count as its own issuer
[ ext_self ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyCertSign
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
[ ext_host ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:${ENV::TEST_CERT_HOST}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Runs openssl with the temporary directory as working directory, so the config's "dir = ." and
// index.txt resolve there, and with OPENSSL_CONF and TEST_CERT_HOST set; the latter fills the
// subjectAltName of the ext_host section.
class OpensslRunner {
public:
    explicit OpensslRunner(const QString& dir, const QString& certHost = QStringLiteral("localhost")) : m_dir(dir)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OPENSSL_CONF"), dir + QStringLiteral("/openssl.cnf"));
        env.insert(QStringLiteral("TEST_CERT_HOST"), certHost);
        m_env = env;
    }

    bool run(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(m_dir);
        p.setProcessEnvironment(m_env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        // A run fails with a warning when openssl cannot be launched within 30 seconds, or when it
        // crashes, takes over two minutes or exits nonzero, in which case its merged output is
        // logged.
        if (!p.waitForStarted(30000)) {
            qWarning("TestCertificates: cannot run openssl: %s", qPrintable(p.errorString()));
            return false;
        }
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("TestCertificates: openssl %s failed: %s", qPrintable(args.join(QLatin1Char(' '))),
                     p.readAll().constData());
            return false;
        }
        return true;
    }

    QString path(const QString& name) const { return m_dir + QLatin1Char('/') + name; }

    QByteArray read(const QString& name) const
    {
        QFile f(m_dir + QLatin1Char('/') + name);
        // A missing file gives an empty array, which the callers' PEM parsing turns into a null
        // certificate or key.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QString m_dir;
    QProcessEnvironment m_env;
};

// `count` RSA keys of `bits`, made by as many openssl processes at once: a key takes long on a
// loaded machine, and a test that needs several certificates would wait for each in turn.
QList<QByteArray> generateKeys(int count, const QString& bits)
{
    // All processes are started before any is waited for, so they run side by side; a run that
    // fails or whose file cannot be read is skipped, so fewer than count keys may come back. The
    // keys are read before the temporary directory goes away at return.
    QTemporaryDir dir;
    QList<QByteArray> keys;
    if (!dir.isValid())
        return keys;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < count; ++i) {
        runs.push_back(std::make_unique<QProcess>());
        runs.back()->setProcessChannelMode(QProcess::MergedChannels);
        runs.back()->start(QStringLiteral("openssl"),
                           {"genrsa", "-traditional", "-out", dir.filePath(QStringLiteral("%1.key").arg(i)), bits});
    }
    for (int i = 0; i < count; ++i) {
        QProcess& run = *runs[size_t(i)];
        if (!run.waitForFinished(120000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
            continue;
        QFile key(dir.filePath(QStringLiteral("%1.key").arg(i)));
        if (key.open(QIODevice::ReadOnly))
            keys << key.readAll();
    }
    return keys;
}

QString asn1Time(const QDateTime& t)
{
    // Gives the YYMMDDHHMMSSZ form that openssl ca takes for -startdate and -enddate, converted to
    // UTC so the local zone cannot shift it.
    return t.toUTC().toString(QStringLiteral("yyMMddHHmmss")) + QLatin1Char('Z');
}

// Key, request and certificate for `name`; `issuer` empty for a self-signed one.
bool makeCertificate(OpensslRunner& ssl, const QString& name, const QString& subject,
                     const QString& extensions, const QString& issuer, const QDateTime& from,
                     const QDateTime& until, const QString& bits = QStringLiteral("2048"),
                     const QString& digest = QStringLiteral("sha256"))
{
    QList<QByteArray>& spare = material().spareKeys;
    // A pre-made key serves only a 2048-bit request; takeFirst() removes it, so no two
    // certificates share a key.
    if (bits == QLatin1String("2048") && !spare.isEmpty()) {
        QFile key(ssl.path(name + ".key"));
        if (!key.open(QIODevice::WriteOnly) || key.write(spare.takeFirst()) < 0)
            return false;
    } else if (!ssl.run({"genrsa", "-traditional", "-out", name + ".key", bits})) {
        return false;
    }
    // The request carries only subject and key; with copy_extensions = none in the config, the
    // extensions come solely from the section passed to ca below.
    if (!ssl.run({"req", "-new", "-config", "openssl.cnf", "-key", name + ".key", "-subj", subject,
                  "-out", name + ".csr"}))
        return false;
    QStringList args{"ca", "-batch", "-config", "openssl.cnf", "-in", name + ".csr", "-out",
                     name + ".crt", "-extensions", extensions, "-startdate", asn1Time(from),
                     "-enddate", asn1Time(until), "-md", digest, "-notext"};
    // With -selfsign the certificate is signed by its own key; otherwise issuer.crt and issuer.key
    // must already be in the same directory.
    if (issuer.isEmpty())
        args << "-selfsign" << "-keyfile" << name + ".key";
    else
        args << "-cert" << issuer + ".crt" << "-keyfile" << issuer + ".key";
    return ssl.run(args);
}

bool prepare(const QTemporaryDir& dir)
{
    if (!dir.isValid()) {
        qWarning("TestCertificates: no temporary directory: %s", qPrintable(dir.errorString()));
        return false;
    }
    QFile cnf(dir.filePath(QStringLiteral("openssl.cnf")));
    QFile index(dir.filePath(QStringLiteral("index.txt")));
    // index.txt is created empty because openssl ca needs the database file to exist before it
    // records a certificate.
    if (!cnf.open(QIODevice::WriteOnly) || cnf.write(kOpensslConfig) < 0 || !index.open(QIODevice::WriteOnly)) {
        qWarning("TestCertificates: cannot write into %s", qPrintable(dir.path()));
        return false;
    }
    return true;
}

bool generate(Material& m)
{
    QTemporaryDir dir;
    if (!prepare(dir))
        return false;

    OpensslRunner ssl(dir.path());
    // Three spare keys cover the three certificates below, which then need only a request and a
    // signature each.
    m.spareKeys += generateKeys(3, QStringLiteral("2048"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Validity starts a day back to absorb clock skew and ends 29 days from now.
    const QDateTime from = now.addDays(-1);
    const QDateTime until = from.addDays(30);
    // The CA is made first because the server certificate is signed with ca.crt and ca.key.
    if (!makeCertificate(ssl, "ca", "/O=Brindlewick Tests/CN=Brindlewick Test CA", "ext_ca", QString(), from, until)
        || !makeCertificate(ssl, "server", "/O=Brindlewick Tests/CN=127.0.0.1", "ext_server", "ca", from, until)
        || !makeCertificate(ssl, "self", "/O=Untrusted/CN=127.0.0.1", "ext_self", QString(), from, until))
        return false;

    auto cert = [&](const QString& name) {
        const QList<QSslCertificate> certs = QSslCertificate::fromData(ssl.read(name + ".crt"), QSsl::Pem);
        return certs.isEmpty() ? QSslCertificate() : certs.first();
    };
    auto key = [&](const QString& name) {
        return QSslKey(ssl.read(name + ".key"), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    };
    m.ca = cert("ca");
    m.server = cert("server");
    m.serverKey = key("server");
    m.selfSigned = cert("self");
    m.selfSignedKey = key("self");
    // The raw PEM is kept because the temporary directory and its files are removed when
    // generate() returns.
    m.caPem = ssl.read("ca.crt");
    m.caKeyPem = ssl.read("ca.key");
    if (m.ca.isNull() || m.server.isNull() || m.serverKey.isNull() || m.selfSigned.isNull()
        || m.selfSignedKey.isNull()) {
        qWarning("TestCertificates: openssl output could not be loaded");
        return false;
    }
    return true;
}

}  // namespace

bool TestCertificates::ensure()
{
    Material& m = material();
    if (!m.tried) {
        m.tried = true;
        m.ok = generate(m);
        // On failure all partial results are dropped but tried stays true, so later calls return
        // false at once without running openssl again.
        if (!m.ok)
            m = Material{true, false, QSslCertificate(), QSslCertificate(), QSslKey(), QSslCertificate(), QSslKey(),
                         QByteArray(), QByteArray(), {}, {}, {}};
    }
    return m.ok;
}

QSslCertificate TestCertificates::caCertificate()
{
    return ensure() ? material().ca : QSslCertificate();
}

QSslCertificate TestCertificates::serverCertificate()
{
    return ensure() ? material().server : QSslCertificate();
}

QSslKey TestCertificates::serverKey()
{
    return ensure() ? material().serverKey : QSslKey();
}

QSslCertificate TestCertificates::selfSignedCertificate()
{
    return ensure() ? material().selfSigned : QSslCertificate();
}

QSslKey TestCertificates::selfSignedKey()
{
    return ensure() ? material().selfSignedKey : QSslKey();
}

namespace {

// The test CA's certificate and key, written into `dir` to sign with.
bool writeCa(const QTemporaryDir& dir)
{
    const Material& m = material();
    QFile caCert(dir.filePath(QStringLiteral("ca.crt")));
    QFile caKey(dir.filePath(QStringLiteral("ca.key")));
    if (!caCert.open(QIODevice::WriteOnly) || caCert.write(m.caPem) < 0 || !caKey.open(QIODevice::WriteOnly)
        || caKey.write(m.caKeyPem) < 0) {
        qWarning("TestCertificates: cannot write into %s", qPrintable(dir.path()));
        return false;
    }
    return true;
}

QPair<QSslCertificate, QSslKey> readPair(const OpensslRunner& ssl, const QString& name)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromData(ssl.read(name + ".crt"), QSsl::Pem);
    const QSslKey key(ssl.read(name + ".key"), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (certs.isEmpty() || key.isNull()) {
        qWarning("TestCertificates: openssl output for %s could not be loaded", qPrintable(name));
        return {};
    }
    return qMakePair(certs.first(), key);
}

}  // namespace

QPair<QSslCertificate, QSslKey> TestCertificates::flawedCertificate(Flaw flaw)
{
    if (!ensure())
        return {};
    Material& m = material();
    // The first request for a flaw runs openssl; later ones return the cached pair.
    auto it = m.flawed.constFind(flaw);
    if (it != m.flawed.constEnd())
        return it.value();

    QTemporaryDir dir;
    // Each call gets a fresh directory with an empty index.txt and the stored CA, so no database
    // state carries over between calls.
    if (!prepare(dir) || !writeCa(dir))
        return {};
    OpensslRunner ssl(dir.path());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool made = false;
    if (flaw == Expired) {
        // Validity ran from 60 to 30 days ago; otherwise this is an ordinary server certificate
        // from the test CA.
        made = makeCertificate(ssl, "flawed", "/O=Brindlewick Tests/CN=127.0.0.1", "ext_server", "ca",
                               now.addDays(-60), now.addDays(-30));
    } else if (flaw == SelfSigned) {
        const QDateTime from = now.addDays(-1);
        made = makeCertificate(ssl, "flawed", "/O=Untrusted Too/CN=127.0.0.1", "ext_self", QString(), from,
                               from.addDays(30));
    } else if (flaw == WeakKey || flaw == Sha1Signature) {
        const QDateTime from = now.addDays(-1);
        // WeakKey asks for 1024 bits, so makeCertificate runs genrsa itself since spare keys are
        // used only for 2048; Sha1Signature keeps a 2048-bit key and changes only the digest.
        made = makeCertificate(ssl, "flawed", "/O=Brindlewick Tests/CN=127.0.0.1", "ext_server", "ca", from,
                               from.addDays(30), flaw == WeakKey ? "1024" : "2048",
                               flaw == WeakKey ? "sha256" : "sha1");
    } else {
        // The remaining flaw, UnknownIssuer, gets a second self-signed CA made here, whose files
        // vanish with the directory, so only the certificate it signed is kept.
        const QDateTime from = now.addDays(-1);
        made = makeCertificate(ssl, "other_ca", "/O=Nobody/CN=Unknown Test CA", "ext_ca", QString(), from,
                               from.addDays(30))
            && makeCertificate(ssl, "flawed", "/O=Nobody/CN=127.0.0.1", "ext_server", "other_ca", from,
                               from.addDays(30));
    }
    if (!made)
        return {};
    const QPair<QSslCertificate, QSslKey> pair = readPair(ssl, "flawed");
    if (pair.first.isNull())
        return {};
    // insert() returns an iterator to the stored pair, so the caller gets exactly the cached
    // value.
    return m.flawed.insert(flaw, pair).value();
}

QPair<QSslCertificate, QSslKey> TestCertificates::hostCertificate(const QString& host)
{
    if (!ensure())
        return {};
    Material& m = material();
    auto it = m.hosts.constFind(host);
    if (it != m.hosts.constEnd())
        return it.value();

    QTemporaryDir dir;
    if (!prepare(dir) || !writeCa(dir))
        return {};
    // The host name goes in through TEST_CERT_HOST, which the ext_host section puts into the
    // subjectAltName as a DNS name.
    OpensslRunner ssl(dir.path(), host);
    const QDateTime from = QDateTime::currentDateTimeUtc().addDays(-1);
    if (!makeCertificate(ssl, "host", "/O=Brindlewick Tests/CN=" + host, "ext_host", "ca", from, from.addDays(30)))
        return {};
    const QList<QSslCertificate> certs = QSslCertificate::fromData(ssl.read("host.crt"), QSsl::Pem);
    const QSslKey key(ssl.read("host.key"), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (certs.isEmpty() || key.isNull()) {
        qWarning("TestCertificates: openssl output for %s could not be loaded", qPrintable(host));
        return {};
    }
    return m.hosts.insert(host, qMakePair(certs.first(), key)).value();
}

void TestCertificates::prepareKeys(int count)
{
    if (!ensure())
        return;
    Material& m = material();
    // Only the shortfall is made: with one spare key and count 4, three new keys are generated.
    if (m.spareKeys.size() < count)
        m.spareKeys += generateKeys(count - m.spareKeys.size(), QStringLiteral("2048"));
}

void TestCertificates::trustCa()
{
    if (!ensure())
        return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Skips the update when the CA is already present, so repeated calls add no duplicates.
    if (conf.caCertificates().contains(material().ca))
        return;
    conf.addCaCertificate(material().ca);
    QSslConfiguration::setDefaultConfiguration(conf);
}
