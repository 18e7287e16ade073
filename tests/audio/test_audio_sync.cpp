// The drift rule: audio follows a video or external master clock by playing
// frames with more or fewer samples.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>

#include "audio_support.h"
#include "engine/ff_audio.h"
#include "engine/ff_clock.h"
#include "engine/ff_packet_queue.h"

namespace {

using namespace audiotest;

constexpr int kRate = 48000;
constexpr int kFrameSamples = 1024;

// Video is the master clock; the audio clock reads diff seconds ahead of it.
void force_video_master(AudioSession &s, double diff)
{
    PlaybackSession *is = s.is();
    is->av_sync_type = FFP_SYNC_VIDEO_MASTER;
    is->video_stream = 1;
    is->video_st = s.stream_record();
    ffp_packet_queue_start(&is->video_packets);
    ffp::clock_set(&is->video_clk, 20.0, is->video_packets.serial);
    ffp::clock_set(&is->audio_clk, 20.0 + diff, is->audio_packets.serial);
}

struct SyncCase {
    const char *name;
    double diff;     // audio - video, seconds
    int expected;    // samples wanted for a frame of kFrameSamples after 20 measurements
};

class SyncRule : public ::testing::TestWithParam<SyncCase> {};

// Twenty measurements only average; from then on a difference whose average
// passes the threshold changes the sample count by the difference, within
// 10 % either way: audio ahead plays longer frames, audio behind shorter.
TEST_P(SyncRule, CorrectsAfterTwentyMeasurements)
{
    const SyncCase c = GetParam();
    AudioSession s;
    force_video_master(s, c.diff);
    for (int i = 0; i < FFP_AUDIO_DIFF_AVG_NB; i++)
        ASSERT_EQ(synchronize_audio(s.ffp(), kFrameSamples), kFrameSamples) << c.name << " turn " << i;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(synchronize_audio(s.ffp(), kFrameSamples), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Diffs, SyncRule,
                         ::testing::Values(SyncCase{"ahead", 0.5, kFrameSamples * 110 / 100},
                                           SyncCase{"behind", -0.5, kFrameSamples * 90 / 100},
                                           SyncCase{"slightly ahead", 0.001 * 5, kFrameSamples}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// A difference of 100 s or more is a discontinuity: the averaging starts
// again instead of correcting.
TEST(SyncRule, HundredSecondsResetsTheAveraging)
{
    AudioSession s;
    force_video_master(s, 0.5);
    for (int i = 0; i <= FFP_AUDIO_DIFF_AVG_NB; i++)
        synchronize_audio(s.ffp(), kFrameSamples);
    ASSERT_EQ(synchronize_audio(s.ffp(), kFrameSamples), kFrameSamples * 110 / 100);

    // A little over 100 s: the clocks were set moments apart.
    ffp::clock_set(&s.is()->audio_clk, 20.0 + 100.5, s.is()->audio_packets.serial);
    EXPECT_EQ(synchronize_audio(s.ffp(), kFrameSamples), kFrameSamples);
    EXPECT_EQ(s.is()->audio_diff_count, 0);
    EXPECT_EQ(s.is()->audio_diff_sum, 0.0);

    ffp::clock_set(&s.is()->audio_clk, 20.5, s.is()->audio_packets.serial);
    for (int i = 0; i < FFP_AUDIO_DIFF_AVG_NB; i++)
        EXPECT_EQ(synchronize_audio(s.ffp(), kFrameSamples), kFrameSamples);
    EXPECT_EQ(synchronize_audio(s.ffp(), kFrameSamples), kFrameSamples * 110 / 100);
}

TEST(SyncRule, AudioMasterIsNeverCorrected)
{
    AudioSession s;
    force_video_master(s, 0.5);
    s.is()->av_sync_type = FFP_SYNC_AUDIO_MASTER;
    for (int i = 0; i < 2 * FFP_AUDIO_DIFF_AVG_NB; i++)
        ASSERT_EQ(synchronize_audio(s.ffp(), kFrameSamples), kFrameSamples);
    EXPECT_EQ(s.is()->audio_diff_count, 0);
}

// Through the decode step: with video master 0.5 s behind, frames already
// in the output format get a resampler once correction starts, and each then
// yields about 110 % of its samples.
TEST(SyncRule, DecodeStepStretchesFramesBy110Percent)
{
    AudioSession s;
    force_video_master(s, 0.5);
    constexpr int kFrames = 60;
    s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, kFrames, 440, 0.5));
    int64_t corrected_bytes = 0;
    for (int i = 0; i < kFrames; i++) {
        const int size = audio_decode_frame(s.ffp());
        ASSERT_GT(size, 0) << "frame " << i;
        if (i < FFP_AUDIO_DIFF_AVG_NB)
            EXPECT_EQ(size, kFrameSamples * 4) << "frame " << i;
        else if (i >= FFP_AUDIO_DIFF_AVG_NB + 5)
            corrected_bytes += size;
    }
    EXPECT_NE(s.is()->resampler, nullptr);
    const double ratio = double(corrected_bytes) / (4.0 * kFrameSamples * (kFrames - FFP_AUDIO_DIFF_AVG_NB - 5));
    EXPECT_NEAR(ratio, 1.10, 0.01);
}

}  // namespace
