// Output files in the current folder: create, write in gathered pieces,
// and close with every step examined; never write through a name that
// already exists, never leave a cut file under a name, and never remove a
// file that is not this run's own.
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
// out_last_error gives the reason of the last OUT_FAILED of out_create,
// out_write or out_close as an errno value, for the message that names
// the file: the system's own on POSIX; on Windows the system's error code
// turned into the errno value of the same meaning (ERROR_ACCESS_DENIED
// EACCES, ERROR_DISK_FULL ENOSPC, ...), so that both systems give one
// text. A folder under the name is EISDIR on both; a failure with no
// reason of the system's (a handle not from out_create, a second file
// while one is open) has one chosen here, never 0. It is taken at the
// failure, before any clean-up, and stays until the next failure.
//
// Removing means: only while the name still holds the very file created
// here (the same device and file number, or file ID on Windows). Another
// run that has meanwhile written the same name keeps its file.
//
// One file is written at a time, from the main thread: every handle from
// out_create ends in exactly one out_close or out_discard before the next
// out_create, which fails with OUT_FAILED otherwise. out_kept says that
// the file last closed has been announced (its line is with the console);
// until then a signal that ends the run removes it too, so that the files
// left and the lines written name the same files.
//
// Interruption: out_catch_signals, called once by the front end from the
// main thread, makes every signal whose default action ends the program
// (but SIGKILL and SIGSTOP, which cannot be caught, SIGPIPE, which ends a
// run whose standard output has gone, and those ignored already) remove
// the file being written, write out the console's whole lines
// (con_on_signal) and then end the program as the signal would; where a
// handler was installed before (a sanitizer's), it is called instead of
// the default action. SIGXFSZ becomes ignored, so that a file-size limit
// is a failed write like a full disk. Code that only decodes (the fuzz
// targets) never calls it, and writes files with no handler of its own.
// On Windows a console interrupt (Ctrl-C, Ctrl-Break, closing the window)
// removes the file being written before the program ends.
// Unnamed files: a document that grows while the run goes on (the
// manifest) is written from any thread into a file that has no name until
// the end, so that a run that fails or that a signal ends leaves nothing
// of it, and the writes need not wait for the last record.
// out_unnamed(folder, path) makes such a file in the folder of path,
// path taken relative to the open folder descriptor folder (as openat
// takes it), where the system can give it a name later (Linux: O_TMPFILE
// and the descriptor's entry in /proc/self/fd); a handle, or OUT_FAILED
// where it cannot (other systems, a file system without unnamed files,
// no /proc): the caller then writes the file at the end as any other.
// out_unnamed_write(handle, parts, count) writes as out_write does and
// gives 0 or the errno value. Neither touches out_last_error, and both
// may run on any thread. out_name(handle, path), from the main thread,
// gives the unnamed file the name path as out_create gives a new file
// one (exclusive where the name is free; a temporary name renamed over
// it at out_close where it is taken by anything but a folder), and
// returns the handle for out_close, out_discard and out_kept as
// out_create's, or OUT_FAILED (the handle is then closed).
// out_unnamed_drop(handle) closes an unnamed file that is not to be
// named. out_fail(err) makes err what out_last_error gives: the failure of
// an out_unnamed_write, reported from the main thread.
#ifndef HALVORN_PLATFORM_OUTFILE_H
#define HALVORN_PLATFORM_OUTFILE_H

#include <cstddef>

#include "base/bytes.h"

enum { OUT_FAILED = -1 };

void out_catch_signals();
int out_create(const char *path);
int out_write(int handle, const Slice *parts, size_t count); // 0, or OUT_FAILED
int out_close(int handle);                                   // 0, or OUT_FAILED
void out_discard(int handle, const char *path);
void out_kept();
int out_last_error();

int out_unnamed(int folder, const char *path);
int out_unnamed_write(int handle, const Slice *parts, size_t count); // 0, or the errno value
int out_name(int handle, const char *path);
void out_unnamed_drop(int handle);
void out_fail(int err);

#endif
