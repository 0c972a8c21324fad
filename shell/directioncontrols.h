#ifndef DIRECTIONCONTROLS_H
#define DIRECTIONCONTROLS_H

// Marks, embeddings, overrides and isolates that turn the text around them: a name holding one
// reads otherwise than it is stored ("invoice<U+202E>fdp.exe" reads as a pdf). Names from outside
// drop them before they are shown or proposed.
inline bool isDirectionControl(uint c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

#endif // DIRECTIONCONTROLS_H
