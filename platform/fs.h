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
#include <vector>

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

// True when something, even a link that leads nowhere, holds the name.
bool fs_name_taken(const std::string &path);

// Renames from to to, replacing a file (on POSIX also an empty folder)
// that to holds. 0 or the reason.
int fs_rename(const std::string &from, const std::string &to);

// Removes the file, or the empty folder, path (a link itself, never what
// it points to). 0 or the reason.
int fs_remove(const std::string &path);

// True when a and b both name something and it is the same object, links
// followed (POSIX: the same device and file number; Windows: the same
// volume serial and file index). Two names of one file count as one.
bool fs_same_file(const std::string &a, const std::string &b);

// The entries of folder path, "." and ".." aside, in the system's order,
// each with its kind as fs_kind gives it (links followed). 0 or the reason
// the folder cannot be listed.
struct FsEntry {
    std::string name;
    PathKind kind = PATH_MISSING;
};
int fs_list(const std::string &path, std::vector<FsEntry> *entries);

// True when stream (stdout, stderr) is a terminal.
bool fs_is_terminal(FILE *stream);

// A monotonic clock in nanoseconds.
int64_t fs_now_ns();

#endif
