// Folders, the clock and the terminal: what the command line needs of the
// system besides files and console text.
//
// Every function that can fail returns 0 or the system's error number
// (errno on POSIX, translated to the nearest errno value on Windows), so
// that a message can give the system's reason with strerror.
#ifndef HALVORN_PLATFORM_FS_H
#define HALVORN_PLATFORM_FS_H

#include <cstdint>
#include <cstdio>
#include <string>

enum PathKind {
    PATH_MISSING, // nothing under the name (or it cannot be looked at)
    PATH_FOLDER,
    PATH_FILE,   // a regular file
    PATH_DEVICE, // a block device (an optical drive)
    PATH_OTHER,  // a FIFO, a socket, a character device
};

// What path names, following links. *err is the system's reason for
// PATH_MISSING (may be null).
PathKind fs_kind(const std::string &path, int *err);

// Makes the folder path and every missing parent. 0 when the folder
// exists afterwards (also when it did already); ENOTDIR when a part of
// the path is something else.
int fs_make_dirs(const std::string &path);

// Makes path the current folder. 0 or the reason.
int fs_enter(const std::string &path);

// The absolute form of path, relative to the current folder, in *out: 0,
// or the reason the current folder cannot be found (it was removed, a
// folder above it may not be read). No length limit: a working folder
// deeper than a path the system takes still has its name.
int fs_absolute(const std::string &path, std::string *out);

// The current folder, held so that the program can come back to it
// however deep it is (POSIX: a descriptor of it; Windows: its absolute
// name). fs_hold_here gives 0 or the reason it cannot be held;
// fs_return_to makes it current again (0 or the reason); fs_release lets
// it go.
struct FsHeld {
    int fd = -1;
    std::string path;
};
int fs_hold_here(FsHeld *held);
int fs_return_to(const FsHeld &held);
void fs_release(FsHeld *held);

// True when stream (stdout, stderr) is a terminal.
bool fs_is_terminal(FILE *stream);

// A monotonic clock in nanoseconds.
int64_t fs_now_ns();

#endif
