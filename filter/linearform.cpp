#include "filter/linearform.h"

#include <QStringList>
#include <QVarLengthArray>

#include "filter/literalreader.h"

namespace {

// Groups nested deeper than this are refused by the expression library.
const int kMaxNesting = 250;
// Counts above this are refused by RE2.
const int kMaxCount = 1000;

inline bool isAsciiAlnum(uint c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool isDigit(uint c)
{
    return c >= '0' && c <= '9';
}

// The library's \s, \h and \v in UTF mode, as class items (RE2's \s lacks the vertical tab, and
// its \v is that one character).
const char* const kSpace = "\\x{9}-\\x{d}\\x{20}";
const char* const kHorizontal = "\\x{9}\\x{20}\\x{a0}\\x{1680}\\x{180e}\\x{2000}-\\x{200a}\\x{202f}\\x{205f}\\x{3000}";
const char* const kVertical = "\\x{a}-\\x{d}\\x{85}\\x{2028}\\x{2029}";

// Writes a pattern that QRegularExpression (PCRE2 10.42, UTF mode, default options: `$` also
// before a final newline, `.` anything but a newline, \w, \d, \s and \b in ASCII) reads, in RE2's
// syntax with the same matches. Whatever is not read here for certain, or has no equal form there,
// refuses the whole pattern:
// - back references, lookaround, atomic groups, possessive counts, conditions, recursion, verbs,
//   callouts, comments, \K, \G, \R, \X, \C, Unicode properties, POSIX classes, \Q inside a class;
// - the options m (RE2's line anchors differ at a final newline), x, n, J, U and (?^);
// - `$` and \Z anywhere but at the end of a match (below), a count after an assertion, braces
//   that other versions of the library read as a count ({,n}, spaces inside);
// - under a caseless option, characters beyond ASCII (the two engines' Unicode case folding may
//   differ); texts beyond ASCII are then not judged either (RE2 also folds \w and classes).
// `$` matches at the end and before a final newline. Where nothing can follow it in the match
// (it ends its alternative, and each enclosing group ends its own and is repeated at most once),
// that is exactly "an optional newline, then the end": written so. Paths may hold a decoded %0A
// and cookie texts anything, so this is not left to chance.
// RE2 searches the UTF-8 bytes, and its unanchored search also starts inside a character, where
// both neighbouring bytes are non-word and \B holds: a pattern that can match empty through \B
// would match there. A form holding \B is therefore searched from character starts only, behind a
// lazy run of whole characters from the start of the text.
// Where the library itself errs, the form follows the pattern: PCRE2 10.42's automatic
// possessification takes \S to be disjoint from \h and \v, yet U+0085, U+00A0, U+1680, U+180E,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 are in both, so the library misses
// `\S?\v` on U+2028 where the form (and the library without that optimisation) finds it.
class Translator
{
public:
    explicit Translator(const QString& pattern) : s(pattern.constData()), n(pattern.size()) {}

    QString run(bool* caseless)
    {
        frames.append(Frame());
        if (!startItems() || !sequence())
            return QString();
        *caseless = anyCaseless;
        if (nonWordBoundary)
            return QLatin1String("\\A(?s:.)*?(?:") + out + QLatin1Char(')');
        return out.isNull() ? QStringLiteral("") : out;
    }

private:
    enum Last { None, Atom, Assertion, Quantified };
    struct Frame {
        bool caseless = false;
        bool tail = false;         // the current alternative has reached its end of match
        bool optionalOnly = false; // ...by a group that ended it: only `?` may still follow
        bool ended = false;        // some alternative ended so
        Last last = None;
    };

    Frame& top() { return frames.last(); }
    uint at(int k) const { return k < n ? s[k].unicode() : 0; }

    // Only the items that leave the meaning as it is: limits, and the UTF mode Qt sets anyway.
    bool startItems()
    {
        static const QStringList kept{"UTF", "LIMIT_MATCH=", "LIMIT_DEPTH=", "LIMIT_HEAP=", "LIMIT_RECURSION="};
        while (at(i) == '(' && at(i + 1) == '*') {
            int close = i + 2;
            while (close < n && s[close] != QLatin1Char(')'))
                ++close;
            if (close >= n)
                return false;
            const QString name = QString(s + i + 2, close - i - 2);
            bool known = name == kept.first();
            for (int k = 1; k < kept.size() && !known; ++k) {
                if (name.startsWith(kept[k]) && name.size() > kept[k].size()) {
                    known = true;
                    for (int d = kept[k].size(); d < name.size(); ++d)
                        known = known && isDigit(name[d].unicode());
                }
            }
            if (!known)
                return false;
            i = close + 1;
        }
        return true;
    }

    // The item about to be written: nothing may follow the end of a match.
    bool item(Last kind)
    {
        if (top().tail)
            return false;
        top().last = kind;
        return true;
    }

    bool sequence()
    {
        while (i < n) {
            const uint c = s[i].unicode();
            switch (c) {
            case '|':
                ++i;
                top().ended = top().ended || top().tail;
                top().tail = top().optionalOnly = false;
                top().last = None;
                out += QLatin1Char('|');
                break;
            case '(':
                if (!open())
                    return false;
                break;
            case ')': {
                if (frames.size() < 2)
                    return false;
                ++i;
                const Frame closed = frames.last();
                frames.removeLast();
                out += QLatin1Char(')');
                if (!item(Atom))
                    return false;
                if (closed.ended || closed.tail)
                    top().tail = top().optionalOnly = true;
                break;
            }
            case '[':
                if (!item(Atom) || !charClass())
                    return false;
                break;
            case '.':
                ++i;
                if (!item(Atom))
                    return false;
                out += QLatin1Char('.');
                break;
            case '^':
                ++i;
                if (!item(Assertion))
                    return false;
                out += QLatin1String("\\A");
                break;
            case '$':
                ++i;
                if (!endOfMatch())
                    return false;
                break;
            case '*':
            case '+':
            case '?':
                ++i;
                if (!quantifier(QString(QChar(c)), c == '?'))
                    return false;
                break;
            case '{': {
                QString count;
                bool atMostOne = false;
                const int form = braces(&count, &atMostOne);
                if (form < 0)
                    return false;
                if (form > 0) {
                    if (!quantifier(count, atMostOne))
                        return false;
                } else {
                    ++i;
                    if (!literal('{'))
                        return false;
                }
                break;
            }
            case '\\':
                if (!escape())
                    return false;
                break;
            default: {
                uint cp = 0;
                if (!codePoint(&cp) || !literal(cp))
                    return false;
                break;
            }
            }
        }
        return frames.size() == 1;
    }

    // `$` and \Z.
    bool endOfMatch()
    {
        if (!item(Assertion))
            return false;
        top().tail = true;
        out += QLatin1String("(?:\\n?\\z)");
        return true;
    }

    // After an atom: `count` is "*", "+", "?" or "{n,m}"; then a lazy or possessive mark.
    bool quantifier(const QString& count, bool atMostOne)
    {
        Frame& f = top();
        if (f.tail) {
            // A group that ends the match may be made optional, nothing more.
            if (!f.optionalOnly || !atMostOne)
                return false;
            f.optionalOnly = false;
        } else if (f.last != Atom) {
            return false;
        }
        f.last = Quantified;
        out += count;
        if (at(i) == '+')
            return false;
        if (at(i) == '?') {
            ++i;
            out += QLatin1Char('?');
        }
        return true;
    }

    // At '{': 1 for a count (in *count), 0 for a literal brace, -1 for a brace that some version
    // of the library reads otherwise.
    int braces(QString* count, bool* atMostOne)
    {
        int j = i + 1;
        auto number = [&](int* value) {
            const int start = j;
            *value = 0;
            while (isDigit(at(j)) && j - start < 6)
                *value = *value * 10 + int(at(j++) - '0');
            return j > start;
        };
        int min = 0;
        int max = -1;
        if (number(&min)) {
            bool open = false;
            if (at(j) == ',') {
                ++j;
                open = !number(&max);
            } else {
                max = min;
            }
            if (at(j) == '}') {
                if (min > kMaxCount || max > kMaxCount)
                    return -1;
                i = j + 1;
                *count = open ? QStringLiteral("{%1,}").arg(min)
                              : min == max ? QStringLiteral("{%1}").arg(min) : QStringLiteral("{%1,%2}").arg(min).arg(max);
                *atMostOne = !open && max <= 1;
                return 1;
            }
            return -1;
        }
        j = i + 1;
        while (at(j) == ' ' || at(j) == '\t')
            ++j;
        return isDigit(at(j)) || at(j) == ',' ? -1 : 0;
    }

    // At '('.
    bool open()
    {
        if (!item(Atom) || frames.size() > kMaxNesting)
            return false;
        Frame inner = top();
        inner.tail = inner.optionalOnly = inner.ended = false;
        inner.last = None;
        int j = i + 1;
        if (at(j) == '*')
            return false;
        if (at(j) != '?') {
            i = j;
            frames.append(inner);
            out += QLatin1String("(?:");
            return true;
        }
        ++j;
        const uint k = at(j);
        if (k == ':') {
            ++j;
        } else if (k == '<' || k == '\'' || (k == 'P' && at(j + 1) == '<')) {
            j += k == 'P' ? 2 : 1;
            if (!name(&j, k == '\'' ? '\'' : '>'))
                return false;
        } else {
            // Options: only i and s, set or unset, for the rest of the group or in a group of their
            // own; RE2 reads `.` under s as the library does.
            bool negated = false;
            bool any = false;
            QString letters;
            for (;; ++j) {
                const uint c = at(j);
                if (c == '-' && !negated) {
                    negated = true;
                    letters += QLatin1Char('-');
                } else if (c == 'i' || c == 's') {
                    if (c == 'i')
                        inner.caseless = !negated;
                    any = true;
                    letters += QChar(c);
                } else {
                    break;
                }
            }
            if (!any || letters.endsWith(QLatin1Char('-')))
                return false;
            if (at(j) == ')') {
                // For the rest of the enclosing group, in every later alternative too (both engines).
                i = j + 1;
                top().caseless = inner.caseless;
                top().last = None;
                anyCaseless = anyCaseless || inner.caseless;
                out += QLatin1String("(?") + letters + QLatin1Char(')');
                return true;
            }
            if (at(j) != ':')
                return false;
            ++j;
            anyCaseless = anyCaseless || inner.caseless;
            i = j;
            frames.append(inner);
            out += QLatin1String("(?") + letters + QLatin1Char(':');
            return true;
        }
        i = j;
        frames.append(inner);
        out += QLatin1String("(?:");
        return true;
    }

    bool name(int* j, uint close)
    {
        const int start = *j;
        while (*j < n && at(*j) < 0x80 && (isAsciiAlnum(at(*j)) || at(*j) == '_'))
            ++*j;
        if (*j == start || at(*j) != close || isDigit(at(start)))
            return false;
        ++*j;
        return true;
    }

    // One code point of the pattern at i, a surrogate pair read as one.
    bool codePoint(uint* cp)
    {
        const uint c = at(i);
        if (QChar::isHighSurrogate(c)) {
            if (!QChar::isLowSurrogate(at(i + 1)))
                return false;
            *cp = QChar::surrogateToUcs4(ushort(c), ushort(at(i + 1)));
            i += 2;
            return true;
        }
        if (QChar::isLowSurrogate(c))
            return false;
        *cp = c;
        ++i;
        return true;
    }

    static QString hex(uint cp)
    {
        return QStringLiteral("\\x{%1}").arg(cp, 0, 16);
    }

    // A character as an item of its own: letters and digits as they are, all else by its number.
    static QString written(uint cp)
    {
        return cp < 0x80 && isAsciiAlnum(cp) ? QString(QChar(cp)) : hex(cp);
    }

    bool plainEnough(uint cp)
    {
        return cp < 0x80 || !top().caseless;
    }

    bool literal(uint cp)
    {
        if (!plainEnough(cp) || !item(Atom))
            return false;
        out += written(cp);
        return true;
    }

    bool set(const char* items, bool negated)
    {
        if ((top().caseless && items != kSpace) || !item(Atom))
            return false;
        out += (negated ? QLatin1String("[^") : QLatin1String("[")) + QLatin1String(items) + QLatin1Char(']');
        return true;
    }

    bool characterEscape(uint d, uint* cp)
    {
        return LiteralReader::characterEscape(s, n, &i, ushort(d), cp);
    }

    // At '\\' outside a class.
    bool escape()
    {
        if (i + 1 >= n)
            return false;
        const uint d = at(i + 1);
        if (d >= 0x80 || !isAsciiAlnum(d)) {
            // Any other character stands for itself.
            ++i;
            uint cp = 0;
            return codePoint(&cp) && literal(cp);
        }
        i += 2;
        uint cp = 0;
        switch (d) {
        case 'd': case 'D': case 'w': case 'W': case 'b': case 'B':
            if (!item(d == 'b' || d == 'B' ? Assertion : Atom))
                return false;
            nonWordBoundary = nonWordBoundary || d == 'B';
            out += QLatin1Char('\\') + QChar(d);
            return true;
        case 's': return set(kSpace, false);
        case 'S': return set(kSpace, true);
        case 'h': return set(kHorizontal, false);
        case 'H': return set(kHorizontal, true);
        case 'v': return set(kVertical, false);
        case 'V': return set(kVertical, true);
        case 'N':
            if (at(i) == '{' || !item(Atom))
                return false;
            out += QLatin1String("[^\\x{a}]");
            return true;
        case 'A':
            if (!item(Assertion))
                return false;
            out += QLatin1String("\\A");
            return true;
        case 'z':
            if (!item(Assertion))
                return false;
            out += QLatin1String("\\z");
            return true;
        case 'Z':
            return endOfMatch();
        case 'Q': {
            // Everything up to \E, or to the end, stands for itself; a count after it counts the
            // last character, as here, but after nothing it is not read.
            int quoted = 0;
            for (; i < n && !(at(i) == '\\' && at(i + 1) == 'E'); ++quoted) {
                if (!codePoint(&cp) || !literal(cp))
                    return false;
            }
            if (i < n)
                i += 2;
            return quoted > 0;
        }
        default:
            return characterEscape(d, &cp) && literal(cp);
        }
    }

    // At '[': the class, each member written out in RE2's syntax.
    bool charClass()
    {
        ++i;
        QString members;
        const bool negated = at(i) == '^';
        if (negated)
            ++i;
        bool first = true;
        // Whether the member before is a single character (a range may start from it).
        bool single = false;
        uint previous = 0;
        while (i < n) {
            const uint c = at(i);
            if (c == ']' && !first) {
                ++i;
                out += (negated ? QLatin1String("[^") : QLatin1String("[")) + members + QLatin1Char(']');
                return true;
            }
            first = false;
            if (c == '[' && (at(i + 1) == ':' || at(i + 1) == '.' || at(i + 1) == '='))
                return false;
            uint cp = 0;
            bool isClass = false;
            if (c == '-' && at(i + 1) != ']' && !members.isEmpty()) {
                // A range from the single character before.
                if (!single)
                    return false;
                ++i;
                if (!classMember(&cp, &isClass, &members) || isClass || cp < previous || !plainEnough(cp))
                    return false;
                members += QLatin1Char('-') + hex(cp);
                single = false;
                continue;
            }
            if (!classMember(&cp, &isClass, &members))
                return false;
            single = !isClass;
            if (single) {
                if (!plainEnough(cp))
                    return false;
                members += hex(cp);
                previous = cp;
            }
        }
        return false;
    }

    // One member at i: a character (in *cp) or a class (written to *members).
    bool classMember(uint* cp, bool* isClass, QString* members)
    {
        *isClass = false;
        if (at(i) != '\\')
            return codePoint(cp);
        if (i + 1 >= n)
            return false;
        const uint d = at(i + 1);
        if (d >= 0x80 || !isAsciiAlnum(d)) {
            ++i;
            return codePoint(cp);
        }
        i += 2;
        switch (d) {
        case 'd': case 'D': case 'w': case 'W':
            *isClass = true;
            *members += QLatin1Char('\\') + QChar(d);
            return true;
        case 's':
        case 'h':
        case 'v':
            if (top().caseless && d != 's')
                return false;
            *isClass = true;
            *members += QLatin1String(d == 's' ? kSpace : d == 'h' ? kHorizontal : kVertical);
            return true;
        default:
            return characterEscape(d, cp);
        }
    }

    const QChar* s;
    const int n;
    int i = 0;
    QString out;
    QVarLengthArray<Frame, 16> frames;
    bool anyCaseless = false;
    bool nonWordBoundary = false;
};

} // namespace

LinearForm LinearForm::of(const QString& pattern)
{
    LinearForm form;
    form.text = Translator(pattern).run(&form.caseless);
    return form;
}
