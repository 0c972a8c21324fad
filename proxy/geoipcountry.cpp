#include "geoipcountry.h"

#include <QFileInfo>

#include <GeoIP.h>

namespace {

const char* const databaseFile = "./GeoIP.dat";

// The library reads the whole index into memory; Debian's country file is about 2 MiB.
constexpr qint64 maxDatabaseBytes = qint64(64) << 20;

} // namespace

void GeoIPCloser::operator()(GeoIPTag* database) const
{
    GeoIP_delete(database);
}

CountryDatabase openCountryDatabase()
{
    // Not a regular file (a named pipe would block the open), or far beyond any country
    // database: no database.
    const QFileInfo file(QString::fromLatin1(databaseFile));
    if (!file.isFile() || file.size() > maxDatabaseBytes)
        return CountryDatabase();
    // Silenced: a missing or unreadable database only leaves the countries empty.
    return CountryDatabase(GeoIP_open(databaseFile, GEOIP_INDEX_CACHE | GEOIP_CHECK_CACHE | GEOIP_SILENCE));
}

QString countryName(GeoIPTag* database, const QString& host)
{
    if (!database)
        return QString();
    const QByteArray address = host.toLatin1();
    // The library's names are ISO-8859-1.
    return QString::fromLatin1(GeoIP_country_name_by_addr(database, address.constData()));
}
