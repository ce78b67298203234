// Output files in the current folder: create, write in gathered pieces,
// and close with every step examined.
//
// out_create creates or replaces path for writing and returns a handle of
// 0 or more, or OUT_FAILED when the file cannot be created. out_write
// writes the slices in order as one gathered write where the system allows
// (retrying short writes); out_close closes the handle and reports whether
// everything reached the file. out_discard closes the handle and removes
// path, so that no half-written file is left under its name. Every handle
// from out_create must end in exactly one out_close or out_discard.
// out_discard with a handle below 0 only removes path.
#ifndef HALVORN_PLATFORM_OUTFILE_H
#define HALVORN_PLATFORM_OUTFILE_H

#include <cstddef>

#include "image/bytes.h"

enum { OUT_FAILED = -1 };

int out_create(const char *path);
int out_write(int handle, const Slice *parts, size_t count); // 0, or OUT_FAILED
int out_close(int handle);                                   // 0, or OUT_FAILED
void out_discard(int handle, const char *path);

#endif
