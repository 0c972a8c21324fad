/*
 * Holds, per Source value, the address of a proxy-list page and the rule for scraping entries from
 * it. Both are arrays indexed by the enumeration, so their order must match it. url() builds the
 * page address, optionally moved onto an override base that keeps the path, query and fragment.
 * Each list-page bound falls back to its constant unless a positive override was set. scrape()
 * walks a page's rows under a rule and returns each entry as host or host:port text.
 */
#include "proxy/proxysources.h"

#include <QWebElement>
#include <QWebElementCollection>

namespace ProxySources {

namespace {

struct Address {
    const char* host;
    const char* path;
    const char* query;     // null: none
    const char* fragment;  // null: none
};

// Load order: the order of the Source enumeration.
const Address addresses[] = {
    {"www.freeproxylists.net", "/", "pr=HTTPS&a[]=2&s=rs", nullptr},
    {"www.samair.ru", "/proxy/proxy-01.htm", nullptr, nullptr},
    {"www.cool-proxy.net",
     "/proxies/http_proxy_list/sort:working_average/direction:desc/country_code:/port:/anonymous:1", nullptr, nullptr},
    {"free-proxy-list.net", "/", nullptr, nullptr},
    {"www.xroxy.com", "/proxylist.php", "port=&type=Anonymous&ssl=ssl&country=&latency=&reliability=9000", "table"},
    {"www.xroxy.com", "/proxylist.php",
     "port=&type=Anonymous&ssl=ssl&country=&latency=&reliability=9000&sort=reliability&desc=true&pnum=1", "table"},
    {"www.xroxy.com", "/proxylist.php",
     "port=&type=Anonymous&ssl=ssl&country=&latency=&reliability=9000&sort=reliability&desc=true&pnum=2", "table"},
    {"proxy-list.org", "/english/search.php", "country=any&type=anonymous-and-elite&port=any&ssl=yes&p=1", nullptr},
};

// Zero or negative means the constant applies, as the getters below show.
qint64 byteBudgetOverride = 0;
int timeLimitOverride = 0;
int startLimitOverride = 0;
int memoryLimitOverride = 0;

// A function-local static made on first use; an empty URL means no override.
QUrl& baseOverride()
{
    static QUrl base;
    return base;
}

QString cellText(const QWebElementCollection& cells, int index)
{
    // An index out of range, -1 included, reads as empty, so a missing required cell marks the row
    // incomplete.
    return index >= 0 && index < cells.count() ? cells.at(index).toPlainText() : QString();
}

} // namespace

const Rule& rule(Source source)
{
    // One rule object shared by the three entries that load the same page with different queries;
    // like `addresses`, this array follows the Source order.
    static const Rule xroxyRule{{{"", "tr.row0", 1}, {"", "tr.row1", 0}}, 1, 2, {1}, nullptr};
    static const Rule rules[] = {
        {{{"", "tr.Even", 1}, {"", "tr.Odd", 0}}, 0, 1, {0}, nullptr},
        {{{"table#proxylist", "tr", 1}}, 0, -1, {0, 1}, "transparent"},
        {{{"", "tr", 1}}, 0, 1, {0}, nullptr},
        {{{"table", "tr", 1}}, 0, 1, {0, 1}, nullptr},
        xroxyRule,
        xroxyRule,
        xroxyRule,
        {{{"div#proxy-table", "li.proxy", 1}}, -1, -1, {}, nullptr},
    };
    return rules[source];
}

QUrl url(Source source)
{
    const Address& a = addresses[source];
    QUrl result;
    const QUrl& base = baseOverride();
    // Without an override the page comes over plain http from its own host. With one, scheme, host
    // and port come from the base; a base without a port leaves the port unset, since port() gives
    // -1.
    if (base.isEmpty()) {
        result.setScheme(QStringLiteral("http"));
        result.setHost(QString::fromLatin1(a.host));
    } else {
        result.setScheme(base.scheme());
        result.setHost(base.host());
        result.setPort(base.port());
    }
    result.setPath(QString::fromLatin1(a.path));
    if (a.query)
        result.setQuery(QString::fromLatin1(a.query), QUrl::TolerantMode);
    if (a.fragment)
        result.setFragment(QString::fromLatin1(a.fragment));
    return result;
}

// Passing 0 for a value restores its constant.
void setListPageBoundsOverride(qint64 byteBudget, int timeLimitMs, int startLimitMs, int memoryLimitMb)
{
    byteBudgetOverride = byteBudget;
    timeLimitOverride = timeLimitMs;
    startLimitOverride = startLimitMs;
    memoryLimitOverride = memoryLimitMb;
}

int startLimitMs()
{
    return startLimitOverride > 0 ? startLimitOverride : listPageStartLimitMs;
}

int memoryLimitMb()
{
    return memoryLimitOverride > 0 ? memoryLimitOverride : listPageMemoryLimitMb;
}

qint64 byteBudget()
{
    return byteBudgetOverride > 0 ? byteBudgetOverride : listPageByteBudget;
}

int timeLimitMs()
{
    return timeLimitOverride > 0 ? timeLimitOverride : listPageTimeLimitMs;
}

void setBaseUrlOverride(const QUrl& base)
{
    baseOverride() = base;
}

QStringList scrape(const QWebElement& document, const Rule& rule)
{
    QStringList entries;
    for (const RowSet& set : rule.rowSets) {
        QWebElement scope = document;
        // An empty scope string searches the whole document; a scope that matches nothing skips
        // that row set.
        if (*set.scope) {
            scope = document.findFirst(QString::fromLatin1(set.scope));
            if (scope.isNull())
                continue;
        }
        const QWebElementCollection rows = scope.findAll(QString::fromLatin1(set.rows));
        // `from` skips leading rows of each set; for example, 1 skips a header row.
        for (int i = set.from; i < rows.count(); ++i) {
            const QWebElement row = rows.at(i);
            // A negative host cell takes the row's whole text as the entry; the emptiness check
            // runs before trimming.
            if (rule.hostCell < 0) {
                const QString text = row.toPlainText();
                if (!text.isEmpty())
                    entries << text.trimmed();
                continue;
            }
            const QWebElementCollection cells = row.findAll(QStringLiteral("td"));
            bool complete = true;
            // Every listed cell must be non-empty, else the row is skipped.
            for (int required : rule.required)
                complete = complete && !cellText(cells, required).isEmpty();
            if (!complete)
                continue;
            // Cell 1 is compared untrimmed and exactly with skipCell1.
            if (rule.skipCell1 && cellText(cells, 1) == QLatin1String(rule.skipCell1))
                continue;
            QString entry = cellText(cells, rule.hostCell).trimmed();
            // Example: the cells "host" and " 8080 " give "host:8080".
            if (rule.portCell >= 0)
                entry += QLatin1Char(':') + cellText(cells, rule.portCell).trimmed();
            entries << entry;
        }
    }
    return entries;
}

} // namespace ProxySources
