/*
 * Checks that RuleRow, a QTreeWidgetItem subclass, sorts, edits, signals, clones and serializes
 * exactly as a plain QTreeWidgetItem would. The helpers build rows of either kind over one shared
 * list of texts and tag each row with its index in column 1 under Qt::UserRole, so any order can
 * be read back as a list of indexes and compared with the plain one. Tests that depend on the
 * locale set the default locale and sort on a separate std::thread, then put the C locale back
 * before joining. Bulk rows come from the RuleRow constructor that takes text and check state, and
 * are then ranked as one batch through setRanks and ranking().
 */
#include <QDataStream>
#include <QLocale>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pages/rulerow.h"

namespace {

// Texts on which code-unit order and the collations of various locales disagree.
QStringList awkwardTexts()
{
    // The list repeats "b" (indexes 0 and 26), holds both a null and an empty string, a
    // precomposed and a decomposed accent, an embedded NUL and a character outside the BMP, so
    // sorts meet ties and surrogate pairs; a stable sort must keep tied rows in index order.
    return {QString::fromUtf8("b"), QString::fromUtf8("B"), QString::fromUtf8("a"), QString::fromUtf8("A"),
            QString::fromUtf8("é"), QString::fromUtf8("e\u0301"), QString::fromUtf8("e"), QString::fromUtf8("f"),
            QString::fromUtf8("ä"), QString::fromUtf8("z"), QString::fromUtf8("ö"), QString::fromUtf8("o"),
            QString(), QString::fromUtf8(""), QString::fromUtf8("10"), QString::fromUtf8("9"),
            QString::fromUtf8("^(.+\\.)?a\\.com$"), QString::fromUtf8("\\-x"), QString::fromUtf8("-x"),
            QString::fromUtf8("_x"), QString::fromUtf8("😀"), QString::fromUtf8("\uffee"), QString("a") + QChar(0) + "b",
            QString::fromUtf8(" x"), QString::fromUtf8("ß"), QString::fromUtf8("ss"), QString::fromUtf8("b"),
            QString::fromUtf8("ad"), QString::fromUtf8("a-d"), QString::fromUtf8("a d"), QString::fromUtf8("ǅ")};
}

// Row is QTreeWidgetItem or RuleRow; the rows are heap-allocated and owned by the caller, which
// either adds them to a tree or hands them to sortedOrder, which deletes them.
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
    // operator< is virtual in QTreeWidgetItem, so RuleRow's own comparison is used here.
    // Descending swaps the arguments rather than reversing the result, so tied rows keep their
    // index order both ways: the two "b" rows come out as 0 then 26 in each direction.
    std::stable_sort(rows.begin(), rows.end(), [descending](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return descending ? *b < *a : *a < *b;
    });
    QList<int> order;
    for (QTreeWidgetItem* row : rows)
        order << row->data(1, Qt::UserRole).toInt();
    // Every row is deleted here, so the caller's rows must not be used after this call.
    qDeleteAll(rows);
    return order;
}

// Rows as a rule file makes them: whole at once, ranked as one batch.
std::vector<QTreeWidgetItem*> makeBulkRows(const QStringList& texts)
{
    std::vector<QTreeWidgetItem*> rows;
    QList<QTreeWidgetItem*> batch;
    for (int i = 0; i < texts.size(); ++i) {
        // Rows 0, 3, 6 and so on are unchecked and the rest checked, so one batch mixes both check
        // states.
        auto* row = new RuleRow(texts[i], i % 3 ? Qt::Checked : Qt::Unchecked);
        row->setData(1, Qt::UserRole, i);
        rows.push_back(row);
        batch << row;
    }
    // The ranking callable is applied to all texts at once, and its result is passed to setRanks
    // with the rows built in the same order as those texts.
    RuleRow::setRanks(batch, RuleRow::ranking()(texts));
    return rows;
}

// What a tree tells of its rows, and of each change: enough to tell two kinds of rows apart.
struct TreeLog {
    explicit TreeLog(QTreeWidget* tree) : tree(tree)
    {
        // The row's index is taken when the signal arrives, so a row that sorting has just moved
        // is logged at its new place.
        QObject::connect(tree, &QTreeWidget::itemChanged, [this](QTreeWidgetItem* item, int column) {
            events << QStringLiteral("changed %1/%2").arg(this->tree->indexOfTopLevelItem(item)).arg(column);
        });
        QObject::connect(tree->model(), &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& a, const QModelIndex& b, const QVector<int>& roles) {
                             QStringList r;
                             for (int role : roles)
                                 r << QString::number(role);
                             // Roles are listed in the order the signal gives them; a signal with
                             // no roles is logged with empty brackets.
                             events << QStringLiteral("data %1,%2-%3,%4 [%5]")
                                           .arg(a.row()).arg(a.column()).arg(b.row()).arg(b.column())
                                           .arg(r.join(','));
                         });
    }
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = tree->topLevelItem(i);
            // A check state of -1 means the row has no CheckStateRole data at all, which keeps a
            // row without a check box apart from one set to Unchecked (0); flags and column 1 are
            // included so a difference there shows too.
            out << QStringLiteral("%1|%2|%3|%4|%5|%6")
                       .arg(row->text(0), row->data(0, Qt::EditRole).toString())
                       .arg(row->data(0, Qt::CheckStateRole).isValid() ? int(row->checkState(0)) : -1)
                       .arg(int(row->flags()))
                       .arg(row->toolTip(0), row->text(1));
        }
        return out;
    }
    QTreeWidget* tree;
    QStringList events;
};

// Reads the index tags in the order the tree shows its rows.
QList<int> treeOrder(QTreeWidget* tree)
{
    QList<int> order;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        order << tree->topLevelItem(i)->data(1, Qt::UserRole).toInt();
    return order;
}

} // namespace

// Each _data slot supplies the rows for the slot of the same name; the ranked test reuses the
// locale list of the locale test.
class tst_RuleRow : public QObject
{
    Q_OBJECT

private slots:
    void sortsInATreeAsPlainRows();
    void sortsInEveryLocaleAsPlainRows_data();
    void sortsInEveryLocaleAsPlainRows();
    void editedTextSortsAnew();
    void bulkRowsActAsPlainRows();
    void rankedRowsSortAsPlainRows_data();
    void rankedRowsSortAsPlainRows();
    void copiesKeepBulkRows();
};

// The order is the rules' priority, so rule rows must sort exactly as plain rows would.
void tst_RuleRow::sortsInATreeAsPlainRows()
{
    const QStringList texts = awkwardTexts();
    QTreeWidget plain;
    QTreeWidget rules;
    // Two columns, so column 1, which holds the index tag, can also be sorted on.
    for (QTreeWidget* tree : {&plain, &rules}) {
        tree->setColumnCount(2);
        tree->setSortingEnabled(true);
    }
    for (QTreeWidgetItem* row : makeRows<QTreeWidgetItem>(texts))
        plain.addTopLevelItem(row);
    for (QTreeWidgetItem* row : makeRows<RuleRow>(texts))
        rules.addTopLevelItem(row);
    // Ascending comes twice, so the last pass starts from a descending order and must still agree
    // with the plain tree, tied rows included.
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
    // C is the one locale expected to keep code-unit order, which the test itself checks before
    // comparing orders.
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
    // Everything is captured by reference; the lists are only read after join, once the thread has
    // written them.
    std::thread worker([&] {
        QLocale::setDefault(QLocale(locale));
        plainUp = sortedOrder(makeRows<QTreeWidgetItem>(texts), false);
        plainDown = sortedOrder(makeRows<QTreeWidgetItem>(texts), true);
        rulesUp = sortedOrder(makeRows<RuleRow>(texts), false);
        rulesDown = sortedOrder(makeRows<RuleRow>(texts), true);
        // QLocale::setDefault is process-wide, so the C locale is put back before the comparisons
        // and before later tests run.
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
    // Sorting is on before the rows arrive, so each later edit re-sorts: "d" at place 2 becomes
    // "a" and moves to the front, giving a, b, c; then "a" set to "e" through EditRole moves to
    // the end, giving b, c, e.
    tree.setSortingEnabled(true);
    tree.sortByColumn(0, Qt::AscendingOrder);
    for (QTreeWidgetItem* row : makeRows<RuleRow>({"b", "c", "d"}))
        tree.addTopLevelItem(row);
    tree.topLevelItem(2)->setText(0, "a");
    QCOMPARE(tree.topLevelItem(0)->text(0), QStringLiteral("a"));
    tree.topLevelItem(0)->setData(0, Qt::EditRole, "e");
    QCOMPARE(tree.topLevelItem(2)->text(0), QStringLiteral("e"));
}

// A row made whole from a rule file keeps its text and check box apart until its first change;
// the tree must not be able to tell it from a row filled in the usual way.
void tst_RuleRow::bulkRowsActAsPlainRows()
{
    const QStringList texts{"d", "b", "a", "c", "e"};
    QTreeWidget plain, bulk;
    for (QTreeWidget* tree : {&plain, &bulk}) {
        tree->setColumnCount(2);
        tree->setSortingEnabled(true);
        tree->sortByColumn(0, Qt::AscendingOrder);
    }
    for (int i = 0; i < texts.size(); ++i) {
        // The plain tree gets RuleRows filled through setText, setFlags and setCheckState; the
        // other gets the two-argument constructor, whose rows must then match in text, check
        // state, flags, tooltip and column 1.
        auto* row = new RuleRow;
        row->setText(0, texts[i]);
        row->setFlags(row->flags() | Qt::ItemIsEditable | Qt::ItemIsUserCheckable);
        row->setCheckState(0, i % 2 ? Qt::Checked : Qt::Unchecked);
        plain.addTopLevelItem(row);
        bulk.addTopLevelItem(new RuleRow(texts[i], i % 2 ? Qt::Checked : Qt::Unchecked));
    }
    // The logs are made after the rows are in, so filling the trees is not recorded.
    TreeLog plainLog(&plain), bulkLog(&bulk);
    QCOMPARE(bulkLog.rows(), plainLog.rows());

    // Each change is applied to both trees in turn, and after each one both the rows and the full
    // signal logs must agree, so a change that one kind of row signals differently from the other
    // is caught.
    const std::vector<std::function<void(QTreeWidget*)>> changes{
        [](QTreeWidget* t) { t->topLevelItem(1)->setCheckState(0, Qt::Unchecked); },
        [](QTreeWidget* t) { t->topLevelItem(1)->setCheckState(0, Qt::Unchecked); }, // no change
        [](QTreeWidget* t) { t->topLevelItem(2)->setText(0, "a2"); },                 // sorts anew
        [](QTreeWidget* t) { t->topLevelItem(3)->setText(0, t->topLevelItem(3)->text(0)); },
        [](QTreeWidget* t) { t->topLevelItem(4)->setText(1, "second"); },
        [](QTreeWidget* t) { t->topLevelItem(0)->setToolTip(0, "tip"); },
        [](QTreeWidget* t) { t->topLevelItem(3)->setFlags(Qt::ItemIsEnabled); },
        [](QTreeWidget* t) { t->model()->setData(t->model()->index(4, 0), "z", Qt::EditRole); },
        [](QTreeWidget* t) { t->model()->setData(t->model()->index(0, 0), Qt::Checked, Qt::CheckStateRole); },
        [](QTreeWidget* t) { t->sortByColumn(0, Qt::DescendingOrder); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        changes[i](&plain);
        changes[i](&bulk);
        QVERIFY2(bulkLog.rows() == plainLog.rows(), qPrintable(QString::number(i)));
        QVERIFY2(bulkLog.events == plainLog.events, qPrintable(bulkLog.events.join(" ; ") + "  against  " +
                                                              plainLog.events.join(" ; ")));
    }
    // More events than changes shows that signals were logged at all, so the equal logs above are
    // not just two empty lists.
    QVERIFY(size_t(plainLog.events.size()) > changes.size());
}

void tst_RuleRow::rankedRowsSortAsPlainRows_data()
{
    sortsInEveryLocaleAsPlainRows_data();
}

// Ranked rows compare by rank within their batch and by text otherwise; both orders must agree
// with the plain one, also for a mixture of batches, edited rows and unranked rows.
void tst_RuleRow::rankedRowsSortAsPlainRows()
{
    QFETCH(QString, locale);
    const QStringList texts = awkwardTexts();
    QList<int> plainUp, plainDown, rankedUp, rankedDown, mixedUp, mixedDown;
    std::thread worker([&] {
        QLocale::setDefault(QLocale(locale));
        plainUp = sortedOrder(makeRows<QTreeWidgetItem>(texts), false);
        plainDown = sortedOrder(makeRows<QTreeWidgetItem>(texts), true);
        rankedUp = sortedOrder(makeBulkRows(texts), false);
        rankedDown = sortedOrder(makeBulkRows(texts), true);
        for (bool descending : {false, true}) {
            // With the 31 texts, half is 15: the first batch holds indexes 0 to 14, the second
            // batch 15 to 18, and the unranked RuleRows 19 to 30.
            const int half = texts.size() / 2;
            std::vector<QTreeWidgetItem*> rows = makeBulkRows(texts.mid(0, half));
            std::vector<QTreeWidgetItem*> more = makeBulkRows(texts.mid(half, 4));
            std::vector<QTreeWidgetItem*> plainRows = makeRows<RuleRow>(texts.mid(half + 4));
            // Both helpers number from zero within their own slice, so the tags are shifted back
            // to indexes into the whole list.
            for (QTreeWidgetItem* row : more)
                row->setData(1, Qt::UserRole, row->data(1, Qt::UserRole).toInt() + half);
            for (QTreeWidgetItem* row : plainRows)
                row->setData(1, Qt::UserRole, row->data(1, Qt::UserRole).toInt() + half + 4);
            // An edited row loses its rank: here it is given back its text.
            rows[1]->setText(0, "edited");
            // The text is restored, so the row sorts by the same text as before but no longer as
            // part of its batch.
            rows[1]->setText(0, texts[1]);
            // Joined in tag order, so ties in the stable sort resolve by tag, as they do for the
            // plain rows.
            rows.insert(rows.end(), more.begin(), more.end());
            rows.insert(rows.end(), plainRows.begin(), plainRows.end());
            (descending ? mixedDown : mixedUp) = sortedOrder(rows, descending);
        }
        QLocale::setDefault(QLocale::c());
    });
    worker.join();
    QCOMPARE(rankedUp, plainUp);
    QCOMPARE(rankedDown, plainDown);
    QCOMPARE(mixedUp, plainUp);
    QCOMPARE(mixedDown, plainDown);
}

void tst_RuleRow::copiesKeepBulkRows()
{
    // This row has a change after construction (a tooltip) while untouched has none, so cloning
    // and writing are checked in both states.
    RuleRow row("^(.+\\.)?ads\\.example$", Qt::Unchecked);
    row.setToolTip(1, "tip");
    RuleRow untouched("kept", Qt::Checked);
    for (RuleRow* source : {&row, &untouched}) {
        // clone gives a new item, owned here by the unique_ptr.
        std::unique_ptr<QTreeWidgetItem> copy(source->clone());
        QCOMPARE(copy->text(0), source->text(0));
        QCOMPARE(copy->checkState(0), source->checkState(0));
        QCOMPARE(copy->flags(), source->flags());
        QCOMPARE(copy->toolTip(1), source->toolTip(1));

        QByteArray bytes;
        {
            // Scoped so the writing stream is finished before two readers open the same bytes.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            source->write(out);
        }
        // A plain QTreeWidgetItem reads what a RuleRow wrote, so the written form must be the
        // ordinary item format.
        QTreeWidgetItem plain;
        QDataStream in(bytes);
        plain.read(in);
        QCOMPARE(plain.text(0), source->text(0));
        QCOMPARE(plain.checkState(0), source->checkState(0));
        QCOMPARE(plain.toolTip(1), source->toolTip(1));
        // A RuleRow also reads the same bytes back; only its text and check state are compared.
        RuleRow back;
        QDataStream again(bytes);
        back.read(again);
        QCOMPARE(back.text(0), source->text(0));
        QCOMPARE(back.checkState(0), source->checkState(0));
    }
}

// QTEST_MAIN makes the application and runs every private slot; the moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(tst_RuleRow)
#include "tst_rulerow.moc"
