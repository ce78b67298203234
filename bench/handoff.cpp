// Two threads handing a turn to each other N times under a lock and a
// condition variable, the way the CHD reader's worker and reading thread
// hand hunks over; prints the microseconds of one round trip. On Windows
// the same with SRW locks and Win32 condition variables beside it: under
// wine, winpthreads' mutexes and condition variables are semaphores of
// wine's server, while SRW locks wait in the process.
//   g++ -O2 -pthread bench/handoff.cpp            (Linux)
//   x86_64-w64-mingw32-g++-posix -O2 -static bench/handoff.cpp
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const int N = 20000;

double micros_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double std_round_trip()
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
        for (int i = 0; i < N; i++) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return turn == 1; });
            turn = 0;
            cv.notify_all();
        }
    });
    for (int i = 0; i < N; i++) {
        std::unique_lock<std::mutex> g(m);
        turn = 1;
        cv.notify_all();
        cv.wait(g, [&] { return turn == 0; });
    }
    other.join();
    return micros_since(start) / N;
}

#ifdef _WIN32
double srw_round_trip()
{
    SRWLOCK m = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    int turn = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
        for (int i = 0; i < N; i++) {
            AcquireSRWLockExclusive(&m);
            while (turn != 1) SleepConditionVariableSRW(&cv, &m, INFINITE, 0);
            turn = 0;
            WakeAllConditionVariable(&cv);
            ReleaseSRWLockExclusive(&m);
        }
    });
    for (int i = 0; i < N; i++) {
        AcquireSRWLockExclusive(&m);
        turn = 1;
        WakeAllConditionVariable(&cv);
        while (turn != 0) SleepConditionVariableSRW(&cv, &m, INFINITE, 0);
        ReleaseSRWLockExclusive(&m);
    }
    other.join();
    return micros_since(start) / N;
}
#endif

} // namespace

int main()
{
    printf("std::mutex and std::condition_variable: %.2f us per round trip\n", std_round_trip());
#ifdef _WIN32
    printf("SRW lock and CONDITION_VARIABLE: %.2f us per round trip\n", srw_round_trip());
#endif
    return 0;
}
