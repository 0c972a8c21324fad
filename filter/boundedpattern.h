#ifndef BOUNDEDPATTERN_H
#define BOUNDEDPATTERN_H

#include <QString>

// A pattern on one address costs at most about a millisecond: first a compiled (JIT) match with a
// small limit, then, where that ran out, the interpreter, whose count follows the work done more
// evenly, with a larger one. The counts, not the clock, decide, so a decision never depends on load.
namespace BoundedPattern {

const int kQuickMatchLimit = 2000;
const int kCarefulMatchLimit = 40000;

// The pattern with a match limit of its own, put after the pattern's own start-of-pattern items
// (the last limit given is the one that counts, and those items must stay first); `interpreted`
// keeps it from the JIT.
QString bounded(const QString& pattern, int limit, bool interpreted);

} // namespace BoundedPattern

#endif // BOUNDEDPATTERN_H
