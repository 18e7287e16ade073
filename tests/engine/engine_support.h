/*
 * Helpers of the engine tests: a recording message loop for players, the
 * queue's contents, the process's thread count.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ff_player.h"
#include "headless_pipeline.h"
#include "engine/zuqplayer.h"
#include "engine/zuqplayer_internal.h"

namespace enginetest {

using namespace std::chrono_literals;

// Bound of every wait in these tests.
constexpr std::chrono::milliseconds kWait = 5000ms;
// Bound of a loop's wait at a closed gate: longer than any test keeps it shut.
constexpr std::chrono::milliseconds kGateWait = 60000ms;

struct Msg {
    int what;
    int param1;
    int param2;
};

// Messages queued right now, first first.
std::vector<Msg> queued(PlayerMessageQueue *q);

// Entries of /proc/self/task.
int thread_count();
// Waits (bounded) until the thread count is at most n; returns the last count.
int wait_thread_count_at_most(int n);

// A host message loop that follows the loop contract and records what it
// receives. The player finds its recorder through its weak handle. While the
// gate is closed the loop waits before each get (bounded by kWait), so a
// test can pump by hand or keep messages queued; the wait is bounded by
// kGateWait.
class LoopRecorder {
public:
    static int loop(void *mp);

    void open_gate();
    void close_gate();
    // The loop leaves early (dropping its reference) after a message with
    // this code; -1: only an aborted queue ends it.
    void end_on(int what);

    std::vector<Msg> messages();
    int count(int what);
    int loops_started();
    int loops_ended();
    std::vector<std::string> thread_names();
    // The time the last loop saw its get return a negative result.
    std::chrono::steady_clock::time_point last_abort_seen();
    // Whether the last loop's own release freed the player.
    bool last_release_freed();

    // Bounded wait for a condition on the recorder (evaluated under its lock).
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
    }

    // For wait predicates (lock held).
    int started_l() const { return started_; }
    int ended_l() const { return ended_; }
    int count_l(int what) const;

private:
    int run(ZuqPlayer *mp);

    std::mutex mutex_;
    std::condition_variable cv_;
    bool gate_open_ = true;
    int end_on_ = -1;
    std::vector<Msg> messages_;
    std::vector<std::string> names_;
    int started_ = 0;
    int ended_ = 0;
    bool freed_by_loop_ = false;
    std::chrono::steady_clock::time_point abort_seen_;
};

// A code no engine part posts: tests use it to mark their own messages.
constexpr int kTestMessage = 54321;

// A player whose weak handle is a recorder, on the headless pipeline (so a
// prepare builds a real session; its input never opens). Destruction shuts
// the player down, drops the test's reference and waits for the loops to end.
class TestPlayer {
public:
    explicit TestPlayer(bool gate_open = true, const kxtest::HeadlessOptions &options = {});
    ~TestPlayer();
    TestPlayer(const TestPlayer &) = delete;
    TestPlayer &operator=(const TestPlayer &) = delete;

    ZuqPlayer *mp() const { return mp_; }
    FFPlayer *ffp() const { return mp_->ffplayer; }
    LoopRecorder &rec() { return rec_; }
    // Gives up the test's reference without shutting down.
    void drop_reference() { zuqmp_dec_ref_p(&mp_); }

    // State 2 with the queue running: data source set and prepared.
    void prepare();
    // The same with url as the data source; the result of the prepare.
    int prepare(const std::string &url);
    // Pumps by hand (gate closed) until the queue is empty; returns what the
    // pump handed over.
    std::vector<Msg> pump();
    // Forces a state, as if the transport had led there.
    void force_state(int state);

private:
    LoopRecorder rec_;
    std::shared_ptr<kxtest::HeadlessRecord> outputs_ = std::make_shared<kxtest::HeadlessRecord>();
    ZuqPlayer *mp_ = nullptr;
};

}  // namespace enginetest
