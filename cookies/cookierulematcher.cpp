#include "cookies/cookierulematcher.h"

#include "filter/literalreader.h"

#include <QAbstractItemModel>
#include <QSet>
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

std::atomic<quint64> workerCompiles{0};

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
    refreshTimer.setSingleShot(true);
    refreshTimer.setInterval(0);
    connect(&refreshTimer, &QTimer::timeout, this, [this] {
        if (dirty)
            refresh();
    });
    refreshTimer.start();
    QAbstractItemModel* model = tree->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsMoved, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::layoutChanged, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::dataChanged, this, &CookieRuleMatcher::dataChanged);
}

CookieRuleMatcher::~CookieRuleMatcher()
{
    // At quit the build is cancelled, not waited for: each thread ends after its current pattern.
    cancelBuild();
    for (auto& builder : builders)
        builder.first.join();
}

void CookieRuleMatcher::rowsChanged()
{
    dirty = true;
    refreshTimer.start();
}

quint64 CookieRuleMatcher::compiledByWorkers()
{
    return workerCompiles.load(std::memory_order_relaxed);
}

int CookieRuleMatcher::compiledPatterns() const
{
    int count = 0;
    for (const auto& pattern : compiled)
        count += pattern->expression ? 1 : 0;
    return count;
}

void CookieRuleMatcher::cancelBuild()
{
    if (build)
        build->cancelled.store(true, std::memory_order_relaxed);
    build.reset();
    taken = 0;
}

void CookieRuleMatcher::startBuild()
{
    takeBuilt();
    cancelBuild();
    // Threads that are done are let go; a cancelled one ends after one pattern.
    for (auto it = builders.begin(); it != builders.end();) {
        if (it->second->finished.load(std::memory_order_acquire)) {
            it->first.join();
            it = builders.erase(it);
        } else {
            ++it;
        }
    }

    auto next = std::make_shared<Build>();
    QSet<const Pattern*> queued;
    auto queue = [&](const Rule& rule) {
        for (Pattern* pattern : rule.patterns) {
            if (!pattern->empty && !pattern->expression && !queued.contains(pattern)) {
                queued.insert(pattern);
                next->texts.push_back(pattern->text);
            }
        }
    };
    // Rows no literal narrows are tried for every cookie: they come first.
    for (int row : unfiled)
        queue(rules[size_t(row)]);
    for (const Rule& rule : rules)
        queue(rule);
    if (next->texts.empty())
        return;
    next->made.resize(next->texts.size());
    build = next;
    builders.emplace_back(std::thread([next] {
        for (size_t i = 0; i < next->texts.size(); ++i) {
            if (next->cancelled.load(std::memory_order_relaxed))
                break;
            std::unique_ptr<BoundedPattern> made(new BoundedPattern(next->texts[i]));
            made->isValid(); // compiles it
            workerCompiles.fetch_add(1, std::memory_order_relaxed);
            next->made[i] = std::move(made);
            next->ready.store(i + 1, std::memory_order_release);
        }
        next->finished.store(true, std::memory_order_release);
    }), next);
}

void CookieRuleMatcher::takeBuilt()
{
    if (!build)
        return;
    const size_t ready = build->ready.load(std::memory_order_acquire);
    for (; taken < ready; ++taken) {
        const auto found = compiled.constFind(build->texts[taken]);
        if (found == compiled.constEnd() || found.value()->expression)
            continue; // no longer held, or already compiled on the spot
        Pattern* pattern = found.value().get();
        pattern->expression = std::move(build->made[taken]);
        pattern->valid = pattern->expression->isValid();
        if (!pattern->valid)
            pattern->literal.clear();
    }
    if (taken == build->texts.size())
        build.reset();
}

void CookieRuleMatcher::dataChanged(const QModelIndex&, const QModelIndex&, const QVector<int>& roles)
{
    // Tooltips and icons set while painting change no decision.
    if (roles.isEmpty() || roles.contains(Qt::DisplayRole) || roles.contains(Qt::EditRole))
        rowsChanged();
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
                    // The literal alone: compiling every pattern here would hold the first
                    // cookie up for as long as the rules take to build. A literal read from a
                    // pattern that turns out not to compile only makes its row a candidate.
                    slot = std::make_shared<Pattern>();
                    slot->text = text;
                    slot->empty = text.isEmpty();
                    if (!slot->empty)
                        slot->literal = requiredLiteral(text);
                }
            }
            Pattern* pattern = slot.get();
            rule.patterns[size_t(column)] = pattern;
            if (!pattern->empty && pattern->expression && !pattern->valid)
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
    startBuild();
}

void CookieRuleMatcher::compile(Pattern* pattern)
{
    ++onTheSpot;
    pattern->expression.reset(new BoundedPattern(pattern->text));
    pattern->valid = pattern->expression->isValid();
    if (!pattern->valid)
        pattern->literal.clear();
}

bool CookieRuleMatcher::matches(Pattern* pattern, int column, const QString& subject, bool undecidedMatches)
{
    if (pattern->empty)
        return true;
    // Text without the pattern's literal is no match, compiled or not.
    if (!pattern->literal.isEmpty() && !subject.contains(pattern->literal))
        return false;
    if (!pattern->expression)
        compile(pattern);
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
    takeBuilt();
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
