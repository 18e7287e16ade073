// The fill callback driven from the test thread against a fake output, on a
// session whose sample ring a feeder thread fills.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "audio_support.h"
#include "engine/ff_audio.h"
#include "engine/ff_clock.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"
#include "kxtest.h"
#include "platform/sdl_timer.h"

namespace {

using namespace audiotest;

constexpr int kRate = 48000;
constexpr int kFrameSamples = 1024;
constexpr int kFrameBytes = kFrameSamples * 4;  // stereo 16-bit

// The bytes the frames carry, one after another.
std::vector<uint8_t> frame_bytes(const std::vector<TimedFrame> &frames)
{
    std::vector<uint8_t> out;
    for (const TimedFrame &t : frames)
        out.insert(out.end(), t.frame->data[0], t.frame->data[0] + t.frame->nb_samples * 4);
    return out;
}

// Takes queued messages up to the first with code what; false when none.
bool take_msg(FFPlayer *ffp, int what, PlayerMessage *out)
{
    PlayerMessage m{};
    while (ffp_msg_queue_get(&ffp->msg_queue, &m, 0) == 1) {
        ffp_msg_release_obj(&m);
        if (m.what == what) {
            *out = m;
            return true;
        }
    }
    return false;
}

struct RequestCase {
    int len;
    int volume;
};

class FillRequest : public ::testing::TestWithParam<RequestCase> {};

// Whatever the request size (one byte, a quarter frame, a whole frame, one
// and a half sample frames), the bytes handed out are the decoded ones in
// order; below full volume each sample is scaled exactly (SDL_MixAudio's
// rule, not silence), also when a request ends inside a sample.
TEST_P(FillRequest, HandsOutTheDecodedBytesInOrder)
{
    const RequestCase c = GetParam();
    AudioSession s;
    s.is()->audio_volume = c.volume;
    std::vector<TimedFrame> frames = sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 4, 440, 0.8);
    const std::vector<uint8_t> decoded = frame_bytes(frames);
    s.feed(std::move(frames));
    const std::vector<uint8_t> out = s.pull(decoded.size(), c.len);
    ASSERT_EQ(out.size(), decoded.size());
    size_t wrong = 0;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        int16_t in, got;
        memcpy(&in, &decoded[i], 2);
        memcpy(&got, &out[i], 2);
        const int want = int(in) * c.volume / 128;
        if (got != want)
            wrong++;
    }
    EXPECT_EQ(wrong, 0u);
    if (c.volume < 128) {
        const std::vector<int16_t> left = channel_of(out, 2, 0);
        EXPECT_NEAR(peak(left), 0.8 * 32767 * c.volume / 128, 2);
    }
    EXPECT_EQ(s.messages(FFP_MSG_AUDIO_RENDERING_START), 1);
    EXPECT_EQ(s.messages(FFP_MSG_AUDIO_DECODED_START), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FillRequest,
                         ::testing::Values(RequestCase{1, 128}, RequestCase{256, 128}, RequestCase{4096, 128},
                                           RequestCase{6, 128}, RequestCase{1, 64}, RequestCase{4096, 64},
                                           RequestCase{6, 64}),
                         [](const ::testing::TestParamInfo<RequestCase> &info) {
                             return "bytes_" + std::to_string(info.param.len) + "_volume_" +
                                    std::to_string(info.param.volume);
                         });

TEST(FillCallback, WithoutSessionFillsZeros)
{
    AudioSession s;
    std::vector<uint8_t> buf(1000, 0xAA);
    ffp_audio_fill_callback(nullptr, buf.data(), int(buf.size()));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 1000);

    PlaybackSession *is = s.ffp()->is;
    s.ffp()->is = nullptr;
    std::fill(buf.begin(), buf.end(), 0xAA);
    ffp_audio_fill_callback(s.ffp(), buf.data(), int(buf.size()));
    s.ffp()->is = is;
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 1000);
}

// Paused or stepping, the output keeps calling and gets silence; no frame is
// taken, so playback resumes where it stopped.
TEST(FillCallback, PausedOrSteppingGivesSilenceAndTakesNoFrame)
{
    for (int stepping = 0; stepping < 2; stepping++) {
        AudioSession s;
        if (stepping)
            s.is()->step_frame = 1;
        else
            s.is()->paused = 1;
        std::vector<TimedFrame> frames = sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 3, 440, 0.5);
        const std::vector<uint8_t> decoded = frame_bytes(frames);
        s.feed(std::move(frames));
        ASSERT_TRUE(s.wait_fed());
        const std::vector<uint8_t> quiet = s.pull(3 * 512, 512);
        EXPECT_EQ(std::count(quiet.begin(), quiet.end(), 0), 3 * 512) << "stepping " << stepping;
        EXPECT_EQ(ffp_frame_queue_nb_remaining(&s.is()->sample_frames), 3);

        s.is()->paused = 0;
        s.is()->step_frame = 0;
        // The silence block in progress ends first.
        const std::vector<uint8_t> out = s.pull(decoded.size(), kFrameBytes);
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), out.begin())) << "stepping " << stepping;
    }
}

// A seek between decode and copy: the rest of the request is zeros, the
// output is flushed once per such callback, and then the new serial's audio
// plays from its start; frames of the old serial still queued are dropped.
TEST(FillCallback, SerialChangeZeroFillsFlushesAndDropsOldFrames)
{
    AudioSession s;
    s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 4, 440, 0.5, 1));
    ASSERT_TRUE(s.wait_fed());
    s.pull(1000, 1000);
    EXPECT_EQ(s.output().flushes, 0);

    s.seek(false);  // the decoder has not taken the flush packet yet
    std::vector<uint8_t> buf(4096, 0xAA);
    ffp_audio_fill_callback(s.ffp(), buf.data(), int(buf.size()));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 4096);
    EXPECT_EQ(s.output().flushes, 1);

    s.is()->audio_decoder.packet_serial = s.is()->audio_packets.serial.load();
    std::vector<TimedFrame> fresh = sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 2, 880, 0.5, 2, 5.0);
    const std::vector<uint8_t> decoded = frame_bytes(fresh);
    s.feed(std::move(fresh));
    const std::vector<uint8_t> out = s.pull(decoded.size(), 4096);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), out.begin()));
    EXPECT_EQ(s.output().flushes, 1);
    EXPECT_EQ(s.is()->audio_clock_serial, 2);
}

// The audio clock is the end of the block being played minus what is still
// unwritten and what the output holds (a fake latency of 0.1 s); the
// external clock follows it.
TEST(FillCallback, ClockSubtractsUnwrittenBytesAndLatency)
{
    AudioSession s;
    s.output().latency = 0.1;
    s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 2, 440, 0.5, 1, 10.0));
    s.pull(1000, 1000);
    const double expected = 10.0 + double(kFrameSamples) / kRate - double(kFrameBytes - 1000) / (kRate * 4) - 0.1;
    const double elapsed = ffp::clock_now() - s.ffp()->audio_callback_time / 1000000.0;
    EXPECT_NEAR(ffp::clock_get(&s.is()->audio_clk), expected + elapsed, 0.02);
    EXPECT_NEAR(ffp::clock_get(&s.is()->external_clk), expected + elapsed, 0.02);
    EXPECT_EQ(s.is()->audio_unwritten_size, kFrameBytes - 1000);
}

// One 411 per seek, on the first callback that plays audio of the seek's
// serial; param1 tells whether audio is the master clock.
TEST(FillCallback, SeekRenderPostedOncePerSeek)
{
    for (int sync : {FFP_SYNC_AUDIO_MASTER, FFP_SYNC_EXTERNAL_CLOCK}) {
        AudioSession s;
        s.ffp()->av_sync_type = sync;
        const int serial = s.seek(true);
        s.is()->audio_seek_load_serial = serial;
        s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 3, 440, 0.5, serial));
        s.pull(kFrameBytes, 512);
        s.pull(kFrameBytes, 512);
        EXPECT_EQ(s.messages(FFP_MSG_AUDIO_SEEK_RENDERING_START), 1);
        PlayerMessage m{};
        ASSERT_TRUE(take_msg(s.ffp(), FFP_MSG_AUDIO_SEEK_RENDERING_START, &m));
        EXPECT_EQ(m.param1, sync == FFP_SYNC_AUDIO_MASTER ? 1 : 0);
        EXPECT_EQ(s.is()->audio_seek_load_serial, -1);
    }
}

// 403 comes on the very first callback, even one that wrote only silence
// (hosts take it as "the output runs").
TEST(FillCallback, FirstRenderMessageAlsoOnSilence)
{
    AudioSession s;
    s.is()->paused = 1;
    s.pull(512, 512);
    s.pull(512, 512);
    EXPECT_EQ(s.messages(FFP_MSG_AUDIO_RENDERING_START), 1);
    EXPECT_EQ(s.messages(FFP_MSG_AUDIO_DECODED_START), 0);
}

struct RateCase {
    int soundtouch;
    int output_rate_calls;
};

// A rate request goes to the output unless the tempo processor does the
// work; a volume request always goes to the output. Each is taken once.
TEST(FillCallback, RateAndVolumeRequestsReachTheOutputOnce)
{
    for (RateCase c : {RateCase{0, 1}, RateCase{1, 0}}) {
        AudioSession s;
        s.ffp()->soundtouch = c.soundtouch;
        s.is()->paused = 1;
        ffp_set_playback_rate(s.ffp(), 2.0f);
        ffp_set_playback_volume(s.ffp(), 0.5f);
        s.pull(512, 512);
        s.pull(512, 512);
        EXPECT_EQ(s.output().rate_calls, c.output_rate_calls) << "soundtouch " << c.soundtouch;
        if (c.output_rate_calls) {
            EXPECT_FLOAT_EQ(s.output().rate, 2.0f);
        }
        EXPECT_EQ(s.output().volume_calls, 1);
    }
}

// The render wait holds the output while the player is not started, and
// ends when the audio stream closes (its packet queue is aborted), so the
// output's close can join the writer.
TEST(FillCallback, RenderWaitEndsWhenTheAudioQueueIsAborted)
{
    AudioSession s;
    s.ffp()->render_wait_start = 1;
    s.ffp()->start_on_prepared = 0;
    s.is()->pause_requested = 1;
    s.is()->paused = 1;
    auto done = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(512);
        ffp_audio_fill_callback(s.ffp(), buf.data(), int(buf.size()));
    });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ffp_packet_queue_abort(&s.is()->audio_packets);
    const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended)
        s.is()->abort_requested = 1;  // let the thread go before teardown
    done.wait();
}

struct FirstVideoCase {
    const char *name;
    int64_t started_ms_ago;  // video decoder start
    bool video_finished;
    bool holds;
};

// With "sync-av-start", audio stays silent while the video decoder has not
// produced its first picture, for 2 s at most; giving up leaves the video
// decoder's first-frame flag alone, and the audio decoder still reports its
// first frame.
TEST(FillCallback, FirstVideoWait)
{
    const FirstVideoCase cases[] = {
        {"waiting", 0, false, true},
        {"gave up", 3000, false, false},
        {"video ended", 0, true, false},
    };
    for (const FirstVideoCase &c : cases) {
        AudioSession s;
        PlaybackSession *is = s.is();
        s.ffp()->sync_av_start = 1;
        is->video_st = s.stream_record();
        is->video_stream = 0;
        ffp_packet_queue_start(&is->video_packets);
        is->video_decoder.first_frame_decoded = 0;
        is->video_decoder.first_frame_decoded_time = int64_t(SDL_GetTickHR()) - c.started_ms_ago;
        is->video_decoder.finished = c.video_finished ? is->video_packets.serial.load() : 0;
        s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 2, 440, 0.5));
        ASSERT_TRUE(s.wait_fed());
        const std::vector<uint8_t> out = s.pull(kFrameBytes, kFrameBytes);
        const bool silent = std::count(out.begin(), out.end(), 0) == kFrameBytes;
        EXPECT_EQ(silent, c.holds) << c.name;
        EXPECT_EQ(is->video_decoder.first_frame_decoded, 0) << c.name;
        EXPECT_EQ(s.messages(FFP_MSG_AUDIO_DECODED_START), c.holds ? 0 : 1) << c.name;
    }
}

// The silence handed out while the sound waits for the first picture is
// dropped from the output when the wait is over, once, by whichever side
// sees its end first: the first picture (ffp_audio_hold_ended), or a fill
// callback after the wait gave up, which then writes nothing itself. The
// sound comes with the callback after that. Without a hold, or when sound
// already went out before the hold began, nothing is dropped.
TEST(FillCallback, HeldSilenceIsDroppedWhenTheHoldEnds)
{
    struct Case {
        const char *name;
        bool hold;
        bool picture_ends_it;  // else the wait gives up
        bool sound_before;     // sound went out before the video stream opened
        int flushes;
        int silent_after;      // silent callbacks once the hold is over
    } cases[] = {
        {"the first picture ends the hold", true, true, false, 1, 0},
        {"the wait gives up", true, false, false, 1, 1},
        {"sound before the hold", true, true, true, 0, 0},
        {"no hold", false, true, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AudioSession s;
        PlaybackSession *is = s.is();
        s.ffp()->sync_av_start = c.hold ? 1 : 0;
        is->video_decoder.first_frame_decoded = 0;
        s.feed(sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 7, 440, 0.5));
        ASSERT_TRUE(s.wait_fed());
        const auto silent = [](const std::vector<uint8_t> &v) { return std::count(v.begin(), v.end(), 0) == long(v.size()); };
        if (c.sound_before)
            EXPECT_FALSE(silent(s.pull(kFrameBytes, kFrameBytes)));
        is->video_st = s.stream_record();
        is->video_stream = 0;
        ffp_packet_queue_start(&is->video_packets);
        is->video_decoder.first_frame_decoded_time = int64_t(SDL_GetTickHR());
        if (c.hold) {
            EXPECT_TRUE(silent(s.pull(kFrameBytes, kFrameBytes)));
            EXPECT_EQ(s.output().flushes, 0);
        }
        if (c.picture_ends_it) {
            is->video_decoder.first_frame_decoded = 1;
            ffp_audio_hold_ended(s.ffp());
        } else {
            is->video_decoder.first_frame_decoded_time = int64_t(SDL_GetTickHR()) - 3000;
        }
        for (int i = 0; i < c.silent_after; i++)
            EXPECT_TRUE(silent(s.pull(kFrameBytes, kFrameBytes)));
        EXPECT_FALSE(silent(s.pull(kFrameBytes, kFrameBytes)));
        EXPECT_FALSE(silent(s.pull(kFrameBytes, kFrameBytes)));
        ffp_audio_hold_ended(s.ffp());
        EXPECT_EQ(s.output().flushes, c.flushes);
    }
}

// The first callback can wait for its first frame while the read thread
// still opens the video stream: a frame that comes once the hold for the
// first picture has begun stays in the ring until the hold ends, so the
// sound starts with the picture, not before it.
TEST(FillCallback, AFrameThatComesDuringTheHoldWaitsForThePicture)
{
    AudioSession s;
    PlaybackSession *is = s.is();
    s.ffp()->sync_av_start = 1;
    is->video_decoder.first_frame_decoded = 0;
    std::atomic<pid_t> puller{0};
    auto first = std::async(std::launch::async, [&] {
        puller = static_cast<pid_t>(syscall(SYS_gettid));
        return s.pull(kFrameBytes, kFrameBytes);
    });
    // Asleep in the ring's wait: no frame has been fed yet.
    ASSERT_TRUE(kxtest::wait_until([&] { return puller != 0 && kxtest::sleeps_in_futex(puller); },
                                   std::chrono::seconds(10)));
    is->video_st = s.stream_record();
    is->video_stream = 0;
    ffp_packet_queue_start(&is->video_packets);
    is->video_decoder.first_frame_decoded_time = int64_t(SDL_GetTickHR());
    std::vector<TimedFrame> frames = sine_frames(AV_SAMPLE_FMT_S16, kRate, AV_CH_LAYOUT_STEREO, kFrameSamples, 2, 440, 0.5);
    const std::vector<uint8_t> sound = frame_bytes(frames);
    s.feed(std::move(frames));
    ASSERT_TRUE(s.wait_fed());
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::vector<uint8_t> held = first.get();
    EXPECT_EQ(std::count(held.begin(), held.end(), 0), long(held.size())) << "sound before the picture";
    EXPECT_EQ(ffp_frame_queue_nb_remaining(&is->sample_frames), 2);

    is->video_decoder.first_frame_decoded = 1;
    ffp_audio_hold_ended(s.ffp());
    EXPECT_EQ(s.output().flushes, 1) << "the held silence leaves the output";
    EXPECT_EQ(s.pull(sound.size(), kFrameBytes), sound) << "the sound starts at its first frame";
}

}  // namespace
