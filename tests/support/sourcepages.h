/*
 * Builds HTML list pages for the proxy sources: each source gets a wrapper and a row template with
 * a %h slot, and rows with generated addresses are appended. The loop runs at least rows times and
 * keeps going until the page with its closing tags reaches minBytes, and each address with ":80"
 * also goes into entries when that pointer is not null.
 */
#pragma once

#include <QByteArray>
#include <QStringList>

#include "proxy/proxysources.h"

// A list page of `rows` entries (10.<source + 1>.x.y:80), or more until it has `minBytes`, in the
// markup its source is read by.
inline QByteArray sourcePage(ProxySources::Source source, int rows, QStringList* entries,
                             const QByteArray& head = QByteArray(), int minBytes = 0)
{
    QByteArray open, row, close;
    switch (source) {
    case ProxySources::FreeProxyList:
        // Each page starts with one entry holding only the text h and no address.
        open = "<table><tr class=Even><td>h</td></tr>";
        row = "<tr class=Even><td>%h</td><td>80</td></tr>";
        close = "</table>";
        break;
    case ProxySources::Samair:
        open = "<table id=proxylist><tr><td>h</td></tr>";
        row = "<tr><td>%h:80</td><td>elite</td></tr>";
        close = "</table>";
        break;
    case ProxySources::CoolProxy:
    case ProxySources::Free_Proxy_List:
        open = "<table><tr><td>h</td></tr>";
        row = "<tr><td>%h</td><td>80</td></tr>";
        close = "</table>";
        break;
    case ProxySources::Xroxy:
    case ProxySources::Xroxy1:
    case ProxySources::Xroxy2:
        open = "<table><tr class=row0><td>h</td></tr>";
        row = "<tr class=row1><td></td><td>%h</td><td>80</td></tr>";
        close = "</table>";
        break;
    case ProxySources::Proxy_List:
        open = "<div id=proxy-table><ul><li class=proxy>h</li>";
        row = "<li class=proxy>%h:80</li>";
        close = "</ul></div>";
        break;
    }
    QByteArray html = "<html><head>" + head + "</head><body>" + open;
    // close.size() is counted so the page including its closing tags reaches minBytes; the
    // trailing body and html tags are not counted.
    for (int i = 0; i < rows || html.size() + close.size() < minBytes; ++i) {
        // Row i becomes 10.(source+1).(i/256).(i%256): for source 0 and row 300 that is 10.1.1.44.
        const QByteArray host = "10." + QByteArray::number(int(source) + 1) + '.' + QByteArray::number(i >> 8) + '.'
                                + QByteArray::number(i & 255);
        // row is copied first because replace() changes the array it is called on.
        html += QByteArray(row).replace("%h", host);
        if (entries)
            *entries << QString::fromLatin1(host) + ":80";
    }
    return html + close + "</body></html>";
}

