// The audio open's retries against an output that accepts only some
// (rate, channels) pairs; the early video node of an audio-only source.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "engine/ff_msg_queue.h"
#include "engine/ff_pipeline.h"
#include "engine/ff_session.h"
#include "engine/ff_stream.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;

using Attempt = std::pair<int, int>;  // (rate, channels)

TEST(StreamOpen, AudioOpenAttemptsTable)
{
    struct Case {
        const char *name;
        int rate, channels;
        const char *env_channels;
        std::vector<Attempt> accepted;
        std::vector<Attempt> attempts;
        bool opens;
    } cases[] = {
        {"accepted at once", 48000, 2, nullptr, {{48000, 2}}, {{48000, 2}}, true},
        {"44100 has no fallback rate", 44100, 2, nullptr, {}, {{44100, 2}, {44100, 1}}, false},
        {"six channels step down, then 44100", 48000, 6, nullptr, {},
         {{48000, 6}, {48000, 4}, {48000, 2}, {48000, 1}, {44100, 6}, {44100, 4}, {44100, 2}, {44100, 1}}, false},
        {"96000 falls back to 48000 then 44100", 96000, 2, nullptr, {{44100, 2}},
         {{96000, 2}, {96000, 1}, {48000, 2}, {48000, 1}, {44100, 2}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<Attempt> attempts;
        kxtest::HeadlessOptions options;
        options.accept = [&](const SDL_AudioSpec &spec) {
            std::lock_guard<std::mutex> lock(mutex);
            attempts.emplace_back(spec.freq, spec.channels);
            return std::find(c.accepted.begin(), c.accepted.end(), Attempt(spec.freq, spec.channels)) !=
                   c.accepted.end();
        };
        kxread::Engine e(options);
        FFPlayer *ffp = e.ffp();
        ffp->aout = ffpipeline_open_audio_output(ffp->pipeline, ffp);
        ASSERT_NE(ffp->aout, nullptr);
        if (c.env_channels)
            setenv("SDL_AUDIO_CHANNELS", c.env_channels, 1);
        AudioParams target{};
        const int size = ffp::audio_open(ffp, 0, c.channels, c.rate, &target);
        unsetenv("SDL_AUDIO_CHANNELS");
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(size > 0, c.opens);
        if (c.opens) {
            EXPECT_EQ(target.freq, c.accepted[0].first);
            EXPECT_EQ(target.ch_layout.nb_channels, c.accepted[0].second);
            EXPECT_EQ(target.bytes_per_sec, target.freq * 2 * target.ch_layout.nb_channels);
            SDL_AoutCloseAudio(ffp->aout);
        }
        av_channel_layout_uninit(&target.ch_layout);
    }
}

// Early video nodes of the test pipeline ("async-init-decoder"): counted,
// never run.
std::atomic<int> g_early_made{0};
std::atomic<int> g_early_freed{0};

// The prepare makes its early node only once the read thread has opened the
// source's streams and would take the node over (a video stream), free it
// (none), or waits to: the node must not be made under a free, nor freed
// under its making.
FFPipenode *make_early_node_late(FFPipeline *, FFPlayer *ffp)
{
    PlaybackSession *is = ffp->is;
    kxtest::wait_until([&] {
        return is->read_wait_state == FFP_READ_WAIT_DECODER_INIT ||
               ffp_msg_queue_count(&ffp->msg_queue, FFP_MSG_COMPONENT_OPEN) > 0 ||
               ffp_msg_queue_count(&ffp->msg_queue, FFP_MSG_ERROR) > 0;
    }, 10000ms);
    FFPipenode *node = ffpipenode_alloc(0);
    if (node) {
        node->destroy = [](FFPipenode *) { g_early_freed++; };
        g_early_made++;
    }
    return node;
}

// An audio-only source with an early video node: the read thread frees the
// node once the prepare has made it, whether the player comes fresh or from
// a session with video (whose node the prepare frees first). Nothing holds
// a node once the session is prepared, and each node made is freed once.
TEST(StreamOpen, EarlyVideoNodeOfAnAudioOnlySourceGoesOnceMade)
{
    const struct Case {
        const char *name;
        bool video_session_first;
    } cases[] = {
        {"fresh player", false},
        {"after a session with video", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_early_made = 0;
        g_early_freed = 0;
        kxread::Engine e;
        FFPlayer *ffp = e.ffp();
        e.player_option("async-init-decoder", 1);
        e.player_option("mediacodec-all-videos", 1);
        ffp_set_option(ffp, FFP_OPT_CATEGORY_PLAYER, "video-mime-type", "video/avc");
        ffp_set_option(ffp, FFP_OPT_CATEGORY_PLAYER, "mediacodec-default-name", "OMX.kx.early");
        ffp->pipeline->init_video_decoder = make_early_node_late;
        if (c.video_session_first) {
            // The early node cannot be configured here (no slot): the
            // stream takes a software node, which outlives the session.
            ASSERT_EQ(e.prepare(kxtest::media("h264_aac_10s.mp4")), 0);
            ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, 10000ms));
            e.stop();
            ASSERT_NE(ffp->node_vdec, nullptr);
            ffp_msg_queue_start(&ffp->msg_queue);
        }
        ASSERT_EQ(e.prepare(kxtest::media("read_audio_only_aac_3s.m4a")), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, 10000ms));
        EXPECT_EQ(ffp->node_vdec, nullptr);
        EXPECT_EQ(g_early_made.load(), c.video_session_first ? 2 : 1);
        EXPECT_EQ(g_early_freed.load(), g_early_made.load());
        e.stop();
    }
}

}  // namespace
