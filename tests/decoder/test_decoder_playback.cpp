// The decoder threads in real playback over the headless pipeline: accurate
// seeks land on the first picture at or after the target (each picture of
// the clip carries its frame number in its pixels), both seek sides report
// once per seek with audio, a seek past the end of one stream completes at
// once, and the snapshot mode ends on a failing picture.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

extern "C" {
#include "libavutil/mem.h"
}

#include "engine/ff_clock.h"
#include "engine/ff_decoder.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10000ms;

// dec_frameno_gop2s_12s.mp4: 25 fps, a keyframe every 2 s, each picture
// carrying its frame number (kxread::frame_number).
constexpr int kFrameMs = 40;

struct Shown {
    int frame;
    int serial;
};

// A player whose video output decodes the frame number of every displayed
// picture, with the serial of its picture-ring slot (the refresh thread
// displays the slot at the read index, so reading it there is safe).
class NumberedPlayback {
public:
    NumberedPlayback() : engine_(options())
    {
        FFPlayer *ffp = engine_.ffp();
        SDL_VoutFreeP(&ffp->vout);
        ffp->vout = kxtest::headless_vout_create(
            engine_.record, options(), [this, ffp](const kxtest::DisplayedPicture &, const SDL_VoutOverlay *o) {
                FrameQueue &f = ffp->is->picture_frames;
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.push_back({kxread::frame_number(o), f.slots[f.read_index].serial});
            });
    }
    kxread::Engine &engine() { return engine_; }
    // The first picture shown with serial, waiting up to timeout.
    bool first_shown(int serial, Shown *out, std::chrono::milliseconds timeout)
    {
        return kxtest::wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const Shown &s : shown_) {
                    if (s.serial == serial) {
                        *out = s;
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

private:
    static kxtest::HeadlessOptions options()
    {
        kxtest::HeadlessOptions o;
        o.keep_pictures = false;
        return o;
    }
    // The record outlives the player, whose refresh thread writes it.
    std::mutex mutex_;
    std::vector<Shown> shown_;
    kxread::Engine engine_;
};

// Fifty accurate seeks to points inside GOPs, back and forth across the
// clip: the first picture shown after each is the first at or after the
// target (within one frame), and each seek reports once where video landed.
TEST(DecoderPlayback, AccurateSeeksShowTheFirstPictureAtTheTarget)
{
    NumberedPlayback p;
    kxread::Engine &e = p.engine();
    e.player_option("enable-accurate-seek", 1);
    ASSERT_EQ(e.prepare(kxtest::media("dec_frameno_gop2s_12s.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_VIDEO_RENDERING_START, kWait));
    PlaybackSession *is = e.ffp()->is;

    for (int i = 0; i < 50; i++) {
        // In the first or the second half of the clip in turn, never on a
        // keyframe: mostly 13 ms past a picture, every fifth time on one.
        const int target_ms = (i % 2 ? 6000 : 0) + kFrameMs * ((i * 37) % 94) + (i % 5 ? 13 : 0) + kFrameMs;
        SCOPED_TRACE(target_ms);
        const size_t before = e.messages().size();
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), target_ms), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
        const int serial = is->video_packets.serial;
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, kWait));
        Shown first{};
        ASSERT_TRUE(p.first_shown(serial, &first, kWait));
        const int shown_ms = first.frame * kFrameMs;
        EXPECT_GE(shown_ms, target_ms);
        EXPECT_LT(shown_ms - target_ms, kFrameMs);
        int reports = 0;
        for (size_t m = before; m < e.messages().size(); m++) {
            if (e.messages()[m].what == FFP_MSG_ACCURATE_SEEK_COMPLETE) {
                reports++;
                EXPECT_NEAR(e.messages()[m].param1, shown_ms, 1);
            }
        }
        EXPECT_EQ(reports, 1);
    }
}

// With sound: the audio side in the audio thread and the video side in the
// picture queueing both filter, and the one report per seek is at or after
// the target.
TEST(DecoderPlayback, AccurateSeeksWithAudioReportOncePerSeek)
{
    kxread::Engine e;
    e.player_option("enable-accurate-seek", 1);
    ASSERT_EQ(e.prepare(kxtest::media("h264_aac_10s.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_AUDIO_RENDERING_START, kWait));
    for (int target_ms : {3413, 1213, 7013, 5613, 813}) {
        SCOPED_TRACE(target_ms);
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), target_ms), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, kWait));
        const kxread::Msg done = e.messages().back();
        EXPECT_GE(done.param1, target_ms);
        EXPECT_LT(done.param1, target_ms + 1200);
        // No second report for the same seek.
        EXPECT_FALSE(e.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, 300ms));
    }
}

// An accurate seek past the end of one stream (the two files): the
// side whose stream ends short of the target is done at its end and holds
// the other no longer. One completion comes at once, well within the
// time-out; the stream's last picture is shown and the sound goes on from
// the target.
TEST(DecoderPlayback, AccurateSeekPastAStreamsEndCompletesAtOnce)
{
    constexpr int kTimeoutMs = 5000;
    // Less than the time-out: a completion only a time-out brings is late.
    constexpr auto kAtOnce = std::chrono::milliseconds(kTimeoutMs - 1000);
    const struct Case {
        const char *name;
        const char *media;
        int target_ms;
        int last_frame;
    } cases[] = {
        {"video ends at 1.96 s, sound at 4 s", "dec_frameno_2s_aac_4s.mp4", 2500, 49},
        {"3 s clip, last picture at 2.96 s", "dec_frameno_aac_3s.mp4", 2970, 74},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NumberedPlayback p;
        kxread::Engine &e = p.engine();
        e.player_option("enable-accurate-seek", 1);
        e.player_option("accurate-seek-timeout", kTimeoutMs);
        ASSERT_EQ(e.prepare(kxtest::media(c.media)), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_AUDIO_RENDERING_START, kWait));
        PlaybackSession *is = e.ffp()->is;
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), c.target_ms), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
        const size_t seek_done = e.messages().size();
        const int serial = is->video_packets.serial;
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, kAtOnce));
        const kxread::Msg done = e.messages().back();
        EXPECT_GE(done.param1, c.target_ms);
        EXPECT_LT(done.param1, c.target_ms + 100);
        Shown last{};
        ASSERT_TRUE(p.first_shown(serial, &last, kWait));
        EXPECT_EQ(last.frame, c.last_frame);
        // The audio clock is the sound heard: one frame before the target
        // at most, less what the device still holds (100 ms at most).
        ASSERT_TRUE(kxtest::wait_until([&] { return is->audio_clk.serial == is->audio_packets.serial; }, kWait));
        EXPECT_GE(ffp::clock_get(&is->audio_clk), c.target_ms / 1000.0 - 0.15);
        // Nothing more for this seek, to the end of playback.
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kWait));
        int reports = 0;
        for (size_t m = seek_done; m < e.messages().size(); m++)
            reports += e.messages()[m].what == FFP_MSG_ACCURATE_SEEK_COMPLETE;
        EXPECT_EQ(reports, 1);
    }
}

// Snapshot mode with a request and no way to save a picture: the first
// picture at the start time fails four times, the host hears (1000, 0,
// failing result), and no picture goes to the screen.
TEST(DecoderPlayback, SnapshotModeEndsAfterFourFailedAttempts)
{
    kxread::Engine e;
    e.player_option("get-frame-mode", 1);
    FrameImageInfo *info = static_cast<FrameImageInfo *>(av_mallocz(sizeof(FrameImageInfo)));
    ASSERT_NE(info, nullptr);
    info->start_ms = 400;
    info->end_ms = 1200;
    info->num = 3;
    info->count = 3;
    e.ffp()->img_info = info;
    kxtest::LogCapture log;
    ASSERT_EQ(e.prepare(kxtest::media("read_video_only_h264_2s.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_FRAME_IMAGE_STATE, kWait));
    const kxread::Msg failed = e.messages().back();
    EXPECT_EQ(failed.param1, 0);
    EXPECT_LT(failed.param2, 0);
    EXPECT_EQ(log.count("", "convert image error retry_convert_image"), 4u);
    EXPECT_EQ(e.count(FFP_MSG_VIDEO_ROTATION_CHANGED), 1);
    EXPECT_FALSE(e.pump_until_what(FFP_MSG_VIDEO_RENDERING_START, 300ms));
    EXPECT_EQ(e.record->picture_count(), 0u);
    e.stop();
    av_freep(&e.ffp()->img_info);
}

}  // namespace
