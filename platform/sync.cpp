// The processors this process may run on, on POSIX systems.
#ifndef _WIN32

#include "platform/sync.h"

#include <thread>

#ifdef __linux__
#include <sched.h>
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

#endif
