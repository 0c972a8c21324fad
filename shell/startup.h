#ifndef STARTUP_H
#define STARTUP_H

// Process-wide set-up that main() does before anything else.
void prepareProcess();

#endif // STARTUP_H
