/*
 * Tests the cookie settings page: its defaults on a first start, how its global switches and its
 * custom rule array are read from the settings file and written back, and how the rule tree's
 * buttons, header sorting and item delegate change rows and so the verdict customRuleVerdict
 * returns. The tests also check that rows of a tab's cookie log are copied into escaped rules.
 * Rules are compared as four-string rows through rulesOf and set through fillRules, and logRow
 * builds the eight-column row that the log's updateCookieList takes. Settings are read back only
 * after the page's scope has closed, once the page is gone and its writes are in the file.
 */
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QStackedWidget>
#include <QtTest>

#include "browser/mywebview.h"
#include "cookies/cookie.h"
#include "inibuilder.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_cookie.h"
#include "widgets/mytreewidget.h"

using Rule = QStringList; // action, domain, path, name=value

namespace {

// Reads every top-level row of the rule tree as a Rule of its first four column texts, in the
// order the tree shows them now. An empty tree gives an empty list, so it compares equal to
// QList<Rule>().
QList<Rule> rulesOf(QTreeWidget* tree)
{
    QList<Rule> rules;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = tree->topLevelItem(i);
        rules << Rule{row->text(0), row->text(1), row->text(2), row->text(3)};
    }
    return rules;
}

// Replaces all rows with the given rules. An empty list just empties the tree.
void fillRules(QTreeWidget* tree, const QList<Rule>& rules)
{
    tree->clear();
    for (const Rule& rule : rules) {
        // Giving the tree as parent appends the item as a top-level row, and the Rule's four
        // strings become the texts of columns 0 to 3.
        auto* row = new QTreeWidgetItem(tree, rule);
        // Without ItemIsEditable, editItem could not open a cell, and delegateEditing relies on
        // column 1 of such a row opening a line edit.
        row->setFlags(row->flags() | Qt::ItemIsEditable);
    }
}

// A log row as the jar sends it: action, domain, path, name=value.
QStringList logRow(const QString& action, const QString& domain, const QString& path, const QString& nameValue)
{
    // The eight entries follow the log header checked in firstStart: time, action, domain, path,
    // name=value, an empty expiration time, and No for Secure and for HttpOnly. The time text is
    // fixed because no test reads it back.
    return {"Tue Dec 15 10:00:00 2026", action, domain, path, nameValue, "", "No", "No"};
}

// Shown tall enough for every cell the test clicks; true once the page is on screen.
bool showTall(Cookie& page)
{
    // The 900-pixel height keeps the rule rows on screen, so visualRect gives cells that mouse
    // clicks and editors can reach.
    page.resize(600, 900);
    page.show();
    return QTest::qWaitForWindowExposed(&page);
}

} // namespace

// Each slot is one test, and a slot with a _data twin runs once for each row added there, reading
// that row's columns through QFETCH.
class tst_CookieControl : public QObject
{
    Q_OBJECT

private slots:
    void firstStart();
    void settingsRoundTrip();
    void storedRuleArray_data();
    void storedRuleArray();
    void ruleChangesReachTheFile_data();
    void ruleChangesReachTheFile();
    void ruleButtons();
    void headerSortChangesDecision();
    void delegateFlipsAction_data();
    void delegateFlipsAction();
    void delegateEditing();
    void copyToRules_data();
    void copyToRules();
    void copyFitsOnce();
    void copiedRuleMatchesItsCookie();
};

void tst_CookieControl::firstStart()
{
    // With no settings, every global switch is off and the rule tree is empty. The PREF widgets
    // stay disabled until their checkbox turns them all on.
    TestWindow w;
    Cookie* page = w.page<Cookie>();
    QVERIFY(page);
    Ui_cookie* ui = page->ui;
    QVERIFY(!ui->Allow3rdPartyCookies_checkBox->isChecked());
    QVERIFY(!ui->SessionCookie_checkBox->isChecked());
    QVERIFY(!ui->HttpOnlyCookie_checkBox->isChecked());
    QVERIFY(!ui->SecureCookie_checkBox->isChecked());
    QVERIFY(!ui->ClearCookieListOnPageLoad_checkBox->isChecked());
    QCOMPARE(ui->CustomCookieRules_treeWidget->topLevelItemCount(), 0);
    QCOMPARE(ui->SpoofGooglePREFCookie_comboBox->count(), 184);
    QCOMPARE(ui->SpoofGooglePREFCookie_comboBox->itemText(0), QStringLiteral("aa"));
    QCOMPARE(ui->SpoofGooglePREFCookie_comboBox->itemText(183), QStringLiteral("zu"));
    QCOMPARE(ui->SpoofGooglePREFCookie_comboBox->currentText(), QStringLiteral("fi"));
    QCOMPARE(ui->SpoofGooglePREFCookie_lineEdit->text(),
             QStringLiteral("PREF=ID=0000000000000000:FF=4:LD=fi:NR=50:TM=0000000000:LM=0000000000:GBV=1:SG=1:"
                            "S=0000000000000000"));
    QVERIFY(ui->ManuallySpoofGooglePREFCookie_radioButton->isChecked());
    QWidget* prefWidgets[] = {ui->SpoofGooglePREFCookie_label, ui->SpoofGooglePREFCookie_comboBox,
                              ui->ManuallySpoofGooglePREFCookie_radioButton, ui->SpoofGooglePREFCookie_lineEdit,
                              ui->RandomSpoofGooglePREFCookie_radioButton};
    QVERIFY(!ui->SpoofGooglePREFCookie_checkBox->isChecked());
    for (QWidget* widget : prefWidgets)
        QVERIFY(!widget->isEnabled());
    // click() runs the same signals as a user's click, so the slot that enables the PREF widgets
    // runs before the loop below checks them.
    ui->SpoofGooglePREFCookie_checkBox->click();
    for (QWidget* widget : prefWidgets)
        QVERIFY(widget->isEnabled());
    // One log and one stored-cookie list for the first tab.
    QCOMPARE(page->cookieListStack()->count(), 1);
    QCOMPARE(page->allowedCookiesStack()->count(), 1);
    QStringList heads;
    // The log is the stack's first page, and its header names the eight columns that logRow fills.
    auto* log = qobject_cast<QTreeWidget*>(page->cookieListStack()->widget(0));
    for (int column = 0; column < log->columnCount(); ++column)
        heads << log->headerItem()->text(column);
    QCOMPARE(heads, (QStringList{"Time", "Action", "Domain", "Path", "Name=Value", "Expiration time", "Secure",
                                 "HttpOnly"}));
    // Extended selection lets several log rows be selected at once, which copyToRules relies on
    // when two selected rows merge into one rule.
    QCOMPARE(log->selectionMode(), QAbstractItemView::ExtendedSelection);
}

void tst_CookieControl::settingsRoundTrip()
{
    // The array is written raw in QSettings array form, index\key. The doubled backslashes make
    // the stored domain read back as \.tracker\.example, and entry 2 has no flags key.
    TestWorkdir dir(IniBuilder()
                        .group("global_cookies")
                        .set("3rdparty", true)
                        .set("secure", true)
                        .set("clear_cookie_list_on_each_page", true)
                        .group("custom_cookies")
                        .raw("1\\flags=33")
                        .raw("1\\action=Blocked")
                        .raw("1\\domain=\\\\.tracker\\\\.example")
                        .raw("2\\action=Allowed")
                        .raw("2\\name-value=sid=.*")
                        .set("size", 2));
    {
        // Leaving this scope destroys the window, and only after that does the test look for the
        // page's changes in the file.
        MainWindow window;
        Cookie* page = findPage<Cookie>(&window);
        QTreeWidget* tree = page->ui->CustomCookieRules_treeWidget;
        QVERIFY(page->allows3rdPartyCookies());
        QVERIFY(page->secureCookiesOnly());
        QVERIFY(!page->sessionCookiesOnly());
        QVERIFY(page->clearsCookieListOnPageLoad());
        // Keys an entry lacks come back as empty strings, so entry 2 becomes a rule with only an
        // action and a name=value pattern.
        QCOMPARE(rulesOf(tree), (QList<Rule>{{"Blocked", "\\.tracker\\.example", "", ""}, {"Allowed", "", "", "sid=.*"}}));
        QCOMPARE(int(tree->topLevelItem(0)->flags()), 33);
        // A rule stored without flags has none, and still decides.
        QCOMPARE(int(tree->topLevelItem(1)->flags()), 0);
        // The blocked rule's domain pattern does not match a.org, so the second rule decides,
        // because its pattern sid=.* matches sid=1.
        QCOMPARE(page->customRuleVerdict("a.org", "/", "sid=1"), CookieRuleMatcher::Allow);

        page->ui->SessionCookie_checkBox->setChecked(true);
        page->ui->Allow3rdPartyCookies_checkBox->setChecked(false);
        // The row this adds shows up in the file as entry 3 with action Allowed, the default that
        // ruleButtons also sees for an added row.
        page->addCookieRule();
        page->ui->SpoofGooglePREFCookie_checkBox->setChecked(true);
        page->ui->SpoofGooglePREFCookie_comboBox->setCurrentIndex(3);
    }
    auto stored = dir.settings();
    QCOMPARE(stored->value("global_cookies/3rdparty").toString(), QStringLiteral("false"));
    QCOMPARE(stored->value("global_cookies/session").toString(), QStringLiteral("true"));
    QCOMPARE(stored->value("custom_cookies/size").toInt(), 3);
    QCOMPARE(stored->value("custom_cookies/1/domain").toString(), QStringLiteral("\\.tracker\\.example"));
    QCOMPARE(stored->value("custom_cookies/3/action").toString(), QStringLiteral("Allowed"));
    stored->beginGroup("global_cookies");
    QCOMPARE(stored->childKeys().size(), 5); // nothing of the PREF options
    stored->endGroup();
    {
        // A second window reads what the first one wrote. The added row comes back editable and
        // the session switch stays on, while the PREF checkbox and language are back at their
        // defaults.
        MainWindow window;
        Cookie* page = findPage<Cookie>(&window);
        QTreeWidget* tree = page->ui->CustomCookieRules_treeWidget;
        QCOMPARE(tree->topLevelItemCount(), 3);
        QVERIFY(tree->topLevelItem(2)->flags() & Qt::ItemIsEditable);
        QVERIFY(page->sessionCookiesOnly());
        // The PREF options start over.
        QVERIFY(!page->spoofsGooglePREFCookie());
        QCOMPARE(page->googlePREFLanguage(), QStringLiteral("fi"));
        // The tree is emptied while the page still lives, so its final write leaves no
        // custom_cookies group, as the check below confirms.
        tree->clear();
    }
    // Without rules nothing of the array is left.
    QVERIFY(!dir.settings()->childGroups().contains("custom_cookies"));
}

// Only the entries the file holds become rules, whatever size it states; the file is written
// again at exit.
void tst_CookieControl::storedRuleArray_data()
{
    QTest::addColumn<QString>("entries"); // the array's section after its size
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<Rule>>("rules");
    // A stated size with no entries behind it gives no rules.
    QTest::newRow("size without entry") << "" << 1 << QList<Rule>();
    // A size of 0 leaves the entry at index 1 unread.
    QTest::newRow("entry without size") << "1\\action=Blocked" << 0 << QList<Rule>();
    // Only index 2 holds keys out of a million stated, so exactly one rule comes back, and the
    // size written at exit is 1.
    QTest::newRow("a million stated") << "2\\action=Blocked\n2\\domain=d" << 1000000
                                      << QList<Rule>{{"Blocked", "d", "", ""}};
    // Even with the largest int as size, only index 7 becomes a row; the missing indices give no
    // blank rows.
    QTest::newRow("largest int stated") << "7\\name-value=n=.*" << 2147483647 << QList<Rule>{{"", "", "", "n=.*"}};
    // Entry 3 lies past the stated size of 2 and is not read, and index 2 has no keys.
    QTest::newRow("entry past its size") << "1\\action=Allowed\n3\\action=Blocked" << 2
                                         << QList<Rule>{{"Allowed", "", "", ""}};
    // An entry holding only keys the page does not use gives no row.
    QTest::newRow("entry with unknown keys only") << "1\\other=x\n2\\action=Allowed" << 2
                                                  << QList<Rule>{{"Allowed", "", "", ""}};
}

void tst_CookieControl::storedRuleArray()
{
    QFETCH(QString, entries);
    QFETCH(int, size);
    QFETCH(QList<Rule>, rules);
    IniBuilder ini;
    // The size is set before the raw lines, so the entries follow it in the section, as the data
    // column's comment says.
    ini.group("custom_cookies").set("size", size);
    for (const QString& line : entries.split('\n', Qt::SkipEmptyParts))
        ini.raw(line);
    TestWorkdir dir(ini);
    {
        Cookie page;
        QCOMPARE(rulesOf(page.ui->CustomCookieRules_treeWidget), rules);
    }
    auto stored = dir.settings();
    // With no rules the size key may be absent, and the default of 0 then stands for an empty
    // array.
    QCOMPARE(stored->value("custom_cookies/size", 0).toInt(), rules.size());
}

void tst_CookieControl::ruleChangesReachTheFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("none") << "none";
    QTest::newRow("a text edited") << "edit";
    QTest::newRow("a row added") << "add";
    QTest::newRow("a row removed") << "remove";
    QTest::newRow("a row moved up") << "move";
    QTest::newRow("a row's flags") << "flags";
    QTest::newRow("sorted by a column") << "sort";
    QTest::newRow("cleared and filled again alike") << "refill";
}

// An array left as it was read stays as the file holds it; every kind of change to the rows is
// written at quit.
void tst_CookieControl::ruleChangesReachTheFile()
{
    // Three entries, each with flags 33, are written raw with the size last. After the change, the
    // array read back must equal the rows shown when the page closed, and entry 1's flags must
    // equal the first row's flags.
    QFETCH(QString, change);
    IniBuilder ini;
    ini.group("custom_cookies");
    const QList<Rule> rules{{"Blocked", "zeta", "/", "a=.*"}, {"Allowed", "alpha", "/x", "b=.*"}, {"Blocked", "mid", "", ""}};
    for (int i = 0; i < rules.size(); ++i) {
        const QString n = QString::number(i + 1);
        ini.raw(n + "\\action=" + rules[i][0]).raw(n + "\\domain=" + rules[i][1]).raw(n + "\\path=" + rules[i][2]);
        ini.raw(n + "\\name-value=" + rules[i][3]).raw(n + "\\flags=33");
    }
    ini.set("size", rules.size());
    TestWorkdir dir(ini);
    QList<Rule> shown;
    int flagsOfFirst = 0;
    {
        Cookie page;
        QTreeWidget* tree = page.ui->CustomCookieRules_treeWidget;
        QCOMPARE(rulesOf(tree), rules);
        if (change == "edit") {
            tree->topLevelItem(1)->setText(1, "beta");
        } else if (change == "add") {
            new QTreeWidgetItem(tree, Rule{"Allowed", "new", "", ""});
        } else if (change == "remove") {
            // takeTopLevelItem detaches the row and hands it over, so deleting it here frees it,
            // and the file then holds two entries.
            delete tree->takeTopLevelItem(0);
        } else if (change == "move") {
            // Taking row 2 and inserting it at 0 gives the order mid, zeta, alpha.
            QTreeWidgetItem* row = tree->takeTopLevelItem(2);
            tree->insertTopLevelItem(0, row);
        } else if (change == "flags") {
            // Only the first row's flags change, so only entry 1's stored flags must follow them.
            tree->topLevelItem(0)->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
        } else if (change == "sort") {
            // Sorting by the domain column gives the order alpha, mid, zeta.
            tree->sortItems(1, Qt::AscendingOrder);
        } else if (change == "refill") {
            // Refilling gives equal texts but new items, whose flags come from fillRules rather
            // than from the file's 33.
            fillRules(tree, rules);
        }
        // Taken while the page lives, because the tree goes away with it at the end of this scope.
        shown = rulesOf(tree);
        flagsOfFirst = int(tree->topLevelItem(0)->flags());
    }
    auto stored = dir.settings();
    QList<Rule> written;
    // beginReadArray returns the stored size, and setArrayIndex counts from 0, while the raw keys
    // above count from 1.
    const int size = stored->beginReadArray("custom_cookies");
    for (int i = 0; i < size; ++i) {
        stored->setArrayIndex(i);
        written << Rule{stored->value("action").toString(), stored->value("domain").toString(),
                        stored->value("path").toString(), stored->value("name-value").toString()};
    }
    if (size > 0) {
        stored->setArrayIndex(0);
        QCOMPARE(stored->value("flags").toInt(), flagsOfFirst);
    }
    stored->endArray();
    QCOMPARE(written, shown);
    if (change == "none")
        QCOMPARE(written, rules);
}

void tst_CookieControl::ruleButtons()
{
    // The empty work directory gives a page that starts with no rules.
    TestWorkdir dir;
    Cookie page;
    QVERIFY(showTall(page));
    QTreeWidget* tree = page.ui->CustomCookieRules_treeWidget;
    // Adding appends an Allowed row with empty texts and opens its Domain cell for editing.
    page.ui->AddCustomCookieRule_pushButton->click();
    QCOMPARE(rulesOf(tree), (QList<Rule>{{"Allowed", "", "", ""}}));
    QVERIFY(tree->topLevelItem(0)->flags() & Qt::ItemIsEditable);
    // The new rule's Domain cell is open for editing.
    QTRY_VERIFY(tree->findChild<QLineEdit*>());
    // The open editor's centre lies inside column 1 of row 0, which is the new row's Domain cell.
    QVERIFY(tree->visualRect(tree->model()->index(0, 1)).contains(tree->findChild<QLineEdit*>()->geometry().center()));

    fillRules(tree, {{"Allowed", "a", "", ""}, {"Allowed", "b", "", ""}, {"Blocked", "c", "", ""}});
    // Joins the domain column into one string, so "abc" records the order of the three rows.
    auto domains = [&]() {
        QStringList texts;
        for (const Rule& rule : rulesOf(tree))
            texts << rule.at(1);
        return texts.join(QString());
    };
    // No current row: nothing moves.
    page.ui->MoveUpCustomCookieRule_pushButton->click();
    QCOMPARE(domains(), QStringLiteral("abc"));
    // With a at the top, Up does nothing. Down gives bac, and the current item stays on a. Two
    // more Downs give bca, the second having no effect at the bottom, and Up then gives bac.
    tree->setCurrentItem(tree->topLevelItem(0));
    page.ui->MoveUpCustomCookieRule_pushButton->click();
    QCOMPARE(domains(), QStringLiteral("abc"));
    page.ui->MoveDownCustomCookieRule_pushButton->click();
    QCOMPARE(domains(), QStringLiteral("bac"));
    QCOMPARE(tree->currentItem()->text(1), QStringLiteral("a"));
    page.ui->MoveDownCustomCookieRule_pushButton->click();
    page.ui->MoveDownCustomCookieRule_pushButton->click();
    QCOMPARE(domains(), QStringLiteral("bca"));
    page.ui->MoveUpCustomCookieRule_pushButton->click();
    QCOMPARE(domains(), QStringLiteral("bac"));

    // Moving changes which rule decides.
    fillRules(tree, {{"Allowed", "x", "", ""}, {"Blocked", "", "", ""}});
    // The first matching row decides: the x rule allows x.org until the blocked rule with empty
    // fields, which also matches it, is moved above it.
    QCOMPARE(page.customRuleVerdict("x.org", "/", "a=1"), CookieRuleMatcher::Allow);
    tree->setCurrentItem(tree->topLevelItem(1));
    page.ui->MoveUpCustomCookieRule_pushButton->click();
    QCOMPARE(page.customRuleVerdict("x.org", "/", "a=1"), CookieRuleMatcher::Block);

    // Remove acts on the selection rather than on the current row, so with nothing selected both
    // rows stay.
    tree->clearSelection();
    page.ui->RemoveCustomCookieRule_pushButton->click();
    QCOMPARE(tree->topLevelItemCount(), 2);
    tree->topLevelItem(0)->setSelected(true);
    page.ui->RemoveCustomCookieRule_pushButton->click();
    QCOMPARE(rulesOf(tree), (QList<Rule>{{"Allowed", "x", "", ""}}));

    // The tree's own actions hold the four rule commands in this order.
    QStringList menu;
    for (QAction* action : tree->actions())
        menu << action->text();
    QCOMPARE(menu, (QStringList{"Add custom cookie rule ...", "Remove custom cookie rule ...",
                                "Move custom cookie rule up ...", "Move custom cookie rule down ..."}));
    tree->clear();
}

void tst_CookieControl::headerSortChangesDecision()
{
    TestWorkdir dir;
    Cookie page;
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTreeWidget* tree = page.ui->CustomCookieRules_treeWidget;
    // Both domain patterns, b and a, match ab.org, so only the rows' order decides between Block
    // and Allow.
    fillRules(tree, {{"Blocked", "b", "", ""}, {"Allowed", "a", "", ""}});
    QCOMPARE(page.customRuleVerdict("ab.org", "/", "n=1"), CookieRuleMatcher::Block);

    QHeaderView* header = tree->header();
    // The click lands in the middle of the Domain header section, found from its viewport position
    // and its size.
    const QPoint domainHead(header->sectionViewportPosition(1) + header->sectionSize(1) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, domainHead);
    // The direction of the first click is read from the indicator, and the expected order and
    // verdict follow from it.
    const Qt::SortOrder first = header->sortIndicatorOrder();
    QCOMPARE(tree->topLevelItem(0)->text(1), first == Qt::AscendingOrder ? QStringLiteral("a") : QStringLiteral("b"));
    QCOMPARE(page.customRuleVerdict("ab.org", "/", "n=1"),
             first == Qt::AscendingOrder ? CookieRuleMatcher::Allow : CookieRuleMatcher::Block);
    // A second click reverses the order, and with it the rule that comes first.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, domainHead);
    QVERIFY(header->sortIndicatorOrder() != first);
    QCOMPARE(page.customRuleVerdict("ab.org", "/", "n=1"),
             first == Qt::AscendingOrder ? CookieRuleMatcher::Block : CookieRuleMatcher::Allow);
    tree->clear();
}

void tst_CookieControl::delegateFlipsAction_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("after");
    // A right click on the Action column swaps Allowed and Blocked, turns any other text, even an
    // empty one, into Allowed, and leaves other columns as they are.
    QTest::newRow("allowed") << "Allowed" << 0 << "Blocked";
    QTest::newRow("blocked") << "Blocked" << 0 << "Allowed";
    QTest::newRow("other text") << "deny" << 0 << "Allowed";
    QTest::newRow("empty") << "" << 0 << "Allowed";
    QTest::newRow("domain column") << "Allowed" << 1 << "Allowed";
    QTest::newRow("name=value column") << "Blocked" << 3 << "Blocked";
}

void tst_CookieControl::delegateFlipsAction()
{
    QFETCH(QString, action);
    QFETCH(int, column);
    QFETCH(QString, after);
    TestWorkdir dir;
    Cookie page;
    QVERIFY(showTall(page));
    QTreeWidget* tree = page.ui->CustomCookieRules_treeWidget;
    fillRules(tree, {{action, "d", "/", "n=v"}});
    const QModelIndex cell = tree->model()->index(0, column);
    // Far from the drawn button, still inside the cell.
    const QRect rect = tree->visualRect(cell);
    // The click aims at the cell's bottom-right corner, inside the cell but away from the drawn
    // button, and its effect shows in column 0's text.
    QTest::mouseClick(tree->viewport(), Qt::RightButton, Qt::NoModifier, rect.bottomRight() - QPoint(2, 2));
    QCOMPARE(tree->topLevelItem(0)->text(0), after);
    // Painting puts the action into the cell's tooltip.
    tree->viewport()->repaint();
    if (after == "Allowed" || after == "Blocked")
        QCOMPARE(tree->topLevelItem(0)->toolTip(0), after);
    tree->clear();
}

void tst_CookieControl::delegateEditing()
{
    TestWorkdir dir;
    Cookie page;
    QVERIFY(showTall(page));
    QTreeWidget* tree = page.ui->CustomCookieRules_treeWidget;
    fillRules(tree, {{"Allowed", "d", "/", "n=v"}});
    // The delegate returns no editor for the Action column, so editItem on column 0 opens none.
    // Column 1 gets a line edit, and QTRY waits for it to appear.
    QVERIFY(tree->itemDelegate()->createEditor(tree->viewport(), QStyleOptionViewItem(), tree->model()->index(0, 0)) ==
            nullptr);
    tree->editItem(tree->topLevelItem(0), 0);
    QVERIFY(!tree->findChild<QLineEdit*>());
    tree->editItem(tree->topLevelItem(0), 1);
    QTRY_VERIFY(tree->findChild<QLineEdit*>());
    tree->clear();
}

void tst_CookieControl::copyToRules_data()
{
    QTest::addColumn<QList<QStringList>>("log");  // action, domain, path, name=value
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QList<Rule>>("existing");
    QTest::addColumn<int>("copies");
    QTest::addColumn<QList<Rule>>("rules");

    const QList<QStringList> log{{"Allowed", ".example.org", "/", "sid=1"},
                                 {"Allowed", ".example.org", "/", "sid=2"},
                                 {"Blocked", "ads.example", "/", "id=9"}};
    // With no selection the whole log is copied with its values as they are, and dots are escaped.
    // The second copy adds nothing, because each rule already exists.
    QTest::newRow("whole log, twice")
        << log << QList<int>() << QList<Rule>() << 2
        << QList<Rule>{{"Allowed", "\\.example\\.org", "/", "sid=1"},
                       {"Allowed", "\\.example\\.org", "/", "sid=2"},
                       {"Blocked", "ads\\.example", "/", "id=9"}};
    // Two selected rows that differ only in their value merge into one rule that accepts any value
    // of the name, sid=.*.
    QTest::newRow("two selected differing in value")
        << log << QList<int>{0, 1} << QList<Rule>() << 1
        << QList<Rule>{{"Allowed", "\\.example\\.org", "/", "sid=.*"}};
    // An existing Allowed rule for the same domain, path and name keeps the copy out, even though
    // its value differs.
    QTest::newRow("existing rule for the name blocks the copy")
        << log << QList<int>{0} << QList<Rule>{{"Allowed", "\\.example\\.org", "/", "sid=old"}} << 1
        << QList<Rule>{{"Allowed", "\\.example\\.org", "/", "sid=old"}};
    // An existing rule with the other action does not stop the copy, which is appended after it.
    QTest::newRow("existing rule of another action does not")
        << log << QList<int>{0} << QList<Rule>{{"Blocked", "\\.example\\.org", "/", "sid=.*"}} << 1
        << QList<Rule>{{"Blocked", "\\.example\\.org", "/", "sid=.*"}, {"Allowed", "\\.example\\.org", "/", "sid=.*"}};
    QTest::newRow("equal rows without selection")
        << QList<QStringList>{{"Blocked", "a.b", "/", "x=1"}, {"Blocked", "a.b", "/", "x=1"}} << QList<int>()
        << QList<Rule>() << 1 << QList<Rule>{{"Blocked", "a\\.b", "/", "x=1"}};
    // The same cookie both blocked and allowed gives one rule for each action, in log order.
    QTest::newRow("allowed and blocked give two rules")
        << QList<QStringList>{{"Blocked", "a.b", "/", "x=1"}, {"Allowed", "a.b", "/", "x=1"}} << QList<int>()
        << QList<Rule>() << 1 << QList<Rule>{{"Blocked", "a\\.b", "/", "x=1"}, {"Allowed", "a\\.b", "/", "x=1"}};
    // Pattern characters in the path and in name=value are escaped with backslashes.
    QTest::newRow("pattern characters escaped")
        << QList<QStringList>{{"Allowed", "h", "/a+b(1)", "q=[x]*"}} << QList<int>() << QList<Rule>() << 1
        << QList<Rule>{{"Allowed", "h", "/a\\+b\\(1\\)", "q=\\[x\\]\\*"}};
    // A single selected row also gets any value, and the dot in its name is escaped, so a.b=1
    // becomes a\.b=.*.
    QTest::newRow("name with pattern characters, any value")
        << QList<QStringList>{{"Allowed", "h", "/", "a.b=1"}} << QList<int>{0} << QList<Rule>() << 1
        << QList<Rule>{{"Allowed", "h", "/", "a\\.b=.*"}};
}

void tst_CookieControl::copyToRules()
{
    QFETCH(QList<QStringList>, log);
    QFETCH(QList<int>, selected);
    QFETCH(QList<Rule>, existing);
    QFETCH(int, copies);
    QFETCH(QList<Rule>, rules);

    TestWindow w;
    Cookie* page = w.page<Cookie>();
    auto* view = qobject_cast<MyTreeWidget*>(page->cookieListStack()->currentWidget());
    view->setSortingEnabled(false); // rows stay where the table put them
    for (const QStringList& entry : log)
        view->updateCookieList(logRow(entry.at(0), entry.at(1), entry.at(2), entry.at(3)));
    // Runs before any row is selected by index, so that the log rows exist as top-level items.
    view->addPendingRows();
    QTreeWidget* tree = page->ui->CustomCookieRules_treeWidget;
    fillRules(tree, existing);
    for (int i = 0; i < copies; ++i) {
        // The selection is set again in each round, because each copy clears it, as the check
        // below confirms.
        for (int row : selected)
            view->topLevelItem(row)->setSelected(true);
        page->ui->CopyToCustomCookieRules_pushButton->click();
        QVERIFY(view->selectedItems().isEmpty());
    }
    QCOMPARE(rulesOf(tree), rules);
    // Only the appended rows are checked: each row's action tooltip equals its action text, and
    // each row is editable.
    for (int i = existing.size(); i < tree->topLevelItemCount(); ++i) {
        QCOMPARE(tree->topLevelItem(i)->toolTip(0), tree->topLevelItem(i)->text(0));
        QVERIFY(tree->topLevelItem(i)->flags() & Qt::ItemIsEditable);
    }
    tree->clear();
}

// The copied rules join the tree together and the Name=Value column is fitted to them once.
void tst_CookieControl::copyFitsOnce()
{
    TestWindow w;
    Cookie* page = w.page<Cookie>();
    auto* view = qobject_cast<MyTreeWidget*>(page->cookieListStack()->currentWidget());
    // The values grow by four characters a row, so the longest, on row 50, is n50= followed by 200
    // v's.
    for (int i = 1; i <= 50; ++i)
        view->updateCookieList(logRow("Allowed", "a.example", "/", "n" + QString::number(i) + "=" + QString(i * 4, 'v')));
    QTreeWidget* tree = page->ui->CustomCookieRules_treeWidget;
    QSignalSpy inserted(tree->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resized(tree->header(), &QHeaderView::sectionResized);
    page->ui->CopyToCustomCookieRules_pushButton->click();
    QCOMPARE(tree->topLevelItemCount(), 50);
    // A single rowsInserted signal shows that the 50 rules were inserted as one block.
    QCOMPARE(inserted.count(), 1);
    int fits = 0;
    // The first argument of sectionResized is the logical section, so counting 3s shows that
    // Name=Value was resized exactly once.
    for (const QList<QVariant>& resize : resized)
        fits += resize.first().toInt() == 3;
    QCOMPARE(fits, 1);
    // Column 3 must be at least as wide as the longest copied text, n50= with 200 v's.
    QVERIFY(tree->columnWidth(3) >= tree->fontMetrics().horizontalAdvance("n50=" + QString(200, 'v')));
    tree->clear();
}

// A copied rule matches the very cookie it was made from, whatever characters it holds.
void tst_CookieControl::copiedRuleMatchesItsCookie()
{
    TestWindow w;
    Cookie* page = w.page<Cookie>();
    auto* view = qobject_cast<MyTreeWidget*>(page->cookieListStack()->currentWidget());
    const QStringList cookie{"Blocked", ".shop.example", "/cart(1)/a+b", "basket=[1,2]*?"};
    view->updateCookieList(logRow(cookie.at(0), cookie.at(1), cookie.at(2), cookie.at(3)));
    page->ui->CopyToCustomCookieRules_pushButton->click();
    // Escaping makes the rule match the literal domain, path and name=value of its own cookie, so
    // the verdict is Block.
    QCOMPARE(page->customRuleVerdict(cookie.at(1), cookie.at(2), cookie.at(3)), CookieRuleMatcher::Block);
    // The escaped leading dot no longer matches any character, so xshop.example finds no rule.
    QCOMPARE(page->customRuleVerdict("xshop.example", cookie.at(2), cookie.at(3)), CookieRuleMatcher::NoRule);
    page->ui->CustomCookieRules_treeWidget->clear();

    // With no tab the button does nothing.
    w.window->removeBrowserTab(0);
    // The tree was cleared above, so a count of zero shows that the click added nothing.
    page->ui->CopyToCustomCookieRules_pushButton->click();
    QCOMPARE(page->ui->CustomCookieRules_treeWidget->topLevelItemCount(), 0);
}

QTEST_MAIN(tst_CookieControl)
#include "tst_cookiecontrol.moc"
