// POSIX systems; Windows has platform/outfile_win.cpp.
#ifndef _WIN32

#include "platform/outfile.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The most slices handed to one writev; longer lists go out in batches.
constexpr size_t kBatch = 1024; // IOV_MAX on Linux

} // namespace

int out_create(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return fd < 0 ? OUT_FAILED : fd;
}

int out_write(int handle, const Slice *parts, size_t count)
{
    struct iovec iov[kBatch];
    size_t next = 0;       // first slice not yet queued
    size_t skip = 0;       // bytes of slice `next` already written
    while (next < count) {
        size_t n = 0;
        for (size_t i = next; i < count && n < kBatch; i++, n++) {
            size_t done = (i == next) ? skip : 0;
            iov[n].iov_base = const_cast<uint8_t *>(parts[i].ptr) + done;
            iov[n].iov_len = parts[i].len - done;
        }
        ssize_t w = writev(handle, iov, int(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return OUT_FAILED;
        }
        if (w == 0) return OUT_FAILED;
        // Advance over what went out; a short write resumes mid-slice.
        size_t left = size_t(w);
        while (next < count && left >= parts[next].len - skip) {
            left -= parts[next].len - skip;
            skip = 0;
            next++;
        }
        if (next < count) skip += left;
    }
    return 0;
}

int out_close(int handle) { return close(handle) == 0 ? 0 : OUT_FAILED; }

void out_discard(int handle, const char *path)
{
    if (handle >= 0) close(handle);
    unlink(path);
}

#endif
