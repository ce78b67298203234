#include "image/picture.h"

void pic_disc_path(const char *drive_path, char *out, size_t cap)
{
    if (cap == 0) return;
    const char *p = drive_path ? drive_path : "";
    // "Q:\" names the disc's root, which the disc path leaves out.
    if (p[0] != '\0' && p[1] == ':' && p[2] == '\\') p += 3;
    size_t n = 0;
    for (; p[n] != '\0' && n + 1 < cap; n++) out[n] = p[n] == '\\' ? '/' : p[n];
    out[n] = '\0';
}
