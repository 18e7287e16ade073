#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sdl_stdinc.h"
#include "platform/sdl_thread.h"

namespace {

struct NameProbe {
    std::string os_name;
    std::string record_name;
    SDL_Thread *thread = nullptr;
};

int probe_names(void *data)
{
    auto *probe = static_cast<NameProbe *>(data);
    char buf[64] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    probe->os_name = buf;
    probe->record_name = probe->thread->name;
    return 7;
}

TEST(Thread, NamesAreKeptInTheRecordAndCutForTheOs)
{
    struct Case {
        size_t length;
        size_t record;  // characters kept in the record
        size_t os;      // characters the OS thread name gets
    } cases[] = {{5, 5, 5}, {15, 15, 15}, {16, 16, 15}, {30, 30, 15}, {31, 30, 15}, {40, 30, 15}};
    for (const auto &c : cases) {
        std::string name;
        for (size_t i = 0; i < c.length; i++)
            name += char('a' + i % 26);
        SDL_Thread thread;
        memset(&thread, 0xa5, sizeof(thread));
        NameProbe probe;
        probe.thread = &thread;
        ASSERT_EQ(SDL_CreateThreadEx(&thread, probe_names, &probe, name.c_str()), &thread) << c.length;
        int status = 0;
        ASSERT_EQ(SDL_WaitThread(&thread, &status), 0);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(probe.record_name, name.substr(0, c.record)) << c.length;
        EXPECT_EQ(probe.os_name, name.substr(0, c.os)) << c.length;
        EXPECT_EQ(strlen(thread.name), c.record);
    }
}

int return_arg(void *data)
{
    return *static_cast<int *>(data);
}

TEST(Thread, ResultsReachTheStatus)
{
    for (int value : {0, 1, -1, 123456, -2147483647 - 1}) {
        SDL_Thread thread;
        int arg = value;
        ASSERT_NE(SDL_CreateThreadEx(&thread, return_arg, &arg, "ret"), nullptr);
        int status = 42;
        ASSERT_EQ(SDL_WaitThread(&thread, &status), 0);
        EXPECT_EQ(status, value);
    }
    // Without a status address the join still happens.
    SDL_Thread thread;
    int arg = 5;
    ASSERT_NE(SDL_CreateThreadEx(&thread, return_arg, &arg, "ret"), nullptr);
    EXPECT_EQ(SDL_WaitThread(&thread, nullptr), 0);
}

// A thread that joins itself: the join fails (EDEADLK) and must leave the
// status where it was, since the record's result is not the thread's yet.
struct SelfJoin {
    SDL_Thread record;
    std::promise<void> started;  // set once the record holds the handle
    int join_result = 0;
    int status = -77;
};

int join_self(void *data)
{
    auto *self = static_cast<SelfJoin *>(data);
    self->started.get_future().wait();
    self->join_result = SDL_WaitThread(&self->record, &self->status);
    return 5;
}

#if defined(__SANITIZE_THREAD__)
#define KX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX_THREAD_SANITIZER 1
#endif
#endif

TEST(Thread, AFailedJoinLeavesTheStatusAlone)
{
#if defined(KX_THREAD_SANITIZER)
    // The sanitizer forgets a thread at any join, a refused one included,
    // and then fails the real join after it.
    GTEST_SKIP() << "ThreadSanitizer takes a refused join for done";
#endif
    SelfJoin self;
    ASSERT_EQ(SDL_CreateThreadEx(&self.record, join_self, &self, "join_self"), &self.record);
    self.started.set_value();
    int status = 0;
    ASSERT_EQ(SDL_WaitThread(&self.record, &status), 0);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(self.join_result, EDEADLK);
    EXPECT_EQ(self.status, -77);
}

TEST(Thread, NullRecords)
{
    int arg = 0;
    EXPECT_EQ(SDL_CreateThreadEx(nullptr, return_arg, &arg, "x"), nullptr);
    int status = 99;
    EXPECT_EQ(SDL_WaitThread(nullptr, &status), 0);
    EXPECT_EQ(status, 99);
    EXPECT_EQ(SDL_DetachThread(nullptr), 0);
}

TEST(Thread, PriorityWithinThePolicy)
{
    // Under SCHED_OTHER min and max are both 0: every request succeeds.
    for (int priority : {0, 1, 2, -5})
        EXPECT_EQ(SDL_SetThreadPriority(priority), 0) << priority;
}

// Under SCHED_RR the range is real (1 to 99 on Linux): low, high and the
// midpoint land where asked, and the policy stays. Needs the right to use a
// real-time policy; skipped without it.
TEST(Thread, PriorityUnderRoundRobin)
{
    const int lo = sched_get_priority_min(SCHED_RR);
    const int hi = sched_get_priority_max(SCHED_RR);
    ASSERT_LT(lo, hi);
    int setup = 0;
    std::vector<std::pair<int, int>> seen;  // (policy, priority) per request
    std::thread worker([&] {
        struct sched_param param = {};
        param.sched_priority = lo;
        setup = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        if (setup != 0)
            return;
        for (int priority : {2, 0, 1, -5}) {
            int policy = -1;
            param = {};
            if (SDL_SetThreadPriority(priority) != 0 || pthread_getschedparam(pthread_self(), &policy, &param) != 0)
                policy = -1;
            seen.emplace_back(policy, param.sched_priority);
        }
    });
    worker.join();
    if (setup == EPERM)
        GTEST_SKIP() << "no permission for SCHED_RR";
    ASSERT_EQ(setup, 0);
    const int mid = lo + (hi - lo) / 2;
    const std::vector<std::pair<int, int>> expected = {
        {SCHED_RR, hi}, {SCHED_RR, lo}, {SCHED_RR, mid}, {SCHED_RR, mid}};
    EXPECT_EQ(seen, expected);
}

TEST(Stubs, ErrorTextIsEmptyAndEnvironmentUnset)
{
    ASSERT_NE(SDL_GetError(), nullptr);
    EXPECT_STREQ(SDL_GetError(), "");
    EXPECT_EQ(SDL_getenv("SDL_AUDIO_CHANNELS"), nullptr);
    EXPECT_EQ(SDL_getenv("PATH"), nullptr);
}

}  // namespace
