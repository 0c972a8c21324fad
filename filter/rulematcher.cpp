#include "filter/rulematcher.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <vector>

#include "filter/literalindex.h"

namespace {

QHash<const QTreeWidget*, RuleMatcher*>& registry(RuleMatcher::Subject subject)
{
    static QHash<const QTreeWidget*, RuleMatcher*> matchers[2];
    return matchers[subject == RuleMatcher::HostAndPath ? 1 : 0];
}

} // namespace

RuleMatcher* RuleMatcher::of(QTreeWidget* tree, Subject subject)
{
    QHash<const QTreeWidget*, RuleMatcher*>& matchers = registry(subject);
    RuleMatcher* matcher = matchers.value(tree);
    if (!matcher) {
        matcher = new RuleMatcher(tree, subject);
        matchers.insert(tree, matcher);
    }
    return matcher;
}

RuleMatcher::RuleMatcher(QTreeWidget* tree, Subject subject)
    : QObject(tree), tree(tree), subject(subject), dirty(true), index(new LiteralIndex)
{
    QAbstractItemModel* model = tree->model();
    connect(model, &QAbstractItemModel::dataChanged, this, &RuleMatcher::dataChanged);
    connect(model, &QAbstractItemModel::rowsInserted, this, &RuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &RuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsMoved, this, &RuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::layoutChanged, this, &RuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &RuleMatcher::rowsChanged);
}

RuleMatcher::~RuleMatcher()
{
    registry(subject).remove(tree);
    if (prepared.valid())
        delete prepared.get();
}

RuleMatcher::Filing::Filing(const QStringList& patterns, Subject subject) : subject(subject)
{
    // The worker owns everything it touches; the strings are shared read-only.
    index = std::async(std::launch::async, [patterns, subject]() {
        auto* filed = new LiteralIndex;
        filed->rules.reserve(size_t(patterns.size()));
        filed->literals.reserve(size_t(patterns.size()));
        size_t width = kFirstTableSlots;
        while (width < size_t(patterns.size()) * 2)
            width *= 2;
        filed->idSlots.assign(width, -1);
        filed->rowRules.reserve(size_t(patterns.size()));
        // Room for the literals' texts, each cut from its pattern: the pool then fills without
        // being copied as it grows (room never written costs no memory).
        size_t text = 0;
        for (const QString& pattern : patterns)
            text += size_t(pattern.size());
        filed->chars.reserve(text);
        for (const QString& pattern : patterns) {
            const uint hash = patternHash(pattern);
            const int known = filed->findId(pattern, hash);
            filed->rowRules.push_back(known >= 0 ? known : filed->addRule(pattern, subject, hash));
        }
        return filed;
    });
}

RuleMatcher::Filing::Filing(Filing&& other) noexcept
    : subject(other.subject), index(std::move(other.index)), rowOrder(std::move(other.rowOrder))
{
}

RuleMatcher::Filing::~Filing()
{
    if (index.valid())
        delete index.get();
}

void RuleMatcher::Filing::setRowOrder(std::vector<int> order)
{
    rowOrder = std::move(order);
}

void RuleMatcher::prepare(Filing filing)
{
    if (prepared.valid())
        delete prepared.get();
    preparedOrder.clear();
    if (filing.subject == subject) {
        prepared = std::move(filing.index);
        preparedOrder = std::move(filing.rowOrder);
    }
    dirty = true;
}

bool RuleMatcher::requiredLiterals(const QString& pattern, QStringList* literals)
{
    Literals found;
    if (!LiteralReader::read(pattern, &found))
        return false;
    literals->clear();
    for (int k = 0; k < found.count(); ++k)
        *literals << QString(found.text(k), found.size(k));
    return true;
}

void RuleMatcher::rowsChanged()
{
    dirty = true;
}

void RuleMatcher::dataChanged(const QModelIndex&, const QModelIndex&, const QVector<int>& roles)
{
    if (roles.isEmpty() || roles.contains(Qt::DisplayRole) || roles.contains(Qt::EditRole) ||
        roles.contains(Qt::CheckStateRole))
        dirty = true;
}

// Reads every row again: which patterns the tree holds and where each is first checked. Each
// reading has its own generation number: a rule not stamped with it is no longer in the tree and
// is dropped.
void RuleMatcher::refresh()
{
    if (prepared.valid()) {
        // The index filed ahead is handed over; its rules stand in file order, so they are put in
        // the order the rows were expected in, for the reading below to find them in place.
        index.reset(prepared.get());
        if (!preparedOrder.empty()) {
            std::vector<int> filedOrder;
            filedOrder.swap(index->rowRules);
            index->rowRules.reserve(preparedOrder.size());
            for (const int at : preparedOrder)
                index->rowRules.push_back(at >= 0 && size_t(at) < filedOrder.size() ? filedOrder[size_t(at)] : -1);
            preparedOrder.clear();
        }
    }
    LiteralIndex& d = *index;
    const int count = tree->topLevelItemCount();
    // Reading a row runs a sort the tree still owes; let it happen before the walk.
    if (count > 0)
        tree->topLevelItem(0);
    dirty = false;
    const quint32 generation = ++d.generation;
    if (d.rules.capacity() < size_t(count))
        d.rules.reserve(size_t(count));
    d.rowRules.resize(size_t(count), -1);
    for (int row = 0; row < count; ++row) {
        const QTreeWidgetItem* item = tree->topLevelItem(row);
        if (!item)
            continue;
        const QString text = item->text(0);
        // Most rows still hold what they held at the last reading: no look-up for those.
        int id = d.rowRules[size_t(row)];
        if (id < 0 || !d.rules[size_t(id)].live || d.rules[size_t(id)].pattern != text) {
            const uint hash = patternHash(text);
            const int known = d.findId(text, hash);
            id = known >= 0 ? known : d.addRule(text, subject, hash);
            d.rowRules[size_t(row)] = id;
        }
        LiteralIndex::Rule& rule = d.rules[size_t(id)];
        if (rule.seen != generation) {
            rule.seen = generation;
            rule.firstRow = kNoRow;
        }
        if (rule.firstRow == kNoRow && item->checkState(0) == Qt::Checked)
            rule.firstRow = row;
    }
    d.rowCount = count;

    d.direct.clear();
    d.checkedRules = 0;
    for (int id = 0; id < int(d.rules.size()); ++id) {
        LiteralIndex::Rule& rule = d.rules[size_t(id)];
        if (!rule.live)
            continue;
        if (rule.seen != generation) {
            d.dropRule(id);
            continue;
        }
        if (rule.firstRow == kNoRow)
            continue;
        ++d.checkedRules;
        if (!rule.filed)
            d.direct.push_back(id);
    }
    std::sort(d.direct.begin(), d.direct.end(),
              [&d](int a, int b) { return d.rules[a].firstRow < d.rules[b].firstRow; });
    for (LiteralIndex::GramTable& table : d.grams)
        if (table.stale > table.literals + kStaleLiteralsBeforeRebuild)
            table.rebuildBloom();
}

QString RuleMatcher::firstMatch(const QUrl& url)
{
    if (dirty || tree->topLevelItemCount() != index->rowCount)
        refresh();
    LiteralIndex& d = *index;
    if (d.checkedRules == 0)
        return QString();

    const QString host = url.host(QUrl::FullyDecoded);
    const QString path = url.path(QUrl::FullyDecoded);
    const QString hostAndPath = host + path;
    d.collectCandidates(hostAndPath, host.size());
    std::sort(d.candidates.begin(), d.candidates.end(),
              [&d](int a, int b) { return d.rules[a].firstRow < d.rules[b].firstRow; });

    // Both lists in row order: the first rule that really matches is the first matching row.
    size_t a = 0;
    size_t b = 0;
    while (a < d.candidates.size() || b < d.direct.size()) {
        int id;
        if (b >= d.direct.size() ||
            (a < d.candidates.size() && d.rules[d.candidates[a]].firstRow < d.rules[d.direct[b]].firstRow))
            id = d.candidates[a++];
        else
            id = d.direct[b++];
        LiteralIndex::Rule& rule = d.rules[size_t(id)];
        if (d.tryRule(rule, host, path, hostAndPath, subject == ByFirstCharacter))
            return rule.pattern;
    }
    return QString();
}
