#include "pages/rulerow.h"

#include <QCollator>
#include <QDataStream>
#include <QLocale>
#include <QSignalBlocker>
#include <QStringView>
#include <QTreeWidget>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <numeric>
#include <typeinfo>

namespace {

// The collator QString::localeAwareCompare uses: one per thread, made from the default locale;
// in the C locale it compares code units and needs no keys.
struct Collation {
    Collation() : plain(QLocale().language() == QLocale::C) {}
    QCollator collator;
    bool plain;
};

Collation& collation()
{
    thread_local Collation perThread;
    return perThread;
}

// The memory of RuleRow objects: rows of one size, carved from blocks that grow to a few
// megabytes; a freed row goes to a free list for the next one, and blocks are kept, since a list
// that is loaded again soon needs as many rows. Any thread: rows are made on the read-ahead thread.
class RowPool
{
public:
    void* take(size_t size)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (freed) {
            void* row = freed;
            freed = *static_cast<void**>(row);
            return row;
        }
        if (size_t(end - next) < size) {
            block = std::min(block * 2, size_t(4) << 20);
            // Populated at once: filling the rows would otherwise fault every page on its own.
            void* fresh = mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (fresh == MAP_FAILED)
                throw std::bad_alloc();
            next = static_cast<char*>(fresh);
            end = next + block;
        }
        void* row = next;
        next += size;
        return row;
    }

    void give(void* row)
    {
        const std::lock_guard<std::mutex> hold(lock);
        *static_cast<void**>(row) = freed;
        freed = row;
    }

private:
    std::mutex lock;
    void* freed = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    size_t block = 64 << 10;
};

RowPool& rowPool()
{
    static RowPool* pool = new RowPool; // never destroyed: rows may outlive static destruction
    return *pool;
}

} // namespace

void* RuleRow::operator new(size_t size)
{
    if (size != sizeof(RuleRow))
        return ::operator new(size);
    return rowPool().take(size);
}

void RuleRow::operator delete(void* row, size_t size)
{
    if (size != sizeof(RuleRow)) {
        ::operator delete(row);
        return;
    }
    rowPool().give(row);
}

RuleRow::RuleRow() = default;

RuleRow::Ranking RuleRow::ranking()
{
    const Collation& here = collation();
    const bool plain = here.plain;
    const QLocale locale = here.collator.locale();
    return [plain, locale](const QStringList& texts) {
        const int count = texts.size();
        // The comparison of operator<: code units in the C locale and for empty texts, else keys.
        std::vector<QCollatorSortKey> keys;
        if (!plain) {
            const QCollator collator(locale);
            keys.reserve(size_t(count));
            for (const QString& text : texts)
                keys.push_back(collator.sortKey(text));
        }
        // The texts' characters at hand, without going through the list for every comparison.
        std::vector<QStringView> views;
        views.reserve(size_t(count));
        for (const QString& text : texts)
            views.emplace_back(text);
        auto less = [&](int a, int b) {
            const QStringView x = views[size_t(a)];
            const QStringView y = views[size_t(b)];
            if (plain || x.isEmpty() || y.isEmpty())
                return x.compare(y, Qt::CaseSensitive) < 0;
            return keys[size_t(a)].compare(keys[size_t(b)]) < 0;
        };
        std::vector<int> order(static_cast<size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), less);
        std::vector<int> ranks(static_cast<size_t>(count));
        int rank = 0;
        for (int i = 0; i < count; ++i) {
            if (i > 0 && less(order[size_t(i - 1)], order[size_t(i)]))
                ++rank;
            ranks[size_t(order[size_t(i)])] = rank;
        }
        return ranks;
    };
}

void RuleRow::setRanks(const QList<QTreeWidgetItem*>& rows, const std::vector<int>& ranks)
{
    static std::atomic<quint32> batches{0};
    const quint32 batch = ++batches;
    for (int i = 0; i < rows.size() && size_t(i) < ranks.size(); ++i) {
        if (typeid(*rows[i]) != typeid(RuleRow))
            continue;
        auto* row = static_cast<RuleRow*>(rows[i]);
        row->rank = Rank{batch, ranks[size_t(i)]};
    }
}

std::vector<int> RuleRow::ascending(const std::vector<int>& ranks)
{
    // Ranks run from 0 without gaps: counted, not compared.
    std::vector<int> starts;
    for (const int rank : ranks) {
        if (size_t(rank) >= starts.size())
            starts.resize(size_t(rank) + 1, 0);
        ++starts[size_t(rank)];
    }
    int at = 0;
    for (int& start : starts) {
        const int count = start;
        start = at;
        at += count;
    }
    std::vector<int> order(static_cast<size_t>(at));
    for (size_t i = 0; i < ranks.size(); ++i)
        order[size_t(starts[size_t(ranks[i])]++)] = int(i);
    return order;
}

RuleRow::RuleRow(const QString& text, Qt::CheckState state) : own(Unshared{text, state})
{
    setFlags(flags() | Qt::ItemIsEditable | Qt::ItemIsUserCheckable);
}

QVariant RuleRow::data(int column, int role) const
{
    if (own && column == 0) {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return own->text;
        if (role == Qt::CheckStateRole)
            return int(own->state);
    }
    return QTreeWidgetItem::data(column, role);
}

void RuleRow::handOver()
{
    if (!own)
        return;
    const Unshared held = std::move(*own);
    own.reset();
    QTreeWidget* view = treeWidget();
    const QSignalBlocker quiet(view ? view->model() : nullptr);
    QTreeWidgetItem::setData(0, Qt::DisplayRole, held.text);
    QTreeWidgetItem::setData(0, Qt::CheckStateRole, int(held.state));
}

void RuleRow::setData(int column, int role, const QVariant& value)
{
    handOver();
    if (column == 0 && (role == Qt::DisplayRole || role == Qt::EditRole)) {
        rank.reset();
        cache = Stale;
        sortKey.reset();
    }
    QTreeWidgetItem::setData(column, role, value);
}

// False when column 0 holds something other than text, which the plain comparison handles.
bool RuleRow::prepare() const
{
    if (cache == Stale) {
        const QVariant value = data(0, Qt::DisplayRole);
        cache = value.isValid() && value.userType() != QMetaType::QString ? NotText : Text;
        sortText = value.toString();
        Collation& c = collation();
        if (cache == Text && !c.plain && !sortText.isEmpty())
            sortKey.reset(new QCollatorSortKey(c.collator.sortKey(sortText)));
    }
    return cache == Text;
}

QTreeWidgetItem* RuleRow::clone() const
{
    auto* copy = new RuleRow;
    static_cast<QTreeWidgetItem&>(*copy) = *this;
    copy->own = own;
    for (int i = 0; i < childCount(); ++i)
        copy->addChild(child(i)->clone());
    return copy;
}

void RuleRow::read(QDataStream& in)
{
    QTreeWidgetItem::read(in);
    own.reset();
    rank.reset();
    cache = Stale;
    sortKey.reset();
}

void RuleRow::write(QDataStream& out) const
{
    if (!own) {
        QTreeWidgetItem::write(out);
        return;
    }
    const std::unique_ptr<RuleRow> copy(static_cast<RuleRow*>(clone()));
    copy->handOver();
    copy->QTreeWidgetItem::write(out);
}

bool RuleRow::operator<(const QTreeWidgetItem& other) const
{
    const QTreeWidget* view = treeWidget();
    // Exactly this class: rows of any other class compare as plain rows do.
    if (typeid(other) != typeid(RuleRow) || (view && view->sortColumn() != 0))
        return QTreeWidgetItem::operator<(other);
    const auto& row = static_cast<const RuleRow&>(other);
    if (rank && row.rank && rank->batch == row.rank->batch)
        return rank->value < row.rank->value;
    if (!prepare() || !row.prepare())
        return QTreeWidgetItem::operator<(other);
    // As localeAwareCompare: an empty text compares by code units, and so does the C locale.
    if (!sortKey || !row.sortKey)
        return QString::compare(sortText, row.sortText, Qt::CaseSensitive) < 0;
    return sortKey->compare(*row.sortKey) < 0;
}
