#include "cookies/cookierulematcher.h"

#include <QAbstractItemModel>
#include <QTreeWidget>

#include <algorithm>

namespace {

inline quint32 gramKey(QChar first, QChar second)
{
    return (quint32(first.unicode()) << 16) | second.unicode();
}

inline quint32 bloomSlot(quint32 key)
{
    return (key * 2654435761u) >> 16;
}

inline bool isAsciiAlnum(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Skips a quantifier at `i`, if any: false when what follows cannot be read for certain.
bool skipQuantifier(const QString& p, int& i, bool* optional, bool* present)
{
    *optional = false;
    *present = false;
    if (i >= p.size())
        return true;
    const QChar q = p.at(i);
    if (q == QLatin1Char('*') || q == QLatin1Char('?')) {
        *optional = true;
        ++i;
    } else if (q == QLatin1Char('+')) {
        ++i;
    } else if (q == QLatin1Char('{')) {
        // Only {n}, {n,} and {n,m}; anything else may be a literal brace, so give up.
        int j = i + 1;
        int digits = 0;
        while (j < p.size() && p.at(j).isDigit() && p.at(j).unicode() < 128) {
            ++j;
            ++digits;
        }
        if (digits == 0)
            return false;
        if (j < p.size() && p.at(j) == QLatin1Char(',')) {
            ++j;
            while (j < p.size() && p.at(j).isDigit() && p.at(j).unicode() < 128)
                ++j;
        }
        if (j >= p.size() || p.at(j) != QLatin1Char('}'))
            return false;
        // {0} or {0,...} makes the atom optional; any other count keeps it, but repeated.
        *optional = p.midRef(i + 1, digits).toInt() == 0;
        i = j + 1;
    } else {
        return true;
    }
    *present = true;
    // Lazy or possessive forms.
    if (i < p.size() && (p.at(i) == QLatin1Char('?') || p.at(i) == QLatin1Char('+')))
        ++i;
    return true;
}

// Moves i from a class's "[" to its closing "]" (or the end); false for a class that holds "[".
bool skipToClassEnd(const QString& p, int& i)
{
    const int n = p.size();
    ++i;
    if (i < n && p.at(i) == QLatin1Char('^'))
        ++i;
    if (i < n && p.at(i) == QLatin1Char(']'))
        ++i;
    while (i < n && p.at(i) != QLatin1Char(']')) {
        if (p.at(i) == QLatin1Char('['))
            return false;
        i += p.at(i) == QLatin1Char('\\') ? 2 : 1;
    }
    return true;
}

} // namespace

QString CookieRuleMatcher::requiredLiteral(const QString& p)
{
    QString best;
    QString run;
    auto flush = [&]() {
        if (run.size() > best.size())
            best = run;
        run.clear();
    };
    int i = 0;
    const int n = p.size();
    while (i < n) {
        const QChar c = p.at(i);
        if (c.isSurrogate())
            return QString();
        bool literal = false;
        QChar value;
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= n)
                return QString();
            const QChar e = p.at(i + 1);
            if (e.unicode() >= 128)
                return QString();
            if (isAsciiAlnum(e)) {
                // Classes and assertions hold no literal; every other letter escape is not read.
                if (!QStringLiteral("dDwWsShHvVbBAzZG").contains(e))
                    return QString();
            } else {
                literal = true;
                value = e;
            }
            i += 2;
        } else if (c == QLatin1Char('[')) {
            if (!skipToClassEnd(p, i) || i >= n)
                return QString();
            ++i;
        } else if (c == QLatin1Char('(')) {
            if (i + 1 < n && (p.at(i + 1) == QLatin1Char('?') || p.at(i + 1) == QLatin1Char('*')))
                return QString();
            // A group may be optional or hold alternatives: its text is passed over.
            int depth = 1;
            ++i;
            while (i < n && depth > 0) {
                const QChar g = p.at(i);
                if (g == QLatin1Char('\\')) {
                    i += 2;
                    continue;
                }
                if (g == QLatin1Char('[')) {
                    if (!skipToClassEnd(p, i))
                        return QString();
                } else if (g == QLatin1Char('(')) {
                    ++depth;
                } else if (g == QLatin1Char(')')) {
                    --depth;
                }
                ++i;
            }
            if (depth > 0)
                return QString();
        } else if (c == QLatin1Char('|') || c == QLatin1Char(')') || c == QLatin1Char('*') ||
                   c == QLatin1Char('+') || c == QLatin1Char('?') || c == QLatin1Char('{')) {
            return QString();
        } else if (c == QLatin1Char('.') || c == QLatin1Char('^') || c == QLatin1Char('$')) {
            ++i;
        } else {
            literal = true;
            value = c;
            ++i;
        }

        bool optional = false;
        bool quantified = false;
        if (!skipQuantifier(p, i, &optional, &quantified))
            return QString();
        if (literal && !optional) {
            run.append(value);
            // A repeated character ends what is known to stand side by side.
            if (quantified)
                flush();
        } else {
            flush();
        }
    }
    flush();
    return best;
}

CookieRuleMatcher::CookieRuleMatcher(QTreeWidget* rules) : QObject(rules), tree(rules)
{
    QAbstractItemModel* model = tree->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsMoved, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::layoutChanged, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::dataChanged, this, &CookieRuleMatcher::dataChanged);
}

CookieRuleMatcher::~CookieRuleMatcher() = default;

void CookieRuleMatcher::rowsChanged()
{
    dirty = true;
}

void CookieRuleMatcher::dataChanged(const QModelIndex&, const QModelIndex&, const QVector<int>& roles)
{
    // Tooltips and icons set while painting change no decision.
    if (roles.isEmpty() || roles.contains(Qt::DisplayRole) || roles.contains(Qt::EditRole))
        dirty = true;
}

void CookieRuleMatcher::refresh()
{
    dirty = false;
    QHash<QString, std::shared_ptr<Pattern>> kept;
    rules.clear();
    unfiled.clear();
    for (auto& column : filed)
        column.clear();
    for (auto& column : bloom)
        column.reset();

    const int count = tree->topLevelItemCount();
    rules.reserve(size_t(count));
    for (int row = 0; row < count; ++row) {
        const QTreeWidgetItem* item = tree->topLevelItem(row);
        Rule rule;
        rule.allows = item->text(0) == QLatin1String("Allowed");
        bool canMatch = true;
        int bestColumn = -1;
        int bestLength = 1;
        for (int column = 0; column < 3; ++column) {
            const QString text = item->text(column + 1);
            std::shared_ptr<Pattern>& slot = kept[text];
            if (!slot) {
                slot = compiled.value(text);
                if (!slot) {
                    slot = std::make_shared<Pattern>();
                    slot->empty = text.isEmpty();
                    if (!slot->empty) {
                        slot->expression.setPattern(text);
                        slot->valid = slot->expression.isValid();
                        if (slot->valid) {
                            slot->expression.optimize();
                            slot->literal = requiredLiteral(text);
                        }
                    }
                }
            }
            Pattern* pattern = slot.get();
            rule.patterns[size_t(column)] = pattern;
            if (!pattern->empty && !pattern->valid)
                canMatch = false;
            if (pattern->literal.size() > bestLength) {
                bestLength = pattern->literal.size();
                bestColumn = column;
            }
        }
        rules.push_back(rule);
        if (!canMatch)
            continue; // a pattern that does not compile matches nothing
        if (bestColumn < 0) {
            unfiled.push_back(row);
            continue;
        }
        const QString& literal = rule.patterns[size_t(bestColumn)]->literal;
        const quint32 key = gramKey(literal.at(0), literal.at(1));
        filed[size_t(bestColumn)][key].push_back(row);
        bloom[size_t(bestColumn)].set(bloomSlot(key));
    }
    compiled.swap(kept);
    seen.assign(rules.size(), 0);
}

bool CookieRuleMatcher::matches(Pattern* pattern, int column, const QString& subject)
{
    if (pattern->empty)
        return true;
    if (!pattern->valid)
        return false;
    if (pattern->stamp[size_t(column)] == stamp)
        return pattern->matched[size_t(column)];
    const bool result = (pattern->literal.isEmpty() || subject.contains(pattern->literal)) &&
                        pattern->expression.match(subject).hasMatch();
    pattern->stamp[size_t(column)] = stamp;
    pattern->matched[size_t(column)] = result;
    return result;
}

CookieRuleMatcher::Verdict CookieRuleMatcher::decide(const QString& domain, const QString& path,
                                                     const QString& nameValue, int* row)
{
    if (dirty)
        refresh();
    if (row)
        *row = -1;
    if (rules.empty())
        return NoRule;
    if (++stamp == 0) {
        // After four billion cookies the stamps start again from a clean slate.
        for (auto& entry : compiled)
            entry->stamp = {{0, 0, 0}};
        std::fill(seen.begin(), seen.end(), 0);
        stamp = 1;
    }

    const std::array<const QString*, 3> subjects{{&domain, &path, &nameValue}};
    candidates.assign(unfiled.begin(), unfiled.end());
    for (size_t column = 0; column < 3; ++column) {
        if (filed[column].isEmpty())
            continue;
        const QString& subject = *subjects[column];
        const QChar* text = subject.constData();
        for (int i = 0; i + 1 < subject.size(); ++i) {
            const quint32 key = gramKey(text[i], text[i + 1]);
            if (!bloom[column].test(bloomSlot(key)))
                continue;
            const auto found = filed[column].constFind(key);
            if (found == filed[column].constEnd())
                continue;
            for (int candidate : *found) {
                if (seen[size_t(candidate)] != stamp) {
                    seen[size_t(candidate)] = stamp;
                    candidates.push_back(candidate);
                }
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());

    for (int candidate : candidates) {
        const Rule& rule = rules[size_t(candidate)];
        bool all = true;
        for (int column = 0; column < 3 && all; ++column)
            all = matches(rule.patterns[size_t(column)], column, *subjects[size_t(column)]);
        if (all) {
            if (row)
                *row = candidate;
            return rule.allows ? Allow : Block;
        }
    }
    return NoRule;
}
