// The headless outputs: the audio output passes the SDL_Aout conformance
// checks, pulls at the real-time pace of its audio format times the
// playback rate and plays at its stereo volume; the video output records
// what it displays.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>

extern "C" {
#include "libavutil/frame.h"
}

#include "aout_conformance.h"
#include "headless_pipeline.h"
#include "kxtest.h"
#include "platform/sdl_fourcc.h"

namespace {

using namespace std::chrono_literals;

SDL_AudioSpec stereo_48k()
{
    SDL_AudioSpec spec{};
    spec.freq = 48000;
    spec.format = AUDIO_S16SYS;
    spec.channels = 2;
    spec.samples = 512;
    return spec;
}

kxtest::AoutConformance headless_conformance()
{
    kxtest::AoutConformance c;
    c.create = [] { return kxtest::headless_aout_create(nullptr, {}); };
    c.desired = stereo_48k();
    SDL_AudioSpec refused = c.desired;
    refused.channels = 0;
    c.refused = refused;
    return c;
}

KX_AOUT_CONFORMANCE_TESTS(HeadlessAoutConformance, headless_conformance)

struct Fill {
    std::atomic<int64_t> bytes{0};
    std::atomic<int> calls{0};
    static void callback(void *userdata, uint8_t *buf, int len)
    {
        Fill *f = static_cast<Fill *>(userdata);
        for (int i = 0; i < len; i++)
            buf[i] = static_cast<uint8_t>(f->bytes + i);
        f->bytes += len;
        f->calls++;
    }
};

class HeadlessAoutPace : public ::testing::TestWithParam<float> {};

// The device drains at wall-clock pace times the playback rate while it
// plays (the same samples, faster or slower): what it heard over the rate
// plus the time it ran dry equals the time it played, every byte pulled is
// heard or still queued (the reported latency), and the queue never holds
// more than the device buffer, at any rate. Judged when paused (and the
// last fill returned), so nothing moves while read.
TEST_P(HeadlessAoutPace, PullsAtRealTimePaceTimesTheRateAndReportsLatency)
{
    const float rate = GetParam();
    auto record = std::make_shared<kxtest::HeadlessRecord>();
    kxtest::HeadlessOptions options;
    options.device_buffer = 100ms;
    options.capture_pcm = true;
    SDL_Aout *aout = kxtest::headless_aout_create(record, options);
    ASSERT_NE(aout, nullptr);
    Fill fill;
    SDL_AudioSpec desired = stereo_48k();
    desired.callback = Fill::callback;
    desired.userdata = &fill;
    SDL_AudioSpec obtained{};
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &desired, &obtained), 0);
    EXPECT_EQ(obtained.size, 512u * 2 * 2);
    EXPECT_EQ(obtained.silence, 0);
    EXPECT_EQ(record->obtained_spec().freq, 48000);
    if (rate != 1.0f)
        SDL_AoutSetPlaybackRate(aout, rate);

    using Clock = std::chrono::steady_clock;
    const double bytes_per_second = 48000.0 * 2 * 2;
    const auto before_play = Clock::now();
    SDL_AoutPauseAudio(aout, 0);
    const auto after_play = Clock::now();
    std::this_thread::sleep_for(600ms);
    const auto before_pause = Clock::now();
    SDL_AoutPauseAudio(aout, 1);
    const auto after_pause = Clock::now();

    const kxtest::HeadlessAoutClock at_pause = kxtest::headless_aout_clock(aout);
    const int64_t pulled = fill.bytes.load();
    const double at_least_s = std::chrono::duration<double>(before_pause - after_play).count();
    const double played_s = at_pause.heard_s / rate + at_pause.starved_s;
    EXPECT_GE(played_s, at_least_s - 1e-6);
    EXPECT_LE(played_s, std::chrono::duration<double>(after_pause - before_play).count() + 1e-6);
    EXPECT_GT(at_pause.heard_s, 0.0);
    EXPECT_NEAR(pulled / bytes_per_second, at_pause.heard_s + at_pause.latency_s, 1e-6)
        << "pulled " << pulled << " heard " << at_pause.heard_s << " latency " << at_pause.latency_s;
    // The writer keeps up (a generous bound for a busy machine): the time
    // played is mostly sound, so a device that drained at another pace
    // cannot pass for one that ran dry.
    EXPECT_LT(at_pause.starved_s, at_least_s / 4);
    EXPECT_NEAR(at_pause.sounding_s, at_pause.heard_s / rate, 1e-6);
    EXPECT_EQ(at_pause.rate, rate);
    EXPECT_NEAR(SDL_AoutGetLatencySeconds(aout), at_pause.latency_s, 1e-9);
    EXPECT_LE(at_pause.latency_s, 0.1 + 1e-6);

    // Paused: nothing more is pulled or heard, and the device keeps what it
    // holds.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fill.bytes.load(), pulled);
    const kxtest::HeadlessAoutClock later = kxtest::headless_aout_clock(aout);
    EXPECT_EQ(later.heard_s, at_pause.heard_s);
    EXPECT_EQ(later.latency_s, at_pause.latency_s);

    SDL_AoutFlushAudio(aout);
    EXPECT_EQ(SDL_AoutGetLatencySeconds(aout), 0.0);
    SDL_AoutCloseAudio(aout);

    // The captured PCM is exactly what the callback wrote, in order.
    const std::vector<uint8_t> pcm = record->pcm();
    ASSERT_EQ(static_cast<int64_t>(pcm.size()), fill.bytes.load());
    for (size_t i = 0; i < pcm.size(); i += 997)
        ASSERT_EQ(pcm[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(record->callbacks(), fill.calls.load());
    EXPECT_EQ(record->flushes(), 1);
    SDL_AoutFree(aout);
}

INSTANTIATE_TEST_SUITE_P(Rates, HeadlessAoutPace, ::testing::Values(1.0f, 0.5f, 2.0f),
                         [](const ::testing::TestParamInfo<float> &i) {
                             return i.param == 1 ? "one" : i.param < 1 ? "half" : "double";
                         });

// One frame the fill callback writes again and again, in the output's
// format, and what a device plays of it at a volume.
struct VolumeCase {
    const char *name;
    uint16_t format;
    float preset_left, preset_right;  // set first; NaN: none
    float left, right;                // set then (or, with from_options, the start volume)
    bool from_options;
    double want_left, want_right;     // the frame as played
};

void PrintTo(const VolumeCase &c, std::ostream *os) { *os << c.name; }

constexpr double kLeft = 0.5, kRight = -0.25;  // the written frame, of full scale

void fill_frames(uint16_t format, uint8_t *buf, int len)
{
    const int sample = (format & 0xff) / 8;
    for (int at = 0; at + 2 * sample <= len; at += 2 * sample) {
        for (int ch = 0; ch < 2; ch++) {
            const double v = ch ? kRight : kLeft;
            uint8_t *p = buf + at + ch * sample;
            if (format == AUDIO_S16SYS) {
                const int16_t x = static_cast<int16_t>(v * 32000);
                memcpy(p, &x, sizeof(x));
            } else if (format == AUDIO_F32) {
                const float x = static_cast<float>(v);
                memcpy(p, &x, sizeof(x));
            } else {
                *p = static_cast<uint8_t>(0x80 + v * 200);
            }
        }
    }
}

double sample_at(uint16_t format, const uint8_t *p)
{
    if (format == AUDIO_S16SYS) {
        int16_t x;
        memcpy(&x, p, sizeof(x));
        return x / 32000.0;
    }
    if (format == AUDIO_F32) {
        float x;
        memcpy(&x, p, sizeof(x));
        return x;
    }
    return (*p - 0x80) / 200.0;
}

class HeadlessAoutVolume : public ::testing::TestWithParam<VolumeCase> {};

// The stereo volume scales what the device plays, left and right apart,
// and the capture and on_pcm see it so; a volume out of 0..1 is clamped and
// one that is no number is refused, as a device's track does.
TEST_P(HeadlessAoutVolume, ScalesWhatItPlays)
{
    const VolumeCase &c = GetParam();
    auto record = std::make_shared<kxtest::HeadlessRecord>();
    kxtest::HeadlessOptions options;
    options.capture_pcm = true;
    if (c.from_options) {
        options.left_volume = c.left;
        options.right_volume = c.right;
    }
    std::mutex seen_mutex;
    std::vector<uint8_t> seen;
    options.on_pcm = [&](const uint8_t *data, size_t size, std::chrono::steady_clock::time_point, double) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.insert(seen.end(), data, data + size);
    };
    SDL_Aout *aout = kxtest::headless_aout_create(record, options);
    ASSERT_NE(aout, nullptr);
    SDL_AudioSpec desired = stereo_48k();
    desired.format = c.format;
    desired.userdata = const_cast<VolumeCase *>(&c);
    desired.callback = [](void *userdata, uint8_t *buf, int len) {
        fill_frames(static_cast<VolumeCase *>(userdata)->format, buf, len);
    };
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &desired, nullptr), 0);
    if (!std::isnan(c.preset_left))
        SDL_AoutSetStereoVolume(aout, c.preset_left, c.preset_right);
    if (!c.from_options)
        SDL_AoutSetStereoVolume(aout, c.left, c.right);
    SDL_AoutPauseAudio(aout, 0);
    ASSERT_TRUE(kxtest::wait_until([&] { return record->callbacks() >= 3; }, kxtest::scaled(5s)));
    SDL_AoutCloseAudio(aout);
    SDL_AoutFree(aout);

    const std::vector<uint8_t> pcm = record->pcm();
    const size_t sample = (c.format & 0xff) / 8;
    ASSERT_GE(pcm.size(), 3u * 512 * 2 * sample);
    EXPECT_EQ(pcm, seen);
    const double step = c.format == AUDIO_S16SYS ? 1 / 32000.0 : c.format == AUDIO_F32 ? 1e-6 : 1 / 200.0;
    for (size_t at = 0; at + 2 * sample <= pcm.size(); at += 2 * sample) {
        ASSERT_NEAR(sample_at(c.format, &pcm[at]), c.want_left, step) << "left at byte " << at;
        ASSERT_NEAR(sample_at(c.format, &pcm[at + sample]), c.want_right, step) << "right at byte " << at;
    }
}

constexpr float kNoPreset = NAN;

INSTANTIATE_TEST_SUITE_P(
    Volumes, HeadlessAoutVolume,
    ::testing::Values(VolumeCase{"full", AUDIO_S16SYS, kNoPreset, 0, 1, 1, false, kLeft, kRight},
                      VolumeCase{"half", AUDIO_S16SYS, kNoPreset, 0, 0.5f, 0.5f, false, kLeft / 2, kRight / 2},
                      VolumeCase{"apart", AUDIO_S16SYS, kNoPreset, 0, 0.25f, 0.75f, false, kLeft / 4, kRight * 3 / 4},
                      VolumeCase{"silence", AUDIO_S16SYS, kNoPreset, 0, 0, 0, false, 0, 0},
                      VolumeCase{"clamped", AUDIO_S16SYS, kNoPreset, 0, 2, -1, false, kLeft, 0},
                      VolumeCase{"refused", AUDIO_S16SYS, 0.5f, 0.5f, NAN, 0.25f, false, kLeft / 2, kRight / 2},
                      VolumeCase{"start_volume", AUDIO_S16SYS, kNoPreset, 0, 0.5f, 0.25f, true, kLeft / 2, kRight / 4},
                      VolumeCase{"float", AUDIO_F32, kNoPreset, 0, 0.5f, 0.25f, false, kLeft / 2, kRight / 4},
                      VolumeCase{"unsigned_8bit", AUDIO_U8, kNoPreset, 0, 0.5f, 0.25f, false, kLeft / 2, kRight / 4}),
    [](const ::testing::TestParamInfo<VolumeCase> &i) { return std::string(i.param.name); });

TEST(HeadlessAout, AcceptPredicateRefusesSpecs)
{
    kxtest::HeadlessOptions options;
    options.accept = [](const SDL_AudioSpec &s) { return s.freq == 44100; };
    SDL_Aout *aout = kxtest::headless_aout_create(nullptr, options);
    Fill fill;
    SDL_AudioSpec desired = stereo_48k();
    desired.callback = Fill::callback;
    desired.userdata = &fill;
    EXPECT_LT(SDL_AoutOpenAudio(aout, &desired, nullptr), 0);
    desired.freq = 44100;
    EXPECT_EQ(SDL_AoutOpenAudio(aout, &desired, nullptr), 0);
    EXPECT_LT(SDL_AoutOpenAudio(aout, &desired, nullptr), 0);   // already open
    SDL_AoutFree(aout);
}

TEST(HeadlessVout, RecordsEachDisplayedOverlay)
{
    auto record = std::make_shared<kxtest::HeadlessRecord>();
    kxtest::HeadlessOptions options;
    options.capture_pixels = true;
    SDL_Vout *vout = kxtest::headless_vout_create(record, options);
    ASSERT_NE(vout, nullptr);

    AVFrame *frame = av_frame_alloc();
    frame->width = 32;
    frame->height = 16;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int plane = 0; plane < 3; plane++)
        memset(frame->data[plane], 0x40 + plane, frame->linesize[plane] * (plane ? 8 : 16));

    SDL_VoutOverlay *overlay = SDL_Vout_CreateOverlay(32, 16, AV_PIX_FMT_YUV420P, vout);
    ASSERT_NE(overlay, nullptr);
    ASSERT_EQ(SDL_VoutLockYUVOverlay(overlay), 0);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay, frame), 0);
    ASSERT_EQ(SDL_VoutUnlockYUVOverlay(overlay), 0);
    EXPECT_EQ(overlay->format, SDL_FCC_I420);
    EXPECT_GE(overlay->pitches[0], 32);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, overlay), 0);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, overlay), 0);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, nullptr), -1);

    const std::vector<kxtest::DisplayedPicture> pictures = record->pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_LE(pictures[0].when, pictures[1].when);
    EXPECT_EQ(pictures[0].width, 32);
    EXPECT_EQ(pictures[0].height, 16);
    EXPECT_EQ(pictures[0].fourcc, SDL_FCC_I420);
    EXPECT_EQ(pictures[0].frame_format, AV_PIX_FMT_YUV420P);
    ASSERT_EQ(pictures[0].pixels.size(), 32u * 16 * 3 / 2);
    EXPECT_EQ(pictures[0].pixels[0], 0x40);
    EXPECT_EQ(pictures[0].pixels[32 * 16], 0x41);
    EXPECT_EQ(pictures[0].pixels.back(), 0x42);

    SDL_VoutUnrefYUVOverlay(overlay);
    SDL_VoutFreeYUVOverlay(overlay);
    av_frame_free(&frame);
    SDL_VoutFree(vout);
}

}  // namespace
