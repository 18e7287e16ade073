/*
 * Exercises the player message queue, with a second thread for the blocking get. A fresh queue is
 * initialised in SetUp and destroyed in TearDown; it begins aborted, so a test has to start it
 * before a put is accepted. Messages with an object point at one shared token whose release
 * function just counts, and ownership is checked by comparing that count with the number of
 * objects that should be gone. The tests also look into the queue's own counters and list to check
 * the state after a call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/ff_error.h"
#include "engine/ff_msg_queue.h"
#include "engine_support.h"
#include "kxtest.h"

namespace {

using namespace std::chrono_literals;
using enginetest::queued;

std::atomic<int> g_released{0};
int g_token;  // stands for an owned object; release only counts

// Installed as free_l. The check proves that the queue hands over obj itself and not the message
// that carries it.
void count_release(void *obj)
{
    EXPECT_EQ(obj, &g_token);
    g_released++;
}

PlayerMessage message(int what, bool with_obj = false, int param1 = 0)
{
    // Zeroing leaves obj and free_l null, so a message without an object adds nothing to
    // g_released.
    PlayerMessage msg = {};
    msg.what = what;
    msg.param1 = param1;
    if (with_obj) {
        msg.obj = &g_token;
        msg.free_l = count_release;
    }
    return msg;
}

class MsgQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is global and outlives the fixture, so a count from the previous test would
        // otherwise leak into this one.
        g_released = 0;
        ASSERT_EQ(ffp_msg_queue_init(&q), 0);
    }
    // Also runs after a test that destroyed the queue itself, so such a test has to initialise it
    // again.
    void TearDown() override { ffp_msg_queue_destroy(&q); }

    // Started queue without the FFP_MSG_FLUSH that start puts.
    void start_empty()
    {
        ffp_msg_queue_start(&q);
        PlayerMessage flush;
        // An ASSERT in a helper returns from the helper alone: on failure the calling test is
        // marked failed but goes on.
        ASSERT_EQ(ffp_msg_queue_get(&q, &flush, 0), 1);
        ASSERT_EQ(flush.what, FFP_MSG_FLUSH);
    }

    PlayerMessageQueue q;
};

TEST_F(MsgQueue, StartsAbortedSoNothingIsQueuedBeforeTheFirstStart)
{
    PlayerMessage msg = message(1, true);
    EXPECT_EQ(ffp_msg_queue_put(&q, &msg), FFP_ERR_FAILED);
    // A refused put still consumes the object, so a caller must not release it after a failure.
    EXPECT_EQ(g_released, 1);
    PlayerMessage out;
    // An aborted queue answers with the error, which a taker can tell from the 0 of an empty,
    // running queue.
    EXPECT_EQ(ffp_msg_queue_get(&q, &out, 0), FFP_ERR_FAILED);
}

TEST_F(MsgQueue, FirstInFirstOutWithOwnershipMovingToTheTaker)
{
    start_empty();
    for (int i = 1; i <= 5; i++) {
        PlayerMessage msg = message(i, i == 3, i * 10);
        ASSERT_EQ(ffp_msg_queue_put(&q, &msg), 0);
    }
    for (int i = 1; i <= 5; i++) {
        PlayerMessage out;
        ASSERT_EQ(ffp_msg_queue_get(&q, &out, 0), 1);
        EXPECT_EQ(out.what, i);
        EXPECT_EQ(out.param1, i * 10);
        EXPECT_EQ(out.next, nullptr);
        EXPECT_EQ(out.obj != nullptr, i == 3);
        ffp_msg_release_obj(&out);
        EXPECT_EQ(out.obj, nullptr);
    }
    // Exactly one release, by the taker. If the get had released the object too, the count would
    // be 2.
    EXPECT_EQ(g_released, 1);
    PlayerMessage out;
    EXPECT_EQ(ffp_msg_queue_get(&q, &out, 0), 0);
}

TEST_F(MsgQueue, NodesAreRecycled)
{
    start_empty();
    // Read after start_empty, whose flush message has already passed through the queue, so that
    // its node is not counted.
    int alloc_before = q.alloc_count;
    for (int i = 0; i < 1000; i++) {
        PlayerMessage msg = message(7);
        ASSERT_EQ(ffp_msg_queue_put(&q, &msg), 0);
        PlayerMessage out;
        ASSERT_EQ(ffp_msg_queue_get(&q, &out, 0), 1);
    }
    // Put and get alternate, so one node at a time is in use: at most 1 allocation, and the other
    // 999 of the 1000 puts reuse a node.
    EXPECT_LE(q.alloc_count - alloc_before, 1);
    EXPECT_GE(q.recycle_count, 999);
}

TEST_F(MsgQueue, RemoveDropsOneCodeAndKeepsTheTailRight)
{
    // The removed code sits at both ends, everywhere, at the tail, at the head, nowhere, and in an
    // empty queue. For {1, 2, 1} the removal leaves {2} with 3 - 1 = 2 releases, and the later put
    // makes it {2, 99}.
    struct Case {
        std::vector<int> queued;
        int remove;
        std::vector<int> left;
    } cases[] = {
        {{1, 2, 1}, 1, {2}},
        {{1, 1, 1}, 1, {}},
        {{2, 1}, 1, {2}},
        {{1, 2}, 1, {2}},
        {{2, 3}, 1, {2, 3}},
        {{}, 1, {}},
    };
    for (const Case &c : cases) {
        ffp_msg_queue_flush(&q);
        start_empty();
        // Has to follow the flush: what the previous case left, such as the 2 of {1, 2, 1},
        // carries an object that the flush releases.
        g_released = 0;
        for (int what : c.queued) {
            PlayerMessage msg = message(what, true);
            ffp_msg_queue_put(&q, &msg);
        }
        ffp_msg_queue_remove(&q, c.remove);
        // A put after the removal must land at the end.
        PlayerMessage tail = message(99);
        ffp_msg_queue_put(&q, &tail);
        std::vector<int> expected = c.left;
        expected.push_back(99);
        std::vector<int> got;
        for (const auto &m : queued(&q))
            got.push_back(m.what);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(q.count, (int)expected.size());
        EXPECT_EQ(g_released, (int)(c.queued.size() - c.left.size()));
    }
}

TEST_F(MsgQueue, RemoveOnAnAbortedQueueDoesNothing)
{
    start_empty();
    PlayerMessage msg = message(1);
    ffp_msg_queue_put(&q, &msg);
    ffp_msg_queue_abort(&q);
    ffp_msg_queue_remove(&q, 1);
    // The message outlives both calls: abort keeps what is queued, and remove leaves an aborted
    // queue alone.
    EXPECT_EQ(q.count, 1);
}

TEST_F(MsgQueue, FlushStartAndDestroyReleaseEveryObject)
{
    start_empty();
    for (int i = 0; i < 3; i++) {
        PlayerMessage msg = message(i, true);
        ffp_msg_queue_put(&q, &msg);
    }
    ffp_msg_queue_flush(&q);
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(q.count, 0);

    for (int i = 0; i < 2; i++) {
        PlayerMessage msg = message(FFP_MSG_PREPARED, true);
        ffp_msg_queue_put(&q, &msg);
    }
    ffp_msg_queue_abort(&q);
    // A restart drops what an earlier session left and begins with a flush.
    ffp_msg_queue_start(&q);
    // The 3 from the flush plus the 2 that waited in the aborted queue.
    EXPECT_EQ(g_released, 5);
    auto left = queued(&q);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].what, FFP_MSG_FLUSH);

    PlayerMessage msg = message(5, true);
    ffp_msg_queue_put(&q, &msg);
    ffp_msg_queue_destroy(&q);
    // Destroy releases the message still queued, 5 + 1 = 6.
    EXPECT_EQ(g_released, 6);
    ASSERT_EQ(ffp_msg_queue_init(&q), 0);  // for TearDown
}

TEST_F(MsgQueue, BlockedGetWakesForAPutAndForAnAbort)
{
    struct Case {
        bool abort;
        int result;
    } cases[] = {{false, 1}, {true, FFP_ERR_FAILED}};
    for (const Case &c : cases) {
        ffp_msg_queue_flush(&q);
        start_empty();
        // 42 marks a get that has not returned yet.
        std::atomic<int> result{42};
        std::thread getter([&] {
            PlayerMessage out;
            result = ffp_msg_queue_get(&q, &out, 1);
        });
        // Gives the getter time to enter the blocking get, where the result has to stay 42.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(result, 42);
        if (c.abort) {
            ffp_msg_queue_abort(&q);
        } else {
            PlayerMessage msg = message(3);
            ffp_msg_queue_put(&q, &msg);
        }
        EXPECT_TRUE(kxtest::wait_until([&] { return result != 42; }, enginetest::kWait));
        getter.join();
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(MsgQueue, CountAndNullArguments)
{
    start_empty();
    for (int what : {1, 2, 1}) {
        PlayerMessage msg = message(what);
        ffp_msg_queue_put(&q, &msg);
    }
    EXPECT_EQ(ffp_msg_queue_count(&q, 1), 2);
    // -1 counts messages of all codes, while 1 matches two of the three.
    EXPECT_EQ(ffp_msg_queue_count(&q, -1), 3);
    PlayerMessage out;
    EXPECT_EQ(ffp_msg_queue_put(nullptr, &out), FFP_ERR_FAILED);
    EXPECT_EQ(ffp_msg_queue_put(&q, nullptr), FFP_ERR_FAILED);
    EXPECT_EQ(ffp_msg_queue_get(nullptr, &out, 1), FFP_ERR_FAILED);
    EXPECT_EQ(ffp_msg_queue_get(&q, nullptr, 1), FFP_ERR_FAILED);
    // These two calls return nothing to compare; coming back without a crash is the check.
    ffp_msg_release_obj(nullptr);
    ffp_msg_queue_destroy(nullptr);
}

}  // namespace
