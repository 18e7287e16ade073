#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>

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

TEST(Stubs, ErrorTextIsEmptyAndEnvironmentUnset)
{
    ASSERT_NE(SDL_GetError(), nullptr);
    EXPECT_STREQ(SDL_GetError(), "");
    EXPECT_EQ(SDL_getenv("SDL_AUDIO_CHANNELS"), nullptr);
    EXPECT_EQ(SDL_getenv("PATH"), nullptr);
}

}  // namespace
