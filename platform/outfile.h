// Output files in the current folder: create, write in gathered pieces,
// and close with every step examined; never write through a name that
// already exists, and never leave a cut file under a name.
//
// out_create(path) creates path as a new file (exclusive create that does
// not follow a link; mode 0666 less the umask) and returns a handle of 0 or
// more. When the name exists as anything but a folder (a file, a link, a
// FIFO), it creates instead a temporary file in the same folder; the name
// itself is not opened, so a link's target and a file's other hard links
// keep their bytes, and an earlier good file stays until the new one is
// whole. OUT_FAILED when the file cannot be created or a folder holds the
// name. out_write writes the slices in order as one gathered write where
// the system allows (retrying short writes); 0 or OUT_FAILED. out_close
// closes the handle, checks the close, and renames a temporary file over
// the name; on any failure it removes the new or temporary file and gives
// OUT_FAILED. out_discard closes the handle and removes the new or
// temporary file of path; an earlier file under the name is never removed.
// out_discard with a handle below 0 (after a failed out_close, say)
// removes nothing that out_close has not already removed.
//
// One file is written at a time, from the main thread: every handle from
// out_create ends in exactly one out_close or out_discard before the next
// out_create, which fails with OUT_FAILED otherwise.
//
// Interruption: the first out_create makes SIGINT, SIGTERM and SIGHUP (when
// not ignored already) remove the new or temporary file being written and
// then end the program as the signal would, and makes SIGXFSZ ignored, so
// that a file-size limit is a failed write like a full disk. On Windows a
// console interrupt (Ctrl-C, Ctrl-Break, closing the window) removes the
// file being written before the program ends.
#ifndef HALVORN_PLATFORM_OUTFILE_H
#define HALVORN_PLATFORM_OUTFILE_H

#include <cstddef>

#include "base/bytes.h"

enum { OUT_FAILED = -1 };

int out_create(const char *path);
int out_write(int handle, const Slice *parts, size_t count); // 0, or OUT_FAILED
int out_close(int handle);                                   // 0, or OUT_FAILED
void out_discard(int handle, const char *path);

#endif
