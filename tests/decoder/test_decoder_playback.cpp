// The decoder threads in real playback over the headless pipeline: accurate
// seeks land on the first picture at or after the target (each picture of
// the clip carries its frame number in its pixels), both seek sides report
// once per seek with audio, a seek past the end of one stream completes at
// once, seeks in MPEG-TS and MPEG-PS (file and HTTP) land where they do in
// MP4 and a loop shows every picture of each play, and the snapshot mode
// ends on a failing picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/mathematics.h"
#include "libavutil/mem.h"
}

#include "engine/ff_clock.h"
#include "engine/ff_decoder.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "nginx_support.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10000ms;

// dec_frameno_gop2s_12s.mp4: 25 fps, a keyframe every 2 s, each picture
// carrying its frame number (kxread::frame_number).
constexpr int kFrameMs = 40;

using kxread::Shown;

// The frame numbers of pictures shown.
std::vector<int> frames_of(const std::vector<Shown> &shown)
{
    std::vector<int> out;
    for (const Shown &s : shown)
        out.push_back(s.frame);
    return out;
}

// A player whose video output decodes the frame number of every displayed
// picture, with the serial of its picture-ring slot.
class NumberedPlayback : public kxread::ShownPlayback {
public:
    // Every picture shown with serial so far, in the order shown.
    std::vector<int> shown_with(int serial) const { return frames_of(shown(serial)); }
    // Every picture shown so far.
    std::vector<int> all_shown() const { return frames_of(shown()); }
    // The first picture shown with serial, waiting up to timeout.
    bool first_shown(int serial, Shown *out, std::chrono::milliseconds timeout) const
    {
        return kxtest::wait_until(
            [&] {
                const std::vector<Shown> with = shown(serial);
                if (with.empty())
                    return false;
                *out = with.front();
                return true;
            },
            timeout);
    }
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

// The pictures of a clip by frame number: each one's time as seeks count it
// (ms from the container's start, which an MPEG-TS sets at 1.46 s) and
// whether it is a key frame, read from the file's video packets.
struct ClipFrames {
    std::vector<double> time_ms;
    std::vector<bool> key;
    double start_ms = 0;

    // The first picture at or after t: where an accurate seek lands.
    int first_at_or_after(double t) const
    {
        for (size_t n = 0; n < time_ms.size(); n++)
            if (time_ms[n] >= t)
                return static_cast<int>(n);
        return -1;
    }
    // The last key frame less than a picture (these clips are at 25 fps
    // too) after t, else the first one: where a keyframe seek lands. A
    // round time lies just before a key frame of these clips, whose sound
    // starts ahead of the pictures.
    int key_landing(double t) const
    {
        int found = -1;
        for (size_t n = 0; n < time_ms.size(); n++)
            if (key[n] && (found < 0 || time_ms[n] < t + kFrameMs))
                found = static_cast<int>(n);
        return found;
    }
};

ClipFrames clip_frames(const std::string &path)
{
    ClipFrames c;
    AVFormatContext *s = nullptr;
    if (avformat_open_input(&s, path.c_str(), nullptr, nullptr) < 0)
        return c;
    struct Closer {
        AVFormatContext *s;
        ~Closer() { avformat_close_input(&s); }
    } closer{s};
    const int video = avformat_find_stream_info(s, nullptr) < 0
                          ? -1
                          : av_find_best_stream(s, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0)
        return c;
    const AVRational tb = s->streams[video]->time_base;
    c.start_ms = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time / 1000.0;
    struct Packet {
        int64_t pts;
        bool key;
    };
    std::vector<Packet> packets;
    AVPacket *pkt = av_packet_alloc();
    // Bounded by the file.
    while (pkt && av_read_frame(s, pkt) >= 0) {
        if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE)
            packets.push_back({pkt->pts, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    std::sort(packets.begin(), packets.end(), [](const Packet &a, const Packet &b) { return a.pts < b.pts; });
    for (const Packet &p : packets) {
        c.time_ms.push_back(av_rescale_q(p.pts, tb, AVRational{1, 1000000}) / 1000.0 - c.start_ms);
        c.key.push_back(p.key);
    }
    return c;
}

struct TsSeekCase {
    const char *name;
    const char *media;
    bool http;                   // from nginx on loopback (byte ranges)
    bool accurate;
    int at_start_ms;             // "seek-at-start"
    std::vector<int> during_ms;  // then, while it plays; the last one plays to the end
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const TsSeekCase &c, std::ostream *os) { *os << c.name; }

class TsSeek : public ::testing::TestWithParam<TsSeekCase> {
protected:
    // Waits for the seek just asked for to be done; *serial is its video
    // serial, *first the picture it shows first.
    void landed(kxread::Engine &e, NumberedPlayback &p, const ClipFrames &clip, int target_ms, int *serial,
                int *first)
    {
        const TsSeekCase &c = GetParam();
        SCOPED_TRACE(target_ms);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
        *serial = e.ffp()->is->video_packets.serial;
        const int expected = c.accurate ? clip.first_at_or_after(target_ms) : clip.key_landing(target_ms);
        ASSERT_GE(expected, 0);
        if (c.accurate) {
            // Reported by the side done last, with the time it reached
            // (start included): at the target, within a frame of it.
            ASSERT_TRUE(e.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, kWait));
            EXPECT_GE(e.messages().back().param1, std::floor(clip.start_ms + target_ms));
            EXPECT_LE(e.messages().back().param1, clip.start_ms + target_ms + 41);
        }
        Shown shown{};
        ASSERT_TRUE(p.first_shown(*serial, &shown, kWait));
        EXPECT_EQ(shown.frame, expected);
        *first = shown.frame;
    }
};

// Seeks at prepare ("seek-at-start") and while playing, back and forth over
// the first, a middle and the last group of pictures and onto round times:
// a keyframe seek shows the last key frame less than a picture after its
// target first (the first picture for a target before the first key frame's
// time, as the start of an MPEG-TS is: its first packet's dts lies before
// the start, its pts after it; a round time, which the sound's earlier start
// puts 21 ms before a key frame, shows that key frame), an accurate one the
// first picture at or after its target; after the last seek every picture
// to the end is shown, in order.
TEST_P(TsSeek, FirstPictureAndPicturesToTheEnd)
{
    const TsSeekCase &c = GetParam();
    const std::string path = kxtest::media(c.media);
    const ClipFrames clip = clip_frames(path);
    ASSERT_GT(clip.time_ms.size(), 25u);
    std::unique_ptr<cachetest::Nginx> nginx;
    std::string url = path;
    if (c.http) {
        nginx = std::make_unique<cachetest::Nginx>(path.substr(0, path.rfind('/')),
                                                   kxtest::scratch_dir(std::string("ts_seek_") + c.name));
        ASSERT_GT(nginx->port(), 0);
        url = nginx->url(c.media);
    }
    NumberedPlayback p;
    kxread::Engine &e = p.engine();
    if (c.accurate)
        e.player_option("enable-accurate-seek", 1);
    e.player_option("seek-at-start", c.at_start_ms);
    ASSERT_EQ(e.prepare(url), 0);
    int serial = -1, first = -1;
    ASSERT_NO_FATAL_FAILURE(landed(e, p, clip, c.at_start_ms, &serial, &first));
    for (int target_ms : c.during_ms) {
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), target_ms), 0);
        ASSERT_NO_FATAL_FAILURE(landed(e, p, clip, target_ms, &serial, &first));
    }
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kWait));
    std::vector<int> to_end;
    for (int n = first; n < static_cast<int>(clip.time_ms.size()); n++)
        to_end.push_back(n);
    EXPECT_EQ(p.shown_with(serial), to_end);
}

const char *const kTsGop1s = "seek_frameno_gop1s_aac_6s.ts";
const char *const kTsGop10s = "seek_frameno_gop10s_aac_12s.ts";
const char *const kPsGop1s = "seek_frameno_mpeg2_mp2_6s.mpg";

INSTANTIATE_TEST_SUITE_P(
    DecoderPlayback, TsSeek,
    ::testing::Values(
        TsSeekCase{"ts_keyframe", kTsGop1s, false, false, 3313, {513, 0, 4713, 2000, 5313}},
        TsSeekCase{"ts_accurate", kTsGop1s, false, true, 3313, {513, 0, 4713, 2000, 5313}},
        TsSeekCase{"ts_http_keyframe", kTsGop1s, true, false, 3313, {513, 0, 4713, 5313}},
        TsSeekCase{"ts_http_accurate", kTsGop1s, true, true, 3313, {513, 0, 4713, 5313}},
        // Round times, at prepare, forward and back.
        TsSeekCase{"ts_round_keyframe", kTsGop1s, false, false, 2000, {4000, 1000, 3000}},
        TsSeekCase{"ts_round_accurate", kTsGop1s, false, true, 2000, {4000, 1000, 3000}},
        // Key frames at 0 and 10 s: a target more than a picture before the
        // second one's time lands 10 s before it with a keyframe seek, one
        // less than a picture before it on it.
        TsSeekCase{"ts_gop10s_keyframe", kTsGop10s, false, false, 5313, {11313, 0, 9970, 10000, 11313}},
        TsSeekCase{"ts_gop10s_accurate", kTsGop10s, false, true, 5313, {11313, 0, 9970, 10000, 11313}},
        // Open groups: two B-frames before each key frame are shown before it.
        TsSeekCase{"ps_keyframe", kPsGop1s, false, false, 3300, {500, 0, 1050, 5300}},
        TsSeekCase{"ps_accurate", kPsGop1s, false, true, 3300, {500, 0, 1050, 5300}}),
    [](const ::testing::TestParamInfo<TsSeekCase> &i) { return std::string(i.param.name); });

// "loop" 2 on an MPEG-TS: every picture of the clip is shown in each play,
// the first group of pictures too; with accurate seek as without.
TEST(DecoderPlayback, TsLoopShowsEveryPictureOfEachPlay)
{
    for (bool accurate : {false, true}) {
        SCOPED_TRACE(accurate ? "accurate" : "keyframe");
        const std::string path = kxtest::media("seek_frameno_gop1s_aac_2s.ts");
        const ClipFrames clip = clip_frames(path);
        ASSERT_EQ(clip.time_ms.size(), 50u);
        NumberedPlayback p;
        kxread::Engine &e = p.engine();
        e.player_option("loop", 2);
        if (accurate)
            e.player_option("enable-accurate-seek", 1);
        ASSERT_EQ(e.prepare(path), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kWait));
        std::vector<int> twice;
        for (int play = 0; play < 2; play++)
            for (int n = 0; n < 50; n++)
                twice.push_back(n);
        EXPECT_EQ(p.all_shown(), twice);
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
