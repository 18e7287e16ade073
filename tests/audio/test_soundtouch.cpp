// The tempo processor: the adapter alone, and the tempo step of the decode
// path with "soundtouch" on.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "audio_support.h"
#include "engine/ff_audio.h"
#include "engine/ff_error.h"
#include "engine/ff_soundtouch.h"

namespace {

using namespace audiotest;

constexpr int kRate = 48000;
constexpr int kFrameSamples = 1024;
constexpr int kAmplitudeThreshold = 1000;  // samples above it are the tone

struct ProcessorDeleter {
    void operator()(void *h) const { zuq_soundtouch_destroy(h); }
};
using Processor = std::unique_ptr<void, ProcessorDeleter>;

TEST(SoundTouchAdapter, RefusesWhatItCannotProcess)
{
    std::vector<int16_t> data(2048);
    EXPECT_EQ(zuq_soundtouch_translate(nullptr, data.data(), 2.0f, 0.5f, 2048, 2, 2, kRate), 0);
    Processor p(zuq_soundtouch_create());
    ASSERT_TRUE(p);
    EXPECT_EQ(zuq_soundtouch_translate(p.get(), data.data(), 2.0f, 0.5f, 2048, 2, 0, kRate), FFP_ERR_FAILED);
    EXPECT_EQ(zuq_soundtouch_translate(p.get(), data.data(), 2.0f, 0.5f, 2048, 2, 2, 0), FFP_ERR_FAILED);
    EXPECT_EQ(zuq_soundtouch_translate(p.get(), data.data(), 0.0f, 0.5f, 2048, 2, 2, kRate), FFP_ERR_FAILED);
    EXPECT_EQ(zuq_soundtouch_translate(p.get(), nullptr, 2.0f, 0.5f, 2048, 2, 2, kRate), FFP_ERR_FAILED);
    EXPECT_EQ(zuq_soundtouch_translate(p.get(), data.data(), 2.0f, 0.5f, 2048, 2, 99, kRate), FFP_ERR_FAILED);
    zuq_soundtouch_destroy(nullptr);
}

struct TempoCase {
    float rate;
    double tone_s;   // input tone
};

class SoundTouchTempo : public ::testing::TestWithParam<TempoCase> {};

// rate r with pitch 1/r: the tone lasts tone_s / r and keeps its 1 kHz (a
// swap of rate and pitch would give the inverse duration, or a shifted
// pitch). Silence after the tone pushes out what the processor holds.
TEST_P(SoundTouchTempo, DurationChangesPitchStays)
{
    const TempoCase c = GetParam();
    Processor p(zuq_soundtouch_create());
    const int tone_frames = int(c.tone_s * kRate);
    const int total_frames = tone_frames + kRate;  // one second of silence after
    std::vector<int16_t> out;
    std::vector<int16_t> chunk;
    for (int at = 0; at < total_frames; at += kFrameSamples) {
        // Stereo values: the input, or what it becomes at this rate, and
        // some more.
        const int room = int(ceil(kFrameSamples * std::max(1.0, 1.0 / c.rate))) * 2 + 512;
        chunk.assign(size_t(room), 0);
        for (int i = 0; i < kFrameSamples; i++) {
            const int n = at + i;
            const int16_t v = n < tone_frames ? int16_t(lrint(16000 * sin(2 * M_PI * 1000.0 * n / kRate))) : 0;
            chunk[2 * i] = v;
            chunk[2 * i + 1] = v;
        }
        const int bytes = ffp::soundtouch_translate(p.get(), chunk.data(), room, c.rate, 1.0f / c.rate,
                                                    kFrameSamples * 2, 2, 2, kRate);
        ASSERT_GE(bytes, 0);
        ASSERT_LE(bytes, room * 2);
        out.insert(out.end(), chunk.begin(), chunk.begin() + bytes / 2);
    }
    std::vector<int16_t> left;
    for (size_t i = 0; i < out.size(); i += 2)
        left.push_back(out[i]);
    const double sounding_s = double(sounding_samples(left, kAmplitudeThreshold)) / kRate;
    EXPECT_NEAR(sounding_s, c.tone_s / c.rate, 0.05 * c.tone_s / c.rate) << "rate " << c.rate;
    // The frequency inside the tone.
    const size_t first = first_sounding(left, kAmplitudeThreshold);
    std::vector<int16_t> tone(left.begin() + first,
                              left.begin() + std::min(left.size(), first + size_t(sounding_s * kRate * 0.9)));
    EXPECT_NEAR(zero_crossing_hz(tone, kRate), 1000.0, 30.0) << "rate " << c.rate;
}

INSTANTIATE_TEST_SUITE_P(Rates, SoundTouchTempo,
                         ::testing::Values(TempoCase{2.0f, 2.0}, TempoCase{0.5f, 0.5}, TempoCase{1.5f, 1.5}),
                         [](const ::testing::TestParamInfo<TempoCase> &info) {
                             // "rate_2_0", "rate_0_5", ...
                             char name[32];
                             snprintf(name, sizeof(name), "rate_%.1f", info.param.rate);
                             std::string out = name;
                             std::replace(out.begin(), out.end(), '.', '_');
                             return out;
                         });

// The exported call works in place with only the input's room: at rate 0.5
// the output would be twice the input, so it returns at most len values and
// keeps the rest inside (the buffer is exactly len values long, so a write
// past it is caught by the address checker).
TEST(SoundTouchAdapter, InPlaceNeverWritesPastTheInput)
{
    Processor p(zuq_soundtouch_create());
    int pending_before = 0;
    for (int turn = 0; turn < 40; turn++) {
        std::vector<int16_t> data(kFrameSamples * 2);
        for (int i = 0; i < kFrameSamples; i++)
            data[2 * i] = data[2 * i + 1] = int16_t(lrint(16000 * sin(2 * M_PI * 1000.0 * (turn * kFrameSamples + i) / kRate)));
        const int bytes = zuq_soundtouch_translate(p.get(), data.data(), 0.5f, 2.0f, int(data.size()), 2, 2, kRate);
        ASSERT_GE(bytes, 0);
        ASSERT_LE(bytes, int(data.size() * 2));
        pending_before = ffp::soundtouch_pending_frames(p.get());
    }
    EXPECT_GT(pending_before, kFrameSamples);  // what did not fit is kept
}

struct PathCase {
    const char *name;
    AVSampleFormat fmt;  // S16 at the output rate: no resampler; FLTP: resampler
    float rate;
    double tone_s;
    double pull_s;
};

class TempoPath : public ::testing::TestWithParam<PathCase> {};

// With "soundtouch" on, the decode step changes the tempo on both paths
// (frames already in the output format, and converted ones), the output's
// own rate is left alone, and the output buffer is sized for what the
// processor gives back at rates below 1.
TEST_P(TempoPath, ToneLastsItsDurationOverTheRate)
{
    const PathCase c = GetParam();
    AudioSession s;
    s.ffp()->soundtouch = 1;
    s.is()->soundtouch_handle = zuq_soundtouch_create();
    ffp_set_playback_rate(s.ffp(), c.rate);
    const int tone_frames = int(c.tone_s * kRate / kFrameSamples);
    std::vector<TimedFrame> frames = sine_frames(c.fmt, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, tone_frames, 1000, 0.5);
    std::vector<TimedFrame> quiet = sine_frames(c.fmt, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 3 * kRate / kFrameSamples,
                                                1000, 0.0, 1, c.tone_s);
    for (TimedFrame &t : quiet)
        frames.push_back(std::move(t));
    s.feed(std::move(frames));
    const std::vector<uint8_t> out = s.pull(size_t(c.pull_s * kRate) * 4, 4096);
    const std::vector<int16_t> left = channel_of(out, 2, 0);
    const double expected = tone_frames * double(kFrameSamples) / kRate / c.rate;
    EXPECT_NEAR(double(sounding_samples(left, kAmplitudeThreshold)) / kRate, expected, 0.05 * expected) << c.name;
    EXPECT_NEAR(zero_crossing_hz(std::vector<int16_t>(left.begin(), left.begin() + size_t(expected * kRate * 0.8)), kRate),
                1000.0, 30.0)
        << c.name;
    EXPECT_EQ(s.output().rate_calls, 0) << c.name;
    EXPECT_EQ(s.is()->resampler != nullptr, c.fmt != AV_SAMPLE_FMT_S16) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, TempoPath,
                         ::testing::Values(PathCase{"direct_x2", AV_SAMPLE_FMT_S16, 2.0f, 2.0, 1.4},
                                           PathCase{"resampled_x2", AV_SAMPLE_FMT_FLTP, 2.0f, 2.0, 1.4},
                                           PathCase{"direct_x05", AV_SAMPLE_FMT_S16, 0.5f, 0.5, 1.4},
                                           PathCase{"resampled_x05", AV_SAMPLE_FMT_FLTP, 0.5f, 0.5, 1.4}),
                         [](const auto &info) { return std::string(info.param.name); });

// A seek clears the processor: after it only the new tone plays, nothing of
// the one before. A return to rate 1.0 clears it too.
TEST(TempoPath, ToneBeforeASeekNeverPlaysAfterIt)
{
    AudioSession s;
    s.ffp()->soundtouch = 1;
    s.is()->soundtouch_handle = zuq_soundtouch_create();
    ffp_set_playback_rate(s.ffp(), 1.5f);
    s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 40, 440, 0.5, 1));
    const std::vector<uint8_t> before = s.pull(size_t(0.3 * kRate) * 4, 4096);
    ASSERT_GT(tone_power(channel_of(before, 2, 0), kRate, 440), 0.01);
    ASSERT_GT(ffp::soundtouch_pending_frames(s.is()->soundtouch_handle), 0);

    const int serial = s.seek(true);
    s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 80, 880, 0.5, serial, 30.0));
    const std::vector<int16_t> after = channel_of(s.pull(size_t(0.8 * kRate) * 4, 4096), 2, 0);
    // In 50 ms windows: the new tone, and never the old one.
    const size_t window = kRate / 20;
    int heard = 0;
    for (size_t at = 0; at + window <= after.size(); at += window) {
        const std::vector<int16_t> w(after.begin() + at, after.begin() + at + window);
        const double old_tone = tone_power(w, kRate, 440);
        const double new_tone = tone_power(w, kRate, 880);
        EXPECT_LT(old_tone, 1e-4) << "window at " << at;
        if (new_tone > 0.01)
            heard++;
    }
    EXPECT_GE(heard, 10);

    ffp_set_playback_rate(s.ffp(), 1.0f);
    s.pull(size_t(0.1 * kRate) * 4, 4096);
    EXPECT_EQ(ffp::soundtouch_pending_frames(s.is()->soundtouch_handle), 0);
}

}  // namespace
