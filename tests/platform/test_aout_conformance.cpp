// The SDL_Aout conformance suite, run against a tiny output of this test:
// once as written (every check passes) and once per seeded fault (the check
// that should catch it fails with the fault's message).

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "aout_conformance.h"
#include "platform/sdl_aout.h"

namespace {

enum class Fault {
    None,
    StartsUnpaused,       // open starts the writer running
    WrongUserdata,        // the callback gets another user data
    TwoWriters,           // two threads call back
    CallsFromCaller,      // unpause calls back on the caller's thread
    IgnoresPause,         // pause does nothing
    CloseLeavesWriter,    // close returns without stopping the writer
    RefusalLeavesThread,  // a refused open leaves its thread running
};

// Pace of the tiny writer: one 256-byte chunk every 5 ms.
constexpr int kChunkBytes = 256;
constexpr auto kChunkPeriod = std::chrono::milliseconds(5);

// Private state, constructed in the object's opaque block.
struct Tiny {
    Fault fault = Fault::None;
    std::mutex mutex;
    std::condition_variable wake;
    bool paused = true;  // guarded by mutex
    bool quit = false;   // guarded by mutex
    SDL_AudioSpec spec{};  // written by open before the writers start
    std::vector<std::thread> writers;  // caller's thread only
};

Tiny *tiny(SDL_Aout *aout)
{
    return static_cast<Tiny *>(aout->opaque);
}

void writer_loop(Tiny *t)
{
    std::vector<uint8_t> buf(kChunkBytes);
    std::unique_lock<std::mutex> lock(t->mutex);
    while (!t->quit) {
        if (t->paused) {
            t->wake.wait(lock, [t] { return !t->paused || t->quit; });
            continue;
        }
        const SDL_AudioSpec spec = t->spec;
        lock.unlock();
        void *userdata = t->fault == Fault::WrongUserdata ? static_cast<void *>(&buf) : spec.userdata;
        spec.callback(userdata, buf.data(), (int)buf.size());
        lock.lock();
        t->wake.wait_for(lock, kChunkPeriod, [t] { return t->quit; });
    }
}

void stop_writers(Tiny *t)
{
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->quit = true;
    }
    t->wake.notify_all();
    for (auto &w : t->writers)
        w.join();
    t->writers.clear();
    t->quit = false;
    t->paused = true;
}

int tiny_open(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    Tiny *t = tiny(aout);
    t->spec = *desired;
    if (desired->channels == 0) {  // what this output refuses
        if (t->fault == Fault::RefusalLeavesThread)
            t->writers.emplace_back(writer_loop, t);  // paused until freed
        return -1;
    }
    t->paused = t->fault != Fault::StartsUnpaused;
    t->writers.emplace_back(writer_loop, t);
    if (t->fault == Fault::TwoWriters)
        t->writers.emplace_back(writer_loop, t);
    if (obtained) {
        *obtained = *desired;
        obtained->padding = 0;
    }
    return 0;
}

void tiny_pause(SDL_Aout *aout, int pause_on)
{
    Tiny *t = tiny(aout);
    if (t->fault == Fault::IgnoresPause && pause_on)
        return;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->paused = pause_on != 0;
    }
    t->wake.notify_all();
    if (t->fault == Fault::CallsFromCaller && !pause_on) {
        uint8_t buf[kChunkBytes];
        t->spec.callback(t->spec.userdata, buf, (int)sizeof(buf));
    }
}

void tiny_close(SDL_Aout *aout)
{
    if (tiny(aout)->fault != Fault::CloseLeavesWriter)
        stop_writers(tiny(aout));
}

void tiny_free(SDL_Aout *aout)
{
    stop_writers(tiny(aout));
    tiny(aout)->~Tiny();
    SDL_AoutFreeInternal(aout);
}

SDL_Aout *tiny_create(Fault fault)
{
    SDL_Aout *aout = SDL_AoutAlloc(sizeof(Tiny));
    if (!aout)
        return nullptr;
    new (aout->opaque) Tiny();
    tiny(aout)->fault = fault;
    aout->open_audio = tiny_open;
    aout->pause_audio = tiny_pause;
    aout->close_audio = tiny_close;
    aout->free = tiny_free;
    return aout;
}

kxtest::AoutConformance tiny_conformance(Fault fault)
{
    kxtest::AoutConformance c;
    c.create = [fault] { return tiny_create(fault); };
    c.desired.freq = 48000;
    c.desired.format = AUDIO_S16SYS;
    c.desired.channels = 2;
    c.desired.samples = 512;
    SDL_AudioSpec refused = c.desired;
    refused.channels = 0;
    c.refused = refused;
    c.stop_within = std::chrono::milliseconds(100);
    c.quiet_period = std::chrono::milliseconds(150);
    return c;
}

kxtest::AoutConformance conforming()
{
    return tiny_conformance(Fault::None);
}

}  // namespace

KX_AOUT_CONFORMANCE_TESTS(TinyAoutConformance, conforming)

namespace {

// The failure messages a check reports on this thread.
std::vector<std::string> failures_of(void (*check)(const kxtest::AoutConformance &),
                                     const kxtest::AoutConformance &c)
{
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check(c);
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); i++)
        if (results.GetTestPartResult(i).failed())
            messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

struct FaultCase {
    const char *name;
    Fault fault;
    void (*check)(const kxtest::AoutConformance &);
    const char *message;
};

TEST(AoutConformanceSuite, EachSeededFaultIsCaught)
{
    const FaultCase cases[] = {
        {"starts unpaused", Fault::StartsUnpaused, kxtest::aout_check_silent_until_unpaused,
         "before the first unpause"},
        {"wrong user data", Fault::WrongUserdata, kxtest::aout_check_one_writer_thread, "wrong user data"},
        {"two writers", Fault::TwoWriters, kxtest::aout_check_one_writer_thread, "more than one thread"},
        {"calls from the caller", Fault::CallsFromCaller, kxtest::aout_check_one_writer_thread,
         "on the caller's thread"},
        {"ignores pause", Fault::IgnoresPause, kxtest::aout_check_pause_stops_callbacks, "went on while paused"},
        {"close leaves the writer", Fault::CloseLeavesWriter, kxtest::aout_check_none_after_close,
         "after close returned"},
        {"refusal leaves a thread", Fault::RefusalLeavesThread, kxtest::aout_check_refused_open_leaves_no_thread,
         "left a thread running"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> failures = failures_of(c.check, tiny_conformance(c.fault));
        bool caught = false;
        for (const auto &f : failures)
            caught = caught || f.find(c.message) != std::string::npos;
        EXPECT_TRUE(caught) << "expected a failure containing \"" << c.message << "\", got "
                            << failures.size() << " failure(s)";

        // The same check passes on the output without the fault.
        EXPECT_TRUE(failures_of(c.check, tiny_conformance(Fault::None)).empty());
    }
}

TEST(AoutConformanceSuite, RefusedCheckIsSkippedWithoutARefusedConfiguration)
{
    kxtest::AoutConformance c = tiny_conformance(Fault::None);
    c.refused.reset();
    EXPECT_TRUE(failures_of(kxtest::aout_check_refused_open_leaves_no_thread, c).empty());
}

}  // namespace
