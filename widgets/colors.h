#ifndef COLORS_H
#define COLORS_H

#include <QColor>

// Row colours shared by the cipher list and the proxy checker's results.
inline const QColor orangeColor{248, 128, 23};
inline const QColor greenColor{52, 128, 23};
inline const QColor redColor{193, 27, 23};

#endif // COLORS_H
