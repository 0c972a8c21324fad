#include "pages/rulerow.h"

#include <QCollator>
#include <QLocale>
#include <QTreeWidget>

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

} // namespace

RuleRow::RuleRow() = default;

void RuleRow::setData(int column, int role, const QVariant& value)
{
    if (column == 0 && (role == Qt::DisplayRole || role == Qt::EditRole)) {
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

bool RuleRow::operator<(const QTreeWidgetItem& other) const
{
    const QTreeWidget* view = treeWidget();
    // Exactly this class: a clone (say from drag and drop) is a plain row.
    if (typeid(other) != typeid(RuleRow) || (view && view->sortColumn() != 0))
        return QTreeWidgetItem::operator<(other);
    const auto& row = static_cast<const RuleRow&>(other);
    if (!prepare() || !row.prepare())
        return QTreeWidgetItem::operator<(other);
    // As localeAwareCompare: an empty text compares by code units, and so does the C locale.
    if (!sortKey || !row.sortKey)
        return QString::compare(sortText, row.sortText, Qt::CaseSensitive) < 0;
    return sortKey->compare(*row.sortKey) < 0;
}
