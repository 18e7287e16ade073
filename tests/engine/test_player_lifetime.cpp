/*
 * Checks who frees a player and its message thread, and what a stop followed by a new prepare
 * carries over. The message loop holds a reference of its own, so the player is freed by whichever
 * side lets go last, and both orders are played out. The tests follow the loop through a recorder
 * that reports when it started, ended and received a message, and in some of them a gate holds it
 * back until the test opens it. Thread counts are compared with a baseline to find a thread that
 * stayed behind.
 */
#include <gtest/gtest.h>

#include "engine/ff_error.h"
#include "engine/ff_log.h"
#include "engine_support.h"
#include "kxtest.h"

namespace {

using enginetest::TestPlayer;
using enginetest::thread_count;
using enginetest::wait_thread_count_at_most;

TEST(PlayerLifetime, LastReferenceDroppedOnTheMessageThread)
{
    const int baseline = thread_count();
    kxtest::LogCapture log;
    {
        // The gate starts closed, so the loop cannot handle the ending message before the test has
        // dropped its reference.
        TestPlayer player(false);
        player.rec().end_on(enginetest::kTestMessage);
        player.prepare();
        ASSERT_TRUE(player.rec().wait([](auto &r) { return r.started_l() == 1; }));
        ffp_post_msg(player.ffp(), enginetest::kTestMessage);
        player.drop_reference();  // the loop's reference is now the only one
        player.rec().open_gate();
        ASSERT_TRUE(player.rec().wait([](auto &r) { return r.ended_l() == 1; }));
        EXPECT_TRUE(player.rec().last_release_freed());
        // Exactly one line with ref=0: the count reached zero once.
        EXPECT_EQ(log.count(FFP_LOG_TAG, "zuqmp_dec_ref(): ref=0"), 1u);
    }
    // The thread ends after the player is gone and frees its own record.
    EXPECT_EQ(wait_thread_count_at_most(baseline), baseline);
}

TEST(PlayerLifetime, LastReferenceDroppedByTheHostJoinsTheThread)
{
    const int baseline = thread_count();
    kxtest::LogCapture log;
    {
        TestPlayer player;
        player.prepare();
        ASSERT_TRUE(player.rec().wait([](auto &r) { return r.started_l() == 1; }));
        zuqmp_shutdown(player.mp());  // as the host's release does
        ASSERT_TRUE(player.rec().wait([](auto &r) { return r.ended_l() == 1; }));
        EXPECT_FALSE(player.rec().last_release_freed());
        // The loop has ended and returned its reference, yet the host's keeps the player alive
        // until drop_reference.
        EXPECT_EQ(log.count(FFP_LOG_TAG, "zuqmp_dec_ref(): ref=0"), 0u);
        player.drop_reference();
        EXPECT_EQ(log.count(FFP_LOG_TAG, "zuqmp_dec_ref(): ref=0"), 1u);
    }
    EXPECT_EQ(wait_thread_count_at_most(baseline), baseline);
}

TEST(PlayerLifetime, FiftyStopPrepareCyclesKeepTheThreadCount)
{
    TestPlayer player;
    ASSERT_EQ(zuqmp_set_data_source(player.mp(), "file:///a.mp4"), 0);
    // Taken with the player created but not yet prepared, so the threads of a cycle come on top of
    // it.
    const int baseline = thread_count();
    constexpr int kCycles = 50;
    constexpr int kThreadsPerCycle = 3;
    for (int i = 0; i < kCycles; i++) {
        ASSERT_EQ(zuqmp_prepare_async(player.mp()), 0) << i;
        // The counters run on across cycles, hence i + 1. Waiting for the start, and for the end
        // after the stop, keeps two cycles from overlapping.
        ASSERT_TRUE(player.rec().wait([i](auto &r) { return r.started_l() == i + 1; })) << i;
        ASSERT_EQ(zuqmp_stop(player.mp()), 0) << i;
        ASSERT_TRUE(player.rec().wait([i](auto &r) { return r.ended_l() == i + 1; })) << i;
        // At most this cycle's message thread and its session's read and
        // refresh threads: nothing accumulates from earlier cycles.
        EXPECT_LE(wait_thread_count_at_most(baseline + kThreadsPerCycle), baseline + kThreadsPerCycle) << i;
    }
    EXPECT_EQ(player.rec().loops_started(), kCycles);
    for (const auto &name : player.rec().thread_names())
        EXPECT_EQ(name, "ff_msg_loop");
    zuqmp_shutdown(player.mp());
    player.drop_reference();
    EXPECT_EQ(wait_thread_count_at_most(baseline), baseline);
}

TEST(PlayerLifetime, StalePreparedIsDroppedByTheNextPrepare)
{
    TestPlayer player(false);
    player.prepare();
    ASSERT_TRUE(player.rec().wait([](auto &r) { return r.started_l() == 1; }));
    // Posted while the gate is closed, so it is still queued when the player stops.
    ffp_post_msg(player.ffp(), FFP_MSG_PREPARED);
    ASSERT_EQ(zuqmp_stop(player.mp()), 0);
    player.rec().open_gate();
    ASSERT_TRUE(player.rec().wait([](auto &r) { return r.ended_l() == 1; }));

    ASSERT_EQ(zuqmp_prepare_async(player.mp()), 0);
    // The flush opens the new session. Waiting for it and then for an empty queue gives a leftover
    // FFP_MSG_PREPARED the chance to arrive before its count is checked.
    ASSERT_TRUE(player.rec().wait([](auto &r) { return r.count_l(FFP_MSG_FLUSH) == 1; }));
    ASSERT_TRUE(kxtest::wait_until(
        [&] { return ffp_msg_queue_count(&player.ffp()->msg_queue, -1) == 0; }, enginetest::kWait));
    EXPECT_EQ(player.rec().count(FFP_MSG_PREPARED), 0);
    // A stale message would have moved the state on to MP_STATE_PREPARED.
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_ASYNC_PREPARING);
}

TEST(PlayerLifetime, StaleSeekDoesNotHoldThePosition)
{
    TestPlayer player(false);
    player.prepare();
    ffp_post_msg(player.ffp(), FFP_MSG_PREPARED);
    player.pump();
    ASSERT_EQ(zuqmp_get_state(player.mp()), MP_STATE_PREPARED);
    ASSERT_EQ(zuqmp_seek_to(player.mp(), 7000), 0);
    ffp_post_msg(player.ffp(), FFP_MSG_COMPLETED);
    player.pump();
    // While the seek is pending the position reads its target, even after completion.
    ASSERT_EQ(zuqmp_get_current_position(player.mp()), 7000);
    ASSERT_EQ(zuqmp_stop(player.mp()), 0);
    player.rec().open_gate();
    ASSERT_TRUE(player.rec().wait([](auto &r) { return r.ended_l() == 1; }));

    ASSERT_EQ(zuqmp_prepare_async(player.mp()), 0);
    // The new prepare clears the pending seek; if seek_req survived, this would still read 7000.
    EXPECT_EQ(zuqmp_get_current_position(player.mp()), 0);
    EXPECT_EQ(player.mp()->seek_req, 0);
    EXPECT_EQ(player.mp()->restart, 0);
    EXPECT_EQ(player.mp()->restart_from_beginning, 0);
}

TEST(PlayerLifetime, MessageThreadThatCannotStart)
{
    // Without a message-loop function no "ff_msg_loop" can run.
    ZuqPlayer *mp = zuqmp_create(nullptr);
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(zuqmp_set_data_source(mp, "file:///a.mp4"), 0);
    EXPECT_EQ(zuqmp_prepare_async(mp), FFP_ERR_NOMEM);
    EXPECT_EQ(zuqmp_get_state(mp), MP_STATE_ERROR);
    // The reference meant for the message loop has been given back, leaving the creator's.
    EXPECT_EQ(mp->ref_count.load(), 1);
    EXPECT_EQ(mp->msg_thread, nullptr);
    PlayerMessage msg = {};
    EXPECT_EQ(ffp_msg_queue_put(&mp->ffplayer->msg_queue, &msg), FFP_ERR_FAILED);  // aborted
    // The failed prepare left the error state, from which another prepare is refused.
    EXPECT_EQ(zuqmp_prepare_async(mp), FFP_ERR_STATE);
    // Drops the last reference and also clears the caller's pointer.
    zuqmp_dec_ref_p(&mp);
    EXPECT_EQ(mp, nullptr);
}

TEST(PlayerLifetime, ReferencesCount)
{
    ZuqPlayer *mp = zuqmp_create(nullptr);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->ref_count.load(), 1);
    zuqmp_inc_ref(mp);
    zuqmp_inc_ref(mp);
    EXPECT_EQ(mp->ref_count.load(), 3);
    zuqmp_dec_ref(mp);
    zuqmp_dec_ref(mp);
    EXPECT_EQ(mp->ref_count.load(), 1);
    // The setter returns the previous value: null at first, then the address stored here. That
    // address serves just as a recognisable value.
    EXPECT_EQ(zuqmp_set_weak_thiz(mp, &mp), nullptr);
    EXPECT_EQ(zuqmp_set_weak_thiz(mp, nullptr), &mp);
    EXPECT_EQ(zuqmp_get_weak_thiz(mp), nullptr);
    zuqmp_dec_ref_p(&mp);
}

}  // namespace
