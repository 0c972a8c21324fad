#include "geoipcountry.h"

#include <GeoIP.h>

void GeoIPCloser::operator()(GeoIPTag* database) const
{
    GeoIP_delete(database);
}

CountryDatabase openCountryDatabase()
{
    return CountryDatabase(GeoIP_open("./GeoIP.dat", GEOIP_INDEX_CACHE | GEOIP_CHECK_CACHE));
}

QString countryName(GeoIPTag* database, const QString& host)
{
    if (!database)
        return QString();
    const QByteArray address = host.toLatin1();
    // The library's names are ISO-8859-1.
    return QString::fromLatin1(GeoIP_country_name_by_addr(database, address.constData()));
}
