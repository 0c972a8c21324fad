#ifndef STARTUP_H
#define STARTUP_H

#include <functional>

// Process-wide set-up that main() does before anything else: a write past a file size limit
// fails instead of ending the browser, as does a write to a peer gone (SIGPIPE ignored), and the
// soft limit on open files is raised. Programs it starts through a fork (QProcess::startDetached,
// hence QDesktopServices, and the session bus's dbus-launch) get the limit it was started with
// and SIGPIPE at its default; QProcess::start bypasses fork handlers, so a program started that
// way would keep the raised limit (Qt itself puts SIGPIPE back there).
void prepareProcess();

// Ends the process at once, without unwinding the stack: a quit while a page's script waits in
// one of its dialogs, whose page cannot be torn down under it. Tests put their own step instead.
void endProcess();
void setProcessEnd(std::function<void()> end);

#endif // STARTUP_H
