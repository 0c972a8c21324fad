#ifndef PATTERNCACHE_H
#define PATTERNCACHE_H

#include <QHash>
#include <QRegularExpression>
#include <QString>

// Rule patterns compiled once per distinct text, shared by every tab's filter. The rule trees
// still decide at each request: a changed text is simply a new entry.
class PatternCache
{
public:
    static PatternCache& instance();

    // Unanchored, default options, from offset 0; an invalid pattern never matches (and says nothing).
    bool matches(const QString& pattern, const QString& subject);

private:
    QHash<QString, QRegularExpression> compiled;
};

#endif // PATTERNCACHE_H
