// A mutex and a condition variable for the program's worker pools (the CHD
// reader's decoders, the PNG encoders, the manifest's hashers).
//
// Contract: plat_mutex is a BasicLockable (lock, unlock, try_lock) that
// std::unique_lock and std::lock_guard take; plat_cond waits on a
// std::unique_lock<plat_mutex> (wait(lock), wait(lock, pred)) and wakes
// with notify_one and notify_all, as std::condition_variable does,
// spurious wake-ups included. Neither is copied or moved.
//
// plat_usable_cpus gives the number of processors the process may run on
// (its affinity mask where the system has one), at least 1: the size of a
// worker pool.
//
// plat_yield_to_main lowers the calling thread's scheduling priority a
// little (Linux: its nice value up by 5; Windows: below normal), for a
// pool's worker whose work the main thread waits for less often than the
// workers wait for it: when every processor is taken, the main thread,
// which reads the disc and writes the files, is no longer preempted by
// the workers it feeds. It never fails: where the system refuses, the
// thread keeps its priority.
//
// On POSIX systems they are the standard library's own. On Windows,
// mingw-w64's standard library builds std::mutex and
// std::condition_variable on winpthreads, whose waits are kernel
// semaphores: a hand-over between two threads costs a system call each
// way, and under wine a round trip through the wine server (about 100 us
// against 10-15 us). Slim reader/writer locks and CONDITION_VARIABLE stay
// inside the process until a thread really has to sleep.
#pragma once

int plat_usable_cpus();
void plat_yield_to_main();

#ifndef _WIN32

#include <condition_variable>
#include <mutex>

using plat_mutex = std::mutex;
using plat_cond = std::condition_variable;

#else

#include <mutex>

// Each holds the one pointer-sized word of its Win32 object (SRWLOCK,
// CONDITION_VARIABLE), all zero bits being the unlocked or idle state, so
// that this header needs no <windows.h>.
struct plat_mutex {
    void *word = nullptr;
    plat_mutex() = default;
    plat_mutex(const plat_mutex &) = delete;
    plat_mutex &operator=(const plat_mutex &) = delete;
    void lock();
    void unlock();
    bool try_lock();
};

struct plat_cond {
    void *word = nullptr;
    plat_cond() = default;
    plat_cond(const plat_cond &) = delete;
    plat_cond &operator=(const plat_cond &) = delete;
    void wait(std::unique_lock<plat_mutex> &lock);
    template <class Pred> void wait(std::unique_lock<plat_mutex> &lock, Pred ready)
    {
        while (!ready())
            wait(lock);
    }
    void notify_one();
    void notify_all();
};

#endif
