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

// Only tests set this, to serve the list pages from loopback. An empty URL restores the sites.
void setBaseUrlOverride(const QUrl& base);

// The entries of one loaded list page, in document order; blacklisting is the caller's.
QStringList scrape(const QWebElement& document, const Rule& rule);

} // namespace ProxySources

#endif // PROXYSOURCES_H
