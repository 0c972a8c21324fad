#include <QLocale>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <thread>
#include <vector>

#include "pages/rulerow.h"

namespace {

// Texts on which code-unit order and the collations of various locales disagree.
QStringList awkwardTexts()
{
    return {QString::fromUtf8("b"), QString::fromUtf8("B"), QString::fromUtf8("a"), QString::fromUtf8("A"),
            QString::fromUtf8("é"), QString::fromUtf8("e\u0301"), QString::fromUtf8("e"), QString::fromUtf8("f"),
            QString::fromUtf8("ä"), QString::fromUtf8("z"), QString::fromUtf8("ö"), QString::fromUtf8("o"),
            QString(), QString::fromUtf8(""), QString::fromUtf8("10"), QString::fromUtf8("9"),
            QString::fromUtf8("^(.+\\.)?a\\.com$"), QString::fromUtf8("\\-x"), QString::fromUtf8("-x"),
            QString::fromUtf8("_x"), QString::fromUtf8("😀"), QString::fromUtf8("\uffee"), QString("a") + QChar(0) + "b",
            QString::fromUtf8(" x"), QString::fromUtf8("ß"), QString::fromUtf8("ss"), QString::fromUtf8("b"),
            QString::fromUtf8("ad"), QString::fromUtf8("a-d"), QString::fromUtf8("a d"), QString::fromUtf8("ǅ")};
}

template <class Row> std::vector<QTreeWidgetItem*> makeRows(const QStringList& texts)
{
    std::vector<QTreeWidgetItem*> rows;
    for (int i = 0; i < texts.size(); ++i) {
        auto* row = new Row;
        row->setText(0, texts[i]);
        row->setData(1, Qt::UserRole, i); // which of the equal texts it is
        rows.push_back(row);
    }
    return rows;
}

// The order an ascending or descending stable sort by operator< gives, as indexes into the texts.
QList<int> sortedOrder(std::vector<QTreeWidgetItem*> rows, bool descending)
{
    std::stable_sort(rows.begin(), rows.end(), [descending](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return descending ? *b < *a : *a < *b;
    });
    QList<int> order;
    for (QTreeWidgetItem* row : rows)
        order << row->data(1, Qt::UserRole).toInt();
    qDeleteAll(rows);
    return order;
}

QList<int> treeOrder(QTreeWidget* tree)
{
    QList<int> order;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        order << tree->topLevelItem(i)->data(1, Qt::UserRole).toInt();
    return order;
}

} // namespace

class tst_RuleRow : public QObject
{
    Q_OBJECT

private slots:
    void sortsInATreeAsPlainRows();
    void sortsInEveryLocaleAsPlainRows_data();
    void sortsInEveryLocaleAsPlainRows();
    void editedTextSortsAnew();
};

// The order is the rules' priority, so rule rows must sort exactly as plain rows would.
void tst_RuleRow::sortsInATreeAsPlainRows()
{
    const QStringList texts = awkwardTexts();
    QTreeWidget plain;
    QTreeWidget rules;
    for (QTreeWidget* tree : {&plain, &rules}) {
        tree->setColumnCount(2);
        tree->setSortingEnabled(true);
    }
    for (QTreeWidgetItem* row : makeRows<QTreeWidgetItem>(texts))
        plain.addTopLevelItem(row);
    for (QTreeWidgetItem* row : makeRows<RuleRow>(texts))
        rules.addTopLevelItem(row);
    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder, Qt::AscendingOrder}) {
        plain.sortByColumn(0, order);
        rules.sortByColumn(0, order);
        QCOMPARE(treeOrder(&rules), treeOrder(&plain));
    }
    // By another column the plain comparison decides.
    plain.sortByColumn(1, Qt::DescendingOrder);
    rules.sortByColumn(1, Qt::DescendingOrder);
    QCOMPARE(treeOrder(&rules), treeOrder(&plain));
}

void tst_RuleRow::sortsInEveryLocaleAsPlainRows_data()
{
    QTest::addColumn<QString>("locale");
    for (const char* name : {"C", "en_US", "de_DE", "sv_SE", "tr_TR", "ja_JP"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Each locale on a thread of its own: the collator that localeAwareCompare keeps is made once per
// thread, from the default locale of that moment.
void tst_RuleRow::sortsInEveryLocaleAsPlainRows()
{
    QFETCH(QString, locale);
    const QStringList texts = awkwardTexts();
    QList<int> plainUp, plainDown, rulesUp, rulesDown;
    std::thread worker([&] {
        QLocale::setDefault(QLocale(locale));
        plainUp = sortedOrder(makeRows<QTreeWidgetItem>(texts), false);
        plainDown = sortedOrder(makeRows<QTreeWidgetItem>(texts), true);
        rulesUp = sortedOrder(makeRows<RuleRow>(texts), false);
        rulesDown = sortedOrder(makeRows<RuleRow>(texts), true);
        QLocale::setDefault(QLocale::c());
    });
    worker.join();
    // A locale that collates leaves code-unit order ("B" before "a"), or the case proves nothing.
    QCOMPARE(plainUp.indexOf(1) < plainUp.indexOf(2), locale == QLatin1String("C"));
    QCOMPARE(rulesUp, plainUp);
    QCOMPARE(rulesDown, plainDown);
}

void tst_RuleRow::editedTextSortsAnew()
{
    QTreeWidget tree;
    tree.setSortingEnabled(true);
    tree.sortByColumn(0, Qt::AscendingOrder);
    for (QTreeWidgetItem* row : makeRows<RuleRow>({"b", "c", "d"}))
        tree.addTopLevelItem(row);
    tree.topLevelItem(2)->setText(0, "a");
    QCOMPARE(tree.topLevelItem(0)->text(0), QStringLiteral("a"));
    tree.topLevelItem(0)->setData(0, Qt::EditRole, "e");
    QCOMPARE(tree.topLevelItem(2)->text(0), QStringLiteral("e"));
}

QTEST_MAIN(tst_RuleRow)
#include "tst_rulerow.moc"
