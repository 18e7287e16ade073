#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/sdl_mutex.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_timer.h"

// The wall clock as the library reads it: while g_wall_clock_lag_s is set,
// that many seconds behind the kernel's, as when the device's clock is set
// forward just after a deadline was taken from it. The monotonic clocks and
// the kernel's own timekeeping are untouched.
namespace {
std::atomic<int64_t> g_wall_clock_lag_s{0};

template <typename Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    static auto fn = real<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    const int ret = fn(clock, ts);
    if (ret == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec -= (time_t)g_wall_clock_lag_s.load();
    return ret;
}

extern "C" int gettimeofday(struct timeval *tv, void *tz)
{
    static auto fn = real<int (*)(struct timeval *, void *)>("gettimeofday");
    const int ret = fn(tv, tz);
    if (ret == 0)
        tv->tv_sec -= (time_t)g_wall_clock_lag_s.load();
    return ret;
}

namespace {

int64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct CondPair {
    SDL_Mutex *mutex = SDL_CreateMutex();
    SDL_Cond *cond = SDL_CreateCond();
    ~CondPair()
    {
        SDL_DestroyCondP(&cond);
        SDL_DestroyMutexP(&mutex);
        EXPECT_EQ(cond, nullptr);
        EXPECT_EQ(mutex, nullptr);
    }
};

TEST(Mutex, NullHandles)
{
    EXPECT_EQ(SDL_LockMutex(nullptr), -1);
    EXPECT_EQ(SDL_UnlockMutex(nullptr), -1);
    EXPECT_EQ(SDL_CondSignal(nullptr), -1);
    EXPECT_EQ(SDL_CondBroadcast(nullptr), -1);
    CondPair p;
    EXPECT_EQ(SDL_CondWait(nullptr, p.mutex), -1);
    EXPECT_EQ(SDL_CondWait(p.cond, nullptr), -1);
    EXPECT_EQ(SDL_CondWaitTimeout(nullptr, p.mutex, 10), -1);
    EXPECT_EQ(SDL_CondWaitTimeout(p.cond, nullptr, 10), -1);
    SDL_DestroyMutex(nullptr);
    SDL_DestroyCond(nullptr);
    SDL_DestroyMutexP(nullptr);
    SDL_DestroyCondP(nullptr);
    SDL_Mutex *none = nullptr;
    SDL_DestroyMutexP(&none);
}

TEST(CondWaitTimeout, SignalledReturnsZero)
{
    CondPair p;
    bool ready = false;
    std::thread signaller([&] {
        SDL_Delay(20);
        SDL_LockMutex(p.mutex);
        ready = true;
        SDL_CondSignal(p.cond);
        SDL_UnlockMutex(p.mutex);
    });
    SDL_LockMutex(p.mutex);
    int ret = 0;
    int64_t start = mono_us();
    // Bounded: at most a few spurious wake-ups within five seconds.
    while (!ready && mono_us() - start < 5000000)
        ret = SDL_CondWaitTimeout(p.cond, p.mutex, 5000);
    SDL_UnlockMutex(p.mutex);
    signaller.join();
    EXPECT_TRUE(ready);
    EXPECT_EQ(ret, 0);
}

TEST(CondWaitTimeout, TimesOutAfterTheFullTime)
{
    CondPair p;
    for (uint32_t ms : {1u, 15u, 120u, 1000u}) {
        SDL_LockMutex(p.mutex);
        int64_t start = mono_us();
        int ret = SDL_CondWaitTimeout(p.cond, p.mutex, ms);
        int64_t waited = mono_us() - start;
        // The mutex is held again: unlocking it must succeed.
        EXPECT_EQ(SDL_UnlockMutex(p.mutex), 0);
        EXPECT_EQ(ret, 1) << ms;
        EXPECT_GE(waited, (int64_t)ms * 1000) << ms;
        EXPECT_LT(waited, (int64_t)ms * 1000 + 500000) << ms;
    }
}

// A wait takes its deadline from the monotonic clock: with the wall clock a
// day ahead of where the library read it, a wait lasts its full time, where
// a deadline on the wall clock would have passed already and the wait
// ended at once. Nothing signals it, so nothing can end it early but a
// wrong deadline (load only lengthens it).
TEST(CondWaitTimeout, AWallClockStepDoesNotEndTheWait)
{
    CondPair p;
    constexpr uint32_t kWaitMs = 300;
    g_wall_clock_lag_s = 86400;
    SDL_LockMutex(p.mutex);
    const int64_t start = mono_us();
    const int ret = SDL_CondWaitTimeout(p.cond, p.mutex, kWaitMs);
    const int64_t waited = mono_us() - start;
    SDL_UnlockMutex(p.mutex);
    g_wall_clock_lag_s = 0;
    EXPECT_EQ(ret, 1);
    EXPECT_GE(waited, (int64_t)kWaitMs * 1000) << "the wait ended by the wall clock";
}

TEST(CondWaitTimeout, ZeroTimesOutAtOnce)
{
    CondPair p;
    SDL_LockMutex(p.mutex);
    int64_t start = mono_us();
    EXPECT_EQ(SDL_CondWaitTimeout(p.cond, p.mutex, 0), 1);
    EXPECT_LT(mono_us() - start, 100000);
    SDL_UnlockMutex(p.mutex);
}

// The deadline's nanoseconds carry into the next second when the clock reads
// between 999.0 and 999.9 ms into a second and the wait asks for 1 ms more:
// without the carry the deadline holds 1,000,000,000 ns or more, which the
// timed wait refuses.
TEST(CondWaitTimeout, DeadlineCarriesIntoTheNextSecond)
{
    // The window is 0.9 ms of every second: a busy machine may take the CPU
    // away just then, so the search goes on, second after second, until one
    // wait started inside it (at most kSearchUs; about a second when idle).
    constexpr int64_t kSearchUs = 20000000;
    CondPair p;
    int carried = 0;
    const int64_t search_start = mono_us();
    while (carried == 0 && mono_us() - search_start < kSearchUs) {
        struct timespec now;
        do {
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_nsec < 999000000L || now.tv_nsec >= 999900000L) && mono_us() - search_start < kSearchUs);
        SDL_LockMutex(p.mutex);
        struct timespec before;
        clock_gettime(CLOCK_MONOTONIC, &before);
        int64_t start = mono_us();
        int ret = SDL_CondWaitTimeout(p.cond, p.mutex, 1);
        int64_t waited = mono_us() - start;
        SDL_UnlockMutex(p.mutex);
        // Only a wait that began inside the window tells: one that was
        // pushed past it by the scheduler asked for no carry.
        if (before.tv_sec != now.tv_sec || before.tv_nsec >= 999900000L)
            continue;
        EXPECT_EQ(ret, 1);
        EXPECT_GE(waited, 1000);
        EXPECT_LT(waited, 200000);
        carried++;
    }
    EXPECT_GT(carried, 0) << "never caught the clock near the end of a second";
}

void on_signal(int) {}

TEST(Delay, SleepsAtLeastTheTimeAskedThroughSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::atomic<bool> done{false};
    pthread_t sleeper = pthread_self();
    int64_t waited = 0;
    std::thread sleeper_thread([&] {
        sleeper = pthread_self();
        int64_t start = mono_us();
        SDL_Delay(200);
        waited = mono_us() - start;
        done = true;
    });
    SDL_Delay(5);
    for (int i = 0; i < 100 && !done; i++) {
        pthread_kill(sleeper_thread.native_handle(), SIGUSR1);
        SDL_Delay(3);
    }
    sleeper_thread.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(waited, 200000);
    EXPECT_LT(waited, 2000000);
    (void)sleeper;
}

TEST(Tick, MonotonicCoarseMilliseconds)
{
    uint64_t first = SDL_GetTickHR();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    uint64_t expect = (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    // The coarse clock steps every few ms: never assert exact deltas.
    EXPECT_LE(first, expect);
    EXPECT_LT(expect - first, 50u);
    uint64_t prev = first;
    for (int i = 0; i < 1000; i++) {
        uint64_t now = SDL_GetTickHR();
        ASSERT_GE(now, prev);
        prev = now;
    }
    SDL_Delay(30);
    EXPECT_GE(SDL_GetTickHR() - first, 20u);
}

}  // namespace
