#include <QApplication>

#include "shell/mainwindow.h"
#include "shell/startup.h"

int main(int argc, char* argv[])
{
    prepareProcess();
    QApplication app(argc, argv);
    MainWindow window;
    window.setWindowState(Qt::WindowMaximized);
    window.show();
    return app.exec();
}
