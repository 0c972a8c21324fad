#include "filter/boundedpattern.h"

#include <QRegularExpression>
#include <QStringList>

namespace BoundedPattern {

QString bounded(const QString& pattern, int limit, bool interpreted)
{
    static const QStringList startItems{
        "UTF", "UTF8", "UCP", "NOTEMPTY", "NOTEMPTY_ATSTART", "NO_AUTO_POSSESS", "NO_DOTSTAR_ANCHOR", "NO_JIT",
        "NO_START_OPT", "CR", "LF", "CRLF", "ANYCRLF", "ANY", "NUL", "BSR_ANYCRLF", "BSR_UNICODE"};
    static const QRegularExpression limitItem(QStringLiteral("^LIMIT_(MATCH|DEPTH|HEAP|RECURSION)=[0-9]+$"));
    int at = 0;
    while (pattern.midRef(at).startsWith(QLatin1String("(*"))) {
        const int close = pattern.indexOf(QLatin1Char(')'), at + 2);
        if (close < 0)
            break;
        const QString name = pattern.mid(at + 2, close - at - 2);
        if (!startItems.contains(name) && !limitItem.match(name).hasMatch())
            break;
        at = close + 1;
    }
    QString bound = QStringLiteral("(*LIMIT_MATCH=%1)").arg(limit);
    if (interpreted)
        bound.prepend(QStringLiteral("(*NO_JIT)"));
    return QString(pattern).insert(at, bound);
}

} // namespace BoundedPattern
