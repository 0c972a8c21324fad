// A 1 GiB loopback download through the main window against curl on the same server and against
// `dd conv=fsync` of the same size on the same disk (the floor for a durable file), the memory
// while the "Save File" dialog of a 4 GiB attachment stays open for 10 s, a 100 MiB attachment
// whose dialog is held 1 s against `dd conv=fsync` of its size plus that second, the longest GUI stall
// while a 4 GiB file's row is selected, and the SHA-1 of a 3 GiB file against sha1sum. Run headless:
//   QT_QPA_PLATFORM=offscreen build/bench/bench_downloads [MiB to download, default 1024]
// Files are made in a temporary folder (the large ones sparse) and removed at the end.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "downloads/downloads.h"
#include "downloads/torrentclient.h"
#include "shell/filedialogs.h"
#include "browser/mywebview.h"
#include "testwindow.h"

namespace {

// A plain HTTP/1.1 server on its own thread that sends `size` bytes of a pattern per request,
// fast enough that the clients, not the server, set the pace.
class BlastServer
{
public:
    // Fills one 1 MiB block with the letters a to z repeated, binds a loopback listener to port 0
    // so the kernel picks a free port, and reads that port back with getsockname. The acceptor
    // thread starts last, after `port` is set, so several servers can run at once on different
    // ports.
    explicit BlastServer(qint64 size, bool attachment = false) : size(size), attachment(attachment), block(1 << 20)
    {
        // Byte i gets 'a' + i % 26, so byte 27 is 'b'. The one block is resent for every chunk of
        // every response, so serving a body allocates nothing.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char('a' + i % 26);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { run(); });
    }
    // Sets `done` first so the workers stop between chunks. Shutting down the listener makes the
    // blocking accept fail, so run returns. The acceptor is joined before the workers because only
    // the acceptor appends to `workers`; joining it first means the vector no longer changes while
    // it is walked.
    ~BlastServer()
    {
        done = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        acceptor.join();
        for (std::thread& t : workers)
            t.join();
    }
    // Host-order port assigned by the kernel; main builds each URL from it.
    quint16 port = 0;

private:
    // Starts one thread per accepted connection. It returns when accept fails, and that failure is
    // how the destructor ends this loop.
    void run()
    {
        while (!done) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            workers.emplace_back([this, peer] { serve(peer); });
        }
    }
    // Reads only until the blank line that ends the headers and ignores the request itself. Every
    // path (/file, /big.bin, /held.bin) therefore gets the same body. A peer that closes before
    // sending a full header block is closed without a reply.
    void serve(int peer)
    {
        char request[4096];
        std::string seen;
        // Headers may arrive split over several recv calls, so bytes collect in `seen` until the
        // terminator appears anywhere in them.
        while (seen.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(peer, request, sizeof request, 0);
            if (n <= 0) {
                ::close(peer);
                return;
            }
            seen.append(request, size_t(n));
        }
        // Content-Length is always `size`. With `attachment`, Content-Disposition asks the client
        // to save the body as big.bin. Connection: close matches the one response per connection.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(size) +
                                 (attachment ? "\r\nContent-Disposition: attachment; filename=\"big.bin\"" : "") +
                                 "\r\nConnection: close\r\n\r\n";
        ::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
        // Sends at most 1 MiB per call and subtracts what send reports, since send may write less.
        // A 100 MiB body thus takes at least 100 calls. MSG_NOSIGNAL turns a peer's hang-up into
        // an error return, which ends the loop, instead of a SIGPIPE.
        qint64 left = size;
        // Checking `done` before each chunk lets a worker give up on the rest of a large body once
        // the server is being destroyed.
        while (left > 0 && !done) {
            const ssize_t n = ::send(peer, block.data(), size_t(qMin<qint64>(left, qint64(block.size()))), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            left -= n;
        }
        ::close(peer);
    }

    // Body size in bytes for every response.
    qint64 size;
    bool attachment;
    std::vector<char> block;
    int listener = -1;
    // Atomic because the main thread writes it while the acceptor and worker threads read it.
    std::atomic<bool> done{false};
    std::thread acceptor;
    std::vector<std::thread> workers;
};

// Returns the VmRSS value in kB. For example, "VmRSS:\t  123456 kB" becomes "\t  123456 kB" after
// mid(6), then "123456 kB" after trimming, and its first space-separated field gives 123456. It
// returns 0 when the file cannot be opened or has no such line.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// `dd conv=fsync` writing `mib` MiB to `target`, then removed: the floor for a durable file of that
// size on the same disk.
qint64 ddFsyncMs(const QString& target, qint64 mib)
{
    // The clock also covers starting the dd process, the same as the curl timing in main.
    QElapsedTimer clock;
    clock.start();
    QProcess dd;
    dd.start(QStringLiteral("/usr/bin/dd"), {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + target,
                                            QStringLiteral("bs=1M"), QStringLiteral("count=%1").arg(mib),
                                            QStringLiteral("conv=fsync")});
    dd.waitForFinished(-1);
    const qint64 ms = clock.elapsed();
    // The file is removed after the elapsed time is taken, so deleting it is not counted.
    QFile::remove(target);
    return ms;
}

// For example, 1073741824 bytes in 2000 ms is 1024 MiB / 2 s = 512 MiB/s. A zero or negative time,
// such as an unset bodyMs of -1, gives 0 rather than a division.
double mibPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1048576.0 / (double(ms) / 1000.0) : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The argument is read as MiB; text that is not a number parses as 0.
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    // The default 1024 MiB is 1073741824 bytes.
    const qint64 size = mib * 1048576;
    // QTemporaryDir deletes the folder and anything left in it when main returns.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/bench_downloads-XXXXXX"));
    // One server serves both the curl run and the browser run, so both read the same bytes at the
    // same pace.
    BlastServer server(size);
    const QString url = QStringLiteral("http://127.0.0.1:%1/file").arg(server.port);

    // curl on the same server, writing to the same disk.
    const QString curlTarget = folder.filePath(QStringLiteral("curl.bin"));
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curlTarget, url});
    curl.waitForFinished(-1);
    const qint64 curlMs = clock.elapsed();
    // The byte count comes from the file on disk, not from curl's own report.
    const qint64 curlBytes = QFileInfo(curlTarget).size();
    QFile::remove(curlTarget);

    TestWindow window;
    const QString target = folder.filePath(QStringLiteral("ours.bin"));
    // The callback's return value is used as the chosen path for the save request, so the download
    // goes to `target` without a real dialog.
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return target; });
    // Settle, then take the idle browser's memory.
    QTest::qWait(500);
    const qint64 idleKiB = residentKiB();

    // Both values are updated only by the probe's timeout handler below.
    qint64 peakKiB = idleKiB;
    qint64 longestStallMs = 0;
    QElapsedTimer sinceTick;
    // Ticks every 5 ms. Each tick measures the gap since the previous one, so a GUI thread blocked
    // for 120 ms shows up as a gap of about 120 ms. Gaps over 50 ms are printed with the bytes
    // received so far, or -1 when row 0 has no client.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.restart();
        if (gap > 50)
            std::printf("    stall of %lld ms at %lld ms, %lld bytes in\n", static_cast<long long>(gap),
                        static_cast<long long>(clock.elapsed()),
                        static_cast<long long>(window.window->clientForRow(0) ? window.window->clientForRow(0)->bytesReceived : -1));
        longestStallMs = qMax(longestStallMs, gap);
        // RSS is sampled on every tick, so the peak is only as fine as the event loop lets ticks
        // through.
        peakKiB = qMax(peakKiB, residentKiB());
    });

    // RUSAGE_THREAD counts only the calling GUI thread. RUSAGE_SELF counts every thread in the
    // process, including the BlastServer threads that are sending.
    rusage guiBefore{}, processBefore{};
    getrusage(RUSAGE_THREAD, &guiBefore);
    getrusage(RUSAGE_SELF, &processBefore);
    // The clock is restarted just before the download starts, so oursMs runs from startDownload
    // until the client reports stopped.
    clock.restart();
    sinceTick.start();
    probe.start();
    window.window->startDownload(QUrl(url));
    // The client is looked up as row 0 right after the download is started.
    const TorrentClient* client = window.window->clientForRow(0);
    qint64 bodyMs = -1;
    // bodyMs is taken at the first progress signal where received equals total. The gap between
    // bodyMs and oursMs is the time spent after the whole body had arrived.
    QObject::connect(client, &TorrentClient::downloadedBytes, [&](qint64 received, qint64 total) {
        if (received == total && bodyMs < 0)
            bodyMs = clock.elapsed();
    });
    // Polls the client's stopped flag, waking at least every 50 ms even when no events come.
    while (!client->stopped)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 oursMs = clock.elapsed();
    probe.stop();
    rusage guiAfter{}, processAfter{};
    getrusage(RUSAGE_THREAD, &guiAfter);
    getrusage(RUSAGE_SELF, &processAfter);
    // Adds user and system time. Microsecond differences may be negative but are summed before the
    // division: from 1 s 900000 µs to 2 s 100000 µs gives 1000 + (-800000 / 1000) = 200 ms.
    auto cpuMs = [](const rusage& a, const rusage& b) {
        return (b.ru_utime.tv_sec - a.ru_utime.tv_sec + b.ru_stime.tv_sec - a.ru_stime.tv_sec) * 1000 +
               (b.ru_utime.tv_usec - a.ru_utime.tv_usec + b.ru_stime.tv_usec - a.ru_stime.tv_usec) / 1000;
    };
    const qint64 oursBytes = QFileInfo(target).size();
    // `complete` becomes the exit status, together with the held download and the digest check.
    bool complete = client->completed;
    QFile::remove(target);

    // dd runs only after the browser's file is removed, so both writes start from the same free
    // space.
    const qint64 ddMs = ddFsyncMs(folder.filePath(QStringLiteral("dd.bin")), mib);

    std::printf("download of %lld MiB over loopback\n", static_cast<long long>(mib));
    std::printf("  curl:    %8.1f MB/s (%lld bytes in %lld ms)\n", mibPerSecond(curlBytes, curlMs),
                static_cast<long long>(curlBytes), static_cast<long long>(curlMs));
    // The percentage is curl's time over the browser's time: curl 1000 ms and browser 1250 ms
    // gives 80 %.
    std::printf("  browser: %8.1f MB/s (%lld bytes in %lld ms, %s), %.0f %% of curl\n", mibPerSecond(oursBytes, oursMs),
                static_cast<long long>(oursBytes), static_cast<long long>(oursMs), complete ? "complete" : "FAILED",
                curlMs > 0 ? 100.0 * double(curlMs) / double(oursMs) : 0.0);
    std::printf("  browser, body received: %8.1f MB/s (%lld ms; the rest is the file's sync to disk), %.0f %% of curl\n",
                mibPerSecond(oursBytes, bodyMs), static_cast<long long>(bodyMs),
                bodyMs > 0 ? 100.0 * double(curlMs) / double(bodyMs) : 0.0);
    std::printf("  dd conv=fsync: %lld ms; browser complete time %.2fx of it (goal <= 1.25x)\n",
                static_cast<long long>(ddMs), ddMs > 0 ? double(oursMs) / double(ddMs) : 0.0);
    std::printf("  memory:  idle %lld MiB, peak %lld MiB, %lld MiB above idle\n", static_cast<long long>(idleKiB / 1024),
                static_cast<long long>(peakKiB / 1024), static_cast<long long>((peakKiB - idleKiB) / 1024));
    std::printf("  longest GUI stall: %lld ms\n", static_cast<long long>(longestStallMs));
    std::printf("  CPU: GUI thread %ld ms, process %ld ms; page faults: GUI thread %ld, process %ld\n",
                long(cpuMs(guiBefore, guiAfter)), long(cpuMs(processBefore, processAfter)),
                long(guiAfter.ru_minflt - guiBefore.ru_minflt), long(processAfter.ru_minflt - processBefore.ru_minflt));

    // A 4 GiB attachment whose "Save File" dialog stays open for 10 s: the page's reply runs on
    // behind it.
    {
        // A second server on its own port sends a 4 GiB body marked as an attachment.
        BlastServer big(Q_INT64_C(4) * 1073741824, true);
        const qint64 before = residentKiB();
        qint64 peak = before;
        bool asked = false;
        // This callback keeps the event loop running for 10 s while sampling RSS, so the page's
        // reply keeps arriving behind the "dialog". It then returns an empty path.
        FileDialogs::setAnswer([&](const FileDialogs::Request&) {
            asked = true;
            QElapsedTimer open;
            open.start();
            while (open.elapsed() < 10000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                peak = qMax(peak, residentKiB());
            }
            return QString();
        });
        // The load goes through the web view rather than startDownload, so the attachment reaches
        // the save request by way of the page.
        window.tab->webView()->load(QUrl(QStringLiteral("http://127.0.0.1:%1/big.bin").arg(big.port)));
        clock.restart();
        // Waits up to 30 s for the save request; if none comes, `asked` stays false and "NO
        // DIALOG" is printed.
        while (!asked && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        std::printf("Save dialog open 10 s on a 4 GiB attachment%s\n", asked ? "" : " (NO DIALOG)");
        std::printf("  memory: before %lld MiB, peak %lld MiB, %lld MiB above (goal <= 64 MB)\n",
                    static_cast<long long>(before / 1024), static_cast<long long>(peak / 1024),
                    static_cast<long long>((peak - before) / 1024));
        // Stops the page's load before `big` is destroyed at the end of the block.
        window.tab->webView()->stop();
    }

    // A 100 MiB attachment whose "Save File" dialog is held for 1 s before it names a file: the
    // reply fills its bound behind the dialog, and the client reads on from there.
    {
        const qint64 heldMib = 100;
        BlastServer attachmentServer(heldMib * 1048576, true);
        const QString heldTarget = folder.filePath(QStringLiteral("held.bin"));
        const qint64 before = residentKiB();
        qint64 peak = before;
        bool asked = false;
        QElapsedTimer sinceAsked;
        // Holds the save request for 1 s while sampling RSS, then answers with heldTarget.
        FileDialogs::setAnswer([&](const FileDialogs::Request&) {
            asked = true;
            sinceAsked.start();
            while (sinceAsked.elapsed() < 1000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                peak = qMax(peak, residentKiB());
            }
            return heldTarget;
        });
        // The row count is taken before the load, so the new download's row is at index `rows`.
        const int rows = window.page<downloads>()->torrentView()->topLevelItemCount();
        window.tab->webView()->load(QUrl(QStringLiteral("http://127.0.0.1:%1/held.bin").arg(attachmentServer.port)));
        clock.restart();
        // Waits up to 30 s for a row to be added to the downloads tree.
        while (window.page<downloads>()->torrentView()->topLevelItemCount() == rows && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The client may be null if no row appeared; the loops and checks below test for that.
        const TorrentClient* held = window.window->clientForRow(rows);
        while (held && !held->stopped) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            peak = qMax(peak, residentKiB());
        }
        // Timed from when the request was first seen, so the 1 s hold is included. It is compared
        // with dd plus 1000 ms: 1500 ms against dd's 400 ms gives 1500 / 1400 = 1.07x.
        const qint64 heldMs = asked ? sinceAsked.elapsed() : -1;
        // The download counts only if the client reports completed and the file holds exactly
        // 104857600 bytes.
        const bool heldComplete = held && held->completed && QFileInfo(heldTarget).size() == heldMib * 1048576;
        QFile::remove(heldTarget);

        const qint64 ddHeldMs = ddFsyncMs(folder.filePath(QStringLiteral("dd-held.bin")), heldMib);
        std::printf("Save dialog held 1 s on a 100 MiB attachment%s\n", asked ? "" : " (NO DIALOG)");
        std::printf("  %s in %lld ms from the dialog's opening; dd conv=fsync %lld ms + 1000 ms held: %.2fx "
                    "(goal <= 1.25x)\n",
                    heldComplete ? "complete" : "FAILED", static_cast<long long>(heldMs),
                    static_cast<long long>(ddHeldMs), double(heldMs) / double(ddHeldMs + 1000));
        std::printf("  memory: before %lld MiB, peak %lld MiB, %lld MiB above (goal <= 64 MB)\n",
                    static_cast<long long>(before / 1024), static_cast<long long>(peak / 1024),
                    static_cast<long long>((peak - before) / 1024));
        complete = complete && heldComplete;
    }

    // Selecting the row of a sparse 4 GiB file: the digest is read off the GUI thread.
    {
        // Resizing an empty file makes a sparse 4 GiB file without writing any data. The file is
        // closed when the inner scope ends.
        const QString path = folder.filePath(QStringLiteral("selected.bin"));
        {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.resize(Q_INT64_C(4) * 1073741824);
        }
        QTreeWidget* view = window.page<downloads>()->torrentView();
        // A bare row with no client behind it: the file's path is in its column-0 tooltip and its
        // name is the text.
        auto* row = new QTreeWidgetItem(view);
        row->setToolTip(0, path);
        row->setText(0, QStringLiteral("selected.bin"));
        // If no such box is found, the wait below is skipped and the digest time is just the
        // selection time.
        QPlainTextEdit* box = window.window->findChild<QPlainTextEdit*>(QStringLiteral("fileInformation_plainTextEdit"));
        // The stall counter is reset, and sinceTick restarted, so the gap since the download's
        // last tick is not counted.
        longestStallMs = 0;
        clock.restart();
        sinceTick.start();
        probe.start();
        view->setCurrentItem(row);
        // This covers only the setCurrentItem call itself, meaning the work its handlers do
        // synchronously.
        const qint64 selectMs = clock.elapsed();
        // Waits until the information box shows "SHA1:", giving up after 120 s.
        while (box && !box->toPlainText().contains(QStringLiteral("SHA1:")) && clock.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        probe.stop();
        std::printf("Selecting a 4 GiB file's row\n");
        std::printf("  selection handled in %lld ms, digest shown after %lld ms, longest GUI stall %lld ms "
                    "(goal <= 50 ms)\n",
                    static_cast<long long>(selectMs), static_cast<long long>(clock.elapsed()),
                    static_cast<long long>(longestStallMs));
        QFile::remove(path);
    }

    // SHA-1 of a sparse 3 GiB file: best of two runs each.
    const QString big = folder.filePath(QStringLiteral("big.bin"));
    {
        // Sparse again, so its 3 GiB read back as zeros.
        QFile file(big);
        file.open(QIODevice::WriteOnly);
        file.resize(Q_INT64_C(3) * 1073741824);
    }
    qint64 referenceMs = -1, digestMs = -1;
    QByteArray referenceDigest, digest;
    // The best of two runs is kept for each side, so a single slow run does not decide the ratio.
    for (int round = 0; round < 2; ++round) {
        clock.restart();
        QProcess sha1sum;
        sha1sum.start(QStringLiteral("/usr/bin/sha1sum"), {big});
        sha1sum.waitForFinished(-1);
        const qint64 ms = clock.elapsed();
        referenceMs = referenceMs < 0 ? ms : qMin(referenceMs, ms);
        // sha1sum prints the hex digest, two spaces and the file name. left(40) keeps the 40 hex
        // digits, so the comparison below needs fileSha1 to return that same form.
        referenceDigest = sha1sum.readAllStandardOutput().left(40);

        clock.restart();
        digest = fileSha1(big);
        const qint64 own = clock.elapsed();
        digestMs = digestMs < 0 ? own : qMin(digestMs, own);
    }
    QFile::remove(big);
    std::printf("SHA-1 of a 3 GiB file\n");
    std::printf("  sha1sum: %lld ms\n  browser: %lld ms (%.2fx), digest %s\n", static_cast<long long>(referenceMs),
                static_cast<long long>(digestMs), referenceMs > 0 ? double(digestMs) / double(referenceMs) : 0.0,
                digest == referenceDigest ? "equal" : "DIFFERENT");
    // Exits 0 only when both downloads completed and the two digests match.
    return complete && digest == referenceDigest ? 0 : 1;
}
