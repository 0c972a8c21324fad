#pragma once

#include <QList>
#include <QtGlobal>

// The process's generator drives the random proxy; tests seed it to know the picks ahead.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
// The draws the generator will make after qsrand(seed); it is left seeded so.
inline QList<uint> seededDraws(uint seed, int count)
{
    qsrand(seed);
    QList<uint> draws;
    for (int i = 0; i < count; ++i)
        draws << uint(qrand());
    qsrand(seed);
    return draws;
}
inline uint nextDraw()
{
    return uint(qrand());
}
QT_WARNING_POP

// A seed whose draws, taken modulo `rows`, differ from one draw to the next for `count` draws.
inline uint seedWithChangingPicks(int rows, int count)
{
    for (uint seed = 1; seed < 10000; ++seed) {
        const QList<uint> draws = seededDraws(seed, count);
        bool changing = true;
        for (int i = 1; i < count && changing; ++i)
            changing = draws.at(i) % uint(rows) != draws.at(i - 1) % uint(rows);
        if (changing)
            return seed;
    }
    return 0;
}
