/*
 * Turns the installed adblock-style filter lists into regular-expression rules. listFiles() finds
 * which list files exist. convert() reads one file line by line, drops the lines the converter
 * cannot express and passes the rest through convertFilter(). rules() walks the files in
 * listFiles() order and collects distinct rules up to a count. Nothing is cached, so each rules()
 * call reads the files again.
 */
#include "trackercorpus.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace {

const char* const kListDir =
    "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
    "assets/thirdparties/easylist/";

// True for a non-empty string of only letters, digits, underscore, dot and hyphen, which is the
// shape a bare host takes in a "||host^" filter.
bool isPlainHost(const QString& text)
{
    static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return !text.isEmpty() && host.match(text).hasMatch();
}

// An adblock-style URL filter as a regular expression, or a null string when it has no
// counterpart here.
QString convertFilter(const QString& filter)
{
    // Host-only case. In "||ads.example^", mid(2, size - 3) cuts the two leading bars and the
    // final caret, leaving "ads.example". That becomes "^(.+\.)?ads\.example$", which matches that
    // host and any of its subdomains.
    if (filter.startsWith(QLatin1String("||")) && filter.endsWith(QLatin1Char('^')) &&
        isPlainHost(filter.mid(2, filter.size() - 3)))
        return QStringLiteral("^(.+\\.)?") + QRegularExpression::escape(filter.mid(2, filter.size() - 3)) +
               QLatin1Char('$');

    QString body = filter;
    QString pattern;
    if (body.startsWith(QLatin1String("||"))) {
        pattern = QStringLiteral("(?:^|\\.)");
        body = body.mid(2);
    } else if (body.startsWith(QLatin1Char('|'))) {
        return QString();  // anchored at the scheme, which no subject holds
    }
    bool anchoredEnd = false;
    if (body.endsWith(QLatin1Char('|'))) {
        anchoredEnd = true;
        body.chop(1);
    }
    // A bar left in the middle, or nothing left at all, has no counterpart, so the filter is
    // dropped.
    if (body.isEmpty() || body.contains(QLatin1Char('|')))
        return QString();
    QString literal;
    auto flush = [&] {
        pattern += QRegularExpression::escape(literal);
        literal.clear();
    };
    for (const QChar c : body) {
        if (c == QLatin1Char('*')) {
            flush();
            pattern += QLatin1String(".*");
        } else if (c == QLatin1Char('^')) {
            flush();
            // "^" is the separator: any character other than a word character, dot, percent or
            // hyphen, or else the end of the subject.
            pattern += QLatin1String("(?:[^\\w.%-]|$)");
        } else {
            literal += c;
        }
    }
    flush();
    if (anchoredEnd)
        pattern += QLatin1Char('$');
    return pattern;
}

}  // namespace

namespace TrackerCorpus {

QStringList listFiles()
{
    QStringList files;
    for (const char* name : {"easyprivacy.txt", "easylist.txt"}) {
        const QString path = QString::fromLatin1(kListDir) + QLatin1String(name);
        if (QFile::exists(path))
            files << path;
    }
    return files;
}

QStringList convert(const QString& listFile)
{
    QFile file(listFile);
    QStringList out;
    if (!file.open(QIODevice::ReadOnly))
        return out;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Skips blank lines, comments ("!"), headers ("["), exceptions ("@@"), element-hiding
        // rules (containing "#"), filters with options ("$") and /regex/ filters.
        if (line.isEmpty() || line.startsWith(QLatin1Char('!')) || line.startsWith(QLatin1Char('[')) ||
            line.startsWith(QLatin1String("@@")) || line.contains(QLatin1Char('#')) ||
            line.contains(QLatin1Char('$')) || (line.startsWith(QLatin1Char('/')) && line.endsWith(QLatin1Char('/'))))
            continue;
        const QString rule = convertFilter(line);
        if (!rule.isNull())
            out << rule;
    }
    return out;
}

QStringList rules(int count)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& file : listFiles()) {
        for (const QString& rule : convert(file)) {
            // The limit is checked before each rule is taken, so a count of zero or less gives an
            // empty list; skipped duplicates do not use up the count.
            if (out.size() >= count)
                return out;
            if (!seen.contains(rule)) {
                seen.insert(rule);
                out << rule;
            }
        }
    }
    return out;
}

}  // namespace TrackerCorpus
