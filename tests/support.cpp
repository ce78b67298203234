/*
 * Starts the program under test as a child process, collects what it wrote and how it ended, and
 * gives tests their helpers for files, hex, shell commands and CHD packing. run_extractor does a
 * whole run in one call, feeding input and draining output in a poll loop.
 * start_held_at_first_write and finish_held split a run in two, with the pid in HeldRun as the
 * link between them. Both kinds of run end their child's setup in exec_extractor. chdman_createcd
 * builds on the file, hash and shell helpers and, when a cache is configured, shares packed CHDs
 * between processes through lock files.
 */
#include "tests/support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

// Entries of a folder, "." and ".." left out.
int count_entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    // A folder that does not exist yet counts as empty, so run_extractor can watch one the program
    // has still to make.
    if (!d) return 0;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
    closedir(d);
    return n;
}

// chdir, one component at a time when the path is longer than the system
// takes in one call (a working folder deeper than a path can name).
int chdir_steps(const std::string &path)
{
    if (chdir(path.c_str()) == 0) return 0;
    // Any other error would come back on the way down too, so only an overlong path is worth the
    // walk.
    if (errno != ENAMETOOLONG) return -1;
    if (path[0] == '/' && chdir("/") != 0) return -1;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        // Doubled or leading slashes give empty parts, which are skipped: "/a//b" takes the steps
        // "a" and "b". A failure midway leaves the process in the folder reached so far.
        if (!part.empty() && chdir(part.c_str()) != 0) return -1;
        at = slash + 1;
    }
    return 0;
}

// In a child: the extractor with the plan's arguments, in place of the
// child, as the plan's user and under its limits. The user first: the
// process limit binds only a user without the privileges of root.
[[noreturn]] void exec_extractor(const RunPlan &plan)
{
    if (plan.run_as_uid >= 0 && geteuid() == 0) {
        gid_t gid = gid_t(plan.run_as_uid);
        // The groups go first: after setuid the process no longer has the privilege to change
        // them.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid_t(plan.run_as_uid)) != 0) _exit(125);
    }
    if (plan.address_space_limit >= 0) {
        // Soft and hard limit are the same, so a program without privileges cannot raise it again.
        struct rlimit rl = {rlim_t(plan.address_space_limit), rlim_t(plan.address_space_limit)};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(125);
    }
    if (plan.process_limit >= 0) {
        struct rlimit rl = {rlim_t(plan.process_limit), rlim_t(plan.process_limit)};
        if (setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(125);
    }
    const char *exe = plan.program.empty() ? HALVORN_EXE : plan.program.c_str();
    std::vector<char *> argv{const_cast<char *>(exe)};
    for (const std::string &a : plan.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers that the
    // child copied from the test program.
    _exit(127);
}

} // namespace

// A setup failure before the fork returns the untouched result, status -1 with signal 0, which
// tells it apart from a child that exited or was killed by a signal.
RunResult run_extractor(const RunPlan &plan)
{
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return r;
    // Standard output or error on the slave side of a pseudo-terminal
    // instead of the pipe: raw mode, so that the bytes arrive as the
    // program wrote them (no "\r" added before "\n").
    for (int *p : {plan.stdout_tty ? out : nullptr, plan.stderr_tty ? err : nullptr}) {
        if (!p) continue;
        // The pipe's two slots are reused, master in p[0] and slave in p[1], so the code below
        // reads and closes both kinds alike.
        close(p[0]);
        close(p[1]);
        p[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (p[0] < 0 || grantpt(p[0]) || unlockpt(p[0])) return r;
        p[1] = open(ptsname(p[0]), O_RDWR | O_NOCTTY);
        struct termios t;
        if (p[1] < 0 || tcgetattr(p[1], &t)) return r;
        cfmakeraw(&t);
        if (tcsetattr(p[1], TCSANOW, &t)) return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        if (plan.stdout_path.empty()) {
            dup2(out[1], 1);
        } else {
            // Opened without O_CREAT, so the file must exist already. As this comes before the
            // change of folder, a relative path counts from the test's own folder. The parent then
            // reads an immediate end on out[0].
            int fd = open(plan.stdout_path.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        dup2(err[1], 2);
        // The child must not keep in[1]: holding a write end itself, it would never see the end of
        // its input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!plan.cwd.empty() && chdir_steps(plan.cwd) != 0) _exit(126);
        // putenv keeps the pointer it is given, so each entry gets a copy that is not freed.
        for (const std::string &e : plan.env) putenv(strdup(e.c_str()));
        // A signal that the test sends must reach the program at its
        // default, even when whoever started the tests ignores it.
        if (plan.signal_number) {
            signal(plan.signal_number, SIG_DFL);
            // Signals that dump core by default end the run without one.
            struct rlimit core = {0, 0};
            setrlimit(RLIMIT_CORE, &core);
        }
        if (plan.file_size_limit >= 0) {
            // An ignored signal stays ignored across exec, so a write past the limit fails with
            // EFBIG instead of killing the program.
            signal(SIGXFSZ, plan.xfsz_default ? SIG_DFL : SIG_IGN);
            struct rlimit rl = {rlim_t(plan.file_size_limit), rlim_t(plan.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        exec_extractor(plan);
    }
    close(in[0]);
    // With its own copies of the write ends open, the parent would never read an end of output.
    close(out[1]);
    close(err[1]);
    // Feed the input and drain both outputs together, so that neither side
    // blocks on a full pipe.
    signal(SIGPIPE, SIG_IGN);
    size_t sent = 0;
    int fin = in[1];
    if (plan.input.empty()) {
        close(fin);
        fin = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool signal_sent = false;
    // The loop follows the outputs, not the process: it ends once both have reported their end or
    // the time is up.
    while (out_open || err_open) {
        int wait_ms = -1;
        if (plan.time_limit > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative and the sum still holds: from 10.9 s to
            // 12.1 s is 2 - 0.8 = 1.2 s, which leaves 0.8 s of a limit of 2.
            double left = plan.time_limit - (double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9);
            if (left <= 0) {
                kill(pid, SIGKILL);
                r.timed_out = true;
                break;
            }
            // Rounded up: with 0.4 ms left, poll waits 1 ms instead of spinning on a timeout of 0.
            wait_ms = int(left * 1000) + 1;
        }
        bool watch_dir = plan.signal_number && !plan.signal_dir.empty() && !signal_sent;
        if (watch_dir) {
            if (count_entries(plan.signal_dir) >= plan.signal_at_entries) {
                kill(pid, plan.signal_number);
                signal_sent = true;
            } else if (wait_ms < 0 || wait_ms > 1) {
                // New entries in the folder wake no descriptor, so poll may sleep 1 ms at most
                // before the next count.
                wait_ms = 1;
            }
        }
        struct pollfd p[3];
        int n = 0;
        // Places of the descriptors in p, or -1 for one already closed; p is packed without gaps.
        int io = -1, oo = -1, eo = -1;
        if (fin >= 0) { io = n; p[n++] = {fin, POLLOUT, 0}; }
        if (out_open) { oo = n; p[n++] = {out[0], POLLIN, 0}; }
        if (err_open) { eo = n; p[n++] = {err[0], POLLIN, 0}; }
        // A timeout or an interrupted poll goes back to the top, where the time limit and the
        // folder are looked at again.
        if (poll(p, nfds_t(n), wait_ms) <= 0) continue;
        if (io >= 0 && p[io].revents) {
            ssize_t w = write(fin, plan.input.data() + sent, plan.input.size() - sent);
            if (w > 0) sent += size_t(w);
            // A program that stops reading early makes the write fail, as SIGPIPE is ignored; the
            // rest of the input is then dropped and the run goes on.
            if (w < 0 || sent == plan.input.size()) {
                close(fin);
                fin = -1;
            }
        }
        if (oo >= 0 && p[oo].revents) {
            // A pseudo-terminal reports the end as an error (EIO) once the
            // program has closed its side; either way the output is over.
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, size_t(k)); else out_open = false;
            if (plan.signal_number && !signal_sent && plan.signal_dir.empty()) {
                int lines = 0;
                // The whole output is searched again after each read, since a marker can be split
                // between two reads. One counts only when its line is complete: "done > A", a line
                // feed and "done > B" make 1.
                for (size_t at = r.out.find("done > "); at != std::string::npos; at = r.out.find("done > ", at + 1))
                    if (r.out.find('\n', at) != std::string::npos) lines++;
                if (lines >= plan.signal_at_done) {
                    kill(pid, plan.signal_number);
                    signal_sent = true;
                }
            }
        }
        if (eo >= 0 && p[eo].revents) {
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, size_t(k)); else err_open = false;
        }
    }
    // Must come before waitpid: a program that closed its outputs but still reads its input needs
    // this end of input to finish.
    if (fin >= 0) close(fin);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

std::string make_temp_dir(const std::string &tag)
{
    std::string tmpl = (fs::temp_directory_path() / ("halvorn-" + tag + "-XXXXXX")).string();
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy. On
    // failure the result is "".
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) return "";
    return std::string(b.data());
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A missing file gives the same empty string as an empty one; callers that care ask file_exists
// first, as pack_key does for tracks.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    // Closed before the test, so that an error in flushing the last bytes counts as well.
    f.close();
    return bool(f);
}

bool file_exists(const std::string &path) { return fs::exists(path); }

std::vector<std::string> list_files(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the list directly. A missing
    // folder gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    size_t at = 0;
    // A final line feed starts no further line, but empty lines inside are kept: "a", two line
    // feeds, "b" and a line feed give "a", "" and "b".
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

std::string unhex(const std::string &hex)
{
    std::string out;
    // The high digit waiting for its partner, or -1. Other characters are skipped even between two
    // digits, so "4 8" is the one byte 0x48; an odd last digit is dropped.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else { out.push_back(char(hi * 16 + v)); hi = -1; }
    }
    return out;
}

std::string hexdump(const std::string &bytes)
{
    std::string out;
    // Two digits, a space and the terminator fill the four bytes. The loop's unsigned char keeps
    // 0xff from being widened to a negative int.
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

HeldRun start_held_at_first_write(const RunPlan &plan)
{
    HeldRun held;
    int in[2];
    if (pipe(in) != 0) {
        held.why = "no pipe";
        return held;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(in[0]);
        close(in[1]);
        close(null);
        if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0) _exit(126);
        for (const std::string &e : plan.env) putenv(strdup(e.c_str()));
        signal(SIGTERM, SIG_DFL);
        if (plan.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {rlim_t(plan.file_size_limit), rlim_t(plan.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // Asked for last, so that the setup above runs untraced and the successful exec gives the
        // first stop.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
        exec_extractor(plan);
    }
    close(in[0]);
    // The dialogue's answers are a few bytes: the pipe holds them all.
    if (write(in[1], plan.input.data(), plan.input.size()) != ssize_t(plan.input.size())) held.why = "input";
    close(in[1]);
    int st = 0;
    // The first stop is the exec; from there on every system call stops.
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
        held.why = WIFEXITED(st) && WEXITSTATUS(st) == 125 ? "ptrace is not permitted here" : "no exec stop";
        return held;
    }
    // TRACESYSGOOD marks system call stops with bit 0x80, which tells them from a real SIGTRAP.
    // EXITKILL ends the child if the test program dies while holding it.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void *)(intptr_t)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int pass = 0; // a signal for the program, handed on
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(intptr_t)pass) != 0 || waitpid(pid, &st, 0) != pid ||
            !WIFSTOPPED(st)) {
            held.why = "the run ended before its first write";
            return held;
        }
        pass = 0;
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            // The stop was for a signal, not a system call. Unless it is passed to the next
            // PTRACE_SYSCALL, the program would never receive it.
            pass = WSTOPSIG(st);
            continue;
        }
        struct __ptrace_syscall_info info;
        memset(&info, 0, sizeof info);
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) <= 0) {
            // A stopped child would stay behind, so it is killed and reaped before the refusal is
            // returned.
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            held.why = "PTRACE_GET_SYSCALL_INFO is not supported";
            return held;
        }
        // Each call stops at entry and at exit; breaking at the entry means that the writev has
        // not run yet.
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_writev) break;
    }
    held.pid = pid;
    return held;
}

// Call it only when the start gave a real pid, since kill with -1 addresses every process the user
// may signal. It must run on the thread that started the run, as ptrace obeys only the tracer.
RunResult finish_held(const HeldRun &held, int signal_number, double time_limit)
{
    RunResult r;
    pid_t pid = held.pid;
    // Sent while stopped, the signal waits until the run goes on.
    if (signal_number) kill(pid, signal_number);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int st = 0;
    for (;;) {
        // WNOHANG returns 0 while the program runs, which leaves room to check the time limit
        // every 2 ms or so.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid && (WIFEXITED(st) || WIFSIGNALED(st))) break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9 > time_limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.timed_out = true;
            break;
        }
        usleep(2000);
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

std::string shell_arg(const std::string &s)
{
    std::string q = "'";
    // A quote cannot stand inside single quotes, so the word is closed, an escaped quote added and
    // the word reopened: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The redirection is appended as text, so of a list such as "a; b" it covers only b.
bool shell_ok(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Standard error is not captured and the exit status is dropped; a failed popen gives "" like a
// silent command.
std::string shell_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool chdman(const std::string &args) { return shell_ok("chdman " + args); }

#ifdef HALVORN_TEST_CACHE
namespace {

// The inputs that make a CHD: the options, then the input file and, for a
// CUE sheet, every track file it names (beside the sheet). False when a
// named file is not there: chdman is then run as it stands.
bool pack_key(const std::string &input, const std::string &options, std::string *key)
{
    std::string in = read_file(input), all = options + '\n' + sha_hex(in);
    if (input.size() > 4 && input.compare(input.size() - 4, 4, ".cue") == 0) {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0: the folder is then "" and
        // tracks count from the current folder.
        std::string folder = input.substr(0, input.rfind('/') + 1);
        for (const std::string &line : lines_of(in)) {
            size_t at = line.find("FILE \"");
            if (at == std::string::npos) continue;
            size_t end = line.find('"', at + 6);
            if (end == std::string::npos) return false;
            // FILE, the space and the quote are 6 characters: in FILE "a.bin" the closing quote is
            // at 11, so 11 - 0 - 6 = 5 characters are the name.
            std::string track = folder + line.substr(at + 6, end - at - 6);
            if (!file_exists(track)) return false;
            all += '\n' + sha_hex(read_file(track));
        }
    }
    *key = sha_hex(all);
    return true;
}

} // namespace
#endif

bool chdman_createcd(const std::string &input, const std::string &output, const std::string &options)
{
    const std::string pack = "createcd -f " + options + " -i " + shell_arg(input) + " -o ";
#ifndef HALVORN_TEST_CACHE
    // Built outside the test program (bench/'s tools): no cache.
    return chdman(pack + shell_arg(output));
#else
    std::string key;
    if (!pack_key(input, options, &key)) return chdman(pack + shell_arg(output));
    const std::string cache = HALVORN_TEST_CACHE, kept = cache + "/" + key + ".chd";
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    // One process packs while the others that need the same CHD wait on
    // the lock, then copy what it kept.
    int lock = open((cache + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return chdman(pack + shell_arg(output));
    bool ok = flock(lock, LOCK_EX) == 0;
    // Looked up only under the lock, as another process may have packed the same CHD during the
    // wait.
    if (ok && !file_exists(kept)) {
        // Packed under another name and then renamed, so that a broken-off run leaves no partial
        // CHD under the name the cache trusts.
        ok = chdman(pack + shell_arg(kept + ".part")) && rename((kept + ".part").c_str(), kept.c_str()) == 0;
    }
    // Closing releases the lock. The copy needs none, as a kept CHD is complete and is not packed
    // again while it exists.
    close(lock);
    return ok && std::filesystem::copy_file(kept, output, std::filesystem::copy_options::overwrite_existing, ec);
#endif
}

std::string sha_hex(const std::string &bytes)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        // High half first: 0xa7 gives "a" and then "7". The 32 bytes of the digest make 64 digits.
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}
