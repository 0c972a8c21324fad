/*
 * Decides cookies by the first rule row whose three patterns all match, working from a copy of the
 * tree's row texts rather than the tree itself. refresh copies the rows and either builds the
 * index on the spot or hands the copy to a worker thread. The index files each row under a
 * two-character key from its longest literal, with a per-column bloom bitset in front. The worker
 * then compiles the pattern texts and publishes its progress through the Build's atomics;
 * takeIndex and takeBuilt move the results into `current` on the GUI thread. decide gathers
 * candidate rows, or walks the copied rows until the index arrives, and the per-cookie `stamp`
 * both dedupes candidates and caches one match per pattern and column.
 */
#include "cookies/cookierulematcher.h"

#include "filter/literalreader.h"

#include <QAbstractItemModel>
#include <QSet>
#include <QTreeWidget>

#include <algorithm>

namespace {

// Puts the first UTF-16 code unit in the high half and the second in the low half, so 'a' and 'b'
// give 0x00610062. makeIndex and decide must build keys the same way, because rows are filed and
// subjects are probed by this key.
inline quint32 gramKey(QChar first, QChar second)
{
    return (quint32(first.unicode()) << 16) | second.unicode();
}

inline quint32 bloomSlot(quint32 key)
{
    // Unsigned multiplication wraps modulo 2^32, and the shift keeps the top 16 bits, so every
    // slot is below 65536, the size of each column's bitset.
    return (key * 2654435761u) >> 16;
}

// Shared by every matcher. The compile count only grows and is read relaxed as a statistic; the
// running count rises before a thread is made and falls when it ends.
std::atomic<quint64> workerCompiles{0};
std::atomic<int> workersRunning{0};

} // namespace

QString CookieRuleMatcher::requiredLiteral(const QString& pattern)
{
    Literals found;
    // With alternatives at the top, no one text is held by every match.
    if (!LiteralReader::read(pattern, &found) || found.count() != 1)
        return QString();
    return QString(found.text(0), found.size(0));
}

std::shared_ptr<CookieRuleMatcher::Pattern> CookieRuleMatcher::newPattern(const QString& text)
{
    // An empty text reads no literal, and matches() takes it as matching every subject. expression
    // stays null until a cookie or a worker compiles it.
    auto pattern = std::make_shared<Pattern>();
    pattern->text = text;
    pattern->empty = text.isEmpty();
    if (!pattern->empty)
        pattern->literal = requiredLiteral(text);
    return pattern;
}

CookieRuleMatcher::CookieRuleMatcher(QTreeWidget* rules) : QObject(rules), tree(rules)
{
    // A zero-interval single-shot timer folds a burst of model signals into one refresh, run once
    // control returns to the event loop.
    refreshTimer.setSingleShot(true);
    refreshTimer.setInterval(0);
    connect(&refreshTimer, &QTimer::timeout, this, [this] {
        // decide may have refreshed first and cleared `dirty`, so a later timeout then does
        // nothing.
        if (dirty)
            refresh();
    });
    QAbstractItemModel* model = tree->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::rowsMoved, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::layoutChanged, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &CookieRuleMatcher::rowsChanged);
    connect(model, &QAbstractItemModel::dataChanged, this, &CookieRuleMatcher::dataChanged);
    // The rows there are now are read at once, so that the first cookie finds them indexed.
    refresh();
}

CookieRuleMatcher::~CookieRuleMatcher()
{
    // At quit the build is cancelled, not waited for: each thread ends after its current step.
    cancelBuild();
    // Every thread is joined, finished or not, because destroying a joinable std::thread
    // terminates the program. Each thread holds its own shared Build, which outlives the reset in
    // cancelBuild.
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

int CookieRuleMatcher::runningWorkers()
{
    return workersRunning.load(std::memory_order_acquire);
}

// Counts patterns of the current index that have an expression, valid or not. Patterns held only
// in `walked` are not counted.
int CookieRuleMatcher::compiledPatterns() const
{
    int count = 0;
    for (const auto& pattern : current.patterns)
        count += pattern->expression ? 1 : 0;
    return count;
}

bool CookieRuleMatcher::indexed() const
{
    // False while a change is not yet copied, or while a copy still waits for its index.
    return !dirty && !pendingRows;
}

void CookieRuleMatcher::cancelBuild()
{
    // The worker keeps its own pointer to the Build and sees the flag between steps. Whatever it
    // made and was not yet taken goes with it, and `taken` restarts at zero for the next build.
    if (build)
        build->cancelled.store(true, std::memory_order_relaxed);
    build.reset();
    taken = 0;
}

// Each distinct text becomes one shared Pattern, reused from `previous` where one exists. A row is
// filed under its longest literal, since fewer subjects hold a longer text. Because bestLength
// starts at 1, a literal needs at least two characters; a row with none that long goes to
// `unfiled` and is tried for every cookie.
std::unique_ptr<CookieRuleMatcher::Index> CookieRuleMatcher::makeIndex(const Rows& rows, const Patterns& previous,
                                                                       const Build* cancel)
{
    auto index = std::make_unique<Index>();
    index->rules.reserve(rows.size());
    for (size_t row = 0; row < rows.size(); ++row) {
        // The flag is read only at rows 0, 256, 512 and so on. Returning null tells runBuild the
        // index was abandoned.
        if (cancel && row % 256 == 0 && cancel->cancelled.load(std::memory_order_relaxed))
            return nullptr;
        const RowTexts& texts = rows[row];
        Rule rule;
        rule.allows = texts.allows;
        int bestColumn = -1;
        int bestLength = 1;
        for (int column = 0; column < 3; ++column) {
            const QString& text = texts.patterns[size_t(column)];
            // operator[] inserts an empty slot the first time a text is seen, so a text repeated
            // across rows or columns is looked up and read only once.
            std::shared_ptr<Pattern>& slot = index->patterns[text];
            if (!slot) {
                // A pattern in use keeps what it has compiled; only its text is read here.
                slot = previous.value(text);
                if (!slot) {
                    // A literal read from a pattern that turns out not to compile only makes its
                    // row a candidate.
                    slot = newPattern(text);
                }
            }
            Pattern* pattern = slot.get();
            rule.patterns[size_t(column)] = pattern;
            // The strict comparison keeps the earlier column on a tie: literal sizes 3, 5 and 5
            // file the row under column 1.
            if (pattern->literal.size() > bestLength) {
                bestLength = pattern->literal.size();
                bestColumn = column;
            }
        }
        index->rules.push_back(rule);
        if (bestColumn < 0) {
            index->unfiled.push_back(int(row));
            continue;
        }
        const QString& literal = rule.patterns[size_t(bestColumn)]->literal;
        // The literal has at least two characters here, because bestLength rose above 1.
        const quint32 key = gramKey(literal.at(0), literal.at(1));
        index->filed[size_t(bestColumn)][key].push_back(int(row));
        // A set bit lets decide skip the hash lookup for most subject pairs. Other keys can share
        // the bit, so a hit is still looked up in `filed`.
        index->bloom[size_t(bestColumn)].set(bloomSlot(key));
    }
    return index;
}

// The texts the worker compiles: rows no literal narrows are tried for every cookie, so they
// come first.
void CookieRuleMatcher::queueTexts(Build& build)
{
    const Index& index = *build.index;
    // Rules hold raw pointers into index.patterns, so a pointer set dedupes texts shared by rows.
    // Empty patterns and those already compiled are skipped.
    QSet<const Pattern*> queued;
    auto queue = [&](const Rule& rule) {
        for (const Pattern* pattern : rule.patterns) {
            if (!pattern->empty && !pattern->ready.load(std::memory_order_relaxed) && !queued.contains(pattern)) {
                queued.insert(pattern);
                build.texts.push_back(pattern->text);
            }
        }
    };
    for (int row : index.unfiled)
        queue(index.rules[size_t(row)]);
    for (const Rule& rule : index.rules)
        queue(rule);
    // Sized so the worker can write each result into its own slot without reallocating.
    build.made.resize(build.texts.size());
}

// When refresh already made the index inline, `indexed` is set and the worker goes straight to
// compiling. If it is cancelled while indexing, only `finished` is set.
void CookieRuleMatcher::runBuild(const std::shared_ptr<Build>& build)
{
    // Once indexed, the GUI thread owns the index and the rows: they are not read here again.
    if (!build->indexed.load(std::memory_order_acquire)) {
        build->index = makeIndex(*build->rows, build->previous, build.get());
        if (!build->index) {
            build->finished.store(true, std::memory_order_release);
            return;
        }
        queueTexts(*build);
        // The release store publishes index, texts and made to takeIndex, which checks `indexed`
        // with an acquire load.
        build->indexed.store(true, std::memory_order_release);
    }
    for (size_t i = 0; i < build->texts.size(); ++i) {
        if (build->cancelled.load(std::memory_order_relaxed))
            break;
        // Compiled with no lock held. The slot is filled before `ready` is released, so a GUI
        // acquire that reads i + 1 sees made[i]. The loop stops at the next text after a cancel.
        std::unique_ptr<BoundedPattern> made(new BoundedPattern(build->texts[i]));
        made->isValid(); // compiles it
        workerCompiles.fetch_add(1, std::memory_order_relaxed);
        build->made[i] = std::move(made);
        build->ready.store(i + 1, std::memory_order_release);
    }
}

void CookieRuleMatcher::refresh()
{
    dirty = false;
    // What the old build already compiled is taken before it is cancelled, so those patterns reach
    // `previous` below and are reused by text.
    takeBuilt();
    cancelBuild();
    // Threads that are done are let go; a cancelled one ends after the step it is in.
    for (auto it = builders.begin(); it != builders.end();) {
        if (it->second->finished.load(std::memory_order_acquire)) {
            it->first.join();
            it = builders.erase(it);
        } else {
            ++it;
        }
    }

    // The texts alone: all the rest is made from them off the GUI thread.
    auto rows = std::make_shared<Rows>();
    const int count = tree->topLevelItemCount();
    rows->resize(size_t(count));
    for (int row = 0; row < count; ++row) {
        const QTreeWidgetItem* item = tree->topLevelItem(row);
        RowTexts& texts = (*rows)[size_t(row)];
        // Only the exact text "Allowed" makes an allowing row; anything else blocks. Columns 1 to
        // 3 hold the domain, path and name=value patterns.
        texts.allows = item->text(0) == QLatin1String("Allowed");
        for (int column = 0; column < 3; ++column)
            texts.patterns[size_t(column)] = item->text(column + 1);
    }

    auto next = std::make_shared<Build>();
    next->rows = rows;
    // Shared pointers keep the patterns in use alive and compiled for makeIndex to reuse, even
    // after takeIndex swaps `current`.
    next->previous = current.patterns;
    // Up to kInlineRows (256) rows are indexed here and taken at once. Longer lists go to the
    // worker, and cookies walk pendingRows in the meantime.
    if (count <= kInlineRows) {
        // Few rows: indexed at once.
        next->index = makeIndex(*rows, next->previous, nullptr);
        queueTexts(*next);
        next->indexed.store(true, std::memory_order_relaxed);
        build = next;
        takeIndex();
        // With nothing left to compile, no thread is started.
        if (next->texts.empty()) {
            build.reset();
            return;
        }
    } else {
        pendingRows = rows;
        build = next;
    }
    // Raised before the thread starts so runningWorkers never misses it. The lambda's copy of
    // `next` keeps the Build alive until the thread ends.
    workersRunning.fetch_add(1, std::memory_order_acq_rel);
    builders.emplace_back(std::thread([next] {
        runBuild(next);
        next->finished.store(true, std::memory_order_release);
        workersRunning.fetch_sub(1, std::memory_order_acq_rel);
    }), next);
}

void CookieRuleMatcher::takeIndex()
{
    // The index is the worker's until it says it is done.
    if (!build || !build->indexed.load(std::memory_order_acquire) || !build->index)
        return;
    Index* made = build->index.get();
    // The swaps hand the old containers to the build's index, which the reset below frees, and no
    // pattern map is copied.
    std::swap(current.patterns, made->patterns);
    std::swap(current.rules, made->rules);
    std::swap(current.filed, made->filed);
    std::swap(current.unfiled, made->unfiled);
    current.bloom = made->bloom;
    build->index.reset(); // the old index goes with it
    build->rows.reset();
    pendingRows.reset();
    // One stamp slot per rule, indexed by row number, for candidate dedupe in decide.
    seen.assign(current.rules.size(), 0);
    // What cookies compiled while the rows were walked.
    for (auto it = walked.constBegin(); it != walked.constEnd(); ++it) {
        const auto found = current.patterns.constFind(it.key());
        if (found != current.patterns.constEnd() && !found.value()->expression && it.value()->expression)
            setExpression(found.value().get(), std::move(it.value()->expression));
    }
    walked.clear();
}

void CookieRuleMatcher::setExpression(Pattern* pattern, std::unique_ptr<BoundedPattern> expression)
{
    // Kept even when invalid, so the pattern is never compiled twice. `ready` tells a later
    // build's queueTexts to skip it.
    pattern->expression = std::move(expression);
    pattern->valid = pattern->expression->isValid();
    pattern->ready.store(true, std::memory_order_relaxed);
}

void CookieRuleMatcher::takeBuilt()
{
    if (!build)
        return;
    // While pendingRows is set, the worker may still own the index; nothing is taken until
    // takeIndex has swapped it in.
    if (pendingRows) {
        takeIndex();
        if (pendingRows)
            return;
    }
    const size_t ready = build->ready.load(std::memory_order_acquire);
    // Only slots below `ready` are complete; `taken` remembers how far earlier calls got.
    for (; taken < ready; ++taken) {
        const auto found = current.patterns.constFind(build->texts[taken]);
        if (found == current.patterns.constEnd() || found.value()->expression)
            continue; // no longer held, or already compiled on the spot
        setExpression(found.value().get(), std::move(build->made[taken]));
    }
    // The build is released once every queued text is taken.
    if (taken == build->texts.size())
        build.reset();
}

void CookieRuleMatcher::dataChanged(const QModelIndex&, const QModelIndex&, const QVector<int>& roles)
{
    // Tooltips and icons set while painting change no decision.
    if (roles.isEmpty() || roles.contains(Qt::DisplayRole) || roles.contains(Qt::EditRole))
        rowsChanged();
}

// The first kSpotAlways (4) compiles of a cookie always run. Later ones run only within 40 ms of
// the start of decide, and none once eight valid ones are made. An invalid compile raises
// spotTried but not spotValid.
bool CookieRuleMatcher::compile(Pattern* pattern)
{
    // Within the cookie's budget only: past it the pattern waits for the worker.
    if (spotValid >= kSpotCompiles || (spotTried >= kSpotAlways && spotClock.elapsed() >= kSpotMilliseconds))
        return false;
    ++spotTried;
    ++onTheSpot;
    setExpression(pattern, std::unique_ptr<BoundedPattern>(new BoundedPattern(pattern->text)));
    spotValid += pattern->valid ? 1 : 0;
    return true;
}

// decide passes !allows as undecidedMatches, so a pattern left uncompiled or undecided lets a
// blocking row match and stops an allowing row.
bool CookieRuleMatcher::matches(Pattern* pattern, int column, const QString& subject, bool undecidedMatches)
{
    if (pattern->empty)
        return true;
    // Text without the pattern's literal is no match, compiled or not.
    if (!pattern->literal.isEmpty() && !subject.contains(pattern->literal))
        return false;
    if (!pattern->expression && !compile(pattern)) {
        ++uncompiled;
        return undecidedMatches;
    }
    if (!pattern->valid)
        return false;
    BoundedPattern::Outcome& outcome = pattern->outcome[size_t(column)];
    // A pattern is matched once per column per cookie, even when many rows share it.
    if (pattern->stamp[size_t(column)] != stamp) {
        pattern->stamp[size_t(column)] = stamp;
        outcome = pattern->expression->match(subject);
    }
    return outcome == BoundedPattern::Undecided ? undecidedMatches : outcome == BoundedPattern::Match;
}

CookieRuleMatcher::Pattern* CookieRuleMatcher::walkPattern(const QString& text)
{
    // A text in the current index is used as is; any other is kept in `walked` until takeIndex
    // passes on its expression.
    const auto inUse = current.patterns.constFind(text);
    if (inUse != current.patterns.constEnd())
        return inUse.value().get();
    std::shared_ptr<Pattern>& slot = walked[text];
    if (!slot)
        slot = newPattern(text);
    return slot.get();
}

void CookieRuleMatcher::nextStamp()
{
    // Zero is never a live stamp, because cleared entries hold zero. On wraparound every pattern
    // stamp and every `seen` slot is reset, so no old stamp can equal a new one.
    if (++stamp != 0)
        return;
    // After four billion cookies the stamps start again from a clean slate.
    for (auto& entry : current.patterns)
        entry->stamp = {{0, 0, 0}};
    for (auto& entry : walked)
        entry->stamp = {{0, 0, 0}};
    std::fill(seen.begin(), seen.end(), 0);
    stamp = 1;
}

CookieRuleMatcher::Verdict CookieRuleMatcher::decide(const QString& domain, const QString& path,
                                                     const QString& nameValue, int* row)
{
    if (dirty)
        refresh();
    takeBuilt();
    if (row)
        *row = -1;
    spotTried = spotValid = 0;
    spotClock.start();
    nextStamp();
    const std::array<const QString*, 3> subjects{{&domain, &path, &nameValue}};

    if (pendingRows) {
        // Not indexed yet: the rows in order, as copied.
        const Rows& rows = *pendingRows;
        for (size_t candidate = 0; candidate < rows.size(); ++candidate) {
            // Checked only from row kWalkAlways (1024), then every 64 rows (1024, 1088, ...), to
            // keep clock reads rare.
            if (candidate >= size_t(kWalkAlways) && candidate % 64 == 0 &&
                spotClock.elapsed() >= kSpotMilliseconds) {
                // The rows not reached in time count against the cookie, as a pattern left
                // uncompiled does: the first that blocks decides.
                ++uncompiled;
                // Allowing rows are passed over, as an undecided one would not match. The first
                // blocking row reached decides, and with only allowing rows left there is no rule.
                for (; candidate < rows.size() && rows[candidate].allows; ++candidate) {
                }
                if (candidate == rows.size())
                    return NoRule;
                if (row)
                    *row = int(candidate);
                return Block;
            }
            const RowTexts& texts = rows[candidate];
            bool all = true;
            for (int column = 0; column < 3 && all; ++column)
                all = matches(walkPattern(texts.patterns[size_t(column)]), column, *subjects[size_t(column)],
                              !texts.allows);
            if (all) {
                if (row)
                    *row = int(candidate);
                return texts.allows ? Allow : Block;
            }
        }
        return NoRule;
    }

    if (current.rules.empty())
        return NoRule;
    // Unfiled rows are always candidates; filed rows join only when a character pair of their
    // column's subject equals their key.
    candidates.assign(current.unfiled.begin(), current.unfiled.end());
    for (size_t column = 0; column < 3; ++column) {
        if (current.filed[column].isEmpty())
            continue;
        const QString& subject = *subjects[column];
        const QChar* text = subject.constData();
        // Every adjacent pair is probed: "ab.c" gives ab, b. and .c. Subjects shorter than two
        // characters probe nothing.
        for (int i = 0; i + 1 < subject.size(); ++i) {
            const quint32 key = gramKey(text[i], text[i + 1]);
            if (!current.bloom[column].test(bloomSlot(key)))
                continue;
            const auto found = current.filed[column].constFind(key);
            if (found == current.filed[column].constEnd())
                continue;
            for (int candidate : *found) {
                if (seen[size_t(candidate)] != stamp) {
                    seen[size_t(candidate)] = stamp;
                    candidates.push_back(candidate);
                }
            }
        }
    }
    // Sorting restores row order, so the first matching row wins, as in a full walk.
    std::sort(candidates.begin(), candidates.end());

    for (int candidate : candidates) {
        const Rule& rule = current.rules[size_t(candidate)];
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
