#include "filter/patterncache.h"

namespace {
// Edited rules leave stale entries behind; past this many the cache starts over.
const int maxEntries = 200000;
} // namespace

PatternCache& PatternCache::instance()
{
    static PatternCache cache;
    return cache;
}

bool PatternCache::matches(const QString& pattern, const QString& subject)
{
    auto it = compiled.constFind(pattern);
    if (it == compiled.constEnd()) {
        if (compiled.size() >= maxEntries)
            compiled.clear();
        QRegularExpression expression(pattern);
        expression.optimize();
        it = compiled.insert(pattern, expression);
    }
    return it->isValid() && it->match(subject).hasMatch();
}
