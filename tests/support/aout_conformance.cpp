/*
 * Drives one audio output at a time through open, unpause, control, close and free, and judges it
 * by two things: counters that its fill callback raises, and the process's thread count. A Harness
 * publishes its record in g_current and puts fill_callback into the spec it opens; each check then
 * compares the counters across a sleep or a bounded wait. Since g_current is one pointer for the
 * whole process, two Harness objects must not live at once. A failed ASSERT ends a check early,
 * and the Harness destructor still frees the output.
 */
#include "aout_conformance.h"

#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "kxtest.h"

namespace kxtest {
namespace {

// What the fill callback saw during one check.
struct CallbackRecord {
    std::atomic<int> calls{0};
    // Nonzero while a callback is between entry and exit; read right after close or free to catch
    // one still running.
    std::atomic<int> in_callback{0};
    std::atomic<int> wrong_userdata{0};
    std::atomic<int> bad_buffer{0};
    // Not atomic: open() sets it before the output gets the spec, so before a callback of that
    // open can read it.
    uint8_t silence = 0;

    std::mutex mutex;
    std::set<std::thread::id> threads;  // guarded by mutex
};

// The record of the running check. The callback finds it here rather than
// through its user data, so that a wrong user data is counted instead of
// followed. Cleared only after the output is freed, so a conforming output
// never calls back into a record that has gone.
std::atomic<CallbackRecord *> g_current{nullptr};

void fill_callback(void *userdata, uint8_t *buf, int len)
{
    CallbackRecord *record = g_current.load();
    if (!record)
        return;
    // Raised before calls, so a callback that has been counted is already marked as running.
    record->in_callback++;
    record->calls++;
    if (userdata != record)
        record->wrong_userdata++;
    // A missing or empty buffer is counted and left untouched; otherwise the whole length is
    // filled, so the output plays silence.
    if (!buf || len <= 0)
        record->bad_buffer++;
    else
        memset(buf, record->silence, (size_t)len);
    {
        // The set keeps one entry per distinct thread, so a size of 1 after many calls means a
        // single writer.
        std::lock_guard<std::mutex> lock(record->mutex);
        record->threads.insert(std::this_thread::get_id());
    }
    record->in_callback--;
}

// One output under test, freed (writer joined) before its record goes.
class Harness {
public:
    explicit Harness(const std::function<SDL_Aout *()> &create)
    {
        // Published before the factory runs, so that an output calling back as early as its
        // creation is counted too.
        g_current.store(&record_);
        aout_ = create ? create() : nullptr;
    }
    ~Harness()
    {
        free_output();
        g_current.store(nullptr);
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    SDL_Aout *aout() const { return aout_; }
    CallbackRecord &record() { return record_; }
    const SDL_AudioSpec &obtained() const { return obtained_; }

    // Takes the spec by value: the caller's copy keeps its own callback and user data. A negative
    // result is a refusal.
    int open(SDL_AudioSpec spec)
    {
        spec.callback = fill_callback;
        spec.userdata = &record_;
        record_.silence = spec.silence;
        return SDL_AoutOpenAudio(aout_, &spec, &obtained_);
    }
    void free_output() { SDL_AoutFreeP(&aout_); }

    int calls() const { return record_.calls.load(); }
    bool wait_for_calls(int at_least, std::chrono::milliseconds within)
    {
        // Tests for at least, not equal, because the writer can make several calls between two
        // looks at the counter.
        return wait_until([&] { return calls() >= at_least; }, within);
    }

private:
    CallbackRecord record_;
    SDL_Aout *aout_ = nullptr;
    SDL_AudioSpec obtained_{};
};

// Accepts a count below the baseline, since a thread that was alive when it was taken may have
// ended meanwhile.
bool threads_back_to(int baseline, std::chrono::milliseconds within)
{
    return wait_until([&] { return process_thread_count() <= baseline; }, within);
}

}  // namespace

namespace {

// Uses the error_code overloads, so a failure ends the loop instead of throwing and the count so
// far is returned: 0 if the directory cannot be opened.
int task_count()
{
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        count++;
    return count;
}

}  // namespace

int process_thread_count()
{
    // ThreadSanitizer starts a helper thread of its own at the first thread
    // creation: one thread made and joined here has it counted in every
    // baseline.
    static const bool helpers_started = [] {
        // Written by the helper thread and read after join, which orders the two accesses.
        pid_t tid = 0;
        std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
        // A joined thread leaves /proc/self/task a moment after the join
        // returns (on a busy machine, and always under the target's
        // user-mode emulator): a baseline taken before then would count it.
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        wait_until([&] { return access(task.c_str(), F_OK) != 0; }, std::chrono::milliseconds(1000));
        return true;
    }();
    (void)helpers_started;
    return task_count();
}

void aout_check_silent_until_unpaused(const AoutConformance &c)
{
    Harness h(c.create);
    ASSERT_NE(h.aout(), nullptr) << "the factory made no output";
    ASSERT_GE(h.open(c.desired), 0) << "open_audio refused the desired spec";

    // An output that starts playing on open is caught here: with the default quiet period, the
    // counter must still be 0 after 300 ms.
    std::this_thread::sleep_for(c.quiet_period);
    EXPECT_EQ(h.calls(), 0) << "fill callback ran before the first unpause";

    SDL_AoutPauseAudio(h.aout(), 0);
    EXPECT_TRUE(h.wait_for_calls(1, c.first_callback_within))
        << "no fill callback within " << c.first_callback_within.count() << " ms of the unpause";
    SDL_AoutCloseAudio(h.aout());
}

void aout_check_one_writer_thread(const AoutConformance &c)
{
    Harness h(c.create);
    ASSERT_NE(h.aout(), nullptr) << "the factory made no output";
    ASSERT_GE(h.open(c.desired), 0) << "open_audio refused the desired spec";
    EXPECT_GT(h.obtained().freq, 0) << "obtained spec not completed";
    EXPECT_GT(h.obtained().channels, 0) << "obtained spec not completed";

    SDL_AoutPauseAudio(h.aout(), 0);
    // Several calls on each side of the controls give the thread set more than one sample to
    // compare.
    constexpr int kCallsBeforeControls = 3;
    ASSERT_TRUE(h.wait_for_calls(kCallsBeforeControls, c.first_callback_within))
        << "no fill callback within " << c.first_callback_within.count() << " ms of the unpause";

    // Control calls come from the engine's threads while the writer runs;
    // the writer must go on calling back afterwards.
    SDL_AoutFlushAudio(h.aout());
    SDL_AoutSetStereoVolume(h.aout(), 0.5f, 0.5f);
    SDL_AoutSetPlaybackRate(h.aout(), 1.5f);
    SDL_AoutSetPlaybackVolume(h.aout(), 0.5f);
    SDL_AoutSetDefaultLatencySeconds(h.aout(), 0.1);
    (void)SDL_AoutGetLatencySeconds(h.aout());
    // Back to normal speed, so the wait below does not run at the changed rate.
    SDL_AoutSetPlaybackRate(h.aout(), 1.0f);
    // Read after the last control call, so only later callbacks satisfy the wait: if 5 were
    // counted by now, it waits for 8.
    const int after_controls = h.calls();
    EXPECT_TRUE(h.wait_for_calls(after_controls + kCallsBeforeControls, c.first_callback_within))
        << "fill callbacks stopped after flush, volume and rate requests";
    SDL_AoutCloseAudio(h.aout());

    CallbackRecord &r = h.record();
    // Declared after h, so it is released before the Harness frees the output; a writer still in
    // its callback needs this mutex to finish and be joined.
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.threads.size(), 1u) << "fill callbacks ran on more than one thread";
    EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u) << "fill callback ran on the caller's thread";
    EXPECT_EQ(r.wrong_userdata.load(), 0) << "fill callback got a wrong user data";
    EXPECT_EQ(r.bad_buffer.load(), 0) << "fill callback got no buffer or no length";
}

void aout_check_pause_stops_callbacks(const AoutConformance &c)
{
    Harness h(c.create);
    ASSERT_NE(h.aout(), nullptr) << "the factory made no output";
    ASSERT_GE(h.open(c.desired), 0) << "open_audio refused the desired spec";
    SDL_AoutPauseAudio(h.aout(), 0);
    ASSERT_TRUE(h.wait_for_calls(1, c.first_callback_within))
        << "no fill callback within " << c.first_callback_within.count() << " ms of the unpause";

    SDL_AoutPauseAudio(h.aout(), 1);
    // The grace time passes before the count is taken. With the defaults, calls up to 500 ms after
    // the pause are allowed, and the count at 500 ms must still hold at 800 ms.
    std::this_thread::sleep_for(c.stop_within);
    const int paused_at = h.calls();
    std::this_thread::sleep_for(c.quiet_period);
    EXPECT_EQ(h.calls(), paused_at) << "fill callbacks went on while paused";

    SDL_AoutPauseAudio(h.aout(), 0);
    // One more than the paused count, so calls made before the pause cannot satisfy it.
    EXPECT_TRUE(h.wait_for_calls(paused_at + 1, c.first_callback_within)) << "no fill callback after resuming";
    SDL_AoutCloseAudio(h.aout());
}

// Opens the output with the desired spec and waits for its first callback.
static void open_and_start(Harness &h, const AoutConformance &c)
{
    // A failed ASSERT returns from this helper only, which is why its callers test HasFatalFailure
    // before going on.
    ASSERT_NE(h.aout(), nullptr) << "the factory made no output";
    ASSERT_GE(h.open(c.desired), 0) << "open_audio refused the desired spec";
    SDL_AoutPauseAudio(h.aout(), 0);
    ASSERT_TRUE(h.wait_for_calls(1, c.first_callback_within))
        << "no fill callback within " << c.first_callback_within.count() << " ms of the unpause";
}

void aout_check_none_after_close(const AoutConformance &c)
{
    Harness h(c.create);
    // Taken after the factory and before open, so a thread that the factory starts is not held
    // against close.
    const int baseline = process_thread_count();
    open_and_start(h, c);
    if (::testing::Test::HasFatalFailure())
        return;

    SDL_AoutCloseAudio(h.aout());
    // Checked before the sleep, which would give a late callback time to finish and go unnoticed.
    EXPECT_EQ(h.record().in_callback.load(), 0) << "a fill callback was running when close returned";
    const int closed_at = h.calls();
    std::this_thread::sleep_for(c.quiet_period);
    EXPECT_EQ(h.calls(), closed_at) << "fill callbacks after close returned";
    EXPECT_TRUE(threads_back_to(baseline, c.stop_within)) << "the writer thread outlived close";
}

void aout_check_none_after_free(const AoutConformance &c)
{
    Harness h(c.create);
    const int baseline = process_thread_count();
    open_and_start(h, c);
    if (::testing::Test::HasFatalFailure())
        return;

    // The output is still open and playing here, so free has to stop the writer without a close
    // before it.
    h.free_output();
    EXPECT_EQ(h.aout(), nullptr);
    EXPECT_EQ(h.record().in_callback.load(), 0) << "a fill callback was running when free returned";
    const int freed_at = h.calls();
    std::this_thread::sleep_for(c.quiet_period);
    EXPECT_EQ(h.calls(), freed_at) << "fill callbacks after free returned";
    EXPECT_TRUE(threads_back_to(baseline, c.stop_within)) << "the writer thread outlived free";
}

void aout_check_refused_open_leaves_no_thread(const AoutConformance &c)
{
    // An empty function and an empty optional both test false; past this point at least one of
    // them is set.
    if (!c.create_refusing && !c.refused)
        GTEST_SKIP() << "no refused configuration given for this output";
    Harness h(c.create_refusing ? c.create_refusing : c.create);
    ASSERT_NE(h.aout(), nullptr) << "the factory made no output";
    const int baseline = process_thread_count();

    // The refusing factory wins when both are given, and its output gets the desired spec.
    // Otherwise refused holds a value, because the skip above took the case with neither.
    const int ret = h.open(c.create_refusing ? c.desired : *c.refused);
    EXPECT_LT(ret, 0) << "open_audio accepted a spec it should refuse";
    EXPECT_TRUE(threads_back_to(baseline, c.stop_within)) << "a refused open left a thread running";

    // An output that kept part of the refused spec could start calling back on this unpause.
    SDL_AoutPauseAudio(h.aout(), 0);
    std::this_thread::sleep_for(c.quiet_period);
    EXPECT_EQ(h.calls(), 0) << "fill callback ran after a refused open";
}

}  // namespace kxtest
