#ifndef RULEROW_H
#define RULEROW_H

#include <QCollatorSortKey>
#include <QString>
#include <QTreeWidgetItem>

#include <memory>

// A row of a rule list. It sorts exactly as a plain tree row does (column 0 compared with
// QString::localeAwareCompare), but keeps its text and collation key between comparisons
// instead of fetching and converting them each time, so that re-sorting tens of thousands
// of rules is no longer a pause.
class RuleRow : public QTreeWidgetItem
{
public:
    RuleRow();

    bool operator<(const QTreeWidgetItem& other) const override;
    void setData(int column, int role, const QVariant& value) override;

private:
    enum Cache : quint8 { Stale, Text, NotText };
    bool prepare() const;

    mutable Cache cache = Stale;
    mutable QString sortText;
    mutable std::unique_ptr<QCollatorSortKey> sortKey; // only where the locale collates beyond code units
};

#endif // RULEROW_H
