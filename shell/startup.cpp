#include "shell/startup.h"

#include <csignal>
#include <utility>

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

void setProcessEnd(std::function<void()> end)
{
    processEnd = std::move(end);
}

void endProcess()
{
    if (processEnd) {
        processEnd();
        return;
    }
    ::_exit(0);
}
