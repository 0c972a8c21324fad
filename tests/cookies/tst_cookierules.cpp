#include <QTreeWidget>
#include <QtTest>

#include "cookierulewalk.h"
#include "cookies/cookierulematcher.h"
#include "filter/boundedpattern.h"

namespace {

struct CookieText {
    QString domain, path, nameValue;
};

const QList<CookieText>& cookies()
{
    static const QList<CookieText> list{
        {".example.org", "/", "sid=1"},
        {"www.example.org", "/shop/cart", "basket=a+b"},
        {"ads.tracker.net", "/", "uid=9f8e"},
        {"127.0.0.1", "/", "session=abc"},
        {"aab.example", "/x", "SID=Upper"},
        {"abbbc.test", "/aab", "ac=1"},
        {"ac.test", "/", "a{2}=x"},
        {"x.test", "/p.q", "name=va|ue"},
        {QString::fromUtf8("bücher.example"), QString::fromUtf8("/straße"), QString::fromUtf8("k=ü")},
        {"", "", "="},
        {"shop.example.com", "/cart(1)", "basket=[1,2]*?"},
    };
    return list;
}

// Patterns chosen to probe what the matcher reads as required text.
const QStringList& patterns()
{
    static const QStringList list{
        "", "example", "\\.example\\.org", "example.org$", "^www\\.", "tracker|example", "(ab)?c", "ab?c", "ab*c",
        "ab+c", "a{2}b", "a{0}b", "a{,2}", "[ab]c", "a\\dc", "\\bsid=", "^sid=", "(?i)sid", "SID", "\\Qa.b\\E",
        "\\x41", "b.cher", QString::fromUtf8("ü"), QString::fromUtf8("straße"), "(", "a**", "cart\\(1\\)",
        "\\[1,2\\]\\*\\?", "va\\|ue", "/", "^/$", ".*", "[[:alpha:]]+=1", "1$", "9f8e", "(?=.*sid)s", "a(?:b|x)c",
        "=",
    };
    return list;
}

QStringList pick(quint32& seed)
{
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % quint32(patterns().size()));
    };
    // A quarter of the patterns empty: rules that decide everything stay rare.
    const QString action = (seed >> 8) % 3 == 0 ? "Blocked" : ((seed >> 9) % 5 == 0 ? "" : "Allowed");
    QStringList row{action};
    for (int column = 0; column < 3; ++column) {
        const int index = next();
        row << ((seed >> 20) % 4 ? patterns().at(index) : QString());
    }
    return row;
}

} // namespace

class tst_CookieRules : public QObject
{
    Q_OBJECT

private slots:
    void sameAsPlainWalk_data();
    void sameAsPlainWalk();
    void eachPatternAlone();
    void runawayRule_data();
    void runawayRule();
    void firstDecisionCompilesCandidates_data();
    void firstDecisionCompilesCandidates();
    void oneCookieCompilesWithinBudget();
    void goingAwayCancelsBuild();
};

void tst_CookieRules::sameAsPlainWalk_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("3 rules") << 3 << 1u;
    QTest::newRow("20 rules") << 20 << 7u;
    QTest::newRow("60 rules") << 60 << 42u;
    QTest::newRow("200 rules") << 200 << 2026u;
    // Indexed off the GUI thread: a cookie soon after a change walks the rows.
    QTest::newRow("300 rules") << 300 << 99u;
}

// Decisions equal a walk over the rows, also after edits, moves, removals and re-sorts.
void tst_CookieRules::sameAsPlainWalk()
{
    QFETCH(int, rows);
    QFETCH(quint32, seed);
    QTreeWidget tree;
    tree.setColumnCount(4);
    for (int i = 0; i < rows; ++i)
        new QTreeWidgetItem(&tree, pick(seed));
    CookieRuleMatcher matcher(&tree);

    auto compareAll = [&](const char* stage) {
        for (const CookieText& cookie : cookies()) {
            int expectedRow = -2;
            int row = -2;
            const auto expected = plainCookieRuleWalk(&tree, cookie.domain, cookie.path, cookie.nameValue, &expectedRow);
            const int left = matcher.leftUncompiled();
            const auto verdict = matcher.decide(cookie.domain, cookie.path, cookie.nameValue, &row);
            const QByteArray where = QByteArray(stage) + ": " + cookie.domain.toUtf8() + ' ' + cookie.path.toUtf8() +
                                     ' ' + cookie.nameValue.toUtf8();
            if (matcher.leftUncompiled() == left)
                QVERIFY2(verdict == expected && row == expectedRow, where.constData());
            else // a pattern past the cookie's budget only ever counts against it
                QVERIFY2(verdict == expected || verdict == CookieRuleMatcher::Block ||
                             (verdict == CookieRuleMatcher::NoRule && expected == CookieRuleMatcher::Allow),
                         where.constData());
        }
    };
    compareAll("first");
    tree.topLevelItem(0)->setText(1, "example");
    tree.topLevelItem(rows / 2)->setText(0, "Blocked");
    tree.topLevelItem(rows - 1)->setText(3, "");
    compareAll("edited");
    QTreeWidgetItem* moved = tree.takeTopLevelItem(rows - 1);
    tree.insertTopLevelItem(0, moved);
    compareAll("moved");
    delete tree.topLevelItem(rows / 3);
    compareAll("removed");
    tree.sortItems(1, Qt::AscendingOrder);
    compareAll("sorted by domain");
    tree.sortItems(0, Qt::DescendingOrder);
    compareAll("sorted by action");
    tree.clear();
    compareAll("empty");
}

void tst_CookieRules::eachPatternAlone()
{
    // The required-text reading of each pattern, in each column.
    for (const QString& pattern : patterns()) {
        for (int column = 1; column <= 3; ++column) {
            QTreeWidget single;
            single.setColumnCount(4);
            auto* item = new QTreeWidgetItem(&single, QStringList{"Blocked", "", "", ""});
            item->setText(column, pattern);
            CookieRuleMatcher one(&single);
            for (const CookieText& cookie : cookies()) {
                QVERIFY2(one.decide(cookie.domain, cookie.path, cookie.nameValue) ==
                             plainCookieRuleWalk(&single, cookie.domain, cookie.path, cookie.nameValue),
                         qPrintable(pattern + " in column " + QString::number(column) + " for " + cookie.nameValue));
            }
        }
    }

}

void tst_CookieRules::runawayRule_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("pattern"); // for name=value
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<bool>("linear"); // decided by the linear engine, else undecided
    const QString run = QString(5000, 'a');
    QTest::newRow("long value, no match") << "Blocked" << "(a+)+$" << run + "!" << int(CookieRuleMatcher::NoRule)
                                          << true;
    QTest::newRow("long value, blocking match") << "Blocked" << "(a+)+$|x" << run + "!x"
                                                << int(CookieRuleMatcher::Block) << true;
    QTest::newRow("long value, allowing match") << "Allowed" << "(a+)+$|x" << run + "!x"
                                                << int(CookieRuleMatcher::Allow) << true;
    QTest::newRow("value with a newline") << "Blocked" << "(a+)+$|x$" << run + "!x\n" << int(CookieRuleMatcher::Block)
                                          << true;
    // Refused by the linear engine: blocked either way.
    QTest::newRow("undecided, blocking row") << "Blocked" << "(a+)+(?!x)$" << run + "!"
                                             << int(CookieRuleMatcher::Block) << false;
    QTest::newRow("undecided, allowing row") << "Allowed" << "(a+)+(?!x)$" << run + "!"
                                             << int(CookieRuleMatcher::NoRule) << false;
}

// A rule pattern that backtracks without end on a long value costs a bounded number of steps,
// and is then decided by the linear engine, for this cookie and the next.
void tst_CookieRules::runawayRule()
{
    QFETCH(QString, action);
    QFETCH(QString, pattern);
    QFETCH(QString, value);
    QFETCH(int, verdict);
    QFETCH(bool, linear);
    QTreeWidget tree;
    tree.setColumnCount(4);
    new QTreeWidgetItem(&tree, QStringList{action, "", "", pattern});
    CookieRuleMatcher matcher(&tree);
    for (int cookie = 0; cookie < 2; ++cookie) {
        const BoundedPattern::Tally before = BoundedPattern::tally();
        QCOMPARE(int(matcher.decide(".site.example", "/", "id=" + value)), verdict);
        const BoundedPattern::Tally after = BoundedPattern::tally();
        QCOMPARE(int(after.linear - before.linear), linear ? 1 : 0);
        QCOMPARE(int(after.undecided - before.undecided), linear ? 0 : 1);
        // The first cookie runs out of the backtracking limits once; the next goes to the linear
        // engine straight away.
        if (linear && cookie == 1)
            QCOMPARE(after.quick + after.careful, before.quick + before.careful);
    }
}

void tst_CookieRules::firstDecisionCompilesCandidates_data()
{
    QTest::addColumn<bool>("hostile");
    QTest::newRow("rules as copying makes them") << false;
    QTest::newRow("patterns slow to compile") << true;
}

// The first cookie after the rules are read, and after an edit, compiles on the spot only the
// patterns of rows its text makes candidates; the rest are compiled off the GUI thread and then
// decide as the walk does.
void tst_CookieRules::firstDecisionCompilesCandidates()
{
    QFETCH(bool, hostile);
    const int rows = 300;
    QStringList alternatives;
    for (int i = 0; i < 60; ++i)
        alternatives << "ab";
    const QString slow = "(?:" + alternatives.join('|') + ")";
    QTreeWidget tree;
    tree.setColumnCount(4);
    QSet<QString> distinct;
    for (int i = 0; i < rows; ++i) {
        const QStringList row{i % 2 ? "Blocked" : "Allowed", QStringLiteral("\\.site%1\\.example").arg(i), "/",
                              QStringLiteral("sid%1=").arg(i) + (hostile ? slow : QStringLiteral(".*"))};
        new QTreeWidgetItem(&tree, row);
        for (const QString& pattern : row.mid(1))
            distinct << pattern;
    }
    const qint64 linearBefore = BoundedPattern::linearMemoryHeld();
    CookieRuleMatcher matcher(&tree);
    // Every row's domain literal begins as this cookie's domain does, but only one row's is in it.
    const QList<CookieText> sample{{".site8.example", "/", "sid8=x"},
                                   {".site7.example", "/", "sid7=ab"},
                                   {"www.unknown.org", "/", "pref=1"}};
    QCOMPARE(matcher.decide(sample.at(0).domain, sample.at(0).path, sample.at(0).nameValue),
             plainCookieRuleWalk(&tree, sample.at(0).domain, sample.at(0).path, sample.at(0).nameValue));
    QVERIFY2(matcher.compiledOnTheSpot() <= 3, qPrintable(QString::number(matcher.compiledOnTheSpot())));
    // Taken in at a decision.
    QTRY_COMPARE_WITH_TIMEOUT((matcher.decide("a", "/", "b"), matcher.compiledPatterns()), distinct.size(), 120000);
    // Building took no linear engine.
    QCOMPARE(BoundedPattern::linearMemoryHeld(), linearBefore);
    for (const CookieText& cookie : sample)
        QCOMPARE(matcher.decide(cookie.domain, cookie.path, cookie.nameValue),
                 plainCookieRuleWalk(&tree, cookie.domain, cookie.path, cookie.nameValue));
    QCOMPARE(matcher.leftUncompiled(), 0);

    // An edited row: the next cookie, in the same turn, compiles its new pattern and no other.
    const int before = matcher.compiledOnTheSpot();
    tree.topLevelItem(8)->setText(3, QStringLiteral("sid8=x") + (hostile ? slow : QStringLiteral("$")));
    for (const CookieText& cookie : sample)
        QCOMPARE(matcher.decide(cookie.domain, cookie.path, cookie.nameValue),
                 plainCookieRuleWalk(&tree, cookie.domain, cookie.path, cookie.nameValue));
    QVERIFY2(matcher.compiledOnTheSpot() - before <= 1, qPrintable(QString::number(matcher.compiledOnTheSpot())));
    QCOMPARE(matcher.leftUncompiled(), 0);
}

// A cookie whose value holds the literals of many rules whose patterns are slow to compile
// compiles no more of them on the spot than its budget: a pattern left over counts against it
// (the cookie is blocked) and is counted, at start and after an edit. Once the worker has them,
// the cookie decides as the walk does.
void tst_CookieRules::oneCookieCompilesWithinBudget()
{
    const int rows = 100;
    QTreeWidget tree;
    tree.setColumnCount(4);
    auto fill = [&](int repeats) {
        tree.clear();
        for (int i = 0; i < rows; ++i)
            new QTreeWidgetItem(&tree, QStringList{"Blocked", "", "",
                                                   QStringLiteral("k%1=(?:(?:a{1,%2}){1,100})").arg(i).arg(repeats)});
    };
    QString crafted;
    for (int i = 0; i < rows; ++i)
        crafted += QStringLiteral("k%1=").arg(i);
    fill(100);
    // No row matches: none has an "a" after its name.
    QCOMPARE(plainCookieRuleWalk(&tree, "x.test", "/", crafted), CookieRuleMatcher::NoRule);

    CookieRuleMatcher matcher(&tree);
    QCOMPARE(matcher.decide("x.test", "/", crafted), CookieRuleMatcher::Block);
    QVERIFY2(matcher.compiledOnTheSpot() <= CookieRuleMatcher::kSpotCompiles,
             qPrintable(QString::number(matcher.compiledOnTheSpot())));
    QVERIFY(matcher.leftUncompiled() > 0);

    QTRY_COMPARE_WITH_TIMEOUT((matcher.decide("a", "/", "b"), matcher.compiledPatterns()), rows, 120000);
    int left = matcher.leftUncompiled();
    const int spot = matcher.compiledOnTheSpot();
    QCOMPARE(matcher.decide("x.test", "/", crafted), CookieRuleMatcher::NoRule);
    QCOMPARE(matcher.leftUncompiled(), left);
    QCOMPARE(matcher.compiledOnTheSpot(), spot);

    fill(99);
    QCOMPARE(matcher.decide("x.test", "/", crafted), CookieRuleMatcher::Block);
    QVERIFY2(matcher.compiledOnTheSpot() - spot <= CookieRuleMatcher::kSpotCompiles,
             qPrintable(QString::number(matcher.compiledOnTheSpot())));
    QVERIFY(matcher.leftUncompiled() > left);
    QTRY_COMPARE_WITH_TIMEOUT((matcher.decide("a", "/", "b"), matcher.compiledPatterns()), rows, 120000);
    left = matcher.leftUncompiled();
    QCOMPARE(matcher.decide("x.test", "/", crafted), CookieRuleMatcher::NoRule);
    QCOMPARE(matcher.leftUncompiled(), left);
}

// A matcher that goes while its patterns are being compiled (the page at quit) cancels the build:
// it does not wait for thousands of slow patterns.
void tst_CookieRules::goingAwayCancelsBuild()
{
    QStringList alternatives;
    for (int i = 0; i < 200; ++i)
        alternatives << QStringLiteral("ab%1").arg(i);
    const QString slow = "(?:" + alternatives.join('|') + ")";
    // About a second and a half of compiling.
    const int rows = 2000;
    QTreeWidget tree;
    tree.setColumnCount(4);
    for (int i = 0; i < rows; ++i)
        new QTreeWidgetItem(&tree, QStringList{"Blocked", QStringLiteral("evil%1").arg(i) + slow, "", ""});
    const quint64 before = CookieRuleMatcher::compiledByWorkers();
    const int running = CookieRuleMatcher::runningWorkers();
    auto* matcher = new CookieRuleMatcher(&tree);
    // No row matches; a cookie that found the rows not yet indexed and could not walk them all in
    // time counts them against itself.
    const CookieRuleMatcher::Verdict verdict = matcher->decide("www.example.org", "/", "a=b");
    QVERIFY(verdict == CookieRuleMatcher::NoRule || (verdict == CookieRuleMatcher::Block && matcher->leftUncompiled() > 0));
    delete matcher;
    // Its threads are gone, so none compiles any more.
    QCOMPARE(CookieRuleMatcher::runningWorkers(), running);
    const quint64 built = CookieRuleMatcher::compiledByWorkers() - before;
    QVERIFY2(built < quint64(rows) / 2, qPrintable(QString::number(built)));
}

QTEST_MAIN(tst_CookieRules)
#include "tst_cookierules.moc"
