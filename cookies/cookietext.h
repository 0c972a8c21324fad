#ifndef COOKIETEXT_H
#define COOKIETEXT_H

#include <QNetworkCookie>
#include <QString>

// A cookie's name, "=" and its value as text. The bytes are decoded with their size: a NUL in a
// value is kept, not taken as the end of the text. With `maxBytes` >= 0 at most that many bytes
// of name and value are decoded.
inline QString cookieNameValue(const QNetworkCookie& cookie, int maxBytes = -1)
{
    const QByteArray& name = cookie.name();
    const QByteArray& value = cookie.value();
    int nameBytes = name.size();
    int valueBytes = value.size();
    if (maxBytes >= 0) {
        nameBytes = qMin(nameBytes, maxBytes);
        valueBytes = qMin(valueBytes, maxBytes - nameBytes);
    }
    return QString::fromUtf8(name.constData(), nameBytes) + QLatin1Char('=') +
           QString::fromUtf8(value.constData(), valueBytes);
}

#endif // COOKIETEXT_H
