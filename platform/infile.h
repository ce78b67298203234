// Input files of the disc readers: opened read-only without ever waiting,
// and used only when they are what a disc file or a disc source can be.
//
// in_open opens path for reading. It never blocks: a FIFO without a writer,
// a device or a special file opens at once or fails. The handle is given
// out only when the object is a regular file, or, with IN_BLOCK_DEVICE in
// accept, a block device (an optical drive where a drive or image root is
// expected; on Windows a volume or physical drive). It returns a handle of
// 0 or more, IN_NO_FILE when nothing can be opened under the name (errno
// then holds the system's reason: ENOENT or ENOTDIR for a name that is not
// there, EACCES and the like for one that is refused), or
// IN_NOT_FILE when the name holds something else: a folder, a FIFO, a
// socket, a character device (the caller treats it like a read error, as a
// folder read in place of a file gives). *size is the object's size in
// bytes (for a device, its length). in_read reads up to n bytes at byte
// pos and returns the count (less than n only at the end of the object) or
// IN_FAILED for an error of the system. in_close closes a handle from
// in_open; every such handle ends in exactly one in_close.
#ifndef HALVORN_PLATFORM_INFILE_H
#define HALVORN_PLATFORM_INFILE_H

#include <cstddef>
#include <cstdint>

enum {
    IN_FAILED = -1,
    IN_NO_FILE = -2,
    IN_NOT_FILE = -3,
};

enum { IN_HERE = -1 }; // in_open_at: relative to the current folder

enum {
    IN_REGULAR = 0,       // only a regular file
    IN_BLOCK_DEVICE = 1,  // a block device as well
};

int in_open(const char *path, int accept, int64_t *size);
// in_open with a relative path taken from the folder that the descriptor
// folder holds open (POSIX only), or from the current folder for IN_HERE,
// as in_open does. Windows knows only IN_HERE.
int in_open_at(int folder, const char *path, int accept, int64_t *size);
int64_t in_read(int handle, uint8_t *buf, size_t n, uint64_t pos);
void in_close(int handle);

#endif
