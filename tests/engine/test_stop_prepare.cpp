// A stop followed at once by a prepare: whatever the stopped session was
// doing, the host sees nothing of it after the prepare, only the restart's
// flush and the new session's own messages, and the player stays preparing
// until the new session is prepared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ff_msg_queue.h"
#include "engine_support.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
using enginetest::Msg;
using enginetest::TestPlayer;

// The stopped session's messages that must never reach the next prepare.
bool from_a_running_session(int what)
{
    return what == FFP_MSG_ERROR || what == FFP_MSG_PREPARED || what == FFP_MSG_COMPONENT_OPEN ||
           what == FFP_MSG_VIDEO_SIZE_CHANGED || what == FFP_MSG_SAR_CHANGED ||
           what == FFP_MSG_BUFFERING_START || what == FFP_MSG_BUFFERING_END ||
           what == FFP_MSG_FIND_STREAM_INFO || what == FFP_MSG_COMPLETED;
}

std::string whats(const std::vector<Msg> &msgs)
{
    std::string out;
    for (const Msg &m : msgs)
        out += std::to_string(m.what) + " ";
    return out;
}

// Where the stop lands. Each case makes its source and says when to stop.
struct StopCase {
    const char *name;
    bool never_answers;     // an HTTP input that accepts and never replies
    bool slow_audio_open;   // the first audio-device open blocks until the stop
    bool after_prepared;    // stop once the session posted FFP_MSG_PREPARED
};

TEST(StopThenPrepare, OnlyTheNewSessionSpeaksTable)
{
    const StopCase cases[] = {
        {"input not answered yet", true, false, false},
        {"slow audio open", false, true, false},
        {"right after prepared", false, false, true},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> quit{false};
        kxread::LoopbackServer server(
            [&](int, const std::string &) {
                for (int i = 0; i < 1000 && !quit; i++)
                    std::this_thread::sleep_for(10ms);
            },
            2);

        // The first open blocks until the test has stopped the player, then
        // takes a while longer, as a device that answers late does: the
        // session it belongs to goes on (and would post) meanwhile.
        std::atomic<int> opens{0};
        std::atomic<bool> in_open{false};
        std::atomic<bool> stopped{false};
        kxtest::HeadlessOptions options;
        if (c.slow_audio_open) {
            options.accept = [&](const SDL_AudioSpec &) {
                if (opens.fetch_add(1) == 0) {
                    in_open = true;
                    kxtest::wait_until([&] { return stopped.load(); }, enginetest::kWait);
                    std::this_thread::sleep_for(100ms);
                }
                return true;
            };
        }
        TestPlayer player(false, options);
        ASSERT_NE(player.mp(), nullptr);
        const std::string url = c.never_answers ? "http://127.0.0.1:" + std::to_string(server.port()) + "/x.ts"
                                                : kxtest::media("e2e_h264_aac_2s.mp4");
        ASSERT_EQ(player.prepare(url), 0);
        PlayerMessageQueue *q = &player.ffp()->msg_queue;
        if (c.never_answers) {
            ASSERT_TRUE(kxtest::wait_until([&] { return !server.requests().empty(); }, enginetest::kWait));
        }
        if (c.slow_audio_open) {
            ASSERT_TRUE(kxtest::wait_until([&] { return in_open.load(); }, enginetest::kWait));
        }
        if (c.after_prepared) {
            ASSERT_TRUE(kxtest::wait_until([&] { return ffp_msg_queue_count(q, FFP_MSG_PREPARED) > 0; },
                                           enginetest::kWait));
        }

        ASSERT_EQ(zuqmp_stop(player.mp()), 0);
        stopped = true;
        player.rec().open_gate();  // the first loop sees the aborted queue and ends
        ASSERT_TRUE(player.rec().wait([](auto &r) { return r.ended_l() == 1; }));
        player.rec().close_gate();
        ASSERT_EQ(zuqmp_prepare_async(player.mp()), 0);

        // Pumped by hand: what is queued right after the prepare (the old
        // session is closed by then), and then, for a source that plays,
        // everything up to the new session's PREPARED.
        std::vector<Msg> got;
        bool prepared = false;
        const auto end = std::chrono::steady_clock::now() + enginetest::kWait;
        for (;;) {
            PlayerMessage msg;
            const int ret = zuqmp_get_msg(player.mp(), &msg, 0);
            if (ret > 0) {
                got.push_back({msg.what, msg.param1, msg.param2});
                ffp_msg_release_obj(&msg);
                if (msg.what == FFP_MSG_PREPARED) {
                    prepared = true;
                    break;
                }
                EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_ASYNC_PREPARING) << whats(got);
                continue;
            }
            if (c.never_answers || std::chrono::steady_clock::now() > end)
                break;
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().what, FFP_MSG_FLUSH) << whats(got);
        // Before the new session has opened its input, nothing but the
        // restart and its state change.
        for (const Msg &m : got) {
            if (m.what == FFP_MSG_OPEN_INPUT)
                break;
            EXPECT_TRUE(m.what == FFP_MSG_FLUSH || m.what == FFP_MSG_STATE_CHANGED) << whats(got);
            EXPECT_FALSE(from_a_running_session(m.what)) << whats(got);
        }
        if (c.never_answers) {
            EXPECT_FALSE(prepared);
        } else {
            EXPECT_TRUE(prepared) << whats(got);
            EXPECT_EQ(zuqmp_get_state(player.mp()), MP_STATE_PREPARED);
            int opened = 0;
            for (const Msg &m : got)
                opened += m.what == FFP_MSG_OPEN_INPUT;
            EXPECT_EQ(opened, 1) << whats(got);
        }
        quit = true;
    }
}

}  // namespace
