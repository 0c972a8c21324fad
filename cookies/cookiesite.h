#ifndef COOKIESITE_H
#define COOKIESITE_H

#include <QString>

// The site a cookie domain belongs to: its registrable domain, the public suffix and one label
// more, from the system's public suffix list ("www.example.co.uk" and ".example.co.uk" give
// "example.co.uk"). An IP address, and a name that is a public suffix itself ("localhost"), is a
// site of its own. Lower case, without a leading dot.
QString cookieSite(const QString& domain);

#endif // COOKIESITE_H
