#ifndef RULEROW_H
#define RULEROW_H

#include <QCollatorSortKey>
#include <QString>
#include <QTreeWidgetItem>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A row of a rule list. It behaves and sorts exactly as a plain tree row does (column 0 compared
// with QString::localeAwareCompare), but is cheap in bulk: a row made from a rule file keeps its
// text and check box in two members instead of the item's own per-role storage (four allocations
// a row), and hands them over to that storage at its first change. It also keeps its collation
// key between comparisons, so that re-sorting tens of thousands of rules is no pause.
class RuleRow : public QTreeWidgetItem
{
public:
    RuleRow();
    // An editable, checkable row holding `text`.
    RuleRow(const QString& text, Qt::CheckState state);

    // Ranks the texts of rows about to be made, in the order those rows sort in (equal texts share
    // a rank), so that a tree sorting them compares two integers instead of two texts. The
    // function runs on any thread and orders as rows compare on the thread that asked for it.
    using Ranking = std::function<std::vector<int>(const QStringList& texts)>;
    static Ranking ranking();
    // Gives rows[i] the rank ranks[i], as one batch: ranks count only between rows of a batch,
    // and only until a row's text changes.
    static void setRanks(const QList<QTreeWidgetItem*>& rows, const std::vector<int>& ranks);
    // The indexes of ranked texts in ascending order, equal ranks in their given order: the
    // order a stable sort of their rows gives.
    static std::vector<int> ascending(const std::vector<int>& ranks);

    // Rows come by the tens of thousands and are filled at once: they are kept in a pool of blocks
    // that are mapped whole, rather than one page fault at a time, and freed rows are reused.
    static void* operator new(size_t size);
    static void operator delete(void* row, size_t size);

    QVariant data(int column, int role) const override;
    void setData(int column, int role, const QVariant& value) override;
    bool operator<(const QTreeWidgetItem& other) const override;
    QTreeWidgetItem* clone() const override;
    void read(QDataStream& in) override;
    void write(QDataStream& out) const override;

private:
    enum Cache : quint8 { Stale, Text, NotText };
    bool prepare() const;
    // Moves the two members into the item's storage without announcing it: nothing visible changes.
    void handOver();

    // A row made from a rules file keeps its text and check state here until its first change.
    struct Unshared {
        QString text;
        Qt::CheckState state;
    };
    std::optional<Unshared> own;
    // Its place among the rows of one setRanks batch: two rows of one batch compare by rank alone.
    struct Rank {
        quint32 batch;
        int value;
    };
    std::optional<Rank> rank;
    mutable Cache cache = Stale;
    mutable QString sortText;
    mutable std::unique_ptr<QCollatorSortKey> sortKey; // only where the locale collates beyond code units
};

#endif // RULEROW_H
