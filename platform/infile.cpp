// POSIX systems; Windows has platform/infile_win.cpp.
#ifndef _WIN32

#include "platform/infile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int in_open(const char *path, int accept, int64_t *size) { return in_open_at(IN_HERE, path, accept, size); }

int in_open_at(int folder, const char *path, int accept, int64_t *size)
{
    int at = folder == IN_HERE ? AT_FDCWD : folder;
    // O_NONBLOCK: opening a FIFO waits for a writer, and some devices wait
    // for a medium, without it. O_NOCTTY: a terminal never becomes ours.
    int fd = openat(at, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A socket cannot be opened at all; it is still something in place
        // of a file, not a missing file.
        int err = errno;
        struct stat st;
        if (fstatat(at, path, &st, 0) == 0 && !S_ISREG(st.st_mode)) return IN_NOT_FILE;
        errno = err;
        return IN_NO_FILE;
    }
    struct stat st;
    bool usable = fstat(fd, &st) == 0 &&
                  (S_ISREG(st.st_mode) || (S_ISBLK(st.st_mode) && (accept & IN_BLOCK_DEVICE)));
    // The flag was for the open only: cleared, the reads of a file or a
    // drive wait for their data as plain reads do. O_NONBLOCK is the only
    // status flag the open set, so setting none clears just it, without a
    // F_GETFL first (a call per disc file saved).
    if (!usable || fcntl(fd, F_SETFL, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return usable ? IN_NO_FILE : IN_NOT_FILE;
    }
    int64_t bytes = int64_t(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        // A block device reports its length at its end, not in st_size.
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return IN_NO_FILE;
        }
        bytes = int64_t(end);
    }
    *size = bytes;
    return fd;
}

int64_t in_read(int handle, uint8_t *buf, size_t n, uint64_t pos)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(handle, buf + got, n - got, off_t(pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return IN_FAILED;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

void in_close(int handle) { close(handle); }

#endif
