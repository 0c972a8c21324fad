#include "shell/startup.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The open-file limit the browser was started with, while it runs with a raised one.
rlimit startedWith{};
bool limitRaised = false;

// A caught signal goes back to its default in an exec'd program, where an ignored one stays ignored.
void fileSizeLimitPassed(int)
{
}

std::function<void()> processEnd;

// The write end is written by the signal handler, the read end read by the event loop.
int quitPipe[2] = {-1, -1};
volatile sig_atomic_t quitAsked = 0;

void quitSignalled(int signal)
{
    if (quitAsked) {
        // A second signal: the quit itself may be what hangs.
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
        return;
    }
    quitAsked = 1;
    const int saved = errno;
    const char byte = 1;
    (void)!::write(quitPipe[1], &byte, 1);
    errno = saved;
}

// Runs in the child of every fork (Qt's QProcess and QDesktopServices, the session bus's
// dbus-launch), before it execs: programs the browser starts get the limit it was started with,
// and a broken pipe ends them as it ends any program, where the browser ignores it.
void restoreLimitInChild()
{
    if (limitRaised)
        ::setrlimit(RLIMIT_NOFILE, &startedWith);
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

void prepareProcess()
{
    // Under a file size limit a download's write past it fails (EFBIG) with an error the row can
    // show; the signal's default action would end the whole browser instead.
    struct sigaction action{};
    action.sa_handler = fileSizeLimitPassed;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);

    // A peer that goes away mid-write (a socket, a started program's pipe) fails the write.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // Room for many connections at once (a check run, many tabs): the soft limit on open files
    // goes up to the hard one. The checker stays within the default limit all the same.
    static bool once = false;
    if (once)
        return;
    once = true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        startedWith = limit;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
            limitRaised = true;
    }
    ::pthread_atfork(nullptr, nullptr, restoreLimitInChild);
}

void catchQuitSignals()
{
    if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action{};
    action.sa_handler = quitSignalled;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal during the first handler waits for it to end.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

void onQuitSignal(QObject* context, std::function<void()> quit)
{
    if (quitPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, quit = std::move(quit)] {
        char bytes[16];
        while (::read(quitPipe[0], bytes, sizeof bytes) > 0) {
        }
        notifier->setEnabled(false);
        quit();
    });
}

void setProcessEnd(std::function<void()> end)
{
    processEnd = std::move(end);
}

void endProcess(int exitCode)
{
    if (processEnd) {
        processEnd();
        return;
    }
    std::fflush(nullptr);
    ::_exit(exitCode);
}

bool tearsDownAtExit()
{
#if defined(BRINDLEWICK_FULL_TEARDOWN) || defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
