// The player API over real playback on the headless pipeline: what a host
// sees around the end of a clip, through the message pump.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/ff_player.h"
#include "engine_support.h"
#include "kxtest.h"

namespace {

using namespace std::chrono_literals;
using enginetest::Msg;
using enginetest::TestPlayer;

// Playing a clip through: only a bound against a hang, since a loaded or
// instrumented run plays slower.
constexpr auto kPlaythroughWait = 120s;
const char *const kClip = "e2e_h264_aac_2s.mp4";  // starts at 0, 2000 ms

// Waits until the host has received n messages with this code (within is
// stretched for an emulated target).
bool received(TestPlayer &player, int what, int n, std::chrono::milliseconds within)
{
    return player.rec().wait([&](enginetest::LoopRecorder &r) { return r.count_l(what) >= n; },
                             kxtest::scaled(within));
}

// The messages with this code, in order.
std::vector<Msg> of(TestPlayer &player, int what)
{
    std::vector<Msg> out;
    for (const Msg &m : player.rec().messages())
        if (m.what == what)
            out.push_back(m);
    return out;
}

// A start after completion plays the clip again from its start: a seek to
// 0, then the whole clip once more.
void start_plays_again_from_the_start(TestPlayer &player)
{
    const int seeks = player.rec().count(FFP_MSG_SEEK_COMPLETE);
    const int completions = player.rec().count(FFP_MSG_COMPLETED);
    ASSERT_EQ(zuqmp_start(player.mp()), 0);
    ASSERT_TRUE(received(player, FFP_MSG_SEEK_COMPLETE, seeks + 1, enginetest::kWait));
    ASSERT_TRUE(received(player, FFP_MSG_COMPLETED, completions + 1, kPlaythroughWait));
    const std::vector<Msg> after = of(player, FFP_MSG_SEEK_COMPLETE);
    ASSERT_EQ(after.size(), size_t(seeks + 1));
    EXPECT_EQ(after.back().param1, 0);
    EXPECT_GE(after.back().param2, 0);
}

TEST(PlayerPlayback, StartAfterCompletionPlaysFromTheStart)
{
    TestPlayer player;
    ASSERT_EQ(player.prepare(kxtest::media(kClip)), 0);
    ASSERT_TRUE(received(player, FFP_MSG_COMPLETED, 1, kPlaythroughWait));
    EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_COMPLETED);
    EXPECT_TRUE(of(player, FFP_MSG_SEEK_COMPLETE).empty());
    ASSERT_NO_FATAL_FAILURE(start_plays_again_from_the_start(player));
}

// With accurate seek on, a seek at or past the end completes playback at
// once: the host hears that its seek is done, then the completion, and the
// position reads the duration with no request left pending. A start then
// plays the clip again from its start.
TEST(PlayerPlayback, AccurateSeekPastTheEndCompletesAtTheEnd)
{
    for (long target : {60000L, 2000L}) {
        SCOPED_TRACE(target);
        TestPlayer player;
        zuqmp_set_option_int(player.mp(), FFP_OPT_CATEGORY_PLAYER, "enable-accurate-seek", 1);
        ASSERT_EQ(player.prepare(kxtest::media(kClip)), 0);
        ASSERT_TRUE(received(player, FFP_MSG_PREPARED, 1, enginetest::kWait));
        ASSERT_EQ(zuqmp_get_duration(player.mp()), 2000);

        ASSERT_EQ(zuqmp_seek_to(player.mp(), target), 0);
        ASSERT_TRUE(received(player, FFP_MSG_COMPLETED, 1, enginetest::kWait));
        const std::vector<Msg> seeks = of(player, FFP_MSG_SEEK_COMPLETE);
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(seeks[0].param1, target);
        EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_COMPLETED);
        EXPECT_EQ(player.mp()->seek_req, 0);
        EXPECT_EQ(zuqmp_get_current_position(player.mp()), 2000);
        ASSERT_NO_FATAL_FAILURE(start_plays_again_from_the_start(player));
    }
}

}  // namespace
