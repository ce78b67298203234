// The processors this process may run on, on POSIX systems.
#ifndef _WIN32

#include "platform/sync.h"

#include <thread>

#ifdef __linux__
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

int plat_usable_cpus()
{
#ifdef __linux__
    // The affinity mask, not the machine: under taskset or a container's
    // CPU set, threads beyond it would only take turns.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

void plat_yield_to_main()
{
#ifdef __linux__
    // Linux keeps a nice value per thread, named by its thread id; a value
    // of -1 is a valid priority, so errno tells a failure.
    constexpr int kLower = 5;
    id_t tid = id_t(syscall(SYS_gettid));
    errno = 0;
    int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, now + kLower < 19 ? now + kLower : 19);
#endif
}

#endif
