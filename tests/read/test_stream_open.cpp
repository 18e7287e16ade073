// The audio open's retries against an output that accepts only some
// (rate, channels) pairs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "engine/ff_pipeline.h"
#include "engine/ff_session.h"
#include "engine/ff_stream.h"
#include "read_support.h"

namespace {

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

}  // namespace
