#include <QApplication>

#include "shell/mainwindow.h"
#include "shell/startup.h"

int main(int argc, char* argv[])
{
    prepareProcess();
    catchQuitSignals();
    QApplication app(argc, argv);
    MainWindow window;
    // A logout, kill or Ctrl+C quits as the Quit action does; the loop ends even where a dialog
    // or another window is still open.
    onQuitSignal(&window, [&window] {
        window.close();
        QCoreApplication::exit(0);
    });
    window.setWindowState(Qt::WindowMaximized);
    window.show();
    const int exitCode = app.exec();
    if (tearsDownAtExit())
        return exitCode;
    // Settings written, downloads dropped, the work beside the GUI ended: what the window's
    // destructor would add is only memory given back.
    window.exitWork();
    window.endBackgroundWork();
    endProcess(exitCode);
    return exitCode;
}
