#include "shell/startup.h"

#include <csignal>

void prepareProcess()
{
    // Under a file size limit a download's write past it fails with an error the row can show;
    // the signal would end the whole browser instead.
    std::signal(SIGXFSZ, SIG_IGN);
}
