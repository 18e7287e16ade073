/*
 * Checks the player's state rules through its C calls: which calls each state allows, what each
 * returns, and when the state really moves. The table tests force a state onto a new player and
 * make one call, so no message loop is involved. The Pump tests take the loop's place: a call
 * queues a request, pump() performs it and returns what a host would have received, and the state
 * is read before and after. Since the media file is missing, the session's own error has to be
 * drained before a test posts engine messages such as FFP_MSG_PREPARED itself.
 */
#include <gtest/gtest.h>

#include <limits.h>

#include <functional>
#include <string>
#include <thread>

extern "C" {
#include "libavutil/log.h"
}

#include "engine/ff_error.h"
#include "engine/ff_log.h"
#include "engine/ff_session.h"
#include "engine_support.h"
#include "kxtest.h"

namespace {

using enginetest::Msg;
using enginetest::queued;
using enginetest::TestPlayer;

// The prepares here open a file that does not exist: the session's read
// thread ends with an error. Once that has been pumped, nothing but the test
// posts to the queue.
bool pump_until_error(TestPlayer &player)
{
    // Set once and never cleared, so an error followed by other messages in the same batch still
    // counts. Whatever else is pumped here is dropped.
    bool failed = false;
    return kxtest::wait_until([&] {
        for (const Msg &m : player.pump())
            failed = failed || m.what == FFP_MSG_ERROR;
        return failed;
    }, enginetest::kWait);
}

// One row of the call table. The predicate gets the state before the call, and a refused call must
// return FFP_ERR_STATE and leave that state alone.
struct Call {
    const char *name;
    std::function<int(ZuqPlayer *)> run;
    std::function<bool(int state)> allowed;
    int next_state;  // when allowed; -1 keeps the state
};

// Both ends are included: between(s, 3, 6) accepts 3, 4, 5 and 6 and refuses 2 and 7.
bool between(int state, int first, int last)
{
    return state >= first && state <= last;
}

// Start, pause and seek carry -1 because they only queue a request; the state moves later, when a
// pump performs it. The other three change the state before they return.
const Call kCalls[] = {
    {"set_data_source", [](ZuqPlayer *mp) { return zuqmp_set_data_source(mp, "file:///b.mp4"); },
     [](int s) { return s == MP_STATE_IDLE; }, MP_STATE_INITIALIZED},
    {"prepare_async", zuqmp_prepare_async,
     [](int s) { return s == MP_STATE_INITIALIZED || s == MP_STATE_STOPPED; }, MP_STATE_ASYNC_PREPARING},
    {"start", zuqmp_start, [](int s) { return between(s, 3, 6); }, -1},
    {"pause", zuqmp_pause, [](int s) { return between(s, 3, 6); }, -1},
    {"seek_to", [](ZuqPlayer *mp) { return zuqmp_seek_to(mp, 1234); }, [](int s) { return between(s, 3, 6); },
     -1},
    {"stop", zuqmp_stop, [](int s) { return between(s, 2, 7); }, MP_STATE_STOPPED},
};

TEST(PlayerStates, EveryCallInEveryState)
{
    for (const Call &call : kCalls) {
        // A new player for each pair keeps a queued request or a changed state from leaking into
        // the next one. Stepping an int relies on the state codes having no gaps.
        for (int state = MP_STATE_IDLE; state <= MP_STATE_END; state++) {
            SCOPED_TRACE(std::string(call.name) + " in state " + std::to_string(state));
            TestPlayer player;
            ASSERT_NE(player.mp(), nullptr);
            // Gives prepare_async something to open. It also means set_data_source runs with a
            // source already held, so its result shows that the state alone decides.
            ASSERT_EQ(zuqmp_set_data_source(player.mp(), "file:///a.mp4"), 0);
            player.force_state(state);

            int ret = call.run(player.mp());
            if (call.allowed(state)) {
                EXPECT_EQ(ret, 0);
                // Start in state 4 has next_state -1 and must still read 4, while stop in state 4
                // must read MP_STATE_STOPPED.
                EXPECT_EQ(zuqmp_get_state(player.mp()), call.next_state < 0 ? state : call.next_state);
            } else {
                EXPECT_EQ(ret, FFP_ERR_STATE);
                EXPECT_EQ(zuqmp_get_state(player.mp()), state);
            }
        }
    }
}

TEST(PlayerStates, PrepareStartsTheMessageThread)
{
    struct Case {
        int from;
    } cases[] = {{MP_STATE_INITIALIZED}, {MP_STATE_STOPPED}};
    for (const Case &c : cases) {
        TestPlayer player;
        zuqmp_set_data_source(player.mp(), "file:///a.mp4");
        player.force_state(c.from);
        ASSERT_EQ(zuqmp_prepare_async(player.mp()), 0);
        // The loop delivers on its own thread, so the flush has to be waited for before the
        // recorded messages are read.
        ASSERT_TRUE(player.rec().wait([](auto &r) { return r.count_l(FFP_MSG_FLUSH) == 1; }));
        EXPECT_EQ(player.rec().thread_names(), std::vector<std::string>{"ff_msg_loop"});
        // The restart's flush comes before the state change it announces.
        auto got = player.rec().messages();
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].what, FFP_MSG_FLUSH);
    }
}

TEST(PlayerStates, DataSourceIsSetOnce)
{
    TestPlayer player;
    // A refused null source leaves the player idle, which is why the next call can still succeed.
    // That one moves the state on, so the third is refused and the first URL stays.
    EXPECT_EQ(zuqmp_set_data_source(player.mp(), nullptr), FFP_ERR_FAILED);
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_IDLE);
    EXPECT_EQ(zuqmp_set_data_source(player.mp(), "file:///a.mp4"), 0);
    EXPECT_EQ(zuqmp_set_data_source(player.mp(), "file:///b.mp4"), FFP_ERR_STATE);
    EXPECT_STREQ(player.mp()->data_source.get(), "file:///a.mp4");
}

TEST(PlayerStates, MissingPlayerOrMessage)
{
    PlayerMessage msg;
    EXPECT_EQ(zuqmp_get_msg(nullptr, &msg, 0), FFP_ERR_FAILED);
    EXPECT_EQ(zuqmp_get_state(nullptr), MP_STATE_ERROR);
    EXPECT_EQ(zuqmp_is_playing(nullptr), 0);
    // These four share one signature and can sit in one list; the calls that take a further
    // argument cannot.
    for (auto *fn : {zuqmp_prepare_async, zuqmp_start, zuqmp_pause, zuqmp_stop})
        EXPECT_EQ(fn(nullptr), FFP_ERR_FAILED);
    EXPECT_EQ(zuqmp_get_loop(nullptr), 1);
    zuqmp_dec_ref(nullptr);
    zuqmp_dec_ref_p(nullptr);
    ZuqPlayer *none = nullptr;
    // A pointer to a null player is a separate case from the null pointer just above, and both
    // must be harmless.
    zuqmp_dec_ref_p(&none);
    zuqmp_shutdown(nullptr);

    TestPlayer player;
    EXPECT_EQ(zuqmp_get_msg(player.mp(), nullptr, 0), FFP_ERR_FAILED);
}

TEST(PlayerStates, IsPlayingInPreparedAndStarted)
{
    TestPlayer player;
    for (int state = MP_STATE_IDLE; state <= MP_STATE_END; state++) {
        player.force_state(state);
        // Prepared (3) counts as playing just as started (4) does, although no start was
        // requested.
        EXPECT_EQ(zuqmp_is_playing(player.mp()), state == 3 || state == 4) << state;
    }
}

// Brings the player to prepared without any playable media. No loop runs beside the test, so
// queued requests stay where they can be inspected until pump() is called.
class Pump : public ::testing::Test {
protected:
    // State 3 with the pump in the test's hands.
    void SetUp() override
    {
        ASSERT_NE(player.mp(), nullptr);
        player.prepare();
        ASSERT_EQ(zuqmp_get_state(player.mp()), MP_STATE_ASYNC_PREPARING);
        // The read thread's error must be out of the way before FFP_MSG_PREPARED is posted, or it
        // could turn up among a test's own messages. Pumping it leaves the state at preparing.
        ASSERT_TRUE(pump_until_error(player));
        ASSERT_EQ(zuqmp_get_state(player.mp()), MP_STATE_ASYNC_PREPARING);
        ffp_post_msg(player.ffp(), FFP_MSG_PREPARED);
        player.pump();
        ASSERT_EQ(zuqmp_get_state(player.mp()), MP_STATE_PREPARED);
    }

    std::vector<int> queued_codes()
    {
        std::vector<int> out;
        for (const Msg &m : queued(&player.ffp()->msg_queue))
            out.push_back(m.what);
        return out;
    }

    TestPlayer player{false};
};

// A new start or pause replaces those still waiting: three starts leave one FFP_REQ_START, and the
// pause then removes that too. Without this the pump would run outdated requests first.
TEST_F(Pump, StartsThenAPauseLeaveOnlyThePause)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zuqmp_start(player.mp()), 0);
    EXPECT_EQ(queued_codes(), std::vector<int>{FFP_REQ_START});
    ASSERT_EQ(zuqmp_pause(player.mp()), 0);
    EXPECT_EQ(queued_codes(), std::vector<int>{FFP_REQ_PAUSE});
}

TEST_F(Pump, TwoSeeksLeaveOneWithTheSecondTarget)
{
    ASSERT_EQ(zuqmp_seek_to(player.mp(), 1000), 0);
    ASSERT_EQ(zuqmp_seek_to(player.mp(), 5000), 0);
    auto left = queued(&player.ffp()->msg_queue);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].what, FFP_REQ_SEEK);
    EXPECT_EQ(left[0].param1, 5000);
}

TEST_F(Pump, PositionReadsTheSeekTargetUntilTheSeekCompletes)
{
    ASSERT_EQ(zuqmp_seek_to(player.mp(), 5000), 0);
    // The target is reported as soon as the seek is requested, before any pump has performed it.
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), 5000);
    // The request itself is performed by the pump and never handed over.
    EXPECT_TRUE(player.pump().empty());
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), 5000);

    // As the read thread does when it has sought: no seek is left waiting.
    if (player.ffp()->is)
        player.ffp()->is->seek_requested = 0;
    // The waiting flag is cleared first because a completion that finds it set keeps the position
    // at the target, as the next test shows.
    ffp_post_msg_args(player.ffp(), FFP_MSG_SEEK_COMPLETE, 5000, 0);
    auto got = player.pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].what, FFP_MSG_SEEK_COMPLETE);
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), 0);  // no session yet
}

// A later seek still waiting keeps the position at its target when an
// earlier one completes; a target beyond an int is the farthest one.
TEST_F(Pump, PositionHoldsTheLatestTargetAndNeverWraps)
{
    ASSERT_EQ(zuqmp_seek_to(player.mp(), 3000), 0);
    EXPECT_TRUE(player.pump().empty());
    ASSERT_EQ(zuqmp_seek_to(player.mp(), 8000), 0);
    // 3000 completes while 8000 waits in the engine (handed over first).
    ffp_post_msg_args(player.ffp(), FFP_MSG_SEEK_COMPLETE, 3000, 0);
    // The queue holds the 8000 request and then the completion of 3000. One pump performs the
    // first, which sets seek_requested, and hands over only the second, hence a size of 1.
    ASSERT_EQ(player.pump().size(), 1u);
    ASSERT_NE(player.ffp()->is, nullptr);
    EXPECT_EQ(player.ffp()->is->seek_requested.load(), 1);
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), 8000);

    // The message parameter is an int, so the target is clamped before it is queued. Where long
    // has 64 bits, plain narrowing would turn LONG_MAX into -1.
    ASSERT_EQ(zuqmp_seek_to(player.mp(), LONG_MAX), 0);
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), INT_MAX);
    auto left = queued(&player.ffp()->msg_queue);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back().what, FFP_REQ_SEEK);
    EXPECT_EQ(left.back().param1, INT_MAX);
}

// A target before the start is the start, as the engine takes it: the
// position never reads a negative time.
TEST_F(Pump, NegativeTargetIsTheStart)
{
    // The clamp applies to both the reported position and the queued request: -5000 becomes 0 in
    // each.
    ASSERT_EQ(zuqmp_seek_to(player.mp(), -5000), 0);
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), 0);
    auto left = queued(&player.ffp()->msg_queue);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back().what, FFP_REQ_SEEK);
    EXPECT_EQ(left.back().param1, 0);
}

TEST_F(Pump, RequestsNeverReachTheHost)
{
    std::vector<Msg> got;
    auto pump_into = [&] {
        for (const Msg &m : player.pump())
            got.push_back(m);
    };
    zuqmp_start(player.mp());
    pump_into();
    zuqmp_pause(player.mp());
    pump_into();
    zuqmp_seek_to(player.mp(), 10);
    // Queued behind the seek, this message can only come out once the pump has gone past the
    // request, so finding it last shows that the seek was consumed and not just left waiting.
    ffp_post_msg(player.ffp(), enginetest::kTestMessage);
    pump_into();
    int requests = 0;
    // The range test relies on the request codes lying between FFP_REQ_START and FFP_REQ_SEEK.
    for (const Msg &m : got)
        if (m.what >= FFP_REQ_START && m.what <= FFP_REQ_SEEK)
            requests++;
    EXPECT_EQ(requests, 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().what, enginetest::kTestMessage);
}

TEST_F(Pump, StartAfterCompletionRestarts)
{
    struct Case {
        bool seek_between;
        const char *line;
    } cases[] = {
        {false, "FFP_REQ_START: restart from beginning"},
        {true, "FFP_REQ_START: restart from seek pos"},
    };
    // The log level is shared by the whole process, so it is saved here and put back at the end.
    // The checks in between are EXPECTs, which do not return early and skip that.
    int level = av_log_get_level();
    ffp_global_init();
    av_log_set_level(AV_LOG_DEBUG);
    for (const Case &c : cases) {
        ffp_post_msg(player.ffp(), FFP_MSG_COMPLETED);
        player.pump();
        EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_COMPLETED);
        EXPECT_EQ(player.mp()->restart, 1);
        if (c.seek_between) {
            // The seek is pumped before the start is requested, so the start finds it already
            // performed and restarts from there, not from the beginning.
            zuqmp_seek_to(player.mp(), 3000);
            player.pump();
        }
        // Made anew for each case and after the seek, so the count covers this start alone.
        kxtest::LogCapture log;
        zuqmp_start(player.mp());
        player.pump();
        EXPECT_EQ(log.count(FFP_LOG_TAG, c.line), 1u) << c.line;
        // Both flags must be used up by the start; otherwise a later start without a completion
        // would restart again.
        EXPECT_EQ(player.mp()->restart, 0);
        EXPECT_EQ(player.mp()->restart_from_beginning, 0);
    }
    av_log_set_level(level);
}

TEST_F(Pump, StartOnTheFlyWithoutCompletion)
{
    int level = av_log_get_level();
    ffp_global_init();
    av_log_set_level(AV_LOG_DEBUG);
    kxtest::LogCapture log;
    // No completion has been pumped, so no restart is pending and the start takes the third path.
    zuqmp_start(player.mp());
    player.pump();
    EXPECT_EQ(log.count(FFP_LOG_TAG, "FFP_REQ_START: start on fly"), 1u);
    av_log_set_level(level);
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_STARTED);
    zuqmp_pause(player.mp());
    player.pump();
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_PAUSED);
}

TEST_F(Pump, StateChangesAreAnnounced)
{
    ffp_post_msg(player.ffp(), FFP_MSG_COMPLETED);
    auto got = player.pump();
    // The completion's state change is posted after the completion itself
    // was taken out, so it follows it.
    std::vector<int> codes;
    // Keeps just the two codes whose order matters, so other messages in the batch cannot break
    // the comparison.
    for (const Msg &m : got)
        if (m.what == FFP_MSG_STATE_CHANGED || m.what == FFP_MSG_COMPLETED)
            codes.push_back(m.what);
    EXPECT_EQ(codes, (std::vector<int>{FFP_MSG_COMPLETED, FFP_MSG_STATE_CHANGED}));
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_COMPLETED);
}

// The message moves the state only out of preparing: to prepared with the option at 1, to paused
// with it at 0. In a started or failed player it changes nothing, whatever the option says.
TEST(PlayerStates, PreparedOnlyMovesAPrepareInProgress)
{
    struct Case {
        int start_on_prepared;
        int state;     // when FFP_MSG_PREPARED is pumped
        int expected;
    } cases[] = {
        {1, MP_STATE_ASYNC_PREPARING, MP_STATE_PREPARED},
        {0, MP_STATE_ASYNC_PREPARING, MP_STATE_PAUSED},
        {1, MP_STATE_STARTED, MP_STATE_STARTED},
        {0, MP_STATE_STARTED, MP_STATE_STARTED},
        {0, MP_STATE_ERROR, MP_STATE_ERROR},
    };
    for (const Case &c : cases) {
        TestPlayer player(false);
        // Applied to the option field by the prepare.
        zuqmp_set_option_int(player.mp(), FFP_OPT_CATEGORY_PLAYER, "start-on-prepared", c.start_on_prepared);
        player.prepare();
        // The prepared message posted below is then the only one queued.
        ASSERT_TRUE(pump_until_error(player));
        // Forced after the prepare, which is allowed only from initialized or stopped and sets the
        // state itself.
        player.force_state(c.state);
        ffp_post_msg(player.ffp(), FFP_MSG_PREPARED);
        auto got = player.pump();
        EXPECT_EQ(zuqmp_get_state(player.mp()), c.expected) << c.start_on_prepared << " " << c.state;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().what, FFP_MSG_PREPARED);  // handed on in every state
    }
}

TEST(PlayerStates, BlockedGetReturnsPromptlyAfterStop)
{
    TestPlayer player;
    player.prepare();
    ASSERT_TRUE(player.rec().wait([](auto &r) { return r.count_l(FFP_MSG_STATE_CHANGED) >= 1; }));
    // Give the loop time to block in its get.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the stop, so the measured time covers the stop call as well as the wake-up of
    // the blocked loop.
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(zuqmp_stop(player.mp()), 0);  // allowed while preparing
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_STOPPED);
    // The loop must have ended before its last abort time is read, or that time might not be set
    // yet.
    ASSERT_TRUE(player.rec().wait([](auto &r) { return r.ended_l() == 1; }));
    auto took = player.rec().last_abort_seen() - before;
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

}  // namespace
