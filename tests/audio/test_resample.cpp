// Conversion of decoded frames to the output's format: rate, sample format
// and channel layout, with the centre level of 5.1 downmixes.
#include <gtest/gtest.h>

#include "audio_support.h"
#include "engine/ff_audio.h"
#include "kxtest.h"

namespace {

using namespace audiotest;

// 48 kHz float planar AAC (mono) played on a 44.1 kHz 16-bit stereo output:
// the tone keeps its pitch in both channels and the sample count follows the
// output rate.
TEST(Resample, AacFloatPlanarTo44100Stereo)
{
    std::vector<TimedFrame> frames = decode_file(kxtest::media("read_audio_only_aac_3s.m4a"));
    ASSERT_GT(frames.size(), 100u);
    ASSERT_EQ(frames[0].frame->format, AV_SAMPLE_FMT_FLTP);
    ASSERT_EQ(frames[0].frame->sample_rate, 48000);

    AudioSession s(44100, 2);
    s.feed(std::move(frames));
    const std::vector<uint8_t> out = s.pull(size_t(2.0 * 44100) * 4, 4096);
    for (int ch = 0; ch < 2; ch++) {
        std::vector<int16_t> samples = channel_of(out, 2, ch);
        samples.erase(samples.begin(), samples.begin() + 4410);  // past the codec's start
        EXPECT_NEAR(zero_crossing_hz(samples, 44100), 440.0, 440.0 * 0.01) << "channel " << ch;
        EXPECT_GT(peak(samples), 3000) << "channel " << ch;
    }
    EXPECT_NE(s.is()->resampler, nullptr);
    EXPECT_EQ(s.is()->audio_source_params.freq, 48000);
    EXPECT_EQ(s.is()->audio_source_params.fmt, AV_SAMPLE_FMT_FLTP);
    // The clock reached by the audio handed out follows the 44.1 kHz bytes.
    EXPECT_NEAR(s.is()->audio_clock, 2.0, 0.05);
}

struct CenterCase {
    const char *file;
    double level;      // "preset-5-1-center-mix-level"
    bool tone_heard;   // on the stereo output
};

// Only the "back" 5.1 layout takes the player's centre level; a centre-only
// tone vanishes at level 0 there, and stays with the resampler's own level
// for the "side" layout.
TEST(Resample, CenterMixLevelOnlyFor51Back)
{
    const CenterCase cases[] = {
        {"audio_51back_center_1k_1s.wav", 0.0, false},
        {"audio_51back_center_1k_1s.wav", 0.7071067811865476, true},
        {"audio_51side_center_1k_1s.wav", 0.0, true},
    };
    for (const CenterCase &c : cases) {
        std::vector<TimedFrame> frames = decode_file(kxtest::media(c.file));
        ASSERT_FALSE(frames.empty()) << c.file;
        AudioSession s(48000, 2);
        s.ffp()->preset_5_1_center_mix_level = c.level;
        s.feed(std::move(frames));
        const std::vector<uint8_t> out = s.pull(size_t(0.5 * 48000) * 4, 4096);
        const std::vector<int16_t> left = channel_of(out, 2, 0);
        const std::vector<int16_t> right = channel_of(out, 2, 1);
        if (c.tone_heard) {
            EXPECT_GT(peak(left), 2000) << c.file << " level " << c.level;
            EXPECT_NEAR(zero_crossing_hz(left, 48000), 1000.0, 10.0) << c.file;
            EXPECT_NEAR(peak(left), peak(right), 2) << c.file;
        } else {
            EXPECT_LT(peak(left), 2) << c.file << " level " << c.level;
            EXPECT_LT(peak(right), 2) << c.file << " level " << c.level;
        }
    }
}

// A level of 1.0 puts more of the centre into each side than the default.
TEST(Resample, HigherCenterLevelIsLouder)
{
    int peaks[2];
    const double levels[2] = {0.5, 1.0};
    for (int i = 0; i < 2; i++) {
        AudioSession s(48000, 2);
        s.ffp()->preset_5_1_center_mix_level = levels[i];
        s.feed(decode_file(kxtest::media("audio_51back_center_1k_1s.wav")));
        peaks[i] = peak(channel_of(s.pull(size_t(0.5 * 48000) * 4, 4096), 2, 0));
    }
    EXPECT_GT(peaks[1], peaks[0] * 1.2);
}

}  // namespace

namespace {

// A float planar frame of channels channels in the default layout of that
// count (unspecified order past the known layouts), all zeros.
audiotest::FramePtr silent_frame(int channels, int rate, int nb_samples)
{
    audiotest::FramePtr f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = rate;
    f->nb_samples = nb_samples;
    av_channel_layout_default(&f->ch_layout, channels);
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    av_samples_set_silence(f->extended_data, 0, nb_samples, channels, AV_SAMPLE_FMT_FLTP);
    return f;
}

}  // namespace

// A damaged frame that no resampler can take (30 channels of no known
// layout cannot be mixed down to stereo) between two 5.1 float planar
// frames: the refused frame plays as silence for its length, and the 5.1
// frame after it is converted again. Handing that frame out as it stands
// would read six planes' worth of bytes from its first plane.
TEST(Resample, RefusedFrameIsSilenceAndTheNextIsConvertedAgain)
{
    constexpr int kRate = 48000, kSamples = 1024, kOutBytes = kSamples * 4;
    AudioSession s(kRate, 2);
    std::vector<TimedFrame> frames;
    const int channels[] = {6, 30, 6};
    for (int i = 0; i < 3; i++) {
        TimedFrame t;
        t.frame = channels[i] == 6
                      ? sine_frame(AV_SAMPLE_FMT_FLTP, kRate, AV_CH_LAYOUT_5POINT1, kSamples, 440, 0.5, i * kSamples)
                      : silent_frame(channels[i], kRate, kSamples);
        ASSERT_NE(t.frame, nullptr);
        t.pts = double(i) * kSamples / kRate;
        frames.push_back(std::move(t));
    }
    s.feed(std::move(frames));
    PlaybackSession *is = s.is();
    for (int i = 0; i < 3; i++) {
        const int size = audio_decode_frame(s.ffp());
        // What the fill callback would copy out.
        std::vector<uint8_t> out;
        if (is->audio_buf && size > 0)
            out.assign(is->audio_buf, is->audio_buf + size);
        EXPECT_EQ(size, kOutBytes) << "frame " << i;
        EXPECT_NEAR(is->audio_clock, double(i + 1) * kSamples / kRate, 1e-9) << "frame " << i;
        if (channels[i] != 6) {
            EXPECT_EQ(is->audio_buf, nullptr) << "frame " << i;
            EXPECT_EQ(is->resampler, nullptr);
            continue;
        }
        ASSERT_EQ(is->audio_buf, is->audio_resample_buf) << "frame " << i;
        ASSERT_NE(is->resampler, nullptr);
        // The bytes handed out are stereo 16-bit with the tone in both sides.
        EXPECT_GT(peak(channel_of(out, 2, 0)), 3000) << "frame " << i;
        EXPECT_GT(peak(channel_of(out, 2, 1)), 3000) << "frame " << i;
    }
    EXPECT_EQ(is->audio_source_params.ch_layout.nb_channels, 6);
}
