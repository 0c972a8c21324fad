#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

#include "filter/boundedpattern.h"
#include "filter/linearform.h"

namespace {

QString run(int count, char c, const QString& after = QString())
{
    return QString(count, QLatin1Char(c)) + after;
}

// Patterns written in every syntax the linear form reads, and in syntax it must refuse, to trip a
// translation that gives them another meaning.
QStringList syntaxPatterns()
{
    const auto u = [](const char* text) { return QString::fromUtf8(text); };
    return {
        // the end of a match, and newlines
        "a$", "a\\Z", "a\\z", "^a", "\\Aa", "^$", "$", "^", "(a$)?", "(?:a$)??", "(a$)+", "(a$|b)", "(a$|b)c",
        "a$|b$", "(?:x|a$)", "x(?:y|(?:a$))", "\\n$", "\\n\\Z", "gif$\\n", "a$b", "$$", "a\\z|b$", "(a\\z)+",
        // classes of characters
        "\\s", "\\S", "\\s+x", "[\\s]", "[^\\s]x", "x[\\sa]", "\\h", "\\H", "\\v", "\\V", "[\\h]", "[\\v]x", "\\N",
        "[\\S]", "\\w+", "\\W", "\\d", "\\D", "[\\d.]+", "[^\\d]", "[\\D]", "[\\w.-]+", "\\b", "\\B", "\\bads\\b",
        "\\bé", "\\p{L}", "[[:alpha:]]", "\\R", "\\X", "\\S?\\v", "\\S?\\h", "\\H?\\s",
        // \B, which holds inside a character's bytes, on a path that may match empty
        "(a+)+$|\\B", "\\w*\\B", "\\d*\\B", "\\B[^s-t]{0}", "x?\\B|k", "\\Bé",
        // dot and options
        ".", "a.b", "(?s)a.b", "(?s:a.)b", "(?-s)a.b", "(?i-s)a.b", "(?m)^a$", "(?x)a b", "(?U)a+", "(?i)k",
        "(?i)K", "(?i)s", "(?i)ads", "(?i:A)ds", "a(?i)b|c", "(a(?i)b|c)d", "(?i)[a-z]+", "(?i)\\w", "(?i)\\W",
        "(?i)\\s", "(?i)[^k]", "ab(?-i)c", "(?i)ab(?-i)c", u("(?i)é"), u("(?i)[à-ü]"), "(?i)\\h",
        // characters and escapes
        "\\x", "\\x41", "\\x4g", "a\\x", "\\x{e9}", "\\x{1F600}", "\\0", "\\012", "\\0x", "\\t", "\\e", "\\a",
        "\\f", "\\r\\n", "\\Qa.b\\E", "\\Qa.b", "\\Qab\\E+", "a\\Q\\E+", "a\\E", "\\.", "\\-", "\\_", u("\\é"),
        u("é"), u("[é]"), u("[à-ü]"), u("😀"), u("[😀]"), u("a😀+"), "\\1", "(a)\\1", "\\cA", "\\o{101}",
        // counts and braces
        "a{2}", "a{1,}", "a{0,1}", "a{2,3}", "x{,3}", "x{ 2}", "x{2 }", "{", "}", "x{", "{}", "x{}", "a{2}?",
        "a*?b", "a+?", "a??", "a++", "a*+", "a{2}+", "a{1001}", "x{2}{3}",
        // classes
        "[]a]", "[^]a]", "[-a]", "[a-]", "[\\]]", "[\\\\]", "[a\\-z]", "[[]", "[$^.]", "[a-c-e]", "[\\d-z]",
        "[\\x{41}-\\x{5a}]", "[\\n]", "[\\b]", "[\\Qa\\E]",
        // groups
        "(?<n>a)b", "(?P<n>a)", "(?'n'a)", "(a|b)+$", "(?:)", "()", "a|", "|", "a||b", "(?=a)", "(?!a)b",
        "(?<=a)b", "(?<!a)b", "(?>a|ab)c", "(?|(a)|(b))", "(?#c)a", "(?(1)a|b)", "(?R)?", "a(?C1)",
        // start-of-pattern items
        "(*UTF)ads", "(*LIMIT_MATCH=100)a", "(*LIMIT_DEPTH=50)(*UTF)a", "(*CR)a$", "(*UCP)\\w", "(*NOTEMPTY)a?",
        // runaway shapes
        "(a+)+$", "(a|aa)+$", "(.*a){12}$", "(a+)+$|b$", "(a+)+$|\\sz", "(?i)(A+)+$",
    };
}

QStringList syntaxSubjects()
{
    const auto u = [](const char* text) { return QString::fromUtf8(text); };
    return {"", "a", "a\n", "a\n\n", "\n", "ab\nc", "\na", "b\n", "gif\n", "gif\n\n", "x.gif", "a\rb", "a\r\n",
            "a\r", "tab\tx", "\x0b", "v\x0bx", "\f", "x\fx", u("nbsp\u00a0x"), u("\u2028"), u("\u0085"),
            u("\u3000"), u("\u180e"), u("\u200a"), u("\u200b"), QString(QChar(0x212a)), "k", "K",
            QString(QChar(0x17f)), "s", "S", u("é"),
            u("É"), u("café"), u("à"), u("ü"), u("😀"), u("a😀😀b"), QString(QChar(0)), QString("a") + QChar(0) + "b",
            "x{,3}", "xx", "xxx", "x{ 2}", "x{2 }", "{}", "x{}", "{", "}", "ads", "ADS", "Ads", "h.test/ads/pixel.gif",
            "aaa", "aaab", "aab", "ab", "abc", "aBc", "ABC", "c", "C", "cd", "ac", "]", "-", "a-b", "\\", "a.b",
            "a+b", "(a)", "[x]", "A1_", "___", "123", "9f8e", " x", "x ", "a b", "aa", "a a", "\x1b", "\x07",
            "\x08", "\n\x01", "A", "Z", "ba", "a$b", "$", "^", "\na\n", "a\nb\n", "y", "xy", "b", "bc", "aaaab",
            u("é "), u(" é"), u("a\u00e9b.c"), u("a\u00e9b"), u("1\u00851"), u("t\u212as"),
            QString(1, QChar(0xd800)), QString("a") + QChar(0xdc00),
            run(20, 'a', "b"), run(20, 'a', "\n"), run(20, 'a', "b\x0bz"), run(12, 'a', "b")};
}

// The outcome of a backtracking match with the library's own (high) limit; Undecided where even
// that runs out. Without automatic possessification: PCRE2 10.42 takes \S to be disjoint from \h
// and \v, which share characters, and so misses `\S?\v` on U+2028.
BoundedPattern::Outcome unbounded(const QString& pattern, const QString& subject)
{
    const QRegularExpressionMatch m = QRegularExpression("(*NO_AUTO_POSSESS)" + pattern).match(subject);
    return !m.isValid() ? BoundedPattern::Undecided : m.hasMatch() ? BoundedPattern::Match : BoundedPattern::NoMatch;
}

// The matches decided by each engine since it was made.
struct Counted {
    BoundedPattern::Tally before = BoundedPattern::tally();
    int quick() const { return int(BoundedPattern::tally().quick - before.quick); }
    int careful() const { return int(BoundedPattern::tally().careful - before.careful); }
    int linear() const { return int(BoundedPattern::tally().linear - before.linear); }
    int undecided() const { return int(BoundedPattern::tally().undecided - before.undecided); }
};

} // namespace

Q_DECLARE_METATYPE(BoundedPattern::Outcome)

class tst_BoundedPattern : public QObject
{
    Q_OBJECT

private slots:
    void linearForm_data();
    void linearForm();
    void sameAsBacktracking();
    void runaway_data();
    void runaway();
    void boundedNumberOfEngines();
    void sharedMemoryBudget();
    void textsMetAgainInTurn_data();
    void textsMetAgainInTurn();
    void invalidUtf16TakesNoEngine_data();
    void invalidUtf16TakesNoEngine();
};

void tst_BoundedPattern::linearForm_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("caseless");
    const auto u = [](const char* text) { return QString::fromUtf8(text); };
    // Taken: the common rule shapes.
    QTest::newRow("host rule") << "^(.+\\.)?tracker\\.example$" << true << false;
    QTest::newRow("end, also before a final newline") << "a$|b\\Z|c\\z" << true << false;
    QTest::newRow("ending group made optional") << "x(a$)?" << true << false;
    QTest::newRow("classes and counts") << "[\\w.-]{2,30}\\d+[^/]*?\\s\\h\\v\\N" << true << false;
    QTest::newRow("quoted text") << "\\Qa.b*\\E+" << true << false;
    QTest::newRow("caseless ASCII") << "(?i)ads|(?i:x)y" << true << true;
    QTest::newRow("case set and unset") << "(?i)a(?-i)b" << true << true;
    QTest::newRow("case unset only") << "(?-i)ab" << true << false;
    QTest::newRow("dot all") << "(?s)a.b" << true << false;
    QTest::newRow("characters beyond ASCII") << u("caf\\x{e9}|😀+|[à-ü]") << true << false;
    QTest::newRow("limits and UTF first") << "(*UTF)(*LIMIT_MATCH=10)(a+)+$" << true << false;
    QTest::newRow("literal braces") << "a{|x{}|{b" << true << false;
    QTest::newRow("named groups") << "(?<n>a)(?P<m>b)(?'o'c)" << true << false;
    QTest::newRow("word boundaries") << "\\bads\\B|\\B-" << true << false;
    // Refused: no equal form, or not read for certain.
    QTest::newRow("end of match not last") << "a$b" << false << false;
    QTest::newRow("ending group repeated") << "(a$)+" << false << false;
    QTest::newRow("ending group followed") << "(a$|b)c" << false << false;
    QTest::newRow("back reference") << "(a)\\1" << false << false;
    QTest::newRow("lookahead") << "a(?=b)" << false << false;
    QTest::newRow("lookbehind") << "(?<=a)b" << false << false;
    QTest::newRow("atomic group") << "(?>a|ab)c" << false << false;
    QTest::newRow("possessive") << "a++b" << false << false;
    QTest::newRow("multiline") << "(?m)^a$" << false << false;
    QTest::newRow("extended") << "(?x)a b" << false << false;
    QTest::newRow("ungreedy option") << "(?U)a+" << false << false;
    QTest::newRow("newline convention") << "(*CR)a$" << false << false;
    QTest::newRow("Unicode property") << "\\p{L}" << false << false;
    QTest::newRow("POSIX class") << "[[:alpha:]]" << false << false;
    QTest::newRow("line break") << "\\R" << false << false;
    QTest::newRow("grapheme") << "\\X" << false << false;
    QTest::newRow("octal or reference") << "\\12" << false << false;
    QTest::newRow("brace read as a count elsewhere") << "x{,3}" << false << false;
    QTest::newRow("brace with a space") << "x{ 2}" << false << false;
    QTest::newRow("count RE2 refuses") << "a{1001}" << false << false;
    QTest::newRow("caseless beyond ASCII") << u("(?i)é") << false << false;
    QTest::newRow("comment") << "(?#c)a" << false << false;
    QTest::newRow("lone \\E") << "a\\E" << false << false;
    QTest::newRow("empty quote") << "a\\Q\\E+" << false << false;
    QTest::newRow("range after a range") << "[a-c-e]" << false << false;
    QTest::newRow("a million open groups") << QString(1000000, '(') << false << false;
}

// Which patterns have a linear form: the shapes rules are written in are taken; syntax with no
// equal form there is refused.
void tst_BoundedPattern::linearForm()
{
    QFETCH(QString, pattern);
    QFETCH(bool, taken);
    QFETCH(bool, caseless);
    const LinearForm form = LinearForm::of(pattern);
    QCOMPARE(!form.text.isNull(), taken);
    if (taken) {
        QVERIFY(QRegularExpression(pattern).isValid());
        QCOMPARE(form.caseless, caseless);
        BoundedPattern compiled(pattern);
        QVERIFY2(compiled.matchLinear("x") != BoundedPattern::Undecided, qPrintable(form.text));
    }
}

// Wherever the linear engine decides, it decides as the backtracking match does.
void tst_BoundedPattern::sameAsBacktracking()
{
    int taken = 0;
    int compared = 0;
    for (const QString& pattern : syntaxPatterns()) {
        if (!QRegularExpression(pattern).isValid())
            continue;
        BoundedPattern compiled(pattern);
        bool decidedOnce = false;
        for (const QString& subject : syntaxSubjects()) {
            const BoundedPattern::Outcome linear = compiled.matchLinear(subject);
            const BoundedPattern::Outcome expected = unbounded(pattern, subject);
            if (linear == BoundedPattern::Undecided || expected == BoundedPattern::Undecided)
                continue;
            decidedOnce = true;
            ++compared;
            QVERIFY2(linear == expected,
                     qPrintable(QStringLiteral("\"%1\" on \"%2\": linear %3, backtracking %4 (form %5)")
                                    .arg(pattern, subject.toHtmlEscaped())
                                    .arg(int(linear))
                                    .arg(int(expected))
                                    .arg(LinearForm::of(pattern).text)));
        }
        taken += decidedOnce ? 1 : 0;
    }
    qInfo("%d patterns taken, %d decisions compared", taken, compared);
    QVERIFY(taken > syntaxPatterns().size() / 2);
}

void tst_BoundedPattern::runaway_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<BoundedPattern::Outcome>("expected"); // recorded; checked where a backtracking match completes
    QTest::addColumn<bool>("linear");                      // decided by the linear engine, else undecided
    const auto no = BoundedPattern::NoMatch;
    const auto yes = BoundedPattern::Match;
    const auto undecided = BoundedPattern::Undecided;
    const QString url = "127.0.0.1/img/" + run(40, 'a', "b/pixel3.png");
    QTest::newRow("nested count") << "(a+)+$" << run(22, 'a', "b") << no << true;
    QTest::newRow("nested count, a match after the run") << "(a+)+$" << run(22, 'a', "ba") << yes << true;
    QTest::newRow("alternatives of one letter") << "(a|aa)+$" << run(26, 'a', "b") << no << true;
    QTest::newRow("repeated dot-star") << "(.*a){12}$" << run(20, 'a', "b") << no << true;
    QTest::newRow("end before a final newline") << "(a+)+$|b$" << run(22, 'a', "cb\n") << yes << true;
    QTest::newRow("end not before two newlines") << "(a+)+$|b$" << run(22, 'a', "cb\n\n") << no << true;
    QTest::newRow("\\Z before a final newline") << "(a+)+\\Z|b\\Z" << run(22, 'a', "cb\n") << yes << true;
    QTest::newRow("\\s takes the vertical tab") << "(a+)+$|\\sz" << run(22, 'a', "b\x0bz") << yes << true;
    QTest::newRow("caseless") << "(?i)(A+)+$" << "h.test/" + run(22, 'a', "!") << no << true;
    QTest::newRow("caseless, a match") << "(?i)(A+)+$|X" << "h.test/" + run(22, 'a', "!x") << yes << true;
    QTest::newRow("word and space") << "^(\\w+\\s?)+$" << run(22, 'w', "!") << no << true;
    QTest::newRow("cookie text") << "(a+)+$" << "session=" + run(22, 'a', "!") << no << true;
    // Recorded: no backtracking match of these ends, but the answer is plain (nothing ends in a).
    QTest::newRow("three rules' address, 1") << "(a+)+$" << url << no << true;
    QTest::newRow("three rules' address, 2") << "(a|aa)+$" << url << no << true;
    QTest::newRow("three rules' address, 3") << "(.*a){12}$" << url << no << true;
    QTest::newRow("long run then an alternative") << "(a|aa)+$|/pixel" << url << yes << true;
    // Refused: the bounded decision stays.
    QTest::newRow("with a lookahead") << "(a+)+(?!x)$" << run(22, 'a', "b") << undecided << false;
    QTest::newRow("caseless, a text beyond ASCII") << "(?i)(A+)+$" << QString::fromUtf8("é") + run(22, 'a', "b")
                                                    << undecided << false;
}

// A match that runs out of its limits is decided by the linear engine, as a backtracking match
// with no such limit decides it; the pattern stays with that engine from then on.
void tst_BoundedPattern::runaway()
{
    QFETCH(QString, pattern);
    QFETCH(QString, subject);
    QFETCH(BoundedPattern::Outcome, expected);
    QFETCH(bool, linear);
    const BoundedPattern::Outcome truth = unbounded(pattern, subject);
    if (truth != BoundedPattern::Undecided && expected != BoundedPattern::Undecided)
        QCOMPARE(truth, expected);

    BoundedPattern compiled(pattern);
    Counted first;
    QCOMPARE(compiled.match(subject), expected);
    // Both limits ran out before the linear engine was asked.
    QCOMPARE(first.quick() + first.careful(), 0);
    QCOMPARE(first.linear(), linear ? 1 : 0);
    QCOMPARE(first.undecided(), linear ? 0 : 1);
    if (!linear)
        return;
    Counted next;
    QCOMPARE(compiled.match(subject), expected);
    QCOMPARE(compiled.match("aaa"), unbounded(pattern, "aaa"));
    QCOMPARE(next.linear(), 2);
    QCOMPARE(next.quick() + next.careful() + next.undecided(), 0);
}

// However many patterns run out, the linear engines they may hold are bounded; beyond that
// number a pattern keeps the bounded decision until an engine is given up, and then takes the room.
void tst_BoundedPattern::boundedNumberOfEngines()
{
    const QString subject = run(30, 'a', "b");
    std::vector<std::unique_ptr<BoundedPattern>> held;
    int taken = 0;
    for (int i = 0; i < 300; ++i) {
        held.emplace_back(new BoundedPattern(QStringLiteral("(a+)+$|x%1").arg(i)));
        taken += held.back()->match(subject) == BoundedPattern::NoMatch ? 1 : 0;
    }
    QVERIFY(taken >= 64);
    QVERIFY(taken < 300);
    QCOMPARE(held.back()->match(subject), BoundedPattern::Undecided);
    QVERIFY(BoundedPattern::linearMemoryHeld() <= BoundedPattern::kLinearMemory);
    held.erase(held.begin(), held.begin() + 10);
    BoundedPattern later("(a+)+$|y");
    QCOMPARE(later.match(subject), BoundedPattern::NoMatch);
    // A pattern turned away tries again once memory is given back.
    QCOMPARE(held.back()->match(subject), BoundedPattern::NoMatch);
}

// A long text met again gets an engine that keeps its states, within one budget for all engines:
// the first patterns get such engines, and these stop in time for later patterns to get engines
// of their own, which decide just as exactly.
void tst_BoundedPattern::sharedMemoryBudget()
{
    // Three counted alternatives whose automaton makes a new state at nearly every letter.
    const QString states = "(?:[a-q][^u-z]{25}x|[b-r][^t-y]{25}y|[c-s][^s-x]{25}z)";
    QString address = "cdn.site.example/img/" + run(40, 'a', "b/");
    for (uint seed = 1; address.size() < 2000; seed = seed * 1103515245 + 12345)
        address += QChar('a' + (seed >> 16) % 19); // a to s: no x, y or z
    std::vector<std::unique_ptr<BoundedPattern>> held;
    Counted counted;
    for (int i = 0; i < 40; ++i) {
        held.emplace_back(new BoundedPattern(QStringLiteral("(a+)+$|%1|!%2").arg(states).arg(i)));
        QCOMPARE(held.back()->match(address), BoundedPattern::NoMatch);
        QCOMPARE(held.back()->linearMemory(), BoundedPattern::kLinearEngineMemory);
        QCOMPARE(held.back()->match(address), BoundedPattern::NoMatch);
        QCOMPARE(held.back()->match(address + "!" + QString::number(i)), BoundedPattern::Match);
        QVERIFY(BoundedPattern::linearMemoryHeld() <= BoundedPattern::kLinearMemory);
    }
    QCOMPARE(counted.linear(), 120);
    QCOMPARE(counted.undecided(), 0);
    QVERIFY(held.front()->linearMemory() > BoundedPattern::kLinearEngineMemory);
    QVERIFY(held.back()->linearMemory() >= BoundedPattern::kLinearEngineMemory);
    // A short text needs no more than the first size.
    BoundedPattern shortText("(a+)+$|" + states);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(shortText.match(run(30, 'a', "b")), BoundedPattern::NoMatch);
    QCOMPARE(shortText.linearMemory(), BoundedPattern::kLinearEngineMemory);
}

namespace {
// Texts of about 2,000 characters on which `states` below makes a new state at nearly every letter.
QString longText(uint seed)
{
    QString text = "cdn.site.example/img/" + run(40, 'a', "b/");
    for (uint x = seed; text.size() < 2000; x = x * 1103515245 + 12345)
        text += QChar('a' + (x >> 16) % 19); // a to s: no x, y or z
    return text;
}
const QString states = "(?:[a-q][^u-z]{25}x|[b-r][^t-y]{25}y|[c-s][^s-x]{25}z)";
} // namespace

void tst_BoundedPattern::textsMetAgainInTurn_data()
{
    QTest::addColumn<int>("texts");
    QTest::newRow("one text") << 1;
    QTest::newRow("three texts in turn") << 3;
    QTest::newRow("eight texts in turn, as many as are kept") << 8;
}

// Long texts met again in turn get a second engine with room for the states of all of them, not
// of one (whose states the next text would push out at every turn), and the decisions stay exact.
void tst_BoundedPattern::textsMetAgainInTurn()
{
    QFETCH(int, texts);
    const qint64 heldBefore = BoundedPattern::linearMemoryHeld();
    // What the second engine holds for one such text.
    qint64 forOne = 0;
    {
        BoundedPattern one("(a+)+$|" + states);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(one.match(longText(100)), BoundedPattern::NoMatch);
        forOne = one.linearMemory() - BoundedPattern::kLinearEngineMemory;
    }
    QVERIFY(forOne > 0);

    BoundedPattern pattern("(a+)+$|" + states + "|!");
    Counted counted;
    for (int turn = 0; turn < 3; ++turn) {
        for (int i = 0; i < texts; ++i)
            QCOMPARE(pattern.match(longText(uint(i + 1))), BoundedPattern::NoMatch);
    }
    QCOMPARE(counted.linear(), 3 * texts);
    QCOMPARE(pattern.match(longText(1) + "!"), BoundedPattern::Match);
    QVERIFY2(pattern.linearMemory() - BoundedPattern::kLinearEngineMemory >= texts * forOne,
             qPrintable(QStringLiteral("%1 bytes for %2 texts, %3 for one")
                            .arg(pattern.linearMemory() - BoundedPattern::kLinearEngineMemory)
                            .arg(texts)
                            .arg(forOne)));
    QVERIFY(BoundedPattern::linearMemoryHeld() - heldBefore == pattern.linearMemory());

    // A second pattern on the same texts gets what room is left: texts it cannot keep are judged
    // as new ones are, just as exactly, and the budget holds.
    BoundedPattern second("(a+)+$|" + states + "|#");
    for (int turn = 0; turn < 3; ++turn) {
        for (int i = 0; i < texts; ++i)
            QCOMPARE(second.match(longText(uint(i + 1))), BoundedPattern::NoMatch);
    }
    QCOMPARE(second.match(longText(2) + "#"), BoundedPattern::Match);
    QVERIFY(BoundedPattern::linearMemoryHeld() <= BoundedPattern::kLinearMemory / 4 * 3);
    if (texts == 8)
        QVERIFY(second.linearMemory() - BoundedPattern::kLinearEngineMemory < texts * forOne);
}

void tst_BoundedPattern::invalidUtf16TakesNoEngine_data()
{
    QTest::addColumn<QString>("text");
    const QString host = "cdn.site.example/img/";
    QTest::newRow("lone high surrogate inside") << host + QChar(0xd800) + "x.png";
    QTest::newRow("lone low surrogate inside") << host + QChar(0xdc00) + "x.png";
    QTest::newRow("high surrogate at the end") << host + QChar(0xdbff);
    QTest::newRow("pair the wrong way round") << host + QChar(0xdc00) + QChar(0xd800);
}

// No engine can judge a text that is not valid UTF-16: it stays undecided at once, and leaves the
// linear engines' budget to the texts they can judge.
void tst_BoundedPattern::invalidUtf16TakesNoEngine()
{
    QFETCH(QString, text);
    const qint64 heldBefore = BoundedPattern::linearMemoryHeld();
    std::vector<std::unique_ptr<BoundedPattern>> rules;
    Counted counted;
    for (int i = 0; i < 300; ++i) {
        rules.emplace_back(new BoundedPattern(QStringLiteral("^(.+\\.)?tracker%1\\.example$").arg(i)));
        QCOMPARE(rules.back()->match(text), BoundedPattern::Undecided);
        QCOMPARE(rules.back()->matchLinear(text), BoundedPattern::Undecided);
    }
    QCOMPARE(counted.undecided(), 300);
    QCOMPARE(counted.linear(), 0);
    QCOMPARE(BoundedPattern::linearMemoryHeld(), heldBefore);
    // A runaway rule after them still gets its engine for an ordinary text.
    BoundedPattern runaway("(a+)+$|y");
    QCOMPARE(runaway.match(run(30, 'a', "b")), BoundedPattern::NoMatch);
    QCOMPARE(runaway.linearMemory(), BoundedPattern::kLinearEngineMemory);
    // The same plain rules on a valid text decide it as before.
    QCOMPARE(rules.front()->match("ads.tracker0.example"), BoundedPattern::Match);
    QCOMPARE(rules.back()->match("ads.tracker0.example"), BoundedPattern::NoMatch);
}

QTEST_MAIN(tst_BoundedPattern)
#include "tst_boundedpattern.moc"
