#pragma once

#include <QRegularExpression>
#include <QString>
#include <QTreeWidget>

#include "cookies/cookierulematcher.h"

// The cookie rules decided the plain way: every row from the top, each pattern compiled on the
// spot. The reference for the matcher's tests and benchmark.
inline CookieRuleMatcher::Verdict plainCookieRuleWalk(QTreeWidget* rules, const QString& domain, const QString& path,
                                                      const QString& nameValue, int* decidingRow = nullptr)
{
    const QString* subjects[] = {&domain, &path, &nameValue};
    if (decidingRow)
        *decidingRow = -1;
    for (int row = 0; row < rules->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = rules->topLevelItem(row);
        bool all = true;
        for (int column = 0; column < 3 && all; ++column) {
            const QRegularExpression pattern(item->text(column + 1));
            all = pattern.isValid() && pattern.match(*subjects[column]).hasMatch();
        }
        if (all) {
            if (decidingRow)
                *decidingRow = row;
            return item->text(0) == QLatin1String("Allowed") ? CookieRuleMatcher::Allow : CookieRuleMatcher::Block;
        }
    }
    return CookieRuleMatcher::NoRule;
}
