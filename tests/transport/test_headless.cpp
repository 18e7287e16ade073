// The headless outputs: the audio output passes the SDL_Aout conformance
// checks and pulls at the real-time pace of its spec; the video output
// records what it displays.
#include <gtest/gtest.h>

#include <atomic>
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

// The device drains at wall-clock pace while it plays: what it heard plus
// the time it ran dry equals the time it played, every byte pulled is heard
// or still queued (the reported latency), and the queue never holds more
// than the device buffer. Judged when paused (and the last fill returned),
// so nothing moves while read.
TEST(HeadlessAout, PullsAtRealTimePaceAndReportsLatency)
{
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
    const double played_s = at_pause.heard_s + at_pause.starved_s;
    EXPECT_GE(played_s, std::chrono::duration<double>(before_pause - after_play).count());
    EXPECT_LE(played_s, std::chrono::duration<double>(after_pause - before_play).count());
    EXPECT_GT(at_pause.heard_s, 0.0);
    EXPECT_NEAR(pulled / bytes_per_second, at_pause.heard_s + at_pause.latency_s, 1e-6)
        << "pulled " << pulled << " heard " << at_pause.heard_s << " latency " << at_pause.latency_s;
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
