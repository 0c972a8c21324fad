#include "cookies/cookierulematcher.h"

#include "filter/literalreader.h"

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

} // namespace

QString CookieRuleMatcher::requiredLiteral(const QString& pattern)
{
    Literals found;
    // With alternatives at the top, no one text is held by every match.
    if (!LiteralReader::read(pattern, &found) || found.count() != 1)
        return QString();
    return QString(found.text(0), found.size(0));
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
                        slot->expression.reset(new BoundedPattern(text));
                        slot->valid = slot->expression->isValid();
                        if (slot->valid)
                            slot->literal = requiredLiteral(text);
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

bool CookieRuleMatcher::matches(Pattern* pattern, int column, const QString& subject, bool undecidedMatches)
{
    if (pattern->empty)
        return true;
    if (!pattern->valid)
        return false;
    BoundedPattern::Outcome& outcome = pattern->outcome[size_t(column)];
    if (pattern->stamp[size_t(column)] != stamp) {
        pattern->stamp[size_t(column)] = stamp;
        outcome = !pattern->literal.isEmpty() && !subject.contains(pattern->literal)
                      ? BoundedPattern::NoMatch
                      : pattern->expression->match(subject);
    }
    return outcome == BoundedPattern::Undecided ? undecidedMatches : outcome == BoundedPattern::Match;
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
            all = matches(rule.patterns[size_t(column)], column, *subjects[size_t(column)], !rule.allows);
        if (all) {
            if (row)
                *row = candidate;
            return rule.allows ? Allow : Block;
        }
    }
    return NoRule;
}
