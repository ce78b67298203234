// POSIX systems; Windows has platform/outfile_win.cpp.
#ifndef _WIN32

#include "platform/outfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The most slices handed to one writev; longer lists go out in batches.
constexpr size_t kBatch = 1024; // IOV_MAX on Linux

// Temporary names tried before giving up; each try is a fresh number, so
// only names left by other programs can make them fail.
constexpr int kTempTries = 100;

// What the signal handler may find in g_name.
enum {
    SLOT_IDLE = 0,     // no file of ours on disc
    SLOT_CREATING = 1, // the create is under way: whether it made g_name is not known yet
    SLOT_WRITING = 2,  // g_name is our new or temporary file
};

// The file being written, for the signal handler: a fixed buffer, so that
// reading it there needs nothing that is not async-signal-safe.
char g_name[PATH_MAX];
volatile sig_atomic_t g_slot = SLOT_IDLE;
volatile sig_atomic_t g_deferred = 0; // a signal that came during SLOT_CREATING

// Main-thread state of the file being written.
int g_fd = -1;
bool g_temp = false;    // g_name is a temporary file that out_close renames...
std::string g_final;    // ...over this name
unsigned g_temp_count = 0;
bool g_signals_set = false;

void on_signal(int sig)
{
    // While open() may or may not have made the file, unlinking the name
    // could remove someone else's file; the end waits until it has returned.
    if (g_slot == SLOT_CREATING) {
        g_deferred = sig;
        return;
    }
    if (g_slot == SLOT_WRITING) unlink(g_name);
    // The signal is blocked while its handler runs: it ends the program, as
    // it would have without the handler, as soon as this returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void set_signals()
{
    g_signals_set = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    const int handled[] = {SIGINT, SIGTERM, SIGHUP};
    sigemptyset(&sa.sa_mask);
    for (int s : handled) sigaddset(&sa.sa_mask, s);
    for (int s : handled) {
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    // Past a file-size limit a write then fails with EFBIG instead of the
    // program being killed with the cut file left behind.
    signal(SIGXFSZ, SIG_IGN);
}

// Creates name as a new file with g_name holding it for the handler.
// The descriptor, or -1 with errno set.
int create_new(const char *name)
{
    size_t len = strlen(name);
    if (len >= sizeof g_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(g_name, name, len + 1);
    // The name must be whole in memory before the handler may look at it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_slot = SLOT_CREATING;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = errno;
    g_slot = fd >= 0 ? SLOT_WRITING : SLOT_IDLE;
    if (g_deferred) on_signal(g_deferred);
    errno = err;
    return fd;
}

// A temporary name beside path: same folder, so that the rename stays
// within one file system; short and fixed in form, whatever path's length.
std::string temp_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    char tail[64];
    snprintf(tail, sizeof tail, ".halvorn-%ld-%u.tmp", long(getpid()), g_temp_count++);
    return dir + tail;
}

// Ends the file in the slot: removes it from disc when remove is set.
void release(bool remove)
{
    if (remove && g_slot == SLOT_WRITING) unlink(g_name);
    g_slot = SLOT_IDLE;
    g_fd = -1;
    g_temp = false;
}

} // namespace

int out_create(const char *path)
{
    if (!g_signals_set) set_signals();
    if (!path || g_slot != SLOT_IDLE) return OUT_FAILED;
    // Almost always a fresh name: created in place, the same system calls
    // as a plain create. Only a name that exists goes the longer way.
    int fd = create_new(path);
    if (fd >= 0) {
        g_fd = fd;
        g_temp = false;
        return fd;
    }
    if (errno != EEXIST) return OUT_FAILED;
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return OUT_FAILED;
    for (int i = 0; i < kTempTries && fd < 0; i++) {
        fd = create_new(temp_name(path).c_str());
        if (fd < 0 && errno != EEXIST) return OUT_FAILED;
    }
    if (fd < 0) return OUT_FAILED;
    g_fd = fd;
    g_temp = true;
    g_final = path;
    return fd;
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

int out_close(int handle)
{
    bool ours = handle >= 0 && handle == g_fd && g_slot == SLOT_WRITING;
    int r = close(handle);
    if (!ours) return r == 0 ? 0 : OUT_FAILED;
    // A file that is not whole on disc is removed, never renamed.
    if (r != 0 || (g_temp && rename(g_name, g_final.c_str()) != 0)) {
        release(true);
        return OUT_FAILED;
    }
    release(false);
    return 0;
}

void out_discard(int handle, const char *path)
{
    (void)path; // the slot knows the file: the new one, or the temporary one
    bool ours = handle >= 0 && handle == g_fd && g_slot == SLOT_WRITING;
    if (handle >= 0) close(handle);
    // Only the file made here goes: an earlier file under the name keeps
    // its bytes, since the temporary file beside it never reached it.
    if (ours) release(true);
}

#endif
