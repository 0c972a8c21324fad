#include <QApplication>

#include <sys/resource.h>

#include "shell/mainwindow.h"

namespace {

// Room for many connections at once (a check run, many tabs): the soft limit on open files
// goes up to the hard one. The checker stays within the default limit all the same.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    MainWindow window;
    window.setWindowState(Qt::WindowMaximized);
    window.show();
    return app.exec();
}
