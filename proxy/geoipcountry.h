#ifndef GEOIPCOUNTRY_H
#define GEOIPCOUNTRY_H

#include <QString>

#include <memory>

struct GeoIPTag;

// The country database, released with its holder.
struct GeoIPCloser {
    void operator()(GeoIPTag* database) const;
};
using CountryDatabase = std::unique_ptr<GeoIPTag, GeoIPCloser>;

// "./GeoIP.dat" of the working directory with its index kept in memory and reloaded when the
// file changes; empty when it cannot be opened or is larger than 64 MiB, which is reported
// nowhere. Reads the file: never called on the GUI thread.
CountryDatabase openCountryDatabase();

// The country name of a dotted IPv4 address; empty without a database or for an address it
// does not place.
QString countryName(GeoIPTag* database, const QString& host);

#endif  // GEOIPCOUNTRY_H
