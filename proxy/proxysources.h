#ifndef PROXYSOURCES_H
#define PROXYSOURCES_H

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

class QWebElement;

// The eight proxy list pages and how each one's rows turn into host:port entries.
namespace ProxySources {

enum Source { FreeProxyList, Samair, CoolProxy, Free_Proxy_List, Xroxy, Xroxy1, Xroxy2, Proxy_List };

// One collection of rows: `rows` inside the first `scope` element (the whole document when
// `scope` is empty), taken from index `from` on.
struct RowSet {
    const char* scope;
    const char* rows;
    int from;
};

struct Rule {
    QVector<RowSet> rowSets;
    int hostCell;            // -1: the row's whole text is the entry
    int portCell;            // -1: no port part
    QVector<int> required;   // cells whose untrimmed text must not be empty
    const char* skipCell1;   // a row whose cell 1 reads exactly this is skipped; null: none
};

const Rule& rule(Source source);

// The page address of a source: the list site's, or the test base's scheme, host and port
// with the same path, query and fragment.
QUrl url(Source source);

// The list sources' bounds in one fetch. A parsed and laid-out list page costs about 60 times
// its HTML, so the eight pages share 3 MiB of content (under 200 MB once parsed): enough for
// eight ordinary pages of a few hundred KB, or one of 10,000 rows. A source's answer has to
// begin within the start bound, and its page has to be read within the time bound from the
// first byte of the answer on; the process that loads it may hold so much resident memory.
// Past any of them a source's load is ended and counted as failed.
inline constexpr qint64 listPageByteBudget = 3 << 20;
inline constexpr int listPageStartLimitMs = 30000;
inline constexpr int listPageTimeLimitMs = 30000;
inline constexpr int listPageMemoryLimitMb = 512;

// Only tests set these: 0 restores the bounds above.
void setListPageBoundsOverride(qint64 byteBudget, int timeLimitMs, int startLimitMs = 0, int memoryLimitMb = 0);
qint64 byteBudget();
int timeLimitMs();
int startLimitMs();
int memoryLimitMb();

// Only tests set this, to serve the list pages from loopback. An empty URL restores the sites.
void setBaseUrlOverride(const QUrl& base);

// The entries of one loaded list page, in document order; blacklisting is the caller's.
QStringList scrape(const QWebElement& document, const Rule& rule);

} // namespace ProxySources

#endif // PROXYSOURCES_H
