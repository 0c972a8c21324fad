#ifndef BOUNDEDPATTERN_H
#define BOUNDEDPATTERN_H

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <array>
#include <memory>
#include <string>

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
// The linear engines of a process share one memory budget. A pattern's engine starts small; for the
// texts it meets again (among the last 8 it judged) it gets a second engine, sized for all of
// them, so that a pattern whose automaton needs many states decides them from its cache. A text
// that this engine has no room for goes to the first one, as a new text does. A pattern that finds
// the budget spent is undecided until an engine gives memory back, and then tries again.
//
// Not shared between threads: one owner matches at a time.
class BoundedPattern
{
public:
    static constexpr int kQuickMatchLimit = 2000;
    static constexpr int kCarefulMatchLimit = 40000;
    // What all linear engines together may hold: their programs and their cached automata.
    static constexpr qint64 kLinearMemory = qint64(64) << 20;
    // What each engine starts with (at most 256 exist at once).
    static constexpr qint64 kLinearEngineMemory = qint64(256) << 10;

    enum Outcome { NoMatch, Match, Undecided };

    // How many matches each engine decided in this process so far, and how many none could.
    struct Tally {
        quint64 quick = 0;
        quint64 careful = 0;
        quint64 linear = 0;
        quint64 undecided = 0;
    };
    static Tally tally();
    // The part of kLinearMemory that the linear engines hold now.
    static qint64 linearMemoryHeld();

    explicit BoundedPattern(const QString& pattern);
    ~BoundedPattern();
    BoundedPattern(const BoundedPattern&) = delete;
    BoundedPattern& operator=(const BoundedPattern&) = delete;

    bool isValid() const { return quick.isValid(); }
    Outcome match(const QString& subject);
    // The linear engine's decision alone (made ready if need be): Undecided where it refuses the
    // pattern, finds no memory left or cannot judge the text.
    Outcome matchLinear(const QString& subject);
    // What this pattern's linear engines may hold (0 without one).
    qint64 linearMemory() const { return linearBudget + grownBudget; }

    // The pattern with a match limit of its own, put after the pattern's own start-of-pattern items
    // (the last limit given is the one that counts, and those items must stay first); `interpreted`
    // keeps it from the JIT.
    static QString bounded(const QString& pattern, int limit, bool interpreted);

private:
    enum LinearState { Untried, Taken, Refused, Waiting };

    bool linearDue() const;
    void takeLinear();
    std::unique_ptr<re2::RE2> engine(qint64 memory) const;
    bool seenAgain(uint hash, int bytes);
    re2::RE2* cachingEngine(uint hash, int bytes);
    Outcome decideLinear(const QString& subject);

    QString pattern;
    QRegularExpression quick;
    std::unique_ptr<QRegularExpression> careful;
    std::string linearText;
    std::unique_ptr<re2::RE2> linear;
    qint64 linearBudget = 0;
    // A text judged by its hash and its size in bytes (-1: none).
    struct Seen {
        uint hash = 0;
        int bytes = -1;
        bool operator==(const Seen& other) const { return hash == other.hash && bytes == other.bytes; }
    };
    std::unique_ptr<re2::RE2> grown; // for texts met again, where the first is too small
    qint64 grownBudget = 0;
    std::array<Seen, 8> recent{};    // the texts last judged, newest first
    std::array<Seen, 8> kept{};      // the texts met again whose states `grown` has room for
    int keptCount = 0;
    qint64 keptMemory = 0;           // what they need of grownBudget
    LinearState linearState = Untried;
    quint64 releasesSeen = 0; // the budget's releases when it was last found spent
    bool linearCaseless = false;
};

#endif // BOUNDEDPATTERN_H
