// The steps of the software video loop on their own: the early frame drop
// against a master clock the test sets, the rotation of the video stream,
// and the snapshot mode's choice of frames with a converter the test
// provides.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include "libavutil/dict.h"
}

#include "decoder_support.h"
#include "engine/ff_decoder.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"
#include "kxtest.h"

namespace {

using kxdec::FakePlayer;
using kxdec::FramePtr;
using kxdec::Msg;

// "framedrop" n drops at most n late pictures in a row; -1 (only while
// video is not the master) counts them but keeps every one; a picture on
// time, too far off, without a pts or against a clock of another serial is
// never dropped. D drops, K keeps.
TEST(VideoEarlyDrop, FramedropTable)
{
    constexpr double kLate = -0.5;
    struct Case {
        const char *name;
        int framedrop;
        int sync;
        std::vector<double> diffs;  // pts - master clock, s; NaN: no pts
        bool stale_clock;           // the video clock is of another serial
        std::string expect;
        int decoded;                // pictures counted while the drop is in effect
    } cases[] = {
        {"1: every other late picture", 1, FFP_SYNC_AUDIO_MASTER, {kLate, kLate, kLate, kLate}, false, "DKDK", 4},
        {"2: two of three", 2, FFP_SYNC_AUDIO_MASTER, {kLate, kLate, kLate, kLate, kLate, kLate}, false, "DDKDDK", 6},
        {"-1 with audio master: counted, kept", -1, FFP_SYNC_AUDIO_MASTER, {kLate, kLate, kLate}, false, "KKK", 3},
        {"-1 with video master: off", -1, FFP_SYNC_VIDEO_MASTER, {kLate, kLate}, false, "KK", 0},
        {"0: off", 0, FFP_SYNC_AUDIO_MASTER, {kLate, kLate}, false, "KK", 0},
        {"1 with video master: on", 1, FFP_SYNC_VIDEO_MASTER, {kLate, kLate}, false, "DK", 2},
        {"on time, too far, no pts", 1, FFP_SYNC_AUDIO_MASTER, {0.1, -150.0, NAN, kLate}, false, "KKKD", 4},
        {"stale video clock", 1, FFP_SYNC_AUDIO_MASTER, {kLate, kLate}, true, "KK", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePlayer fp;
        fp.set_streams(true, true);
        FFPlayer *ffp = fp.ffp();
        PlaybackSession *is = fp.is();
        ffp->framedrop = c.framedrop;
        is->av_sync_type = c.sync;
        is->video_decoder.packet_serial = 5;
        is->video_clk.serial = c.stale_clock ? 4 : 5;
        // More pictures are on their way: the queue is not empty.
        kxdec::PacketPtr pkt(av_packet_alloc());
        ASSERT_EQ(av_new_packet(pkt.get(), 8), 0);
        ASSERT_EQ(ffp_packet_queue_put(&is->video_packets, pkt.get()), 0);

        constexpr double kMaster = 10.0;
        std::string got;
        float rate = 0;  // dropped / decoded as of the last drop
        for (double diff : c.diffs) {
            const bool drop = ffp::video_early_drop(ffp, kMaster + diff, kMaster);
            got += drop ? 'D' : 'K';
            if (drop)
                rate = static_cast<float>(std::count(got.begin(), got.end(), 'D')) / static_cast<float>(got.size());
        }
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(ffp->stat.decode_frame_count, c.decoded);
        EXPECT_EQ(ffp->stat.drop_frame_count, static_cast<int>(std::count(got.begin(), got.end(), 'D')));
        EXPECT_FLOAT_EQ(ffp->stat.drop_frame_rate, rate);
    }
}

// The video stream's rotation as the rotation message carries it: a
// quarter turn in 0..270, anything else 0 with a warning.
TEST(VideoRotation, DegreesTable)
{
    struct Case {
        const char *rotate;  // stream metadata, NULL for none
        int degrees;
        bool warns;
    } cases[] = {
        {nullptr, 0, false}, {"90", 90, false}, {"180", 180, false}, {"-90", 270, false},
        {"450", 90, false},  {"45", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rotate ? c.rotate : "none");
        FakePlayer fp;
        fp.set_streams(false, true);
        if (c.rotate)
            av_dict_set(&fp.is()->video_st.load()->metadata, "rotate", c.rotate, 0);
        kxtest::LogCapture log;
        EXPECT_EQ(ffp_get_video_rotate_degrees(fp.ffp()), c.degrees);
        EXPECT_EQ(log.count("", "Unknown rotate degress"), c.warns ? 1u : 0u);
    }
    EXPECT_EQ(ffp_get_video_rotate_degrees(nullptr), 0);
}

// A converter that records the times it saved: it fails the first
// `fail_first` attempts, and like the real one lowers the request's count
// on success, except for the first `no_packet` successes (an encoder that
// produced no packet: nothing saved).
struct ConvertScript {
    int fail_first = 0;
    int fail_result = -1;
    int no_packet = 0;
    int attempts = 0;
    std::vector<int64_t> saved;
};
ConvertScript g_script;

int scripted_convert(FFPlayer *ffp, AVFrame *frame, int64_t pts_ms, int width, int height)
{
    g_script.attempts++;
    if (g_script.attempts <= g_script.fail_first)
        return g_script.fail_result;
    if (g_script.attempts - g_script.fail_first <= g_script.no_packet)
        return 0;
    g_script.saved.push_back(pts_ms);
    ffp->img_info->count--;
    return 0;
}

// Frames every 40 ms from 0 to 5 s (one without a pts at 2 s) through the
// snapshot step.
TEST(VideoSnapshotMode, TargetsSkipsAndFailuresTable)
{
    struct Case {
        const char *name;
        bool request;
        int64_t start_ms, end_ms;
        int num;
        ConvertScript script;
        std::vector<int64_t> saved;
        bool ends;          // the step reports the end of the loop
        int failed_result;  // param2 of the 1000 message; 0: none posted
    } cases[] = {
        {"five over 0..4000", true, 0, 4000, 5, {}, {0, 1000, 2000 + 40, 3000, 4000}, true, 0},
        {"one picture", true, 500, 900, 1, {}, {520}, true, 0},
        {"one picture, never a packet from the encoder", true, 500, 900, 1, {0, -1, INT_MAX}, {}, false, 0},
        // The picture is asked for again: the next frame at the same target.
        {"three pictures, no packet for the first", true, 0, 2000, 3, {0, -1, 1}, {40, 1000, 2040}, true, 0},
        {"three failures, then saved", true, 0, 0, 1, {3, -1}, {0}, true, 0},
        {"four failures", true, 1000, 3000, 3, {4, -5}, {}, true, -5},
        {"no request", false, 0, 4000, 5, {}, {}, false, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePlayer fp;
        FFPlayer *ffp = fp.ffp();
        FrameImageInfo info{};
        info.start_ms = c.start_ms;
        info.end_ms = c.end_ms;
        info.num = c.num;
        info.count = c.num;
        ffp->img_info = c.request ? &info : nullptr;
        g_script = c.script;
        kxtest::LogCapture log;

        ffp::SnapshotCursor cursor;
        FramePtr frame(av_frame_alloc());
        frame->width = 64;
        frame->height = 36;
        bool ended = false;
        for (int64_t t = 0; t <= 5000 && !ended; t += 40) {
            frame->pts = t == 2000 ? AV_NOPTS_VALUE : t;
            ended = ffp::snapshot_frame(ffp, &cursor, frame.get(), AVRational{1, 1000}, scripted_convert) ==
                    ffp::FFP_SNAPSHOT_END;
        }
        ffp->img_info = nullptr;
        EXPECT_EQ(g_script.saved, c.saved);
        if (c.script.no_packet == INT_MAX) {
            // Nothing saved: every frame from the start on is tried, with
            // no step between targets.
            EXPECT_EQ(g_script.attempts, (5000 - 520) / 40 + 1 - 1);  // 2000 has no pts
        }
        EXPECT_EQ(ended, c.ends);
        const std::vector<Msg> failed = kxdec::only(fp.take_messages(), FFP_MSG_FRAME_IMAGE_STATE);
        if (c.failed_result) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].param1, 0);
            EXPECT_EQ(failed[0].param2, c.failed_result);
            EXPECT_EQ(g_script.attempts, FFP_SNAPSHOT_ATTEMPTS);
            EXPECT_EQ(log.count("", "convert image error retry_convert_image"), 4u);
            EXPECT_EQ(log.count("", "convert image abort ret = -5"), 1u);
        } else {
            EXPECT_TRUE(failed.empty());
        }
    }
}

}  // namespace
