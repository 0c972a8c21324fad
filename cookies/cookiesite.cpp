#include "cookies/cookiesite.h"

#include <QHostAddress>

#include <libpsl.h>

namespace {

// The newest list on the system: the publicsuffix package's file when it is newer than the one
// built into the library, else the built-in one. Loaded once, kept for the program's life.
const psl_ctx_t* suffixList()
{
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

} // namespace

QString cookieSite(const QString& domain)
{
    QString bare = (domain.startsWith(QLatin1Char('.')) ? domain.mid(1) : domain).toLower();
    // The list knows names, not addresses: it would make 127.0.0.1 and 10.0.0.1 one site, "0.1".
    QHostAddress address;
    if (bare.isEmpty() || address.setAddress(bare))
        return bare;
    if (const psl_ctx_t* list = suffixList()) {
        // The answer points into the text asked about.
        const QByteArray name = bare.toUtf8();
        if (const char* registrable = psl_registrable_domain(list, name.constData()))
            return QString::fromUtf8(registrable);
    }
    return bare;
}
