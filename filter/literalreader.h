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
};

#endif // LITERALREADER_H
