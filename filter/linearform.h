#ifndef LINEARFORM_H
#define LINEARFORM_H

#include <QString>

// A rule pattern, as QRegularExpression reads it with default options, written in RE2's syntax
// with the same matches under an unanchored search, so that a linear-time engine can decide it.
struct LinearForm
{
    // The pattern in RE2's syntax, or a null string where the syntax is not read here or could
    // mean something else there.
    QString text;
    // Some part matches regardless of case, where the two engines' case folding beyond ASCII may
    // differ: the form then judges ASCII texts only.
    bool caseless = false;

    static LinearForm of(const QString& pattern);
};

#endif // LINEARFORM_H
