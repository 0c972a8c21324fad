#include "filter/rulematcher.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QUrl>
#include <QVarLengthArray>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const int kNoRow = INT_MAX;
const int kMinLiteral = 2;
// Groups nested deeper than this are refused by the expression library: read as no literal,
// and without recursing any further into outside text.
const int kMaxNesting = 250;
// Literals are found through a table of their 2, 3 or 4 first-chosen characters ("grams").
const int kMinGram = 2;
const int kMaxGram = 4;
const int kGramSizes = kMaxGram - kMinGram + 1;

enum Kind : quint8 { OnHost, OnPath, OnHostAndPath };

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

inline bool isAsciiAlnum(ushort c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline int hexValue(ushort c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The literals of one pattern, end to end: no allocation for the usual short ones.
struct Literals {
    QVarLengthArray<QChar, 256> chars;
    QVarLengthArray<int, 8> ends;
    int count() const { return ends.size(); }
    int start(int k) const { return k == 0 ? 0 : ends[k - 1]; }
    int size(int k) const { return ends[k] - start(k); }
    const QChar* text(int k) const { return chars.constData() + start(k); }
};

// Reads a pattern as QRegularExpression (PCRE2, UTF mode, default options) does, far enough to
// find runs of characters that every match holds side by side. Anything it does not know for
// certain ends the reading with "no literal".
class LiteralReader
{
public:
    explicit LiteralReader(const QString& pattern) : s(pattern.constData()), n(pattern.size()) {}

    bool read(Literals* literals)
    {
        out = literals;
        return sequence(0);
    }

private:
    enum Atom { None, Char, Opaque, Assertion, Quantified };
    enum Escape { EscapedChar, EscapedClass, EscapedAssertion, EscapeUnknown };

    // One level of alternatives; at depth 0 their literals are collected. Stops in front of the
    // ')' that closes a group.
    bool sequence(int depth)
    {
        const bool collect = depth == 0;
        Atom last = None;
        while (i < n) {
            const ushort c = s[i].unicode();
            switch (c) {
            case '|':
                ++i;
                if (collect && !endAlternative())
                    return false;
                last = None;
                break;
            case ')':
                return depth > 0;
            case '(':
                if (!group(depth))
                    return false;
                endRun(collect);
                last = Opaque;
                break;
            case '[':
                if (!skipClass())
                    return false;
                endRun(collect);
                last = Opaque;
                break;
            case '.':
                ++i;
                endRun(collect);
                last = Opaque;
                break;
            case '^':
            case '$':
                ++i;
                endRun(collect);
                last = Assertion;
                break;
            case '*':
            case '+':
            case '?':
                ++i;
                if (!quantify(last, c == '+' ? 1 : 0, collect))
                    return false;
                last = Quantified;
                break;
            case '{': {
                // Only the counted forms; a brace read as a literal by one PCRE2 version may be a
                // quantifier in another.
                int min = 0;
                if (!braces(&min) || !quantify(last, min, collect))
                    return false;
                last = Quantified;
                break;
            }
            case '\\': {
                uint cp = 0;
                switch (escape(&cp)) {
                case EscapedChar:
                    append(cp, collect);
                    last = Char;
                    break;
                case EscapedClass:
                    endRun(collect);
                    last = Opaque;
                    break;
                case EscapedAssertion:
                    endRun(collect);
                    last = Assertion;
                    break;
                case EscapeUnknown:
                    return false;
                }
                break;
            }
            default: {
                uint cp = c;
                if (QChar::isHighSurrogate(c)) {
                    if (i + 1 >= n || !QChar::isLowSurrogate(s[i + 1].unicode()))
                        return false;
                    cp = QChar::surrogateToUcs4(c, s[i + 1].unicode());
                    ++i;
                } else if (QChar::isLowSurrogate(c)) {
                    return false;
                }
                ++i;
                append(cp, collect);
                last = Char;
                break;
            }
            }
        }
        return depth == 0 && endAlternative();
    }

    // At '(': the group's opening, then its body, then its ')'.
    bool group(int depth)
    {
        if (depth >= kMaxNesting)
            return false;
        int j = i + 1;
        if (j < n && s[j] == QLatin1Char('*'))
            return false; // verbs and start-of-pattern options
        if (j < n && s[j] == QLatin1Char('?')) {
            ++j;
            if (j >= n)
                return false;
            const ushort k = s[j].unicode();
            if (k == ':' || k == '|' || k == '>' || k == '=' || k == '!') {
                ++j;
            } else if (k == '<') {
                ++j;
                if (j < n && (s[j] == QLatin1Char('=') || s[j] == QLatin1Char('!')))
                    ++j;
                else if (!skipName(&j, '>'))
                    return false;
            } else if (k == 'P') {
                ++j;
                if (j >= n || s[j] != QLatin1Char('<'))
                    return false;
                ++j;
                if (!skipName(&j, '>'))
                    return false;
            } else if (k == '\'') {
                ++j;
                if (!skipName(&j, '\''))
                    return false;
            } else {
                return false; // options, comments, recursion, conditions, callouts
            }
        }
        i = j;
        if (!sequence(depth + 1) || i >= n)
            return false;
        ++i; // ')'
        return true;
    }

    bool skipName(int* j, ushort close)
    {
        const int start = *j;
        while (*j < n && s[*j].unicode() < 0x80 &&
               (isAsciiAlnum(s[*j].unicode()) || s[*j] == QLatin1Char('_')))
            ++*j;
        if (*j == start || *j >= n || s[*j].unicode() != close || (s[start] >= QLatin1Char('0') && s[start] <= QLatin1Char('9')))
            return false;
        ++*j;
        return true;
    }

    // At '[': past the class's closing ']'.
    bool skipClass()
    {
        int j = i + 1;
        if (j < n && s[j] == QLatin1Char('^'))
            ++j;
        if (j < n && s[j] == QLatin1Char(']'))
            ++j;
        while (j < n) {
            const ushort c = s[j].unicode();
            if (c == ']') {
                i = j + 1;
                return true;
            }
            if (c == '\\') {
                if (j + 1 >= n)
                    return false;
                const ushort d = s[j + 1].unicode();
                if (d == 'Q' || d == 'E' || d == 'c')
                    return false;
                j += 2;
                continue;
            }
            if (c == '[' && j + 1 < n &&
                (s[j + 1] == QLatin1Char(':') || s[j + 1] == QLatin1Char('.') || s[j + 1] == QLatin1Char('=')))
                return false;
            ++j;
        }
        return false;
    }

    // At '{': "{n}", "{n,}" or "{n,m}".
    bool braces(int* min)
    {
        int j = i + 1;
        int value = 0;
        int digits = 0;
        while (j < n && s[j] >= QLatin1Char('0') && s[j] <= QLatin1Char('9') && digits < 6) {
            value = value * 10 + (s[j].unicode() - '0');
            ++j;
            ++digits;
        }
        if (digits == 0 || j >= n)
            return false;
        if (s[j] == QLatin1Char(',')) {
            ++j;
            int more = 0;
            while (j < n && s[j] >= QLatin1Char('0') && s[j] <= QLatin1Char('9') && more < 6) {
                ++j;
                ++more;
            }
        }
        if (j >= n || s[j] != QLatin1Char('}'))
            return false;
        i = j + 1;
        *min = value;
        return true;
    }

    // After a quantifier: what it did to the run the last atom belongs to.
    bool quantify(Atom last, int min, bool collect)
    {
        if (last == None || last == Assertion || last == Quantified)
            return false;
        if (i < n && (s[i] == QLatin1Char('?') || s[i] == QLatin1Char('+')))
            ++i; // lazy or possessive
        if (collect && last == Char) {
            if (min == 0)
                run.resize(run.size() - lastUnits);
            endRun(true);
        }
        return true;
    }

    // At '\\'.
    Escape escape(uint* cp)
    {
        if (i + 1 >= n)
            return EscapeUnknown;
        const ushort d = s[i + 1].unicode();
        if (d >= 0x80 || !isAsciiAlnum(d)) {
            // Any other character stands for itself.
            if (QChar::isHighSurrogate(d)) {
                if (i + 2 >= n || !QChar::isLowSurrogate(s[i + 2].unicode()))
                    return EscapeUnknown;
                *cp = QChar::surrogateToUcs4(d, s[i + 2].unicode());
                i += 3;
                return EscapedChar;
            }
            if (QChar::isLowSurrogate(d))
                return EscapeUnknown;
            *cp = d;
            i += 2;
            return EscapedChar;
        }
        i += 2;
        switch (d) {
        case 'a': *cp = 0x07; return EscapedChar;
        case 'e': *cp = 0x1b; return EscapedChar;
        case 'f': *cp = 0x0c; return EscapedChar;
        case 'n': *cp = 0x0a; return EscapedChar;
        case 'r': *cp = 0x0d; return EscapedChar;
        case 't': *cp = 0x09; return EscapedChar;
        case '0':
            // Up to two further octal digits.
            *cp = 0;
            for (int k = 0; k < 2 && i < n && s[i] >= QLatin1Char('0') && s[i] <= QLatin1Char('7'); ++k, ++i)
                *cp = *cp * 8 + (s[i].unicode() - '0');
            return EscapedChar;
        case 'x':
            if (i < n && s[i] == QLatin1Char('{')) {
                int j = i + 1;
                uint value = 0;
                while (j < n && hexValue(s[j].unicode()) >= 0) {
                    value = value * 16 + uint(hexValue(s[j].unicode()));
                    if (value > 0x10ffff)
                        return EscapeUnknown;
                    ++j;
                }
                if (j == i + 1 || j >= n || s[j] != QLatin1Char('}') || (value >= 0xd800 && value <= 0xdfff))
                    return EscapeUnknown;
                i = j + 1;
                *cp = value;
                return EscapedChar;
            }
            // Up to two hexadecimal digits; none at all is NUL.
            *cp = 0;
            for (int k = 0; k < 2 && i < n && hexValue(s[i].unicode()) >= 0; ++k, ++i)
                *cp = *cp * 16 + uint(hexValue(s[i].unicode()));
            return EscapedChar;
        case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
        case 'h': case 'H': case 'v': case 'V': case 'R':
            return EscapedClass;
        case 'N':
            return i < n && s[i] == QLatin1Char('{') ? EscapeUnknown : EscapedClass;
        case 'p':
        case 'P':
            if (i < n && s[i] == QLatin1Char('{')) {
                const int close = indexOf('}', i + 1);
                if (close < 0)
                    return EscapeUnknown;
                i = close + 1;
                return EscapedClass;
            }
            if (i < n && s[i].unicode() < 0x80 && isAsciiAlnum(s[i].unicode())) {
                ++i;
                return EscapedClass;
            }
            return EscapeUnknown;
        case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G':
            return EscapedAssertion;
        default:
            return EscapeUnknown;
        }
    }

    int indexOf(ushort c, int from) const
    {
        for (int j = from; j < n; ++j)
            if (s[j].unicode() == c)
                return j;
        return -1;
    }

    void append(uint cp, bool collect)
    {
        if (!collect)
            return;
        if (QChar::requiresSurrogates(cp)) {
            run.append(QChar(QChar::highSurrogate(cp)));
            run.append(QChar(QChar::lowSurrogate(cp)));
            lastUnits = 2;
        } else {
            run.append(QChar(ushort(cp)));
            lastUnits = 1;
        }
    }

    void endRun(bool collect)
    {
        if (!collect)
            return;
        if (run.size() > best.size())
            best = run;
        run.clear();
    }

    bool endAlternative()
    {
        endRun(true);
        if (best.size() < kMinLiteral)
            return false;
        out->chars.append(best.constData(), best.size());
        out->ends.append(out->chars.size());
        best.clear();
        return true;
    }

    const QChar* s;
    const int n;
    int i = 0;
    QVarLengthArray<QChar, 128> run;
    QVarLengthArray<QChar, 128> best;
    int lastUnits = 1;
    Literals* out = nullptr;
};

inline uint patternHash(const QString& text)
{
    return qHash(text, uint(qGlobalQHashSeed()));
}

// A pattern on one address costs at most about a millisecond: first a compiled (JIT) match with a
// small limit, then, where that ran out, the interpreter, whose count follows the work done more
// evenly, with a larger one. The counts, not the clock, decide, so a decision never depends on load.
const int kQuickMatchLimit = 2000;
const int kCarefulMatchLimit = 40000;

// The pattern with a match limit of its own, put after the pattern's own start-of-pattern items
// (the last limit given is the one that counts, and those items must stay first).
QString boundedPattern(const QString& pattern, int limit, bool interpreted)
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

QHash<const QTreeWidget*, RuleMatcher*>& registry(RuleMatcher::Subject subject)
{
    static QHash<const QTreeWidget*, RuleMatcher*> matchers[2];
    return matchers[subject == RuleMatcher::HostAndPath ? 1 : 0];
}

} // namespace

struct RuleMatcher::Index {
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
        std::vector<Cell> cells = std::vector<Cell>(64);
        int shift = 64 - 6;
        int used = 0;
        int literals = 0;
        // One bit per hashed gram, so most positions of an address need no look-up at all.
        std::vector<quint64> bloom = std::vector<quint64>(64, 0);
        quint32 bloomMask = 64 * 64 - 1;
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

        // Empties a slot and moves later members of its probe run back into the gap.
        void erase(int at)
        {
            const size_t mask = cells.size() - 1;
            size_t gap = size_t(at);
            cells[gap] = Cell();
            --used;
            for (size_t i = (gap + 1) & mask; cells[i].head >= 0; i = (i + 1) & mask) {
                const size_t home = size_t(cells[i].key >> shift);
                // Moves when its home is not within (gap, i], cyclically.
                if ((i > gap && (home <= gap || home > i)) || (i < gap && home <= gap && home > i)) {
                    cells[gap] = cells[i];
                    cells[i] = Cell();
                    gap = i;
                }
            }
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
            quint32 bits = 64 * 64;
            while (bits < quint32(literals) * 32)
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
    std::vector<int> idSlots = std::vector<int>(64, -1);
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
        idSlots[gap] = -1;
        --idCount;
        for (size_t i = (gap + 1) & mask; idSlots[i] >= 0; i = (i + 1) & mask) {
            const size_t home = rules[size_t(idSlots[i])].hash & mask;
            if ((i > gap && (home <= gap || home > i)) || (i < gap && home <= gap && home > i)) {
                idSlots[gap] = idSlots[i];
                idSlots[i] = -1;
                gap = i;
            }
        }
    }

    int addRule(const QString& text, Subject subject) { return addRule(text, subject, patternHash(text)); }

    int addRule(const QString& text, Subject subject, uint hash)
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
        rule.kind = subject == HostAndPath                ? OnHostAndPath
                    : text.startsWith(QLatin1Char('.'))    ? OnPath
                    : text.startsWith(QLatin1Char('^'))    ? OnHost
                                                           : OnHostAndPath;
        rule.live = true;
        rule.hash = hash;
        Literals found;
        rule.filed = LiteralReader(text).read(&found);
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
        if (deadChars > 65536 && deadChars * 2 > chars.size())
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
        if (quint32(table.literals) * 16 > table.bloomMask + 1)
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
            rule.expression.reset(new QRegularExpression(boundedPattern(rule.pattern, kQuickMatchLimit, false)));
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
            rule.interpreted.reset(new QRegularExpression(boundedPattern(rule.pattern, kCarefulMatchLimit, true)));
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
    : QObject(tree), tree(tree), subject(subject), dirty(true), index(new Index)
{
    QAbstractItemModel* model = tree->model();
    connect(model, SIGNAL(dataChanged(QModelIndex,QModelIndex,QVector<int>)), this,
            SLOT(dataChanged(QModelIndex,QModelIndex,QVector<int>)));
    connect(model, SIGNAL(rowsInserted(QModelIndex,int,int)), this, SLOT(rowsChanged()));
    connect(model, SIGNAL(rowsRemoved(QModelIndex,int,int)), this, SLOT(rowsChanged()));
    connect(model, SIGNAL(rowsMoved(QModelIndex,int,int,QModelIndex,int)), this, SLOT(rowsChanged()));
    connect(model, SIGNAL(layoutChanged(QList<QPersistentModelIndex>,QAbstractItemModel::LayoutChangeHint)), this,
            SLOT(rowsChanged()));
    connect(model, SIGNAL(modelReset()), this, SLOT(rowsChanged()));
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
        auto* filed = new Index;
        filed->rules.reserve(size_t(patterns.size()));
        filed->literals.reserve(size_t(patterns.size()));
        size_t width = 64;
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
    if (!LiteralReader(pattern).read(&found))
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

// Reads every row again: which patterns the tree holds and where each is first checked.
void RuleMatcher::refresh()
{
    if (prepared.valid()) {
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
    Index& d = *index;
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
        Index::Rule& rule = d.rules[size_t(id)];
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
        Index::Rule& rule = d.rules[size_t(id)];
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
    for (Index::GramTable& table : d.grams)
        if (table.stale > table.literals + 1024)
            table.rebuildBloom();
}

QString RuleMatcher::firstMatch(const QUrl& url)
{
    if (dirty || tree->topLevelItemCount() != index->rowCount)
        refresh();
    Index& d = *index;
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
        Index::Rule& rule = d.rules[size_t(id)];
        if (d.tryRule(rule, host, path, hostAndPath, subject == ByFirstCharacter))
            return rule.pattern;
    }
    return QString();
}
