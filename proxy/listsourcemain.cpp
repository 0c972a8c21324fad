// The list source program: loads one proxy list page in a hidden web page, reads its rows by
// the source's selectors and writes them to standard output, one line each:
//   begun            the first byte of the answer has come
//   bytes N          the page's requests have received N bytes in all
//   row TEXT         one entry, percent-encoded UTF-8
//   end 1 | end 0    the rows are complete, or the load failed or broke a bound
// It ends after its report, when its resident memory passes the bound, and with the browser.
#include <QApplication>
#include <QByteArray>
#include <QUrl>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "proxy/boundedaccess.h"
#include "proxy/listpage.h"
#include "proxy/listsourceload.h"
#include "proxy/proxysources.h"

namespace {

const char* const programLabel = "list source";

void writeAll(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        data += n;
        left -= n;
    }
}

[[noreturn]] void report(bool ok)
{
    writeAll(ok ? "end 1\n" : "end 0\n");
    // The engine's teardown is of no use to anyone.
    _exit(0);
}


const char* argument(int argc, char** argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    // Gone with the browser, also when it dies before this line: then the parent is no longer it.
    const char* parent = argument(argc, argv, "--parent");
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!parent || getppid() != pid_t(std::atoll(parent)))
        return 2;
    const char* url = argument(argc, argv, "--url");
    const char* source = argument(argc, argv, "--source");
    const char* budget = argument(argc, argv, "--budget");
    const char* memory = argument(argc, argv, "--memory-mb");
    const char* attributes = argument(argc, argv, "--attributes");
    if (!url || !source || !budget || !memory || !attributes)
        return 2;
    const int sourceIndex = std::atoi(source);
    if (sourceIndex < ProxySources::FreeProxyList || sourceIndex > ProxySources::Proxy_List)
        return 2;

    // The engine may reserve large ranges it never touches: the bound is on what is resident.
    const long memoryLimitMb = std::atol(memory);
    std::thread([memoryLimitMb] {
        for (;;) {
            if (ListSourceLoad::residentMb() > memoryLimitMb) {
                writeAll("end 0\n");
                _exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }).detach();

    // Never shown, and what the engine warns of about a list page is nobody's to read.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "%s: %s\n", programLabel, qPrintable(message));
    });
    QApplication app(argc, argv);

    QWebSettings* web = QWebSettings::globalSettings();
    for (int i = 0; attributes[i] && i <= QWebSettings::ErrorPageEnabled; ++i)
        web->setAttribute(QWebSettings::WebAttribute(i), attributes[i] == '1');

    ListPage page(std::atoll(budget));
    QObject::connect(page.access(), &BoundedAccess::answerBegun, [] { writeAll("begun\n"); });
    QObject::connect(page.access(), &BoundedAccess::receivedBytes,
                     [](qint64 total) { writeAll("bytes " + QByteArray::number(total) + '\n'); });
    QObject::connect(page.access(), &BoundedAccess::budgetExceeded, [] { report(false); });
    QObject::connect(page.mainFrame(), &QWebFrame::loadFinished, [&page, sourceIndex](bool ok) {
        page.close();
        if (!ok)
            report(false);
        const QStringList entries = ProxySources::scrape(page.mainFrame()->documentElement(),
                                                         ProxySources::rule(ProxySources::Source(sourceIndex)));
        QByteArray out;
        for (const QString& entry : entries) {
            out += "row " + entry.toUtf8().toPercentEncoding(":.[]") + '\n';
            if (out.size() > (1 << 16)) {
                writeAll(out);
                out.clear();
            }
        }
        writeAll(out);
        report(true);
    });
    page.open(QUrl::fromEncoded(url));
    return app.exec();
}
