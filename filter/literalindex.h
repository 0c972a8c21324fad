#ifndef LITERALINDEX_H
#define LITERALINDEX_H

#include <QRegularExpression>
#include <QString>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/boundedpattern.h"
#include "filter/literalreader.h"
#include "filter/rulematcher.h"

// The rules of one rule tree, found by what their addresses must contain.
//
// Words used here:
// - filing: putting a rule's literals (texts every match of its pattern holds, from
//   LiteralReader) into the tables, so that a request finds the rule from its own address;
//   a rule without literals is not filed and is tried at every request ("direct").
// - grams: the 2 to 4 characters of a literal under which it is filed; a request looks up every
//   gram of its address, and each literal found there is compared whole.
// - hand over: an index filed on a worker thread while a rules file loads is given to the
//   matcher at its next request, which then reads the tree's rows against it.
//
// Two open-addressed tables (linear probing, power-of-two sizes, erase by backward shift) hold
// the grams and the rules' patterns; freed rules and literals go to free lists for reuse.

const int kNoRow = INT_MAX;

const int kMinGram = 2;
const int kMaxGram = 4;
const int kGramSizes = kMaxGram - kMinGram + 1;

enum Kind : quint8 { OnHost, OnPath, OnHostAndPath };

// Sizes of the tables: all powers of two.
const int kFirstTableSlots = 64;       // gram cells and pattern slots of a new index
const int kFirstTableShift = 64 - 6;   // a gram key's top log2(slots) bits pick its cell
const quint32 kFirstBloomBits = 64 * 64;
const int kBloomBitsPerLiteral = 32;   // the Bloom filter's size when it is rebuilt...
const int kBloomRebuildBitsPerLiteral = 16; // ...and when it has become too crowded
const int kStaleLiteralsBeforeRebuild = 1024;
const size_t kDeadCharsBeforeCompacting = 65536;

// Empties `table[gap]` of a linear-probing table and moves later members of its probe run back
// into the gap, so that no look-up stops early at it. `home` gives a held slot's first choice.
template <class T, class IsHeld, class Home>
void eraseShiftingBack(std::vector<T>& table, size_t gap, const T& empty, IsHeld isHeld, Home home)
{
    const size_t mask = table.size() - 1;
    table[gap] = empty;
    for (size_t i = (gap + 1) & mask; isHeld(table[i]); i = (i + 1) & mask) {
        const size_t first = home(table[i]) & mask;
        // Moves when its home is not within (gap, i], cyclically.
        if ((i > gap && (first <= gap || first > i)) || (i < gap && first <= gap && first > i)) {
            table[gap] = table[i];
            table[i] = empty;
            gap = i;
        }
    }
}

// The characters packed and then scrambled (an odd multiplier loses nothing), since Qt's own
// hash of a 64-bit integer keeps too much of their pattern.
inline quint64 gramKey(const QChar* text, int length)
{
    quint64 key = 0;
    for (int i = 0; i < length; ++i)
        key |= quint64(text[i].unicode()) << (16 * i);
    return key * 0x9E3779B97F4A7C15ull;
}

inline quint32 bloomSlot(quint64 key)
{
    return quint32(key >> 40);
}

inline uint patternHash(const QString& text)
{
    return qHash(text, uint(qGlobalQHashSeed()));
}

class LiteralIndex
{
public:
    struct Rule {
        QString pattern;
        Kind kind = OnHostAndPath;
        bool live = false;
        bool filed = false;    // found through its literals; otherwise tried at every request
        bool compiled = false;
        bool valid = false;
        uint hash = 0;         // of the pattern
        int firstRow = kNoRow; // first checked row holding the pattern
        int firstLiteral = -1;
        quint32 seen = 0;      // the refresh that last saw it in the tree
        quint32 tried = 0;     // the request that last took it as a candidate
        std::unique_ptr<QRegularExpression> expression;
        std::unique_ptr<QRegularExpression> interpreted; // for matches that outrun the quick limit
    };
    struct Literal {
        quint64 key = 0;     // of the gram it is filed under
        int rule = -1;       // -1: a free entry
        int offset = 0;      // where that gram starts in the text
        int next = -1;       // in the same bucket
        int nextOfRule = -1;
        int textAt = 0;      // the text, in `chars`
        int textSize = 0;
    };
    // Literals by gram, in open addressing; each slot heads a chain of literals.
    struct GramTable {
        struct Cell {
            quint64 key = 0;
            int head = -1; // -1: empty
            int size = 0;
        };
        std::vector<Cell> cells = std::vector<Cell>(kFirstTableSlots);
        int shift = kFirstTableShift;
        int used = 0;
        int literals = 0;
        // One bit per hashed gram, so most positions of an address need no look-up at all.
        std::vector<quint64> bloom = std::vector<quint64>(kFirstBloomBits / 64, 0);
        quint32 bloomMask = kFirstBloomBits - 1;
        int stale = 0;

        int find(quint64 key) const
        {
            const size_t mask = cells.size() - 1;
            for (size_t i = size_t(key >> shift);; i = (i + 1) & mask) {
                const Cell& slot = cells[i];
                if (slot.head < 0)
                    return -1;
                if (slot.key == key)
                    return int(i);
            }
        }

        Cell& insert(quint64 key)
        {
            if ((used + 1) * 2 > int(cells.size()))
                grow();
            const size_t mask = cells.size() - 1;
            size_t i = size_t(key >> shift);
            while (cells[i].head >= 0 && cells[i].key != key)
                i = (i + 1) & mask;
            if (cells[i].head < 0) {
                cells[i].key = key;
                cells[i].size = 0;
                ++used;
            }
            return cells[i];
        }

        void erase(int at)
        {
            const int keyShift = shift;
            eraseShiftingBack(
                cells, size_t(at), Cell(), [](const Cell& cell) { return cell.head >= 0; },
                [keyShift](const Cell& cell) { return size_t(cell.key >> keyShift); });
            --used;
        }

        void grow()
        {
            std::vector<Cell> old;
            old.swap(cells);
            cells.assign(old.size() * 2, Cell());
            --shift;
            used = 0;
            const size_t mask = cells.size() - 1;
            for (const Cell& slot : old) {
                if (slot.head < 0)
                    continue;
                size_t i = size_t(slot.key >> shift);
                while (cells[i].head >= 0)
                    i = (i + 1) & mask;
                cells[i] = slot;
                ++used;
            }
        }

        void markBloom(quint64 key)
        {
            const quint32 slot = bloomSlot(key) & bloomMask;
            bloom[slot >> 6] |= quint64(1) << (slot & 63);
        }

        void rebuildBloom()
        {
            quint32 bits = kFirstBloomBits;
            while (bits < quint32(literals) * kBloomBitsPerLiteral)
                bits *= 2;
            bloom.assign(bits / 64, 0);
            bloomMask = bits - 1;
            stale = 0;
            for (const Cell& slot : cells)
                if (slot.head >= 0)
                    markBloom(slot.key);
        }
    };

    // Rule ids by pattern, in open addressing (-1: empty), so that a pattern costs no allocation.
    std::vector<int> idSlots = std::vector<int>(kFirstTableSlots, -1);
    int idCount = 0;
    std::vector<Rule> rules;
    std::vector<int> freeRules;
    std::vector<Literal> literals;
    std::vector<int> freeLiterals;
    std::vector<QChar> chars; // the literals' texts, end to end
    size_t deadChars = 0;     // of dropped literals
    GramTable grams[kGramSizes];
    std::vector<int> direct;     // checked rules without literals, by first row
    std::vector<int> rowRules;   // the rule of each row when last read: rows rarely move
    std::vector<int> candidates; // per request
    int rowCount = -1;
    int checkedRules = 0;
    quint32 generation = 0;
    quint32 request = 0;

    int findId(const QString& text, uint hash) const
    {
        const size_t mask = idSlots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const int id = idSlots[i];
            if (id < 0)
                return -1;
            const Rule& rule = rules[size_t(id)];
            if (rule.hash == hash && rule.pattern == text)
                return id;
        }
    }

    void placeId(int id)
    {
        const size_t mask = idSlots.size() - 1;
        size_t i = rules[size_t(id)].hash & mask;
        while (idSlots[i] >= 0)
            i = (i + 1) & mask;
        idSlots[i] = id;
    }

    void insertId(int id)
    {
        if (size_t(idCount + 1) * 2 > idSlots.size()) {
            std::vector<int> old(idSlots.size() * 2, -1);
            old.swap(idSlots);
            for (int held : old)
                if (held >= 0)
                    placeId(held);
        }
        placeId(id);
        ++idCount;
    }

    // Empties the id's slot and moves later members of its probe run back into the gap.
    void eraseId(int id)
    {
        const size_t mask = idSlots.size() - 1;
        size_t gap = rules[size_t(id)].hash & mask;
        while (idSlots[gap] != id) {
            if (idSlots[gap] < 0)
                return;
            gap = (gap + 1) & mask;
        }
        eraseShiftingBack(
            idSlots, gap, -1, [](int held) { return held >= 0; },
            [this](int held) { return size_t(rules[size_t(held)].hash); });
        --idCount;
    }

    int addRule(const QString& text, RuleMatcher::Subject subject) { return addRule(text, subject, patternHash(text)); }

    int addRule(const QString& text, RuleMatcher::Subject subject, uint hash)
    {
        int id;
        if (freeRules.empty()) {
            id = int(rules.size());
            rules.emplace_back();
        } else {
            id = freeRules.back();
            freeRules.pop_back();
        }
        Rule& rule = rules[size_t(id)];
        rule.pattern = text.isNull() ? QStringLiteral("") : text;
        rule.kind = subject == RuleMatcher::HostAndPath                ? OnHostAndPath
                    : text.startsWith(QLatin1Char('.'))    ? OnPath
                    : text.startsWith(QLatin1Char('^'))    ? OnHost
                                                           : OnHostAndPath;
        rule.live = true;
        rule.hash = hash;
        Literals found;
        rule.filed = LiteralReader::read(text, &found);
        if (rule.filed)
            for (int k = 0; k < found.count(); ++k)
                file(id, found.text(k), found.size(k));
        insertId(id);
        return id;
    }

    void dropRule(int id)
    {
        Rule& rule = rules[size_t(id)];
        for (int li = rule.firstLiteral; li >= 0;) {
            Literal& literal = literals[size_t(li)];
            GramTable& table = grams[qMin(literal.textSize, kMaxGram) - kMinGram];
            const int at = table.find(literal.key);
            if (at >= 0) {
                GramTable::Cell& slot = table.cells[size_t(at)];
                if (slot.head == li) {
                    slot.head = literal.next;
                } else {
                    int before = slot.head;
                    while (before >= 0 && literals[size_t(before)].next != li)
                        before = literals[size_t(before)].next;
                    if (before >= 0)
                        literals[size_t(before)].next = literal.next;
                }
                if (--slot.size == 0)
                    table.erase(at);
            }
            --table.literals;
            ++table.stale;
            const int next = literal.nextOfRule;
            deadChars += size_t(literal.textSize);
            literal = Literal();
            freeLiterals.push_back(li);
            li = next;
        }
        eraseId(id);
        rule = Rule();
        freeRules.push_back(id);
        if (deadChars > kDeadCharsBeforeCompacting && deadChars * 2 > chars.size())
            compactChars();
    }

    void compactChars()
    {
        std::vector<QChar> kept;
        kept.reserve(chars.size() - deadChars);
        for (Literal& literal : literals) {
            if (literal.rule < 0)
                continue;
            const int at = int(kept.size());
            kept.insert(kept.end(), chars.begin() + literal.textAt, chars.begin() + literal.textAt + literal.textSize);
            literal.textAt = at;
        }
        chars.swap(kept);
        deadChars = 0;
    }

    void file(int rule, const QChar* text, int size)
    {
        const int gram = qMin(size, kMaxGram);
        GramTable& table = grams[gram - kMinGram];
        // The least crowded gram of the literal, so that no chain grows long.
        int offset = 0;
        quint64 key = gramKey(text, gram);
        int crowd = INT_MAX;
        for (int o = 0; o + gram <= size && crowd > 0; ++o) {
            const quint64 k = o == 0 ? key : gramKey(text + o, gram);
            const int at = table.find(k);
            const int size = at < 0 ? 0 : table.cells[size_t(at)].size;
            if (size < crowd) {
                crowd = size;
                offset = o;
                key = k;
            }
        }
        int li;
        if (freeLiterals.empty()) {
            li = int(literals.size());
            literals.emplace_back();
        } else {
            li = freeLiterals.back();
            freeLiterals.pop_back();
        }
        GramTable::Cell& slot = table.insert(key);
        Rule& owner = rules[size_t(rule)];
        const int textAt = int(chars.size());
        chars.insert(chars.end(), text, text + size);
        literals[size_t(li)] = Literal{key, rule, offset, slot.head, owner.firstLiteral, textAt, size};
        slot.head = li;
        ++slot.size;
        owner.firstLiteral = li;
        ++table.literals;
        if (quint32(table.literals) * kBloomRebuildBitsPerLiteral > table.bloomMask + 1)
            table.rebuildBloom();
        else
            table.markBloom(key);
    }

    // Whether the rule matches its subject. A match that runs out of both limits is undecided:
    // it counts as a match where `undecidedMatches` (a tracker rule blocks), else as none (an allow
    // row allows nothing), so that what cannot be decided in time is blocked either way.
    bool tryRule(Rule& rule, const QString& host, const QString& path, const QString& hostAndPath,
                 bool undecidedMatches)
    {
        if (!rule.compiled) {
            rule.expression.reset(new QRegularExpression(BoundedPattern::bounded(rule.pattern, BoundedPattern::kQuickMatchLimit, false)));
            rule.valid = rule.expression->isValid();
            rule.compiled = true;
        }
        if (!rule.valid)
            return false;
        const QString& subject = rule.kind == OnHost ? host : rule.kind == OnPath ? path : hostAndPath;
        const QRegularExpressionMatch quick = rule.expression->match(subject);
        // A match that ends at a limit is reported as not valid.
        if (quick.isValid())
            return quick.hasMatch();
        if (!rule.interpreted)
            rule.interpreted.reset(new QRegularExpression(BoundedPattern::bounded(rule.pattern, BoundedPattern::kCarefulMatchLimit, true)));
        const QRegularExpressionMatch careful = rule.interpreted->match(subject);
        return careful.isValid() ? careful.hasMatch() : undecidedMatches;
    }

    // The checked rules whose literal stands in the address, each once.
    void collectCandidates(const QString& hostAndPath, int hostLength)
    {
        candidates.clear();
        ++request;
        const QChar* text = hostAndPath.constData();
        const int length = hostAndPath.size();
        for (int gram = kMinGram; gram <= kMaxGram; ++gram) {
            const GramTable& table = grams[gram - kMinGram];
            if (table.literals == 0)
                continue;
            const quint64* bloom = table.bloom.data();
            const quint32 mask = table.bloomMask;
            for (int p = 0; p + gram <= length; ++p) {
                const quint64 key = gramKey(text + p, gram);
                const quint32 bit = bloomSlot(key) & mask;
                if (!(bloom[bit >> 6] & (quint64(1) << (bit & 63))))
                    continue;
                const int at = table.find(key);
                if (at < 0)
                    continue;
                for (int li = table.cells[size_t(at)].head; li >= 0;) {
                    const Literal& literal = literals[size_t(li)];
                    li = literal.next;
                    const int start = p - literal.offset;
                    const int size = literal.textSize;
                    if (start < 0 || start + size > length)
                        continue;
                    Rule& rule = rules[size_t(literal.rule)];
                    if (rule.tried == request || rule.firstRow == kNoRow)
                        continue;
                    if ((rule.kind == OnHost && start + size > hostLength) || (rule.kind == OnPath && start < hostLength))
                        continue;
                    if (std::memcmp(text + start, chars.data() + literal.textAt, size_t(size) * sizeof(QChar)) != 0)
                        continue;
                    rule.tried = request;
                    candidates.push_back(literal.rule);
                }
            }
        }
    }
};

#endif // LITERALINDEX_H
