// The benchmark's timing launcher: runs one program once and reports how
// long the process itself took and how much memory it held at most, with
// no shell, pipe or timing tool of its own inside the figure.
//
// timeit [-i IN] [-o OUT] [-C DIR] -- PROGRAM [ARG...]
//   IN:  file fed to the program's standard input (default /dev/null)
//   OUT: file its standard output goes to (default /dev/null)
//   DIR: folder it runs in (default the current one); a relative PROGRAM
//        path is taken from the current folder
// The environment is passed on unchanged. Prints one line to standard
// output, "WALL_US PEAK_KB STATUS USER_US SYS_US": the wall time in
// microseconds from just before the fork to the return of wait4
// (monotonic clock), the program's peak resident set in kilobytes
// (ru_maxrss of wait4), its exit status (128 + the signal number when a
// signal ended it; 127 when it could not be started), and the processor
// time it spent in user and in system mode (microseconds, from wait4;
// counted in scheduler ticks, so only a rough split). Exit status of
// timeit: 0 when the line was printed, 2 on a usage error or when no
// process could be made.
//
// Built static, so that the copy of the launcher that the fork makes and
// the kernel counts into the program's peak stays a few hundred kilobytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// In the child: standard input and output from the files named, the
// folder changed, then the program. Only async-signal-safe calls.
[[noreturn]] void start(const char *in, const char *out, const char *dir, char **argv)
{
    int i = open(in, O_RDONLY);
    int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (i < 0 || o < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0) _exit(127);
    close(i);
    close(o);
    if (dir && chdir(dir) != 0) _exit(127);
    execvp(argv[0], argv);
    _exit(127);
}

} // namespace

int main(int argc, char **argv)
{
    const char *in = "/dev/null", *out = "/dev/null", *dir = nullptr;
    int a = 1;
    for (; a + 1 < argc && strcmp(argv[a], "--") != 0; a += 2) {
        if (strcmp(argv[a], "-i") == 0)
            in = argv[a + 1];
        else if (strcmp(argv[a], "-o") == 0)
            out = argv[a + 1];
        else if (strcmp(argv[a], "-C") == 0)
            dir = argv[a + 1];
        else
            break;
    }
    if (a >= argc || strcmp(argv[a], "--") != 0 || a + 1 >= argc) {
        fprintf(stderr, "usage: timeit [-i IN] [-o OUT] [-C DIR] -- PROGRAM [ARG...]\n");
        return 2;
    }
    char **prog = argv + a + 1;
    // A relative program path names a file from here, not from DIR.
    char resolved[4096];
    if (dir && strchr(prog[0], '/') && prog[0][0] != '/') {
        if (!realpath(prog[0], resolved)) return 2;
        prog[0] = resolved;
    }

    long long t0 = now_us();
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) start(in, out, dir, prog);
    int status = 0;
    struct rusage ru;
    pid_t w;
    do
        w = wait4(pid, &status, 0, &ru);
    while (w < 0 && errno == EINTR);
    long long t1 = now_us();
    if (w < 0) return 2;

    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    long long user = (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec;
    long long sys = (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec;
    printf("%lld %ld %d %lld %lld\n", t1 - t0, ru.ru_maxrss, code, user, sys);
    return 0;
}
