#ifndef LITERALREADER_H
#define LITERALREADER_H

#include <QChar>
#include <QString>
#include <QVarLengthArray>

// The literals of one pattern, end to end: no allocation for the usual short ones.
struct Literals {
    QVarLengthArray<QChar, 256> chars;
    QVarLengthArray<int, 8> ends;
    int count() const { return ends.size(); }
    int start(int k) const { return k == 0 ? 0 : ends[k - 1]; }
    int size(int k) const { return ends[k] - start(k); }
    const QChar* text(int k) const { return chars.constData() + start(k); }
};

// Finds, in a pattern read as QRegularExpression (PCRE2, UTF mode, default options) reads it, runs
// of characters that every match holds side by side: one run of at least two characters per
// top-level alternative. Anything it does not know for certain ends the reading with "no literal".
class LiteralReader
{
public:
    // False when some alternative has no such run or the pattern uses syntax not read here.
    static bool read(const QString& pattern, Literals* literals);

    // The character an escape for one stands for (\a, \e, \f, \n, \r, \t, \0 with up to two more
    // octal digits, \x with up to two hexadecimal digits or \x{...}): `letter` follows the
    // backslash, *at stands just past it and is moved past the escape's digits. False for any
    // other letter and for a malformed escape.
    static bool characterEscape(const QChar* text, int size, int* at, ushort letter, uint* cp);
};

#endif // LITERALREADER_H
