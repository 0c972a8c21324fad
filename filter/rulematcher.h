#ifndef RULEMATCHER_H
#define RULEMATCHER_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <future>
#include <memory>
#include <vector>

class LiteralIndex;
class QModelIndex;
class QTreeWidget;
class QUrl;

// Finds the first checked row of a rule tree whose pattern matches an address, with the result a
// walk over every row would give, but without trying every pattern. Each distinct pattern is
// filed under literal text that every one of its matches must contain; a request tries, with
// QRegularExpression and in row order, only the patterns whose literal occurs in the address,
// together with the few patterns that have no such literal. The tree stays the authority: the
// matcher follows its model's signals and reads the rows again at the first request after any
// change, so a toggle, edit, re-sort, insertion or removal counts from that request on.
// GUI thread only, like the trees it follows.
class RuleMatcher : public QObject
{
    Q_OBJECT

public:
    enum Subject {
        ByFirstCharacter, // "." -> path, "^" -> host, anything else -> host followed by path
        HostAndPath,      // host followed by path for every pattern
    };

    // The matcher that follows `tree` with those subjects; made at the first call and owned by
    // the tree.
    static RuleMatcher* of(QTreeWidget* tree, Subject subject);
    ~RuleMatcher() override;

    // Patterns filed on a worker thread, started on any thread before the tree that will hold
    // them is even made.
    class Filing
    {
    public:
        Filing(const QStringList& patterns, Subject subject);
        Filing(Filing&& other) noexcept;
        Filing& operator=(Filing&&) = delete;
        ~Filing();
        // Where the patterns will stand: row k holds patterns[order[k]]. Rows found where they
        // were expected are read back without a look-up.
        void setRowOrder(std::vector<int> order);

    private:
        friend class RuleMatcher;
        Subject subject;
        std::future<LiteralIndex*> index;
        std::vector<int> rowOrder;
    };

    // Files the patterns of a list that is being loaded, so that the first request after the
    // load finds them filed. The tree still decides: rows it holds that are not among the
    // patterns are filed at that request, patterns it no longer holds are dropped. A filing for
    // other subjects is dropped.
    void prepare(Filing filing);
    void prepare(const QStringList& patterns) { prepare(Filing(patterns, subject)); }

    // The pattern of the first checked row, in the tree's current order, whose pattern matches
    // the address (host and path fully decoded): an empty pattern gives "", no match a null string.
    // One pattern on one address costs about a millisecond at most, and a pattern whose match
    // ran out of that once is decided by a linear-time engine from then on (BoundedPattern). Only
    // where that engine refuses the pattern or has no memory left for it, an undecided match
    // counts as a match for ByFirstCharacter (a tracker rule blocks) and as none for HostAndPath
    // (an allow row allows nothing).
    QString firstMatch(const QUrl& url);

    // Text that every match of `pattern` contains: one literal of at least two characters per
    // top-level alternative. False when some alternative has none, or uses syntax not read here
    // (inline options, \Q, back references, comments and the like); such a pattern is tried at
    // every request.
    static bool requiredLiterals(const QString& pattern, QStringList* literals);

private slots:
    void rowsChanged();
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QVector<int>& roles);

private:
    RuleMatcher(QTreeWidget* tree, Subject subject);
    void refresh();

    QTreeWidget* tree;
    Subject subject;
    bool dirty;
    std::unique_ptr<LiteralIndex> index;
    std::future<LiteralIndex*> prepared;
    std::vector<int> preparedOrder;
};

#endif // RULEMATCHER_H
