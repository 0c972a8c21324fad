#ifndef COOKIERULEMATCHER_H
#define COOKIERULEMATCHER_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

#include <QElapsedTimer>
#include <QTimer>

#include <array>
#include <atomic>
#include <bitset>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "filter/boundedpattern.h"

class QModelIndex;
class QTreeWidget;

// Decides a cookie by the first row of the custom cookie rule tree whose domain, path and
// name=value patterns all match, exactly as a walk over the rows would. The tree stays the
// authority: the matcher follows its model and takes a copy of the rows' texts at start and soon
// after each change (at the latest at the next cookie). Everything else is made from that copy on
// a worker thread: each pattern's literal and the index of rows by literal, then the patterns
// compiled, rows no literal narrows first; each distinct text once, kept while some row holds it.
// Until the index is there a cookie walks the copied rows in order, each pattern's literal read on
// the spot. Rows whose patterns need text the cookie does not contain are not tried. A pattern a
// cookie needs before the worker has compiled it is compiled on the spot, within a budget per
// cookie; one left over decides as a match no engine decides in time does. Patterns are matched at
// the request filter's bounded cost (BoundedPattern); a match no engine decides in time counts as a
// match for a row that blocks and as none for a row that allows, so the cookie is blocked either
// way. GUI thread only.
class CookieRuleMatcher : public QObject
{
    Q_OBJECT

public:
    enum Verdict { NoRule, Allow, Block };

    // What one cookie may compile on the spot: this many patterns that compile (one that does not
    // is refused at once), and past the first few none once this much time has gone by.
    static constexpr int kSpotCompiles = 8;
    static constexpr int kSpotAlways = 4;
    static constexpr int kSpotMilliseconds = 40;
    // A cookie that comes before the index walks this many rows, and past them stops walking at
    // that time too: the rows it did not reach count as undecided.
    static constexpr int kWalkAlways = 1024;
    // Up to this many rows the index is made at once, on the GUI thread.
    static constexpr int kInlineRows = 256;

    // Follows `rules` (column 0 the action, 1 to 3 the patterns); owned by the tree.
    explicit CookieRuleMatcher(QTreeWidget* rules);
    ~CookieRuleMatcher() override;

    // The verdict of the first matching row, and its row number in *row (-1 for none).
    Verdict decide(const QString& domain, const QString& path, const QString& nameValue, int* row = nullptr);

    // How many distinct patterns are compiled and in use now, and how many of all ever compiled
    // here were compiled on the GUI thread because a cookie needed them first.
    int compiledPatterns() const;
    int compiledOnTheSpot() const { return onTheSpot; }
    // How many times a cookie met a pattern that was neither compiled nor within its budget, and
    // decided it as undecided.
    int leftUncompiled() const { return uncompiled; }
    // Whether the index of the rows as they are now is in use (else cookies walk the rows).
    bool indexed() const;
    // How many patterns the worker threads of all matchers have compiled so far, and how many of
    // those threads are running now.
    static quint64 compiledByWorkers();
    static int runningWorkers();

    // Text that every match of `pattern` contains, as the request filter's literal reader finds it,
    // or an empty string when no such text is known for certain (top-level alternatives, inline
    // options and the like).
    static QString requiredLiteral(const QString& pattern);

private slots:
    void rowsChanged();
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QVector<int>& roles);

private:
    struct Pattern {
        QString text;    // set once, before the pattern is shared
        QString literal; // likewise
        bool empty = false;
        // Only the GUI thread touches these; `ready` tells a worker that the expression exists.
        std::unique_ptr<BoundedPattern> expression;
        bool valid = false;
        std::atomic<bool> ready{false};
        // Per subject column, the outcome already found for the cookie being decided.
        std::array<quint32, 3> stamp{{0, 0, 0}};
        std::array<BoundedPattern::Outcome, 3> outcome{{BoundedPattern::NoMatch, BoundedPattern::NoMatch,
                                                         BoundedPattern::NoMatch}};
    };
    // A pattern of that text with its literal read, compiled later.
    static std::shared_ptr<Pattern> newPattern(const QString& text);
    using Patterns = QHash<QString, std::shared_ptr<Pattern>>; // by pattern text
    struct RowTexts {
        bool allows = false;
        std::array<QString, 3> patterns;
    };
    using Rows = std::vector<RowTexts>;
    struct Rule {
        bool allows = false;
        std::array<Pattern*, 3> patterns{{nullptr, nullptr, nullptr}};
    };
    static constexpr int bloomBits = 1 << 16;
    struct Index {
        Patterns patterns;
        std::vector<Rule> rules; // in row order
        // Rules filed under the first two characters of one of their literals, per column.
        std::array<QHash<quint32, std::vector<int>>, 3> filed;
        std::array<std::bitset<bloomBits>, 3> bloom;
        std::vector<int> unfiled; // rows no literal narrows, in row order
    };

    // One copy of the rows and what a worker makes of it. The worker fills `index` and publishes
    // it in `indexed`, then fills `made` in order and publishes how far it got in `ready`; the GUI
    // thread takes only what lies before that. Only the engines' backtracking form is made there:
    // a linear engine is taken at a match, where it is needed.
    struct Build {
        std::shared_ptr<const Rows> rows;
        Patterns previous; // the patterns in use when the rows were copied: read for their texts
        std::unique_ptr<Index> index;
        std::atomic<bool> indexed{false};
        std::vector<QString> texts;
        std::vector<std::unique_ptr<BoundedPattern>> made;
        std::atomic<size_t> ready{0};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
    };

    static std::unique_ptr<Index> makeIndex(const Rows& rows, const Patterns& previous, const Build* cancel);
    static void queueTexts(Build& build);
    static void runBuild(const std::shared_ptr<Build>& build);

    void refresh();
    void takeIndex();
    void takeBuilt();
    // Cancels the running build; its thread ends after the step it is in.
    void cancelBuild();
    // The pattern of `text` for a cookie walking the copied rows.
    Pattern* walkPattern(const QString& text);
    bool compile(Pattern* pattern);
    void setExpression(Pattern* pattern, std::unique_ptr<BoundedPattern> expression);
    bool matches(Pattern* pattern, int column, const QString& subject, bool undecidedMatches);
    void nextStamp();

    QTreeWidget* tree;
    bool dirty = true;
    quint32 stamp = 0;
    Index current;
    std::vector<quint32> seen;
    std::vector<int> candidates;
    // The rows while their index is being made, and patterns compiled for them meanwhile.
    std::shared_ptr<const Rows> pendingRows;
    Patterns walked;
    QTimer refreshTimer; // copies the rows soon after a change, before the next cookie asks
    std::shared_ptr<Build> build;
    size_t taken = 0;
    int onTheSpot = 0;
    int uncompiled = 0;
    // The budget of the cookie being decided: what it compiled, and how much of it compiles.
    int spotTried = 0;
    int spotValid = 0;
    QElapsedTimer spotClock;
    std::vector<std::pair<std::thread, std::shared_ptr<Build>>> builders;
};

#endif // COOKIERULEMATCHER_H
