/*
 * Drives MyTreeWidget through its feeding slots and checks the rows it builds. These are cookie
 * log rows with an action icon and tooltip, blocked tracker and mixed-content rows, and the stored
 * cookie list rebuilt from QNetworkCookie lists. Fed rows are not shown at once, so the tests let
 * the event loop turn with QTRY_COMPARE and count model signals to check that one turn's rows
 * arrive in a single insertion or reset. The sorting cases compare the widget with a plain
 * QTreeWidget sorted afterwards, and the last case clicks a real header wired to
 * customSortByColumn.
 */
#include <QHeaderView>
#include <QIcon>
#include <QNetworkCookie>
#include <QTreeWidgetItem>
#include <QtTest>

#include "widgets/mytreewidget.h"

// Renders an icon at 16x16 so icons can be compared by their pixels, since QIcon has no equality;
// a null icon maps to a null image, so a row without an icon matches an empty expected path.
static QImage iconImage(const QIcon& icon)
{
    return icon.isNull() ? QImage() : icon.pixmap(16, 16).toImage();
}

// Column `column` of every top-level row, top to bottom.
static QStringList columnTexts(const QTreeWidget& tree, int column)
{
    QStringList texts;
    for (int row = 0; row < tree.topLevelItemCount(); ++row)
        texts << tree.topLevelItem(row)->text(column);
    return texts;
}

class tst_MyTreeWidget : public QObject
{
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
    void storedCookieRebuild();
    void rowsArriveTogether();
    void rowsTakeTheirSortedPlace();
    void blockedRowsMergedOncePerTurn_data();
    void blockedRowsMergedOncePerTurn();
    void sortFollowsTheHeader();
};

void tst_MyTreeWidget::rows_data()
{
    // Each row names the slot to feed and the column count set before feeding. It also gives the
    // strings fed, the text expected in each column, the resource path of the icon expected in
    // column 1 (empty for none) and the tooltip expected on column 1.
    QTest::addColumn<QString>("feed");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("toolTip");

    const QStringList allowed{"12:00:01", "Allowed", ".example.com", "/", "id=1",
                              "Thu, 01 Jan 2032 00:00:00 GMT", "No", "Yes"};
    QTest::newRow("allowed cookie") << "cookie" << 8 << allowed << allowed << ":/icons/16x16/dialog-yes.png"
                                    << "Allowed";

    QStringList blocked{"12:00:02", "Blocked", "tracker.example", "/p", "uid=9", "Thu, 01 Jan 2032 00:00:00 GMT",
                        "Yes", "No"};
    // Nine strings are fed: the ninth, the reason, appears in no column (column 8 of an
    // eight-column row reads empty) and shows only in the tooltip after the action.
    QTest::newRow("blocked cookie and its reason")
        << "cookie" << 8 << (QStringList(blocked) << "non-session cookie") << (QStringList(blocked) << QString())
        << ":/icons/16x16/dialog-no-2.png" << "Blocked: non-session cookie";

    QStringList otherAction = allowed;
    otherAction[1] = "allowed";
    // The action is matched case-sensitively: lowercase "allowed" gets neither an icon nor a
    // tooltip.
    QTest::newRow("action in other case") << "cookie" << 8 << otherAction << otherAction << QString() << QString();

    // Fields not fed are expected to read empty up to the eighth column, and a missing reason
    // leaves the tooltip as "Blocked: " with nothing after it.
    QTest::newRow("short cookie row") << "cookie" << 8 << QStringList{"12:00:03", "Blocked"}
        << QStringList{"12:00:03", "Blocked", "", "", "", "", "", ""} << ":/icons/16x16/dialog-no-2.png"
        << "Blocked: ";

    QTest::newRow("tracker") << "tracker" << 2 << QStringList{"http://t.example/px.gif?id=1", "px\\.gif"}
                             << QStringList{"http://t.example/px.gif?id=1", "px\\.gif"} << QString() << QString();
    // The spare third string is still expected as the text of column 2, while the column count
    // must stay at 2.
    QTest::newRow("tracker, more strings than columns")
        << "tracker" << 2 << QStringList{"http://t.example/a", "a$", "spare"}
        << QStringList{"http://t.example/a", "a$", "spare"} << QString() << QString();
    QTest::newRow("tracker, fewer strings") << "tracker" << 2 << QStringList{"http://t.example/b"}
                                            << QStringList{"http://t.example/b", ""} << QString() << QString();
    // Mixed content is fed only the first input string, through halfEncryptedSlotFound.
    QTest::newRow("mixed content") << "mixed" << 1 << QStringList{"http://example.com/app.js"}
                                   << QStringList{"http://example.com/app.js"} << QString() << QString();
}

void tst_MyTreeWidget::rows()
{
    QFETCH(QString, feed);
    QFETCH(int, columns);
    QFETCH(QStringList, input);
    QFETCH(QStringList, texts);
    QFETCH(QString, icon);
    QFETCH(QString, toolTip);

    MyTreeWidget tree(nullptr);
    tree.setColumnCount(columns);
    // The slots are reached by name through the meta-object, so each must be invokable with
    // exactly the Q_ARG type given; otherwise invokeMethod returns false and QVERIFY fails.
    if (feed == "cookie")
        QVERIFY(QMetaObject::invokeMethod(&tree, "updateCookieList", Q_ARG(QStringList, input)));
    else if (feed == "tracker")
        QVERIFY(QMetaObject::invokeMethod(&tree, "updateTrackersBlocked", Q_ARG(QStringList, input)));
    else
        QVERIFY(QMetaObject::invokeMethod(&tree, "halfEncryptedSlotFound", Q_ARG(QString, input.value(0))));

    // Cookie rows join the tree at the next turn of the event loop.
    QTRY_COMPARE(tree.topLevelItemCount(), 1);
    // Feeding must not change the column count, even when more strings arrive than there are
    // columns.
    QCOMPARE(tree.columnCount(), columns);
    const QTreeWidgetItem* row = tree.topLevelItem(0);
    for (int column = 0; column < texts.size(); ++column)
        QCOMPARE(row->text(column), texts.at(column));
    // Column 1 carries the action icon; icons are compared by their rendered images.
    QCOMPARE(iconImage(row->icon(1)), icon.isEmpty() ? QImage() : iconImage(QIcon(icon)));
    QCOMPARE(row->toolTip(1), toolTip);
    // Column 0 must stay without an icon; only the action column gets one.
    QVERIFY(row->icon(0).isNull());
}

void tst_MyTreeWidget::storedCookieRebuild()
{
    MyTreeWidget tree(nullptr);
    tree.setColumnCount(3);

    // Names and values are given as UTF-8 bytes and must come out decoded, so column 2 reads
    // Größe=groß.
    QNetworkCookie umlaut(QString::fromUtf8("Größe").toUtf8(), QByteArray("groß"));
    umlaut.setDomain(".example.de");
    umlaut.setPath("/");
    QNetworkCookie cjk(QString::fromUtf8("名前").toUtf8(), QString::fromUtf8("値").toUtf8());
    cjk.setDomain("www.example.jp");
    cjk.setPath("/shop");
    QNetworkCookie plain("sid", "a=b");
    plain.setDomain("example.com");
    plain.setPath("/");
    // A value with an embedded NUL: the expected text is built with an explicit length of 5, so
    // the NUL and the b after it are kept.
    QNetworkCookie nul("n", QByteArray("a\0b", 3));
    nul.setDomain("example.net");
    nul.setPath("/");

    tree.updateAllowedCookieList({umlaut, cjk, plain, nul});
    QTRY_COMPARE(tree.topLevelItemCount(), 4);
    // Rows keep the order of the list given, because sorting is not enabled on this tree.
    QCOMPARE(columnTexts(tree, 0), (QStringList{".example.de", "www.example.jp", "example.com", "example.net"}));
    QCOMPARE(columnTexts(tree, 1), (QStringList{"/", "/shop", "/", "/"}));
    // Name and value are joined at the first '=', so a value that itself contains '=' reads
    // sid=a=b unchanged.
    QCOMPARE(columnTexts(tree, 2), (QStringList{QString::fromUtf8("Größe=groß"), QString::fromUtf8("名前=値"), "sid=a=b",
                                                QString::fromUtf8("n=a\0b", 5)}));

    // A later signal replaces the list; a cookie gone from the jar is gone from it.
    tree.updateAllowedCookieList({plain});
    QTRY_COMPARE(columnTexts(tree, 2), QStringList{"sid=a=b"});
    tree.updateAllowedCookieList({});
    // An empty list empties the tree rather than being ignored.
    QTRY_COMPARE(tree.topLevelItemCount(), 0);
}

// What arrives within one turn of the event loop is shown together at the next: the log's rows in
// one insertion, the stored list rebuilt once from the latest list. A clear takes both along.
void tst_MyTreeWidget::rowsArriveTogether()
{
    MyTreeWidget log(nullptr);
    log.setColumnCount(8);
    log.setSortingEnabled(true);
    log.sortByColumn(0, Qt::AscendingOrder);
    QSignalSpy inserted(log.model(), &QAbstractItemModel::rowsInserted);
    // 1000 rows are fed in one turn, alternating Allowed and Blocked, each with a ninth reason
    // string.
    for (int i = 0; i < 1000; ++i)
        log.updateCookieList({QString::number(i), i % 2 ? "Blocked" : "Allowed", "a.example", "/", "n=v", "", "No",
                              "No", "custom cookie rule"});
    // Nothing is shown before the event loop gets a turn.
    QCOMPARE(log.topLevelItemCount(), 0);
    QTRY_COMPARE(log.topLevelItemCount(), 1000);
    // All 1000 rows join in a single rowsInserted emission, even with sorting on.
    QCOMPARE(inserted.count(), 1);
    // One icon per action, shared by every row.
    const QTreeWidgetItem* first = log.topLevelItem(0);
    for (int row = 1; row < log.topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = log.topLevelItem(row);
        // An equal cacheKey means both rows hold the same QIcon data, so rows with the same action
        // share one icon.
        if (item->text(1) == first->text(1))
            QCOMPARE(item->icon(1).cacheKey(), first->icon(1).cacheKey());
        else
            QVERIFY(item->icon(1).cacheKey() != first->icon(1).cacheKey());
    }

    // A clear drops rows not shown yet; the clear button's reader shows them first.
    log.updateCookieList({"late", "Allowed", "a.example", "/", "n=v", "", "No", "No"});
    log.clear();
    // qWait(0) gives the event loop the turn in which the pending "late" row would join; a count
    // still at 0 shows that clear() dropped it.
    QTest::qWait(0);
    QCOMPARE(log.topLevelItemCount(), 0);
    log.updateCookieList({"now", "Allowed", "a.example", "/", "n=v", "", "No", "No"});
    // addPendingRows shows the pending row straight away, without waiting for the event loop.
    log.addPendingRows();
    QCOMPARE(columnTexts(log, 0), QStringList{"now"});

    MyTreeWidget stored(nullptr);
    stored.setColumnCount(3);
    stored.setSortingEnabled(true);
    QSignalSpy rebuilt(stored.model(), &QAbstractItemModel::modelReset);
    QList<QNetworkCookie> jar;
    for (int i = 0; i < 500; ++i) {
        jar << QNetworkCookie("c" + QByteArray::number(i), "v");
        // Each call hands over the whole jar so far; only the last list, with 500 cookies, is
        // expected to be shown.
        stored.updateAllowedCookieList(jar);
    }
    QCOMPARE(stored.topLevelItemCount(), 0);
    QTRY_COMPARE(stored.topLevelItemCount(), 500);
    // One modelReset for 500 calls shows the list was rebuilt once, not once per call.
    QCOMPARE(rebuilt.count(), 1);
    stored.updateAllowedCookieList({});
    stored.clear();
    // A list handed over after clear() is still shown at the next turn: here 2 rows.
    stored.updateAllowedCookieList(jar.mid(0, 2));
    QTRY_COMPARE(stored.topLevelItemCount(), 2);
}

void tst_MyTreeWidget::rowsTakeTheirSortedPlace()
{
    // As a tab's cookie log and its blocked-content list are set up.
    MyTreeWidget log(nullptr);
    log.setColumnCount(8);
    log.setSortingEnabled(true);
    log.header()->setSortIndicatorShown(true);
    log.sortByColumn(0, Qt::AscendingOrder);

    // The two equal times show that duplicate rows are kept as separate rows.
    for (const char* time : {"12:00:05", "12:00:01", "9:00:00", "12:00:01"})
        log.updateCookieList({time, "Allowed", "a.example", "/", "n=v", "", "No", "No"});
    // By the text of the time, not the clock: "9:00:00" comes last.
    QTRY_COMPARE(columnTexts(log, 0), (QStringList{"12:00:01", "12:00:01", "12:00:05", "9:00:00"}));

    // No column count is set, so the tree keeps QTreeWidget's default single column.
    MyTreeWidget blocked(nullptr);
    blocked.setSortingEnabled(true);
    blocked.sortByColumn(0, Qt::AscendingOrder);
    blocked.halfEncryptedSlotFound("http://b.example/x.js");
    blocked.halfEncryptedSlotFound("http://a.example/y.png");
    // The repeated address becomes a second row; rows are not merged by text.
    blocked.halfEncryptedSlotFound("http://b.example/x.js");
    QTRY_COMPARE(columnTexts(blocked, 0),
                 (QStringList{"http://a.example/y.png", "http://b.example/x.js", "http://b.example/x.js"}));
}

void tst_MyTreeWidget::blockedRowsMergedOncePerTurn_data()
{
    QTest::addColumn<QString>("feed");
    QTest::addColumn<int>("order");
    // As a tab's lists are set up: the trackers' sorts by the header's default order.
    QTest::newRow("blocked trackers, descending") << "tracker" << int(Qt::DescendingOrder);
    QTest::newRow("blocked trackers, ascending") << "tracker" << int(Qt::AscendingOrder);
    QTest::newRow("blocked mixed content, ascending") << "mixed" << int(Qt::AscendingOrder);
}

// Rows of one turn join a sorting list together, each where sorting all rows would put it (equal
// rows in the order they came), without sorting the list again; a selection stays.
void tst_MyTreeWidget::blockedRowsMergedOncePerTurn()
{
    QFETCH(QString, feed);
    QFETCH(int, order);
    MyTreeWidget list(nullptr);
    list.setColumnCount(2);
    list.setSortingEnabled(true);
    // Sorting by column 0 is on before any row arrives, so every batch must be merged into an
    // already sorted list.
    list.sortByColumn(0, Qt::SortOrder(order));
    // The same rows put in one at a time and sorted, as the list's own sorting would.
    QTreeWidget reference;
    reference.setColumnCount(2);

    QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);
    // A full re-sort of the model emits layoutChanged; the test expects none.
    QSignalSpy resorted(list.model(), &QAbstractItemModel::layoutChanged);
    const int turns = 5;
    const int perTurn = 400;
    for (int turn = 0; turn < turns; ++turn) {
        for (int i = 0; i < perTurn; ++i) {
            // Hosts in no order, many of them repeated; the second column tells the rows apart.
            const QString address = QStringLiteral("http://t%1.example/px.gif").arg((i * 7919 + turn * 31) % 97);
            // which runs from 0 to 1999 over all turns and tells tracker rows apart; for mixed
            // content only its last digit is appended as the query, so at most 970 distinct
            // addresses exist.
            const QString which = QString::number(turn * perTurn + i);
            if (feed == "tracker")
                list.updateTrackersBlocked({address, which});
            else
                list.halfEncryptedSlotFound(address + "?" + which.right(1));
            reference.addTopLevelItem(new QTreeWidgetItem(feed == "tracker" ? QStringList{address, which}
                                                                           : QStringList{address + "?" + which.right(1)}));
        }
        // Before the event loop turns, only the earlier turns' rows are shown.
        QCOMPARE(list.topLevelItemCount(), turn * perTurn);
        QTRY_COMPARE(list.topLevelItemCount(), (turn + 1) * perTurn);
        // The selection is made after the first batch, so the four later merges must keep it.
        if (turn == 0)
            list.topLevelItem(123)->setSelected(true);
    }
    // The reference is sorted once, at the end, giving the order the list must already have.
    reference.sortItems(0, Qt::SortOrder(order));
    QCOMPARE(columnTexts(list, 0), columnTexts(reference, 0));
    // For mixed content column 1 is empty in both trees, so this and the later column-1 comparison
    // only tell rows apart in the tracker cases.
    QCOMPARE(columnTexts(list, 1), columnTexts(reference, 1));
    QCOMPARE(resorted.count(), 0);
    // At most one insertion per place: 97 hosts, some with a query of their own.
    QVERIFY2(inserted.count() <= turns * 970, qPrintable(QString::number(inserted.count())));
    QCOMPARE(list.selectedItems().size(), 1);
    // Merging must leave the sort indicator's section and order, and sorting itself, as they were
    // set.
    QCOMPARE(list.header()->sortIndicatorSection(), 0);
    QCOMPARE(int(list.header()->sortIndicatorOrder()), order);
    QVERIFY(list.isSortingEnabled());

    // The header still sorts the list when clicked.
    list.sortByColumn(1, Qt::AscendingOrder);
    reference.sortItems(1, Qt::AscendingOrder);
    QCOMPARE(columnTexts(list, 1), columnTexts(reference, 1));
}

void tst_MyTreeWidget::sortFollowsTheHeader()
{
    // As the custom cookie rule tree is set up: no sorting of its own, a clickable header.
    MyTreeWidget rules(nullptr);
    // Four columns come from the labels; sorting is never enabled, so the order changes only
    // through customSortByColumn.
    rules.setHeaderLabels({"Action", "Domain", "Path", "Name=Value"});
    rules.header()->setSortIndicatorShown(true);
    rules.header()->setSectionsClickable(true);
    // With this string-based connect, each header click calls customSortByColumn with the clicked
    // section.
    connect(rules.header(), SIGNAL(sectionClicked(int)), &rules, SLOT(customSortByColumn(int)));
    for (const QStringList& rule : {QStringList{"Allowed", "b.example", "/", "*"},
                                    QStringList{"Blocked", "c.example", "/", "*"},
                                    QStringList{"Allowed", "a.example", "/", "*"}})
        rules.addTopLevelItem(new QTreeWidgetItem(rule));
    rules.resize(600, 300);
    // The window must be exposed so the header has geometry for the simulated clicks.
    rules.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rules));

    const QStringList ascending{"a.example", "b.example", "c.example"};
    const QStringList descending{"c.example", "b.example", "a.example"};
    auto clickHead = [&rules](int section) {
        QHeaderView* header = rules.header();
        // The click lands 10 pixels into the section and halfway down the header.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(section) + 10, header->height() / 2));
    };

    clickHead(1);
    QCOMPARE(rules.header()->sortIndicatorSection(), 1);
    // The order after the first click is read rather than assumed, so either starting order passes
    // as long as the rows follow it.
    const Qt::SortOrder first = rules.header()->sortIndicatorOrder();
    QCOMPARE(columnTexts(rules, 1), first == Qt::AscendingOrder ? ascending : descending);

    clickHead(1);
    QVERIFY(rules.header()->sortIndicatorOrder() != first);
    QCOMPARE(columnTexts(rules, 1), first == Qt::AscendingOrder ? descending : ascending);

    // Whatever the indicator shows at the moment of the call.
    rules.header()->setSortIndicator(0, Qt::DescendingOrder);
    // customSortByColumn takes its order from the indicator: with Descending set, column 0 gives
    // Blocked before the two Allowed rows.
    rules.customSortByColumn(0);
    QCOMPARE(columnTexts(rules, 0), (QStringList{"Blocked", "Allowed", "Allowed"}));
    rules.header()->setSortIndicator(1, Qt::AscendingOrder);
    rules.customSortByColumn(1);
    QCOMPARE(columnTexts(rules, 1), ascending);
}

// QTEST_MAIN supplies main with an application object; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(tst_MyTreeWidget)
#include "tst_mytreewidget.moc"
