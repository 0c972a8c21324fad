#ifndef LITERALINDEX_H
#define LITERALINDEX_H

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

// Owned by one RuleMatcher (or, while it is being filed, by its worker thread); the matcher reads
// and changes the members directly.
class LiteralIndex
{
public:
    struct Rule {
        QString pattern;
        Kind kind = OnHostAndPath;
        bool live = false;
        bool filed = false;    // found through its literals; otherwise tried at every request
        bool valid = false;
        uint hash = 0;         // of the pattern
        int firstRow = kNoRow; // first checked row holding the pattern
        int firstLiteral = -1;
        quint32 seen = 0;      // the refresh that last saw it in the tree
        quint32 tried = 0;     // the request that last took it as a candidate
        std::unique_ptr<BoundedPattern> expression; // made at the rule's first try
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

    // The rule holding `text`, or -1.
    int findId(const QString& text, uint hash) const;
    void placeId(int id);
    void insertId(int id);

    // Empties the id's slot and moves later members of its probe run back into the gap.
    void eraseId(int id);

    int addRule(const QString& text, RuleMatcher::Subject subject) { return addRule(text, subject, patternHash(text)); }

    // A new rule for `text`, filed under its literals when it has some.
    int addRule(const QString& text, RuleMatcher::Subject subject, uint hash);
    // Unfiles a rule and frees its entries for reuse.
    void dropRule(int id);
    // Drops the texts of dropped literals from `chars`.
    void compactChars();
    // Files one literal of a rule under its least crowded gram.
    void file(int rule, const QChar* text, int size);

    // Whether the rule matches its subject. A match that no engine decides in time (BoundedPattern)
    // counts as a match where `undecidedMatches` (a tracker rule blocks), else as none (an allow
    // row allows nothing), so that what cannot be decided in time is blocked either way.
    bool tryRule(Rule& rule, const QString& host, const QString& path, const QString& hostAndPath,
                 bool undecidedMatches);

    // The checked rules whose literal stands in the address, each once.
    void collectCandidates(const QString& hostAndPath, int hostLength);
};

#endif // LITERALINDEX_H
