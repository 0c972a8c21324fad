#include "shell/startup.h"

#include <csignal>

#include <sys/resource.h>

void prepareProcess()
{
    // Under a file size limit a download's write past it fails with an error the row can show;
    // the signal would end the whole browser instead.
    std::signal(SIGXFSZ, SIG_IGN);

    // Room for many connections at once (a check run, many tabs): the soft limit on open files
    // goes up to the hard one. The checker stays within the default limit all the same.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
