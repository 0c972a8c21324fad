#ifndef STARTUP_H
#define STARTUP_H

// Process-wide set-up that main() does before anything else: a write past a file size limit
// fails instead of ending the browser, and the soft limit on open files is raised. Programs it
// starts through a fork (QProcess::startDetached, hence QDesktopServices, and the session bus's
// dbus-launch) get the limit it was started with; QProcess::start bypasses fork handlers, so a
// program started that way would keep the raised one.
void prepareProcess();

#endif // STARTUP_H
