/*
 * Finds, for each top-level alternative of a pattern, the longest run of plain characters every
 * match of that alternative holds side by side. A Reader scans the pattern once with one index:
 * sequence reads a level of alternatives, while group, skipClass, braces and escape each consume
 * one construct and move the index past it. Characters go into the current run only at depth 0;
 * anything that breaks adjacency ends the run, and the longest run so far is kept. endAlternative
 * appends that run to the Literals, as texts end to end with their end offsets. Any construct not
 * recognised ends the reading with false, and the caller then treats the pattern as having no
 * literal.
 */
#include "filter/literalreader.h"

namespace {

// An alternative whose longest run is shorter than this fails the whole read, since its matches
// could not be filed under a gram.
const int kMinLiteral = 2;
// Groups nested deeper than this are refused by the expression library: read as no literal,
// and without recursing any further into outside text.
const int kMaxNesting = 250;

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

// Reads a pattern as QRegularExpression (PCRE2, UTF mode, default options) does, far enough to
// find runs of characters that every match holds side by side. Anything it does not know for
// certain ends the reading with "no literal".
class Reader
{
public:
    // Keeps a pointer into the pattern's characters, so the pattern must outlive the Reader.
    explicit Reader(const QString& pattern) : s(pattern.constData()), n(pattern.size()) {}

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
        // Inside a group nothing is collected: the group may be optional or hold alternatives, and
        // it ends the outer run as a whole.
        const bool collect = depth == 0;
        Atom last = None;
        while (i < n) {
            const ushort c = s[i].unicode();
            switch (c) {
            // At depth 0 a '|' closes an alternative: "ads|track" gives the literals "ads" and
            // "track".
            case '|':
                ++i;
                if (collect && !endAlternative())
                    return false;
                last = None;
                break;
            case ')':
                // At depth 0 a ')' has no group to close, which fails the read; deeper, it is left
                // for group to consume.
                return depth > 0;
            case '(':
                if (!group(depth))
                    return false;
                endRun(collect);
                // A group counts as one opaque atom, so a quantifier after it is allowed and
                // leaves the ended run alone.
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
                // An anchor ends the run; a quantifier right after it fails the read.
                last = Assertion;
                break;
            case '*':
            case '+':
            case '?':
                ++i;
                // '+' needs at least one repeat; '*' and '?' allow none.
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
                // A surrogate pair is joined into one code point; a lone surrogate fails the read.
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
        // The end of the pattern closes the last alternative at depth 0; at depth above 0 the
        // group was never closed.
        return depth == 0 && endAlternative();
    }

    // At '(': the group's opening, then its body, then its ')'.
    bool group(int depth)
    {
        // Past this depth the read fails instead of recursing further.
        if (depth >= kMaxNesting)
            return false;
        int j = i + 1;
        // A "(*" opening fails the read.
        if (j < n && s[j] == QLatin1Char('*'))
            return false; // verbs and start-of-pattern options
        if (j < n && s[j] == QLatin1Char('?')) {
            ++j;
            if (j >= n)
                return false;
            const ushort k = s[j].unicode();
            // Accepts "(?:", "(?|", "(?>", "(?=" and "(?!" openings.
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
        // The body is read one level deeper and must stop at a ')'; reaching the end means the
        // group is unclosed.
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
        // A name needs at least one ASCII letter, digit or underscore, may not start with a digit,
        // and must end at the expected closing character.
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
        // A ']' right after "[" or "[^" is a member, not the close.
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
                // \Q, \E and \c fail the read, since they change how the characters after them are
                // read.
                if (d == 'Q' || d == 'E' || d == 'c')
                    return false;
                j += 2;
                continue;
            }
            // "[:", "[." and "[=" openings fail the read.
            if (c == '[' && j + 1 < n &&
                (s[j + 1] == QLatin1Char(':') || s[j + 1] == QLatin1Char('.') || s[j + 1] == QLatin1Char('=')))
                return false;
            ++j;
        }
        // A class left unclosed fails the read.
        return false;
    }

    // At '{': "{n}", "{n,}" or "{n,m}".
    bool braces(int* min)
    {
        int j = i + 1;
        int value = 0;
        int digits = 0;
        // At most six digits on each side, so the value stays below 10^6; only the minimum is
        // converted.
        while (j < n && s[j] >= QLatin1Char('0') && s[j] <= QLatin1Char('9') && digits < 6) {
            value = value * 10 + (s[j].unicode() - '0');
            ++j;
            ++digits;
        }
        // A brace without leading digits, such as "{,3}", fails the read. "{2,5}" gives min 2.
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
        // Fails after nothing, after an assertion or after another quantifier, as in "a**" or
        // "^*".
        if (last == None || last == Assertion || last == Quantified)
            return false;
        // A trailing '?' or '+' only changes greed, so "a*?" reads like "a*".
        if (i < n && (s[i] == QLatin1Char('?') || s[i] == QLatin1Char('+')))
            ++i; // lazy or possessive
        // A repeated last character at depth 0 leaves the run: with min 0 it may be absent and is
        // cut off, and either way what follows is not adjacent. "abc*d" keeps "ab" and then starts
        // "d".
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
        // An escaped non-ASCII character, or an ASCII one that is not a letter or digit, stands
        // for itself: "\." gives '.'.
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
        // characterEscape reads \a, \e, \f, \n, \r, \t, \0 and \x forms.
        if (LiteralReader::characterEscape(s, n, &i, d, cp))
            return EscapedChar;
        switch (d) {
        // Class escapes end the run without failing.
        case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
        case 'h': case 'H': case 'v': case 'V': case 'R':
            return EscapedClass;
        case 'N':
            // A bare \N is a class; \N followed by '{' fails the read.
            return i < n && s[i] == QLatin1Char('{') ? EscapeUnknown : EscapedClass;
        case 'p':
        case 'P':
            // \p{...} is skipped to its '}', and \p followed by one ASCII letter or digit is also
            // a class.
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
        // Every other letter or digit escape fails the read, back-references such as \1 included.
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
        // A code point above U+FFFF takes two units; lastUnits records how many quantify must
        // remove.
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
        // Only a strictly longer run replaces the kept one, so of equal runs the earlier stays.
        if (run.size() > best.size())
            best = run;
        run.clear();
    }

    bool endAlternative()
    {
        endRun(true);
        // "ab|c" fails here: the alternative "c" has no run of two characters.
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

} // namespace

bool LiteralReader::read(const QString& pattern, Literals* literals)
{
    return Reader(pattern).read(literals);
}

bool LiteralReader::characterEscape(const QChar* s, int n, int* at, ushort letter, uint* cp)
{
    int& i = *at;
    switch (letter) {
    case 'a': *cp = 0x07; return true;
    case 'e': *cp = 0x1b; return true;
    case 'f': *cp = 0x0c; return true;
    case 'n': *cp = 0x0a; return true;
    case 'r': *cp = 0x0d; return true;
    case 't': *cp = 0x09; return true;
    case '0':
        // Up to two further octal digits.
        *cp = 0;
        // "\012" gives 10; a third octal digit is left for the caller to read as a character.
        for (int k = 0; k < 2 && i < n && s[i] >= QLatin1Char('0') && s[i] <= QLatin1Char('7'); ++k, ++i)
            *cp = *cp * 8 + (s[i].unicode() - '0');
        return true;
    case 'x':
        // The braced form needs at least one hex digit and a closing '}', and may not pass
        // U+10FFFF or fall among the surrogates: "\x{41}" gives 0x41.
        if (i < n && s[i] == QLatin1Char('{')) {
            int j = i + 1;
            uint value = 0;
            while (j < n && hexValue(s[j].unicode()) >= 0) {
                value = value * 16 + uint(hexValue(s[j].unicode()));
                if (value > 0x10ffff)
                    return false;
                ++j;
            }
            if (j == i + 1 || j >= n || s[j] != QLatin1Char('}') || (value >= 0xd800 && value <= 0xdfff))
                return false;
            i = j + 1;
            *cp = value;
            return true;
        }
        // Up to two hexadecimal digits; none at all is NUL.
        *cp = 0;
        for (int k = 0; k < 2 && i < n && hexValue(s[i].unicode()) >= 0; ++k, ++i)
            *cp = *cp * 16 + uint(hexValue(s[i].unicode()));
        return true;
    default:
        // Other letters are not character escapes; escape then checks them as classes and
        // assertions.
        return false;
    }
}
