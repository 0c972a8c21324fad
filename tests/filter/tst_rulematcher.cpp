#include <QHash>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "filter/boundedpattern.h"
#include "filter/mynetworkaccessmanager.h"
#include "filter/rulematcher.h"
#include "messagelog.h"
#include "trackercorpus.h"

namespace {

// The walk the matcher must agree with: every checked row in the tree's order, each pattern a
// QRegularExpression with default options matched unanchored against its subject. A pattern's
// decision on a text is kept for the next address with the same subject (the list's many host
// rules all meet the same few hosts), so a walk over a whole real-world list stays affordable.
class Reference
{
public:
    // The rows as the tree shows them now; read again after every change of the tree.
    void read(QTreeWidget* tree)
    {
        rows.clear();
        const int count = tree->topLevelItemCount();
        for (int i = 0; i < count; ++i) {
            const QTreeWidgetItem* row = tree->topLevelItem(i);
            if (row->checkState(0) != Qt::Checked)
                continue;
            const QString pattern = row->text(0);
            auto id = ids.constFind(pattern);
            if (id == ids.cend()) {
                id = ids.insert(pattern, int(patterns.size()));
                const Kind kind = pattern.startsWith(QLatin1Char('.'))   ? OnPath
                                  : pattern.startsWith(QLatin1Char('^')) ? OnHost
                                                                         : OnBoth;
                patterns.push_back(Pattern{pattern, kind, QRegularExpression(pattern), nullptr});
            }
            rows.push_back(*id);
        }
    }

    QString firstMatch(QTreeWidget* tree, const QUrl& url, bool byFirstCharacter)
    {
        read(tree);
        return firstMatch(url, byFirstCharacter);
    }

    // On the rows last read.
    QString firstMatch(const QUrl& url, bool byFirstCharacter)
    {
        const QString host = url.host(QUrl::FullyDecoded);
        const QString path = url.path(QUrl::FullyDecoded);
        const QString hostAndPath = host + path;
        Subject onHost{host, &known[host]}, onPath{path, &known[path]}, onBoth{hostAndPath, &known[hostAndPath]};
        for (const int id : rows) {
            const Pattern& p = patterns[size_t(id)];
            Subject& subject = !byFirstCharacter ? onBoth : p.kind == OnPath ? onPath : p.kind == OnHost ? onHost : onBoth;
            if (matches(id, subject, byFirstCharacter))
                return p.text.isNull() ? QStringLiteral("") : p.text;
        }
        return QString();
    }

private:
    // The subject a pattern's first character chooses: "." the path, "^" the host, else both.
    enum Kind { OnPath, OnHost, OnBoth };
    struct Pattern {
        QString text;
        Kind kind;
        QRegularExpression expression;
        std::shared_ptr<BoundedPattern> linear;
    };
    // A text, and what each pattern (by its number) was found to do on it: -1 not tried yet.
    struct Subject {
        const QString& text;
        std::vector<signed char>* decided;
    };

    bool matches(int id, Subject& subject, bool byFirstCharacter)
    {
        std::vector<signed char>& decided = *subject.decided;
        if (decided.size() < patterns.size())
            decided.resize(patterns.size(), -1);
        if (decided[size_t(id)] >= 0)
            return decided[size_t(id)] == 1;
        Pattern& p = patterns[size_t(id)];
        if (!p.expression.isValid()) {
            decided[size_t(id)] = 0;
            return false;
        }
        const QRegularExpressionMatch m = p.expression.match(subject.text);
        if (m.isValid()) {
            decided[size_t(id)] = m.hasMatch() ? 1 : 0;
            return m.hasMatch();
        }
        // Even the library's own limit ran out: the linear engine decides where it takes the
        // pattern (its agreement with backtracking is tst_boundedpattern's); else the match is
        // undecided and blocks either way, as a tracker rule's match and as no allow row's. Asked
        // every time, as the matcher asks its own engine.
        if (!p.linear)
            p.linear = std::make_shared<BoundedPattern>(p.text);
        const BoundedPattern::Outcome outcome = p.linear->matchLinear(subject.text);
        return outcome == BoundedPattern::Undecided ? byFirstCharacter : outcome == BoundedPattern::Match;
    }

    QHash<QString, int> ids;
    std::vector<Pattern> patterns;
    std::vector<int> rows;
    std::map<QString, std::vector<signed char>> known; // stays where it is as subjects are added
};

// Patterns chosen to trip a matcher that reads them differently from QRegularExpression.
QStringList hardRules()
{
    QStringList rules{
        // anchors, and "$" before a final newline
        "^ads\\.", "^(.+\\.)?tracker\\.test$", "^(.*\\.)?tracker\\.test$", "^(?:.+\\.)?cdn\\.test$", "\\.gif$",
        "gif\\z", "gif\\Z", "gif\\n", "gif\\n$", "gif$\\n", "^$", "$", "^", "\\Aads", "ads\\z", "^ads|track$",
        "(?m)^/x$", "pixel\\.gif\\r", "/a\\nb",
        // case and other inline options
        "(?i)TRACKER", "(?i:ADS)\\.", "TRACKER", "(?-i)trk", "(?x) t r a c k", "(?s)a.b", "(?m)^p", "(?U)a+b",
        "(*UTF)ads", "(*CR)xq$",
        // characters outside ASCII, escapes for characters
        QString::fromUtf8("café"), "caf\\x{e9}", QString::fromUtf8("\\é"), QString::fromUtf8("bücher"),
        QString::fromUtf8("😀"), "\\x{1F600}", QString::fromUtf8("straße"), QString::fromUtf8("[ä-ü]x"),
        QString::fromUtf8("Ä"), "\\x41\\x42", "\\x4g", "\\x", "\\0", "\\012x", "\\tab", "\\e", "a\\x{0}b",
        "\\Qa.b\\E", "a\\E", "\\.\\/\\-", "\\N{U+41}BC",
        // classes
        "\\w+\\.gif", "\\bads\\b", "\\Bads", "\\d{3}", "\\s", "\\S+\\.js", "[[:digit:]]+", "[^/]+\\.js", "[\\w.-]+x",
        "\\p{L}+", "\\P{Ll}xq", "\\pL\\.test/p", "[]a]x", "[^]a]yy", "[\\]]", "x[.]y", "\\h", "\\v", "\\R", "\\X",
        "a\\Kb",
        // back references and lookarounds
        "(a)\\1", "(t)\\1est", "(?<n>t)\\k<n>", "(?P<n>s)(?P=n)", "(?=ads)ads", "(?!x)ads", "(?<=/)ads",
        "(?<!x)pixel", "z(?>ab|a)c", "a++b", "(?|(a)|(b))c", "(?#note)ads", "ads(?#note)+", "(?'q'pix)el",
        "(?(1)a|b)", "(a)?(?(1)b|c)d",
        // invalid
        "(", "[", "a{2,1}", "*a", "\\", "(?<n>a)(?<n>b)", "\\c", "\\k<x>", "(?P=x)", "x**", "[z-a]", "(?<=a+)b",
        "\\x{110000}", "\\x{d800}", "a)", QString("a") + QChar(0xd800) + "b",
        // braces
        "x{,3}", "x{2}y", "ab{0}c", "a{1,}b", "{", "}", "x{ 2}", "tr{1}ack", "a{0,1}ds",
        // alternation, quantifiers
        "abc|def", "ab|", "|ab", "(a|b)cd", "trk(er|ing)", "ab?c", "ab*c", "ab+c", "a(bc)?d", "tra?ck",
        "pixel\\.gif?", "ad+s", "ads*", "track.*pixel", "(ads)+x", "x(?:y|z)*w",
        // paths and hosts together
        "example\\.com/ads", ".ads/", ".example", "^/ads", "8080|\\?q|http", ".~track", "ck", "h\\.test/zz",
        "127\\.0\\.0\\.1/img", "test/pix", ".%", ".\\+", "/a b", "\\x{FFFD}",
        // backtracking without end on long runs, with and without a literal, and with a limit of their own
        "(a+)+$", "(a|aa)+$|/pixel", "aaa(a|aa)+$", "(*LIMIT_MATCH=10000000)(a+)+$", "(*UTF)(a|aa)+$|^ads\\.",
        // empty, and duplicates of rules above
        "", "", "ads", "ads", "^ads\\.", "ck",
    };
    return rules;
}

QStringList hardUrls()
{
    return {"http://ads.tracker.test/pixel.gif", "http://tracker.test/", "http://x.tracker.test.evil/",
            "http://.tracker.test/", "http://cdn.test/x", "http://a.cdn.test/x", "http://track.test/pixel.gif%0A",
            "http://h.test/gif%0A%0A", "http://h.test/pixel.gif%0D", "http://h.test/a%0Ab", "http://h.test/x%0Ap",
            "http://ADS.Test/", "http://h.test/TRACKER", "http://h.test/tracker", "http://h.test/caf%C3%A9",
            "http://b%C3%BCcher.de/", "http://xn--bcher-kva.example/", "http://h.test/%F0%9F%98%80",
            "http://h.test/stra%C3%9Fe", "http://h.test/%C3%A4x", "http://h.test/%C3%84", "http://h.test/aa",
            "http://h.test/tt", "http://h.test/tatest", "http://h.test/%00", "http://h.test/a%00b", "http://h.test",
            "http://127.0.0.1/img/1.png", "http://[::1]/x", "http://h.test/ads", "http://h.test/xads",
            "http://h.test/ads/", "http://h.test/123", "http://h.test/a%20b", "http://h.test/x%2Fads",
            "http://h.test/%FF", "http://h.test/ads?x=1#f", "http://h.test:8080/p?q=1", "http://h.test/%7Etrack",
            "http://h.test/trackers", "http://h.test/abc", "http://h.test/def", "http://h.test/ac",
            "http://h.test/abbbc", "http://h.test/ad", "http://h.test/acd", "http://h.test/abcd",
            "http://h.test/trkering", "http://h.test/trking", "http://h.test/a.b", "http://h.test/a%0Ab.x",
            "http://h.test/ss", "http://h.test/pixel", "http://h.test/xpixel", "http://h.test/pixel.gi",
            "http://h.test/x.js", "http://h.test/ABC", "http://h.test/tab%09ab", "http://h.test/x%1B",
            "http://h.test/AB", "http://h.test/x%7B,3%7D", "http://h.test/xxy", "http://h.test/ac/",
            "http://h.test/trrack", "http://h.test/%7B%7D", "http://h.test/x%7B%202%7D", "http://h.test/track",
            "http://h.test/tack", "http://h.test/trackingpixel", "http://h.test/adsadsx", "http://h.test/xyzw",
            "http://h.test/xw", "http://h.test/pix", "http://h.test/pixel.gif", "http://h.test/el",
            "http://h.test/example", "http://example.com/ads/x", "http://h.test/%25", "http://h.test/a+b",
            "http://h.test/xy", "http://h.test/x.y", "http://h.test/]x", "http://h.test/by", "http://h.test/]",
            "http://h.test/p%0D%0A", "http://h.test/%E2%80%A8", "http://h.test/x%0B", "http://h.test/%C2%A0",
            "http://h.test/aaaab/pixel", "http://h.test/" + QString(40, 'a') + "b/pixel",
            "http://ads.h.test/" + QString(40, 'a') + "b", "http://h.test/" + QString(40, 'a')};
}

// Addresses the corpus rules are meant to catch, and near misses around them.
QStringList urlsFor(const QStringList& rules, int count)
{
    static const QRegularExpression hostRule(QStringLiteral("^\\^\\(\\.\\+\\\\\\.\\)\\?(.*)\\$$"));
    static const QRegularExpression escaped(QStringLiteral("\\\\(.)"));
    QStringList urls;
    const int step = qMax(1, rules.size() / qMax(1, count));
    for (int i = 0; i < rules.size() && urls.size() < count * 3; i += step) {
        QString text = rules[i];
        const QRegularExpressionMatch m = hostRule.match(text);
        if (m.hasMatch()) {
            QString host = m.captured(1);
            host.replace(escaped, QStringLiteral("\\1"));
            urls << "http://" + host + "/" << "http://www." + host + "/p.gif" << "http://x" + host + "/";
        } else {
            text.replace(escaped, QStringLiteral("\\1"));
            text.remove(QRegularExpression(QStringLiteral("[()*+?|\\[\\]^$]")));
            const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(text, "/"));
            urls << "http://site.example/" + encoded << "http://w" + encoded.section('/', 0, 0) + ".example/"
                 << "http://site.example/x" + encoded.left(encoded.size() / 2);
        }
    }
    return urls;
}

// Rules that match (nearly) every address: checked near the top of the list they would hide
// every rule below them.
bool matchesAlmostAll(const QString& rule)
{
    static const QStringList all{"", "$", "^", "|ab", "ab|", "\\X", "\\p{L}+", "[\\w.-]+x", "\\h", "\\v", "\\R", "\\x"};
    return all.contains(rule);
}

// One checked or unchecked row per rule; the rules that match almost everything start unchecked.
void fill(QTreeWidget* tree, const QStringList& rules, std::mt19937& random, int uncheckedPercent)
{
    QList<QTreeWidgetItem*> rows;
    for (const QString& rule : rules) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, rule);
        const bool off = matchesAlmostAll(rule) || int(random() % 100) < uncheckedPercent;
        row->setCheckState(0, off ? Qt::Unchecked : Qt::Checked);
        rows << row;
    }
    tree->addTopLevelItems(rows);
}

} // namespace

class tst_RuleMatcher : public QObject
{
    Q_OBJECT

private slots:
    void requiredLiterals_data();
    void requiredLiterals();
    void requiredLiteralsOfHardRules();
    void deepNesting_data();
    void deepNesting();
    void runawayBacktracking_data();
    void runawayBacktracking();
    void agreesWithTheWalk_data();
    void agreesWithTheWalk();
    void changesCountAtTheNextRequest();
    void preparedListStillFollowsTheTree_data();
    void preparedListStillFollowsTheTree();
};

void tst_RuleMatcher::requiredLiterals_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("subjects"); // texts the pattern matches, or nearly
    QTest::addColumn<bool>("filed");           // must have a literal: the common rule shapes

    const auto u = [](const char* text) { return QString::fromUtf8(text); };
    QTest::newRow("host rule") << "^(.+\\.)?example\\.com$" << QStringList{"example.com", "a.example.com"} << true;
    QTest::newRow("escaped path") << "\\-adobe\\-analytics/" << QStringList{"x-adobe-analytics/y"} << true;
    QTest::newRow("plain text") << "pixel.gif" << QStringList{"pixel.gif", "pixelXgif"} << true;
    QTest::newRow("class between runs") << "ab\\d+cdef" << QStringList{"ab1cdef", "ab123cdef"} << false;
    QTest::newRow("optional char") << "trackx?yz" << QStringList{"trackyz", "trackxyz"} << false;
    QTest::newRow("repeated char") << "ab+cd" << QStringList{"abcd", "abbbcd"} << false;
    QTest::newRow("zero count") << "abc{0}de" << QStringList{"abde"} << false;
    QTest::newRow("at most one") << "a{0,1}ds" << QStringList{"ds", "ads"} << false;
    QTest::newRow("counted") << "x{2}y|tr{1}ack" << QStringList{"xxy", "track"} << false;
    QTest::newRow("lazy and possessive") << "abc*?de*+fg" << QStringList{"abdfg", "abcccdeefg"} << false;
    QTest::newRow("alternatives") << "abc|def" << QStringList{"abc", "xdefx"} << false;
    QTest::newRow("groups") << "(abc)de(?:fghi)|(x|y)zz" << QStringList{"abcdefghi", "yzz"} << false;
    QTest::newRow("lookaround") << "(?=xy)xyabc(?<!q)" << QStringList{"xyabc"} << false;
    QTest::newRow("classes") << "ab[cde]fg|[]ab]cd|[\\]x]yz" << QStringList{"abefg", "]cd", "acd", "]yz", "xyz"}
                             << false;
    QTest::newRow("character escapes") << "caf\\x{e9}\\x41\\t" << QStringList{u("caf\u00e9A\t")} << false;
    QTest::newRow("octal after zero") << "\\012ab" << QStringList{"\nab"} << false;
    QTest::newRow("non-ASCII escaped") << u("\\éa") << QStringList{u("éa")} << false;
    QTest::newRow("pair outside the BMP") << u("ab😀?") << QStringList{"ab", u("ab😀")} << false;
    QTest::newRow("too short") << "^a\\d\\." << QStringList{"a1."} << false;
    QTest::newRow("empty") << "" << QStringList{"x"} << false;
    QTest::newRow("empty alternative") << "abc|" << QStringList{"zz"} << false;
    QTest::newRow("inline caseless") << "(?i)abc" << QStringList{"ABC", "abc"} << false;
    QTest::newRow("inline extended") << "(?x) t r a c k" << QStringList{"track"} << false;
    QTest::newRow("quoting") << "\\Qa.b\\E" << QStringList{"a.b"} << false;
    QTest::newRow("back reference") << "(a)\\1bc" << QStringList{"aabc"} << false;
    QTest::newRow("comment") << "abc(?#x)+" << QStringList{"abc", "abccc"} << false;
    QTest::newRow("verb") << "(*UTF)abc" << QStringList{"abc"} << false;
    QTest::newRow("brace not a count") << "ab{,3}cd" << QStringList{"ab{,3}cd", "abcd", "abbbcd"} << false;
    QTest::newRow("posix class") << "[[:alpha:]]abc" << QStringList{"xabc"} << false;
    QTest::newRow("unbalanced") << "abc)" << QStringList{"abc)"} << false;
}

// A literal the reader finds must stand in every match, or the matcher would hide a matching rule.
void tst_RuleMatcher::requiredLiterals()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, subjects);
    QFETCH(bool, filed);
    QStringList found;
    const bool hasLiterals = RuleMatcher::requiredLiterals(pattern, &found);
    if (filed)
        QVERIFY(hasLiterals);
    if (!hasLiterals)
        return;
    QVERIFY(!found.isEmpty());
    const QRegularExpression expression(pattern);
    for (const QString& subject : subjects) {
        const QRegularExpressionMatch m = expression.match(subject);
        if (!m.hasMatch())
            continue;
        const QString matched = m.captured(0);
        QVERIFY2(std::any_of(found.begin(), found.end(), [&](const QString& l) { return matched.contains(l); }),
                 qPrintable(QStringLiteral("\"%1\" matches \"%2\" without any of: %3").arg(pattern, matched, found.join(", "))));
    }
}

// The same for the hand-made rules against the hand-made addresses.
void tst_RuleMatcher::requiredLiteralsOfHardRules()
{
    for (const QString& pattern : hardRules()) {
        QStringList found;
        if (!RuleMatcher::requiredLiterals(pattern, &found))
            continue;
        const QRegularExpression expression(pattern);
        for (const QString& address : hardUrls()) {
            const QUrl url(address);
            const QRegularExpressionMatch m =
                expression.match(url.host(QUrl::FullyDecoded) + url.path(QUrl::FullyDecoded));
            if (!m.hasMatch())
                continue;
            const QString matched = m.captured(0);
            QVERIFY2(std::any_of(found.begin(), found.end(), [&](const QString& l) { return matched.contains(l); }),
                     qPrintable(QStringLiteral("\"%1\" matches \"%2\" without any of: %3")
                                    .arg(pattern, matched, found.join(", "))));
        }
    }
}

void tst_RuleMatcher::deepNesting_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("hasLiteral");
    const auto nested = [](int depth, const QString& inside) {
        return QString(depth, QLatin1Char('(')) + inside + QString(depth, QLatin1Char(')'));
    };
    QTest::newRow("a million open groups") << QString(1000000, QLatin1Char('(')) << false;
    QTest::newRow("deep balanced groups before a literal") << nested(100000, "x") + "abc" << false;
    QTest::newRow("as deep as the library takes") << nested(250, "x") + "abc" << true;
    QTest::newRow("one deeper") << nested(251, "x") + "abc" << false;
}

// Nesting from outside text is read without recursing into it: no stack overflow, and a pattern
// the library refuses never matches.
void tst_RuleMatcher::deepNesting()
{
    QFETCH(QString, pattern);
    QFETCH(bool, hasLiteral);
    QStringList found;
    QCOMPARE(RuleMatcher::requiredLiterals(pattern, &found), hasLiteral);
    if (hasLiteral)
        QCOMPARE(found, QStringList{"abc"});

    QTreeWidget tree;
    std::mt19937 random(1);
    fill(&tree, {pattern, "zz"}, random, 0);
    Reference reference;
    const QUrl url("http://h.test/xabc/zz");
    QCOMPARE(MyNetworkAccessManager::matchingTrackerRule(&tree, url), reference.firstMatch(&tree, url, true));
}

void tst_RuleMatcher::runawayBacktracking_data()
{
    QTest::addColumn<QStringList>("rules"); // in row order
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("tracker"); // null: no tracker rule matches
    QTest::addColumn<bool>("allowed");
    const QString none;
    const QString longRun = "http://h.test/" + QString(40, 'a') + "b/pixel";
    QTest::newRow("alternative after a runaway one: matches in both lists")
        << QStringList{"(a|aa)+$|/pixel"} << longRun << "(a|aa)+$|/pixel" << true;
    QTest::newRow("the pattern's own higher limit") << QStringList{"(*LIMIT_MATCH=10000000)(a|aa)+$|/pixel"} << longRun
                                                    << "(*LIMIT_MATCH=10000000)(a|aa)+$|/pixel" << true;
    QTest::newRow("runaway rule that does not match: the next row decides") << QStringList{"(a+)+$", "pixel"}
                                                                            << longRun << "pixel" << true;
    QTest::newRow("three runaway rules, none matches")
        << QStringList{"(a+)+$", "(a|aa)+$", "(.*a){12}$"} << "http://127.0.0.1/img/" + QString(40, 'a') + "b/pixel3.png"
        << none << false;
    QTest::newRow("refused by the linear engine: undecided, blocked either way")
        << QStringList{"(a|aa)+(?!x)$|/pixel"} << longRun << "(a|aa)+(?!x)$|/pixel" << false;
    QTest::newRow("undecided, and a later allow row decides") << QStringList{"(a+)+(?!x)$", "pixel"} << longRun
                                                              << "(a+)+(?!x)$" << true;
    QTest::newRow("short run decided as without a bound") << QStringList{"(a|aa)+$|/pixel", "zz"}
                                                          << "http://h.test/aaab/x" << none << false;
    // Every neighbouring pair of characters is a word boundary, also around the one beyond ASCII.
    QTest::newRow("\\B beside a character beyond ASCII: no match in either list")
        << QStringList{"(?:a\\.|a.)+$|\\B"} << "http://a.b/" + QString("a.").repeated(30) + QString::fromUtf8("a\u00e9a")
        << none << false;
    QTest::newRow("runaway pattern that matches at once") << QStringList{"(a+)+$"} << "http://h.test/" + QString(40, 'a')
                                                          << "(a+)+$" << true;
}

// A match that runs out of its limits is decided exactly by the linear engine; only a pattern that
// engine refuses stays undecided, and blocks: as a tracker rule's match, never as an allow row's.
void tst_RuleMatcher::runawayBacktracking()
{
    QFETCH(QStringList, rules);
    QFETCH(QString, url);
    QFETCH(QString, tracker);
    QFETCH(bool, allowed);
    QTreeWidget tree;
    std::mt19937 random(1);
    fill(&tree, rules, random, 0);
    const QString found = MyNetworkAccessManager::matchingTrackerRule(&tree, QUrl(url));
    QCOMPARE(found, tracker);
    QCOMPARE(found.isNull(), tracker.isNull());
    QCOMPARE(MyNetworkAccessManager::allowListMatches(&tree, QUrl(url)), allowed);
}

void tst_RuleMatcher::agreesWithTheWalk_data()
{
    QTest::addColumn<int>("sampleEvery"); // 0: hand-made rules only; else every n-th real-world rule too
    QTest::addColumn<int>("derivedUrls"); // addresses made from that many rules, three each
    QTest::addColumn<int>("rounds");
    QTest::addColumn<bool>("allowList");  // the allow list's subjects checked as well
    QTest::newRow("hand-made rules") << 0 << 60 << 12 << true;
    QTest::newRow("hand-made and every 25th real-world rule") << 25 << 100 << 6 << true;
    QTest::newRow("hand-made and the whole real-world list") << 1 << 20 << 1 << false;
}

// For every address and after each round of changes (toggles, edits that make duplicates and new
// texts, re-sorts both ways, insertions, removals, a list that is not sorted at all), the
// matcher names the same first matching row as the walk, in both subject modes.
void tst_RuleMatcher::agreesWithTheWalk()
{
    QFETCH(int, sampleEvery);
    QFETCH(int, derivedUrls);
    QFETCH(int, rounds);
    QFETCH(bool, allowList);

    // The whole list takes most of this program's time: ctest runs it as an entry of its own.
    if (sampleEvery == 1 && qEnvironmentVariable("RULEMATCHER_WHOLE_LIST") == QLatin1String("elsewhere"))
        QSKIP("run by the entry tst_rulematcher_whole_list");

    QStringList rules = hardRules();
    QStringList sample;
    if (sampleEvery > 0) {
        const QStringList real = TrackerCorpus::rules(50000);
        QVERIFY2(real.size() == 50000, "the lists of webext-ublock-origin-firefox are missing: install it (make deps)");
        for (int i = 0; i < real.size(); i += sampleEvery)
            sample << real[i];
    }
    rules += sample;
    const QStringList urls = hardUrls() + urlsFor(sample.isEmpty() ? rules : sample, derivedUrls);

    std::mt19937 random(8);
    QTreeWidget tree;
    tree.setSortingEnabled(true);
    tree.sortByColumn(0, Qt::AscendingOrder);
    fill(&tree, rules, random, 20);
    Reference reference;
    MessageLog catcher;
    int matched = 0;
    QSet<QString> matchedRules;

    for (int round = 0; round < rounds; ++round) {
        reference.read(&tree);
        for (const QString& address : urls) {
            const QUrl url(address);
            for (bool byFirstCharacter : {true, false}) {
                if (!byFirstCharacter && !allowList)
                    continue;
                const QString expected = reference.firstMatch(url, byFirstCharacter);
                const QString found = byFirstCharacter ? MyNetworkAccessManager::matchingTrackerRule(&tree, url)
                                                       : QString(MyNetworkAccessManager::allowListMatches(&tree, url)
                                                                     ? "allowed" : "");
                if (byFirstCharacter) {
                    QVERIFY2(found == expected && found.isNull() == expected.isNull(),
                             qPrintable(QStringLiteral("round %1, %2: found \"%3\", the walk \"%4\"")
                                            .arg(round).arg(address, found, expected)));
                    matched += expected.isEmpty() ? 0 : 1;
                    matchedRules.insert(expected);
                } else {
                    QVERIFY2(found.isEmpty() == expected.isNull(),
                             qPrintable(QStringLiteral("round %1, allow list, %2: the walk \"%3\"")
                                            .arg(round).arg(address, expected)));
                }
            }
        }

        // The next round's changes, all through the tree.
        const int count = tree.topLevelItemCount();
        switch (round % 6) {
        case 0: // toggles, sparing the rules that would hide all others
            for (int i = 0; i < count; ++i)
                if (random() % 5 == 0 && !matchesAlmostAll(tree.topLevelItem(i)->text(0)))
                    tree.topLevelItem(i)->setCheckState(
                        0, tree.topLevelItem(i)->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            break;
        case 1: // edits: other rows' texts (duplicates) and new texts
            for (int i = 0; i < count / 20 + 3; ++i) {
                QTreeWidgetItem* row = tree.topLevelItem(int(random() % uint(tree.topLevelItemCount())));
                const QString other = tree.topLevelItem(int(random() % uint(tree.topLevelItemCount())))->text(0);
                row->setText(0, random() % 2 ? other : other + QStringLiteral("x"));
            }
            break;
        case 2: // re-sort descending, then back, then descending
            tree.sortByColumn(0, Qt::DescendingOrder);
            tree.sortByColumn(0, Qt::AscendingOrder);
            tree.sortByColumn(0, Qt::DescendingOrder);
            break;
        case 3: { // removals and insertions (these join the sorted list only once it is read)
            for (int i = 0; i < count / 20 + 3 && tree.topLevelItemCount() > 1; ++i)
                delete tree.topLevelItem(int(random() % uint(tree.topLevelItemCount())));
            QStringList more;
            for (int i = 0; i < 10; ++i)
                more << rules[int(random() % uint(rules.size()))] + (i % 2 ? QString() : QStringLiteral("s"));
            fill(&tree, more, random, 30);
            break;
        }
        case 4: { // sorting off, rows moved by hand
            tree.setSortingEnabled(false);
            for (int i = 0; i < count / 10 + 3; ++i) {
                QTreeWidgetItem* row = tree.takeTopLevelItem(int(random() % uint(tree.topLevelItemCount())));
                tree.insertTopLevelItem(int(random() % uint(tree.topLevelItemCount() + 1)), row);
            }
            break;
        }
        case 5: // sorting back on; one rule that matches almost everything switched on or off
            tree.setSortingEnabled(true);
            tree.sortByColumn(0, Qt::AscendingOrder);
            for (int i = 0, chosen = int(random() % 12); i < tree.topLevelItemCount(); ++i) {
                QTreeWidgetItem* row = tree.topLevelItem(i);
                if (matchesAlmostAll(row->text(0)) && chosen-- == 0)
                    row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            }
            break;
        }
    }
    QVERIFY2(catcher.warnings.isEmpty(), qPrintable(catcher.warnings.join('\n')));
    // The addresses are meant to hit many different rules; one rule catching all would prove little.
    qInfo("%d addresses, %d rows, %d rounds: %d matches by %d different rules", int(urls.size()),
          tree.topLevelItemCount(), rounds, matched, int(matchedRules.size()));
    QVERIFY(matched > urls.size() * rounds / 4);
    QVERIFY(matchedRules.size() > urls.size() / 5);
}

// Each kind of change is seen by the very next request, on a list the matcher already knows.
void tst_RuleMatcher::changesCountAtTheNextRequest()
{
    QTreeWidget tree;
    tree.setSortingEnabled(true);
    tree.sortByColumn(0, Qt::AscendingOrder);
    std::mt19937 random(1);
    fill(&tree, {"^(.+\\.)?tracker\\.test$", "pixel", "zzz"}, random, 0);
    const QUrl url("http://cdn.tracker.test/pixel.gif");
    auto first = [&] { return MyNetworkAccessManager::matchingTrackerRule(&tree, url); };
    QCOMPARE(first(), QStringLiteral("^(.+\\.)?tracker\\.test$"));

    tree.topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    QCOMPARE(first(), QStringLiteral("pixel"));
    tree.sortByColumn(0, Qt::DescendingOrder); // "zzz", "pixel", the host rule
    tree.topLevelItem(2)->setCheckState(0, Qt::Checked);
    QCOMPARE(first(), QStringLiteral("pixel"));
    tree.topLevelItem(0)->setText(0, "gif"); // re-sorted into place: "pixel", "gif", host rule
    QCOMPARE(first(), QStringLiteral("pixel"));
    delete tree.topLevelItem(0);
    QCOMPARE(first(), QStringLiteral("gif"));
    auto* added = new QTreeWidgetItem;
    added->setText(0, "tracker\\.test/pix");
    added->setCheckState(0, Qt::Checked);
    tree.addTopLevelItem(added); // sorted in front of the others once the list is read
    QCOMPARE(first(), QStringLiteral("tracker\\.test/pix"));
    added->setText(0, ""); // matches everything, but stands last in descending order
    QCOMPARE(first(), QStringLiteral("gif"));
    tree.sortByColumn(0, Qt::AscendingOrder);
    QCOMPARE(first(), QStringLiteral(""));
    QVERIFY(!first().isNull());
    tree.clear();
    QVERIFY(first().isNull());
}

void tst_RuleMatcher::preparedListStillFollowsTheTree_data()
{
    QTest::addColumn<QStringList>("filed");
    QTest::addColumn<QList<int>>("rowOrder");
    QTest::addColumn<bool>("sameSubjects");
    const QStringList filed{"track", ".pixel", "ads", "gone", ".pixel"};
    QTest::newRow("no row order") << filed << QList<int>() << true;
    QTest::newRow("the rows' own order") << filed << QList<int>{1, 0} << true;
    QTest::newRow("another order") << filed << QList<int>{0, 1} << true;
    QTest::newRow("order of a longer list") << filed << QList<int>{2, 3, 4, 1, 0} << true;
    QTest::newRow("order beyond the list") << filed << QList<int>{9, -1} << true;
    QTest::newRow("filed for other subjects") << filed << QList<int>{1, 0} << false;
    QTest::newRow("nothing filed") << QStringList() << QList<int>{0, 1} << true;
}

// A list filed ahead of its load, and told where its patterns will stand: the tree's rows and
// states still decide, whatever the filing expected.
void tst_RuleMatcher::preparedListStillFollowsTheTree()
{
    QFETCH(QStringList, filed);
    QFETCH(QList<int>, rowOrder);
    QFETCH(bool, sameSubjects);
    QTreeWidget tree;
    tree.setSortingEnabled(true);
    tree.sortByColumn(0, Qt::AscendingOrder);
    RuleMatcher* matcher = RuleMatcher::of(&tree, RuleMatcher::ByFirstCharacter);
    QCOMPARE(RuleMatcher::of(&tree, RuleMatcher::ByFirstCharacter), matcher);
    RuleMatcher::Filing filing(filed, sameSubjects ? RuleMatcher::ByFirstCharacter : RuleMatcher::HostAndPath);
    filing.setRowOrder(std::vector<int>(rowOrder.begin(), rowOrder.end()));
    matcher->prepare(std::move(filing));
    std::mt19937 random(1);
    fill(&tree, {"track", ".pixel"}, random, 0);
    tree.topLevelItem(0)->setCheckState(0, Qt::Unchecked); // ".pixel"
    Reference reference;
    const QStringList urls{"http://h.test/ads/pixel/track", "http://h.test/ads/gone", "http://pixel.test/",
                           "http://track.test/pixel"};
    for (int round = 0; round < 2; ++round) {
        for (const QString& address : urls) {
            const QUrl url(address);
            const QString expected = reference.firstMatch(&tree, url, true);
            const QString found = matcher->firstMatch(url);
            QVERIFY2(found == expected && found.isNull() == expected.isNull(),
                     qPrintable(QStringLiteral("round %1, %2: found \"%3\", the walk \"%4\"")
                                    .arg(round).arg(address, found, expected)));
        }
        // Rows read once are read again where they were, or where they went.
        tree.topLevelItem(0)->setCheckState(0, Qt::Checked);
        tree.topLevelItem(1)->setText(0, "^pixel\\.test$");
    }
}

QTEST_MAIN(tst_RuleMatcher)
#include "tst_rulematcher.moc"
