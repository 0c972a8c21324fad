#ifndef DIRECTIONCONTROLS_H
#define DIRECTIONCONTROLS_H

#include <QString>
#include <QUrl>

// Marks, embeddings, overrides and isolates that turn the text around them: a name holding one
// reads otherwise than it is stored ("invoice<U+202E>fdp.exe" reads as a pdf). Names from outside
// drop them before they are shown or proposed.
inline bool isDirectionControl(uint c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// An address as it is shown: its direction controls percent-encoded, so the text reads as the
// address is; parsed again it is the same address. Everything else shows as QUrl writes it.
inline QString addressText(const QUrl& url, QUrl::FormattingOptions options = QUrl::PrettyDecoded)
{
    const QString text = url.toString(options);
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (isDirectionControl(c.unicode()))
            shown += QString::fromLatin1(QString(c).toUtf8().toPercentEncoding());
        else
            shown += c;
    }
    return shown;
}

#endif // DIRECTIONCONTROLS_H
