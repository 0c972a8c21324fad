#ifndef STARTUP_H
#define STARTUP_H

#include <functional>

class QObject;

// Process-wide set-up that main() does before anything else: a write past a file size limit
// fails instead of ending the browser, as does a write to a peer gone (SIGPIPE ignored), and the
// soft limit on open files is raised. Programs it starts through a fork (QProcess::startDetached,
// hence QDesktopServices, and the session bus's dbus-launch) get the limit it was started with
// and SIGPIPE at its default; QProcess::start bypasses fork handlers, so a program started that
// way would keep the raised limit (Qt itself puts SIGPIPE back there).
void prepareProcess();

// SIGTERM, SIGHUP and SIGINT (a desktop's logout, kill, Ctrl+C in a terminal): the first one asks
// for the normal quit, which the event loop runs (onQuitSignal); a second one while quitting ends
// the process at once, as the signal's default does. Called first thing in main().
void catchQuitSignals();
// Calls `quit` from the event loop of the GUI thread for the first caught signal, for as long as
// `context` lives. A signal caught before this is called is answered once the loop runs.
void onQuitSignal(QObject* context, std::function<void()> quit);

// Ends the process at once, without unwinding the stack: a quit while a page's script waits in
// one of its dialogs, whose page cannot be torn down under it, and the end of every quit once its
// work is done, where tearing down the window and its pages would only give memory back (seconds
// with long rule lists). Tests put their own step instead.
void endProcess(int exitCode = 0);
void setProcessEnd(std::function<void()> end);
// Whether main() tears everything down before it returns instead, so that a leak checker sees
// what was not given back: a build made with BRINDLEWICK_FULL_TEARDOWN or with AddressSanitizer.
bool tearsDownAtExit();

#endif // STARTUP_H
