#pragma once

#include <QtTest>

#include <unistd.h>

// Root may create files anywhere: while this lives, a root process acts as an ordinary user, so
// that a folder's permissions apply to it.
struct AsOrdinaryUser {
    AsOrdinaryUser() : wasRoot(geteuid() == 0) { ok = !wasRoot || seteuid(65534) == 0; }
    ~AsOrdinaryUser()
    {
        if (wasRoot && ok)
            QVERIFY(seteuid(0) == 0);
    }
    bool wasRoot;
    bool ok;
};
