#ifndef BOUNDEDPATTERN_H
#define BOUNDEDPATTERN_H

#include <QRegularExpression>
#include <QString>

#include <memory>

namespace re2 {
class RE2;
}

// One rule pattern, read as a QRegularExpression with default options and matched unanchored from
// offset 0, at a bounded cost whatever the pattern and the text.
//
// A match first runs compiled (JIT) with a small limit, then, where that ran out, interpreted,
// whose count follows the work done more evenly, with a larger one: about a millisecond at most.
// The counts, not the clock, decide, so a decision never depends on load. A pattern whose match
// ran out of both is handed to a linear-time engine (RE2) when its syntax means the same there
// (LinearForm), and that engine decides it from then on, exactly and in microseconds. Only a
// pattern it refuses stays undecided where the limits run out; the caller says what that counts as.
//
// Not shared between threads: one owner matches at a time.
class BoundedPattern
{
public:
    static constexpr int kQuickMatchLimit = 2000;
    static constexpr int kCarefulMatchLimit = 40000;

    enum Outcome { NoMatch, Match, Undecided };

    // How many matches each engine decided in this process so far, and how many none could.
    struct Tally {
        quint64 quick = 0;
        quint64 careful = 0;
        quint64 linear = 0;
        quint64 undecided = 0;
    };
    static Tally tally();

    explicit BoundedPattern(const QString& pattern);
    ~BoundedPattern();
    BoundedPattern(const BoundedPattern&) = delete;
    BoundedPattern& operator=(const BoundedPattern&) = delete;

    bool isValid() const { return quick.isValid(); }
    Outcome match(const QString& subject);
    // The linear engine's decision alone (made ready if need be): Undecided where it refuses the
    // pattern or cannot judge the text.
    Outcome matchLinear(const QString& subject);

    // The pattern with a match limit of its own, put after the pattern's own start-of-pattern items
    // (the last limit given is the one that counts, and those items must stay first); `interpreted`
    // keeps it from the JIT.
    static QString bounded(const QString& pattern, int limit, bool interpreted);

private:
    enum LinearState { Untried, Taken, Refused };

    void takeLinear();
    Outcome decideLinear(const QString& subject) const;

    QString pattern;
    QRegularExpression quick;
    std::unique_ptr<QRegularExpression> careful;
    std::unique_ptr<re2::RE2> linear;
    LinearState linearState = Untried;
    bool linearCaseless = false;
};

#endif // BOUNDEDPATTERN_H
