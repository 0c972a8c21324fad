// Cookie rule decisions per cookie: every pattern compiled at each cookie (the plain walk) against
// the matcher that compiles each distinct pattern once. Prints the median per cookie, then the cost
// of a cookie against a rule whose pattern backtracks without end on its value.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cookierulewalk.h"
#include "cookies/cookierulematcher.h"
#include "filter/boundedpattern.h"

namespace {

struct CookieText {
    QString domain, path, nameValue;
};

// Rules as copying logged cookies makes them, with some written by hand among them.
void fillRules(QTreeWidget* tree, int count)
{
    tree->clear();
    for (int i = 0; i < count; ++i) {
        QStringList row;
        switch (i % 10) {
        case 3:
            row = QStringList{"Blocked", QStringLiteral("tracker%1").arg(i), "", ""};
            break;
        case 7:
            row = QStringList{"Allowed", "", QStringLiteral("^/app%1/").arg(i), ""};
            break;
        default:
            row = QStringList{i % 2 ? "Blocked" : "Allowed", QStringLiteral("\\.site%1\\.example").arg(i), "/",
                              QStringLiteral("sid%1=.*").arg(i)};
        }
        new QTreeWidgetItem(tree, row);
    }
}

std::vector<CookieText> cookiesFor(int rules)
{
    std::vector<CookieText> list;
    for (int i = 0; i < 300; ++i) {
        const int k = (i * 7919) % rules;
        switch (i % 3) {
        case 0: // decided by some rule
            list.push_back({QStringLiteral(".site%1.example").arg(k), "/", QStringLiteral("sid%1=%2").arg(k).arg(i)});
            break;
        case 1: // no rule: the global switches decide
            list.push_back({QStringLiteral("www.unknown%1.org").arg(i), "/account", QStringLiteral("pref=%1").arg(i)});
            break;
        default: // a long value
            list.push_back({QStringLiteral("cdn%1.example.net").arg(i), "/", "data=" + QString(400, QChar('x' + i % 3))});
        }
    }
    return list;
}

template <class Decide> double medianMicroseconds(const std::vector<CookieText>& cookies, Decide decide)
{
    std::vector<double> times;
    times.reserve(cookies.size() * 3);
    for (int round = 0; round < 3; ++round) {
        for (const CookieText& cookie : cookies) {
            QElapsedTimer timer;
            timer.start();
            decide(cookie);
            times.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
    }
    std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// A cookie whose long value a rule's pattern backtracks on without end: the first cookie runs the
// pattern out of its backtracking limits, every later one is decided by the linear engine.
void runawayRule()
{
    QTreeWidget tree;
    tree.setColumnCount(4);
    new QTreeWidgetItem(&tree, QStringList{"Blocked", "", "", "(a+)+$"});
    CookieRuleMatcher matcher(&tree);
    std::vector<CookieText> cookies;
    for (int i = 0; i < 300; ++i)
        cookies.push_back({QStringLiteral("cdn%1.example.net").arg(i), "/", "data=" + QString(400 + i, 'a') + "!"});
    QElapsedTimer first;
    first.start();
    bool none = matcher.decide(cookies[0].domain, cookies[0].path, cookies[0].nameValue) == CookieRuleMatcher::NoRule;
    const double firstUs = double(first.nsecsElapsed()) / 1000.0;
    const BoundedPattern::Tally before = BoundedPattern::tally();
    const double later = medianMicroseconds(cookies, [&](const CookieText& c) {
        none = none && matcher.decide(c.domain, c.path, c.nameValue) == CookieRuleMatcher::NoRule;
    });
    const BoundedPattern::Tally after = BoundedPattern::tally();
    std::printf("\nrule (a+)+$ against values of 400-700 letters: first cookie %.1f us, then %.2f us per cookie "
                "(%llu of %zu decided by the linear engine; no rule matched: %s)\n",
                firstUs, later, static_cast<unsigned long long>(after.linear - before.linear), cookies.size() * 3,
                none ? "yes" : "NO");
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::printf("%-8s %26s %26s %10s\n", "rules", "compiled per cookie (us)", "compiled once (us)", "same");
    for (int count : {10, 100, 1000}) {
        QTreeWidget tree;
        tree.setColumnCount(4);
        fillRules(&tree, count);
        CookieRuleMatcher matcher(&tree);
        const std::vector<CookieText> cookies = cookiesFor(count);

        bool same = true;
        for (const CookieText& c : cookies)
            same = same && matcher.decide(c.domain, c.path, c.nameValue) ==
                               plainCookieRuleWalk(&tree, c.domain, c.path, c.nameValue);

        const double plain = medianMicroseconds(cookies, [&](const CookieText& c) {
            plainCookieRuleWalk(&tree, c.domain, c.path, c.nameValue);
        });
        const double once = medianMicroseconds(cookies, [&](const CookieText& c) {
            matcher.decide(c.domain, c.path, c.nameValue);
        });
        std::printf("%-8d %26.2f %26.2f %10s\n", count, plain, once, same ? "yes" : "NO");
    }
    runawayRule();
    return 0;
}
