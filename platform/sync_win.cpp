// The worker pools' mutex and condition variable on Windows: slim
// reader/writer locks taken exclusively and condition variables that
// sleep on them.
#ifdef _WIN32

#include "platform/sync.h"

#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(void *), "SRWLOCK is one pointer");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void *), "CONDITION_VARIABLE is one pointer");

namespace {

PSRWLOCK srw(plat_mutex *m) { return reinterpret_cast<PSRWLOCK>(&m->word); }
PCONDITION_VARIABLE cv(plat_cond *c) { return reinterpret_cast<PCONDITION_VARIABLE>(&c->word); }

} // namespace

void plat_mutex::lock() { AcquireSRWLockExclusive(srw(this)); }
void plat_mutex::unlock() { ReleaseSRWLockExclusive(srw(this)); }
bool plat_mutex::try_lock() { return TryAcquireSRWLockExclusive(srw(this)) != 0; }

// std::unique_lock holds the mutex on entry and on return, as
// SleepConditionVariableSRW does with INFINITE: it cannot time out.
void plat_cond::wait(std::unique_lock<plat_mutex> &lock)
{
    SleepConditionVariableSRW(cv(this), srw(lock.mutex()), INFINITE, 0);
}
void plat_cond::notify_one() { WakeConditionVariable(cv(this)); }
void plat_cond::notify_all() { WakeAllConditionVariable(cv(this)); }

void plat_yield_to_main() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

int plat_usable_cpus()
{
    // The process's affinity mask covers its processor group, as many as
    // the pool could use.
    DWORD_PTR mine = 0, system = 0;
    int n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system))
        for (; mine; mine &= mine - 1) n++;
    if (n > 0) return n;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? int(info.dwNumberOfProcessors) : 1;
}

#endif
