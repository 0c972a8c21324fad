#pragma once

#include <QString>
#include <QStringList>

// Real-world tracker rules for benchmarks and differential tests: the adblock-style filter lists
// that Debian's webext-ublock-origin-firefox package ships, turned into this browser's rule
// syntax (one regular expression per rule, matched against host, path or host+path).
namespace TrackerCorpus {

// The installed list files, most useful first (EasyPrivacy, then EasyList); empty when the
// package is missing.
QStringList listFiles();

// One list converted: "||host^" becomes "^(.+\.)?host$" (host only), a filter without special
// characters becomes its escaped text, "||host/path" becomes "(?:^|\.)host/path" and "*", "^"
// and a final "|" become ".*", a separator class and "$". Comments, exceptions, element hiding,
// regular-expression filters, filters with options and scheme-anchored ones are left out.
QStringList convert(const QString& listFile);

// The first `count` distinct rules of the lists in order (fewer when the lists hold fewer).
QStringList rules(int count);

}  // namespace TrackerCorpus
