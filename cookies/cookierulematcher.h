#ifndef COOKIERULEMATCHER_H
#define COOKIERULEMATCHER_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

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
// authority: the matcher follows its model and reads the rows again at the first cookie after a
// change. Reading the rows takes only each pattern's literal; the patterns are compiled on a
// worker thread, rows no literal narrows first, and taken in as they are done, and a pattern a
// cookie needs before then is compiled on the spot; each distinct text once, kept while some row
// holds it. Rows whose patterns need text the cookie does not contain are not tried. Patterns are matched at the
// request filter's bounded cost (BoundedPattern); a match no engine decides in time counts as a
// match for a row that blocks and as none for a row that allows, so the cookie is blocked either
// way. GUI thread only.
class CookieRuleMatcher : public QObject
{
    Q_OBJECT

public:
    enum Verdict { NoRule, Allow, Block };

    // Follows `rules` (column 0 the action, 1 to 3 the patterns); owned by the tree.
    explicit CookieRuleMatcher(QTreeWidget* rules);
    ~CookieRuleMatcher() override;

    // The verdict of the first matching row, and its row number in *row (-1 for none).
    Verdict decide(const QString& domain, const QString& path, const QString& nameValue, int* row = nullptr);

    // How many distinct patterns are compiled and in use now, and how many of all ever compiled
    // here were compiled on the GUI thread because a cookie needed them first.
    int compiledPatterns() const;
    int compiledOnTheSpot() const { return onTheSpot; }
    // How many patterns the worker threads of all matchers have compiled so far.
    static quint64 compiledByWorkers();

    // Text that every match of `pattern` contains, as the request filter's literal reader finds it,
    // or an empty string when no such text is known for certain (top-level alternatives, inline
    // options and the like).
    static QString requiredLiteral(const QString& pattern);

private slots:
    void rowsChanged();
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QVector<int>& roles);

private:
    struct Pattern {
        QString text;
        std::unique_ptr<BoundedPattern> expression; // null until first needed
        bool valid = false;
        bool empty = false;
        QString literal;
        // Per subject column, the outcome already found for the cookie being decided.
        std::array<quint32, 3> stamp{{0, 0, 0}};
        std::array<BoundedPattern::Outcome, 3> outcome{{BoundedPattern::NoMatch, BoundedPattern::NoMatch,
                                                         BoundedPattern::NoMatch}};
    };
    struct Rule {
        bool allows = false;
        std::array<Pattern*, 3> patterns{{nullptr, nullptr, nullptr}};
    };
    static constexpr int bloomBits = 1 << 16;

    // Patterns compiled off the GUI thread. The worker fills `made` in order and publishes how far
    // it got in `ready`; the GUI thread takes only what lies before that. Only the engines'
    // backtracking form is made there: a linear engine is taken at a match, where it is needed.
    struct Build {
        std::vector<QString> texts;
        std::vector<std::unique_ptr<BoundedPattern>> made;
        std::atomic<size_t> ready{0};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
    };

    void refresh();
    void startBuild();
    void takeBuilt();
    // Cancels the running build; its thread ends after the pattern it is compiling.
    void cancelBuild();
    void compile(Pattern* pattern);
    bool matches(Pattern* pattern, int column, const QString& subject, bool undecidedMatches);

    QTreeWidget* tree;
    bool dirty = true;
    quint32 stamp = 0;
    QHash<QString, std::shared_ptr<Pattern>> compiled; // by pattern text
    std::vector<Rule> rules;                           // in row order
    // Rules filed under the first two characters of one of their literals, per column.
    std::array<QHash<quint32, std::vector<int>>, 3> filed;
    std::array<std::bitset<bloomBits>, 3> bloom;
    std::vector<int> unfiled; // rows no literal narrows, in row order
    std::vector<quint32> seen;
    std::vector<int> candidates;
    QTimer refreshTimer; // reads the rows soon after a change, before the next cookie asks
    std::shared_ptr<Build> build;
    size_t taken = 0;
    int onTheSpot = 0;
    std::vector<std::pair<std::thread, std::shared_ptr<Build>>> builders;
};

#endif // COOKIERULEMATCHER_H
