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
#include <pthread.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

// The most slices handed to one writev; longer lists go out in batches.
constexpr size_t kBatch = 1024; // IOV_MAX on Linux

// Temporary names tried before giving up; each try is a fresh number, so
// only names left by other programs can make them fail.
constexpr int kTempTries = 100;

// What the signal handler may find in g_name.
enum {
    SLOT_IDLE = 0,    // no file of ours that is not announced
    SLOT_BUSY = 1,    // a create or rename is under way: what the name holds is not known yet
    SLOT_WRITING = 2, // g_name is our new or temporary file, still open
    SLOT_CLOSED = 3,  // g_name is our new file, whole, its line not yet with the console
    SLOT_LOST = 4,    // a signal removed our file and the run went on (a chained handler returned)
};

// The file being written, for the signal handler: fixed storage, so that
// reading it there needs nothing that is not async-signal-safe. The
// device and file number are taken from the descriptor just after the
// create; while the descriptor is open the system cannot give them to
// another file, so a name that shows them still holds ours.
char g_name[PATH_MAX];
volatile sig_atomic_t g_slot = SLOT_IDLE;
dev_t g_dev = 0;
ino_t g_ino = 0;
volatile sig_atomic_t g_kept = 0;     // files announced in this run
// When the file of SLOT_CLOSED was closed: con_out_mark and g_kept. Either
// one moving on says that it has been announced, so that a signal between
// the line and out_kept neither removes it nor leaves it uncounted.
uint64_t g_mark = 0;
sig_atomic_t g_kept_at_close = 0;
volatile sig_atomic_t g_deferred = 0; // a signal that came during SLOT_BUSY...
siginfo_t g_deferred_info;            // ...and what came with it

// Main-thread state of the file being written.
int g_fd = -1;
bool g_temp = false;    // g_name is a temporary file that out_close renames...
std::string g_final;    // ...over this name
unsigned g_temp_count = 0;
int g_err = 0;          // the reason of the last OUT_FAILED

// Records err as the reason of the failure being returned.
int failed(int err)
{
    g_err = err;
    return OUT_FAILED;
}

// The signals that end the program by default and can be caught. A fault
// of the processor is taken on the thread that made it; every other
// signal is the main thread's, which owns the file and the lines.
struct Caught {
    int sig;
    bool fault;
};
const Caught kCaught[] = {
    {SIGHUP, false},  {SIGINT, false},  {SIGQUIT, false},   {SIGILL, true},   {SIGTRAP, true},
    {SIGABRT, false}, {SIGBUS, true},   {SIGFPE, true},     {SIGUSR1, false}, {SIGSEGV, true},
    {SIGUSR2, false}, {SIGALRM, false}, {SIGTERM, false},   {SIGXCPU, false}, {SIGVTALRM, false},
    {SIGPROF, false}, {SIGSYS, true},
#ifdef __linux__
    {SIGSTKFLT, false}, {SIGIO, false}, {SIGPWR, false},
#endif
};

#ifdef NSIG
constexpr int kSignals = NSIG;
#else
constexpr int kSignals = 65;
#endif
struct sigaction g_prev[kSignals]; // the handlers found before ours
bool g_fault[kSignals];
sigset_t g_caught;
pthread_t g_main;

// True while name holds the file of the slot.
bool still_ours()
{
    struct stat st;
    return lstat(g_name, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

bool closed_announced() { return con_out_mark() != g_mark || g_kept != g_kept_at_close; }

// Removes the file of the slot unless it has been announced; async-signal-
// safe. A name that holds another file by now (another run's, written
// over ours) keeps it.
void remove_unannounced()
{
    sig_atomic_t slot = g_slot;
    if (slot != SLOT_WRITING && !(slot == SLOT_CLOSED && !closed_announced())) return;
    if (still_ours()) unlink(g_name);
    g_slot = slot == SLOT_WRITING ? SLOT_LOST : SLOT_IDLE;
}

// The count for "interrupted after N files", a file whose line has just
// been handed over before out_kept included.
unsigned announced()
{
    unsigned n = unsigned(g_kept);
    if (g_slot == SLOT_CLOSED && g_kept == g_kept_at_close && con_out_mark() != g_mark) n++;
    return n;
}

// The end of a run by signal sig: the file and the lines are settled, then
// the handler found before runs, or the signal's default action.
void end_run(int sig, siginfo_t *info, void *ctx, bool main_thread)
{
    unsigned files = main_thread ? announced() : 0;
    remove_unannounced();
    if (main_thread) con_on_signal_lines();
    const struct sigaction &prev = g_prev[sig];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, ctx);
        return;
    }
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    if (main_thread) con_on_signal_note(files);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Blocked while its handler runs, the signal is delivered, with its
    // default action, as soon as it is unblocked.
    raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

void on_signal(int sig, siginfo_t *info, void *ctx)
{
    int saved = errno;
    bool fault = g_fault[sig] && info->si_code > 0; // made by the processor on this thread
    bool main_thread = pthread_equal(pthread_self(), g_main) != 0;
    if (!main_thread && !fault && info->si_code != SI_TKILL) {
        // A signal for the whole process that a worker thread took: the
        // main thread settles the file and the lines.
        pthread_kill(g_main, sig);
    } else if (main_thread && !fault && g_slot == SLOT_BUSY) {
        // While a create or rename may or may not have happened, a removal
        // could hit someone else's file; the end waits until it returns.
        g_deferred_info = *info;
        g_deferred = sig;
    } else {
        end_run(sig, info, ctx, main_thread);
    }
    errno = saved;
}

// Leaves SLOT_BUSY for slot and ends the run if a signal came meanwhile.
void settle(sig_atomic_t slot)
{
    g_slot = slot;
    if (!g_deferred) return;
    // Blocked, so that no second signal interrupts the end of the first.
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &g_caught, &old);
    int sig = g_deferred;
    g_deferred = 0;
    end_run(sig, &g_deferred_info, nullptr, true);
    pthread_sigmask(SIG_SETMASK, &old, nullptr); // a chained handler let the run go on
}

// The entry of descriptor fd in /proc, through which an unnamed file is
// linked by a process without the right to link a descriptor directly.
void proc_entry(int fd, char *out, size_t cap) { snprintf(out, cap, "/proc/self/fd/%d", fd); }

// Gives the unnamed file of fd the new name name (fails with EEXIST when
// the name is taken, as an exclusive create does). 0, or -1 with errno.
int link_unnamed(int fd, const char *name)
{
#ifdef AT_EMPTY_PATH
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
#endif
    char entry[48];
    proc_entry(fd, entry, sizeof entry);
    return linkat(AT_FDCWD, entry, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Creates name as a new file with g_name holding it for the handler: a
// fresh file, or (unnamed 0 or more) the unnamed file of that descriptor
// linked there. The descriptor, or -1 with errno set; an unnamed file's
// descriptor stays open either way.
int create_new(const char *name, int unnamed = -1)
{
    size_t len = strlen(name);
    if (len >= sizeof g_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    g_slot = SLOT_BUSY;
    memcpy(g_name, name, len + 1);
    int fd = unnamed < 0 ? open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                         : link_unnamed(unnamed, name) == 0 ? unnamed : -1;
    int err = errno;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        // Without its identity the file could not be told from another's
        // later on: it goes now, while the name surely holds it.
        err = errno;
        if (unnamed < 0) close(fd);
        unlink(name);
        fd = -1;
    }
    if (fd >= 0) {
        g_dev = st.st_dev;
        g_ino = st.st_ino;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    settle(fd >= 0 ? SLOT_WRITING : SLOT_IDLE);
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

// Ends the file in the slot: removes it from disc when remove is set and
// the name still holds it.
void release(bool remove)
{
    if (remove && g_slot == SLOT_WRITING && still_ours()) unlink(g_name);
    g_slot = SLOT_IDLE;
    g_fd = -1;
    g_temp = false;
}

} // namespace

void out_catch_signals()
{
    g_main = pthread_self();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    // SA_ONSTACK: a sanitizer's alternate stack, when there is one, serves
    // a fault from a stack overflow too.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&g_caught);
    for (const Caught &c : kCaught) sigaddset(&g_caught, c.sig);
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++) sigaddset(&g_caught, s);
#endif
    sa.sa_mask = g_caught;
    for (int s = 1; s < kSignals; s++) {
        if (sigismember(&g_caught, s) != 1) continue;
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        if (sigaction(s, nullptr, &g_prev[s]) != 0 || (!(g_prev[s].sa_flags & SA_SIGINFO) &&
                                                       g_prev[s].sa_handler == SIG_IGN))
            continue;
        sigaction(s, &sa, nullptr);
    }
    for (const Caught &c : kCaught) g_fault[c.sig] = c.fault;
    // Past a file-size limit a write then fails with EFBIG instead of the
    // program being killed with the cut file left behind.
    signal(SIGXFSZ, SIG_IGN);
}

namespace {

// out_create for a new file (unnamed -1) or out_name for the unnamed file
// of that descriptor.
int create_or_name(const char *path, int unnamed)
{
    if (!path) return failed(EINVAL);
    if (g_slot != SLOT_IDLE && g_slot != SLOT_CLOSED && g_slot != SLOT_LOST) return failed(EBUSY);
    // Almost always a fresh name: created in place, the same system calls
    // as a plain create. Only a name that exists goes the longer way.
    int fd = create_new(path, unnamed);
    if (fd >= 0) {
        g_fd = fd;
        g_temp = false;
        return fd;
    }
    if (errno != EEXIST) return failed(errno);
    struct stat st;
    if (lstat(path, &st) != 0) return failed(errno);
    // A folder holds the name: no file can be written under it.
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    for (int i = 0; i < kTempTries && fd < 0; i++) {
        fd = create_new(temp_name(path).c_str(), unnamed);
        if (fd < 0 && errno != EEXIST) return failed(errno);
    }
    if (fd < 0) return failed(EEXIST);
    g_fd = fd;
    g_temp = true;
    g_final = path;
    return fd;
}

// The slices written in order, retrying short writes: 0 or the errno value.
int write_slices(int handle, const Slice *parts, size_t count)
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
            return errno;
        }
        // Nothing taken of a non-empty write, and no reason given.
        if (w == 0) return EIO;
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

} // namespace

int out_create(const char *path) { return create_or_name(path, -1); }

int out_write(int handle, const Slice *parts, size_t count)
{
    int err = write_slices(handle, parts, count);
    return err ? failed(err) : 0;
}

int out_unnamed(int folder, const char *path)
{
#ifdef O_TMPFILE
    if (!path) return OUT_FAILED;
    const char *slash = strrchr(path, '/');
    std::string dir = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    int fd = openat(folder, dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return OUT_FAILED;
    // Without its entry in /proc a process that may not link descriptors
    // could never name the file: then it is not made at all.
    char entry[48];
    proc_entry(fd, entry, sizeof entry);
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(entry, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        close(fd);
        return OUT_FAILED;
    }
    return fd;
#else
    (void)folder;
    (void)path;
    return OUT_FAILED;
#endif
}

int out_unnamed_write(int handle, const Slice *parts, size_t count) { return write_slices(handle, parts, count); }

int out_name(int handle, const char *path)
{
    if (handle < 0) return failed(EBADF);
    int fd = create_or_name(path, handle);
    if (fd < 0) close(handle);
    return fd;
}

void out_unnamed_drop(int handle)
{
    if (handle >= 0) close(handle);
}

void out_fail(int err) { g_err = err; }

int out_close(int handle)
{
    bool ours = handle >= 0 && handle == g_fd && (g_slot == SLOT_WRITING || g_slot == SLOT_LOST);
    int r = close(handle);
    int close_err = errno; // before the clean-up's own calls
    if (!ours) return r == 0 ? 0 : failed(close_err);
    if (g_slot == SLOT_LOST) {
        // A signal took the file away while the run went on.
        release(false);
        return failed(EINTR);
    }
    // A file that is not whole on disc is removed, never renamed.
    if (r != 0) {
        release(true);
        return failed(close_err);
    }
    if (!g_temp) {
        // Whole, under its name: a signal before out_kept still removes it.
        g_mark = con_out_mark();
        g_kept_at_close = g_kept;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_slot = SLOT_CLOSED;
        g_fd = -1;
        return 0;
    }
    // The rename puts the whole file over an earlier one, which is then
    // gone: from there on the file stays, announced or not.
    g_slot = SLOT_BUSY;
    bool moved = rename(g_name, g_final.c_str()) == 0;
    int err = errno;
    settle(moved ? SLOT_IDLE : SLOT_WRITING);
    release(!moved);
    return moved ? 0 : failed(err);
}

void out_discard(int handle, const char *path)
{
    (void)path; // the slot knows the file: the new one, or the temporary one
    bool ours = handle >= 0 && handle == g_fd && (g_slot == SLOT_WRITING || g_slot == SLOT_LOST);
    if (handle >= 0) close(handle);
    // Only the file made here goes: an earlier file under the name keeps
    // its bytes, since the temporary file beside it never reached it.
    if (ours) release(true);
}

int out_last_error() { return g_err; }

void out_kept()
{
    // The count moves first: that alone marks the file as announced.
    g_kept = g_kept + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (g_slot == SLOT_CLOSED) g_slot = SLOT_IDLE;
}

#endif
