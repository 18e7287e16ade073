// Seeks in MPEG-TS and MPEG-PS: the timestamp search of both demuxers meets
// every packet, key frame or not; a seek lands on the last key frame that
// lies less than a frame after its target (the first one for a target before
// it; with the bound below the target, the first at or after it), so every
// picture from the target on decodes, and a round time just before a key
// frame (the sound starts a little ahead of the pictures) lands on that key
// frame, not a group early. Targets in the first, a middle and the last
// group of pictures and on round times, with B-frames, 1 s and 10 s groups;
// relative seeks keep their bounds; a stream without a key frame near the
// target seeks as the timestamp search alone does; the MPEG-TS search
// indexes key frames as such; and a seek by fragment index fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavutil/mathematics.h"
}

using namespace fwtest;

namespace {

const char *const kGop1s = "seek_frameno_gop1s_aac_6s.ts";     // 25 fps, a key frame every second, B-frames
const char *const kGop10s = "seek_frameno_gop10s_aac_12s.ts";  // key frames at 0 and 10 s
const char *const kPs = "seek_frameno_mpeg2_mp2_6s.mpg";      // MPEG-2 in open groups of 25
const char *const kOneKey = "seek_frameno_one_key_60s.ts";    // its first picture its only key frame
// Each clip's pictures: 25 a second.
constexpr int64_t kFrameUs = 40000;

struct CodecFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

// A file opened and probed as the player does, with a decoder for its video.
struct Input {
    FormatPtr s;
    std::unique_ptr<AVCodecContext, CodecFree> dec;
    int video = -1;
    int64_t start = 0;  // the container's start time, us
};

Input open_input(const std::string &path)
{
    Input in;
    AVFormatContext *s = nullptr;
    if (avformat_open_input(&s, path.c_str(), nullptr, nullptr) < 0)
        return in;
    in.s.reset(s);
    if (avformat_find_stream_info(s, nullptr) < 0)
        return in;
    in.video = av_find_best_stream(s, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (in.video < 0)
        return in;
    const AVStream *st = s->streams[in.video];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    in.dec.reset(avcodec_alloc_context3(codec));
    if (!in.dec || avcodec_parameters_to_context(in.dec.get(), st->codecpar) < 0)
        return in;
    in.dec->pkt_timebase = st->time_base;
    in.dec->thread_count = 1;
    if (avcodec_open2(in.dec.get(), codec, nullptr) < 0)
        in.dec.reset();
    in.start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
    return in;
}

// A time of the clip in seconds (from the container's start) in the video
// stream's time base, and back.
int64_t to_stream(const Input &in, double seconds)
{
    return av_rescale_q(in.start + static_cast<int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q,
                        in.s->streams[in.video]->time_base);
}

// One picture's time in the video stream's time base.
int64_t frame_ticks(const Input &in)
{
    return av_rescale_q(kFrameUs, AV_TIME_BASE_Q, in.s->streams[in.video]->time_base);
}

// The container time of a clip time, as the player asks for it.
int64_t to_container(const Input &in, double seconds)
{
    return in.start + static_cast<int64_t>(seconds * AV_TIME_BASE);
}

// What reading from the current position to the end gives for the video:
// the presentation times of its key packets, their positions, and those of
// the pictures decoded, first out first (stream time base).
struct Read {
    std::vector<int64_t> keys;
    std::set<int64_t> key_positions;
    std::vector<int64_t> pictures;
};

Read read_to_end(Input &in)
{
    Read r;
    PacketPtr pkt = make_packet();
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    AVCodecContext *dec = in.dec.get();
    avcodec_flush_buffers(dec);
    const auto drain = [&] {
        while (avcodec_receive_frame(dec, frame.get()) >= 0) {
            r.pictures.push_back(frame->best_effort_timestamp);
            av_frame_unref(frame.get());
        }
    };
    // Bounded by the file: every turn reads a packet, or ends.
    while (av_read_frame(in.s.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == in.video) {
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                r.keys.push_back(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts);
                r.key_positions.insert(pkt->pos);
            }
            avcodec_send_packet(dec, pkt.get());
            drain();
        }
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    avcodec_flush_buffers(dec);
    return r;
}

// The whole stream, read once from its start.
struct Reference {
    Read all;
    // The last key frame at or before t, else the first one.
    int64_t key_at_or_before(int64_t t) const
    {
        auto it = std::upper_bound(all.keys.begin(), all.keys.end(), t);
        return it == all.keys.begin() ? all.keys.front() : *(it - 1);
    }
    // Where a seek to t lands: the last key frame less than a frame (of
    // frame ticks) after t, else the first one.
    int64_t key_landing(int64_t t, int64_t frame) const { return key_at_or_before(t + frame - 1); }
    // The first key frame at or after t; -1 when none.
    int64_t key_at_or_after(int64_t t) const
    {
        auto it = std::lower_bound(all.keys.begin(), all.keys.end(), t);
        return it == all.keys.end() ? -1 : *it;
    }
    size_t pictures_from(int64_t t) const
    {
        return static_cast<size_t>(std::count_if(all.pictures.begin(), all.pictures.end(),
                                                 [t](int64_t p) { return p >= t; }));
    }
};

Reference reference(Input &in)
{
    Reference ref;
    ref.all = read_to_end(in);
    return ref;
}

struct Target {
    double seconds;  // clip time
    const char *where;
};

// Each target seeks in turn on one input, forward and back, as the player's
// seeks do (the target with no bounds; the index the earlier seeks left
// takes part): the first picture decoded is the last key frame less than a
// frame after the target, and every picture from it to the end follows.
// In these clips the sound starts 21 ms (MPEG-TS) or 10 ms (MPEG-PS) ahead
// of the pictures, so each key frame lies that much after a round time.
TEST(KeySeek, LandsOnTheKeyFrameAtOrBeforeTheTarget)
{
    const struct Case {
        const char *media;
        std::vector<Target> targets;
    } cases[] = {
        {kGop1s,
         {{3.313, "a middle group"},
          {0.5, "the first group, back"},
          {5.3, "the last group"},
          {0.0, "the start: before the first picture's pts, after its dts"},
          {2.0, "a round time, less than a frame before a key frame"},
          {4.0, "a round time, forward"},
          {2.98, "a frame and a little more before a key frame: the one before"},
          {5.98, "the last picture"},
          {7.0, "past the end"},
          {0.013, "before the first key frame"}}},
        {kGop10s,
         {{5.3, "the first group"},
          {11.3, "the last group, far from its key frame"},
          {10.0, "a round time just before the second key frame"},
          {9.97, "more than a frame before the second key frame: the first"},
          {10.5, "the second group"},
          {0.0, "the start"}}},
        {kPs,
         {{3.3, "a middle group"},
          {0.5, "the first group, back"},
          {5.3, "the last group"},
          {1.05, "before the second key frame, among its leading B-frames"},
          {0.0, "the start"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media);
        Input in = open_input(kxtest::media(c.media));
        ASSERT_TRUE(in.dec);
        const Reference ref = reference(in);
        ASSERT_GE(ref.all.keys.size(), 2u);
        for (const Target &t : c.targets) {
            SCOPED_TRACE(t.where);
            const int64_t target = to_stream(in, t.seconds);
            ASSERT_GE(avformat_seek_file(in.s.get(), -1, INT64_MIN, to_container(in, t.seconds), INT64_MAX, 0), 0);
            const Read r = read_to_end(in);
            ASSERT_FALSE(r.pictures.empty());
            const int64_t key = ref.key_landing(target, frame_ticks(in));
            EXPECT_EQ(r.pictures.front(), key);
            EXPECT_EQ(r.pictures.size(), ref.pictures_from(key));
        }
    }
}

// A target 10 ms before a key frame, less than a frame, lands on it; one
// 50 ms before it, more than a frame, on the key frame before. For each key
// frame of the clip but the first, in MPEG-TS and in MPEG-PS (whose encoder
// places its key frames where it will).
TEST(KeySeek, AKeyFrameLessThanAFrameAfterTheTargetIsAtIt)
{
    for (const char *media : {kGop1s, kPs}) {
        SCOPED_TRACE(media);
        Input in = open_input(kxtest::media(media));
        ASSERT_TRUE(in.dec);
        const Reference ref = reference(in);
        ASSERT_GE(ref.all.keys.size(), 3u);
        const AVRational tb = in.s->streams[in.video]->time_base;
        for (size_t k = 1; k < ref.all.keys.size(); k++) {
            const int64_t key_us = av_rescale_q(ref.all.keys[k], tb, AV_TIME_BASE_Q);
            for (const int64_t before_us : {int64_t(10000), int64_t(50000)}) {
                SCOPED_TRACE(testing::Message() << before_us << " us before the key frame at " << key_us);
                ASSERT_GT(ref.all.keys[k] - ref.all.keys[k - 1], av_rescale_q(before_us, AV_TIME_BASE_Q, tb));
                ASSERT_GE(avformat_seek_file(in.s.get(), -1, INT64_MIN, key_us - before_us, INT64_MAX, 0), 0);
                const Read r = read_to_end(in);
                ASSERT_FALSE(r.pictures.empty());
                EXPECT_EQ(r.pictures.front(), before_us < kFrameUs ? ref.all.keys[k] : ref.all.keys[k - 1]);
            }
        }
    }
}

// A lower bound at the target (av_seek_frame without AVSEEK_FLAG_BACKWARD):
// the first key frame at or after the target, wherever the search lands.
TEST(KeySeek, ABoundBelowLandsOnTheKeyFrameAtOrAfterTheTarget)
{
    const struct Case {
        const char *media;
        std::vector<Target> targets;
    } cases[] = {
        {kGop1s, {{3.313, "a middle group"}, {0.5, "the first group"}, {4.0, "on a key frame's time"}}},
        {kGop10s, {{5.3, "the first group, the next key frame 5 s on"}}},
        {kPs, {{1.05, "among the leading B-frames of the next key frame"}, {3.3, "a middle group"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media);
        Input in = open_input(kxtest::media(c.media));
        ASSERT_TRUE(in.dec);
        const Reference ref = reference(in);
        for (const Target &t : c.targets) {
            SCOPED_TRACE(t.where);
            const int64_t target = to_stream(in, t.seconds);
            const int64_t ts = to_container(in, t.seconds);
            ASSERT_GE(avformat_seek_file(in.s.get(), -1, ts, ts, INT64_MAX, 0), 0);
            const Read r = read_to_end(in);
            const int64_t key = ref.key_at_or_after(target);
            ASSERT_GE(key, 0);
            ASSERT_FALSE(r.pictures.empty());
            EXPECT_EQ(r.pictures.front(), key);
            EXPECT_EQ(r.pictures.size(), ref.pictures_from(key));
        }
    }
}

// Relative seeks with the bounds the read thread gives them: skipping on
// lands after the position it started from, skipping back before it.
TEST(KeySeek, RelativeSeeksKeepTheirBounds)
{
    const struct Case {
        const char *name;
        double from, by;  // clip seconds
    } cases[] = {
        {"1.5 s on from 2.3 s", 2.3, 1.5},
        {"0.4 s on from 2.3 s: the key frame before the target is before the position", 2.3, 0.4},
        {"1.5 s back from 3.6 s", 3.6, -1.5},
        {"0.3 s back from 3.1 s: the key frame at or before the target", 3.1, -0.3},
    };
    Input in = open_input(kxtest::media(kGop1s));
    ASSERT_TRUE(in.dec);
    const Reference ref = reference(in);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t target = to_container(in, c.from + c.by);
        const int64_t rel = static_cast<int64_t>(c.by * AV_TIME_BASE);
        const int64_t min = rel > 0 ? target - rel + 2 : INT64_MIN;
        const int64_t max = rel < 0 ? target - rel - 2 : INT64_MAX;
        ASSERT_GE(avformat_seek_file(in.s.get(), -1, min, target, max, 0), 0);
        const Read r = read_to_end(in);
        ASSERT_FALSE(r.pictures.empty());
        const AVRational tb = in.s->streams[in.video]->time_base;
        const int64_t landed_us = av_rescale_q(r.pictures.front(), tb, AV_TIME_BASE_Q);
        const int64_t stream_target = av_rescale_q(target, AV_TIME_BASE_Q, tb);
        if (rel > 0) {
            EXPECT_GT(landed_us, min);
            EXPECT_EQ(r.pictures.front(), ref.key_at_or_after(stream_target));
        } else {
            EXPECT_LT(landed_us, max);
            EXPECT_EQ(r.pictures.front(), ref.key_landing(stream_target, frame_ticks(in)));
        }
    }
}

// A stream whose only key frame is its first: a target 15 s on still lands
// there; one 55 s on is further from any key frame than a seek looks (20 s
// back, some more where its last scan overshoots, and 20 s on), and lands
// where the timestamp search alone does (AVSEEK_FLAG_ANY), after a bounded
// read.
TEST(KeySeek, AKeyFrameOutOfReachLeavesTheSearchsLanding)
{
    Input in = open_input(kxtest::media(kOneKey));
    ASSERT_TRUE(in.dec);
    const Reference ref = reference(in);
    ASSERT_EQ(ref.all.keys.size(), 1u);

    ASSERT_GE(avformat_seek_file(in.s.get(), -1, INT64_MIN, to_container(in, 15.0), INT64_MAX, 0), 0);
    Read r = read_to_end(in);
    ASSERT_FALSE(r.pictures.empty());
    EXPECT_EQ(r.pictures.front(), ref.all.keys.front());

    const int64_t target = to_container(in, 55.0);
    const auto first_packet = [&](int flags) {
        PacketPtr pkt = make_packet();
        EXPECT_GE(avformat_seek_file(in.s.get(), -1, INT64_MIN, target, INT64_MAX, flags), 0);
        while (av_read_frame(in.s.get(), pkt.get()) >= 0) {
            if (pkt->stream_index == in.video)
                return av_rescale_q(pkt->dts, in.s->streams[in.video]->time_base, AV_TIME_BASE_Q);
            av_packet_unref(pkt.get());
        }
        return static_cast<int64_t>(AV_NOPTS_VALUE);
    };
    const int64_t searched = first_packet(AVSEEK_FLAG_ANY);
    ASSERT_NE(searched, AV_NOPTS_VALUE);
    EXPECT_LE(searched, target);
    EXPECT_GT(searched, target - AV_TIME_BASE);
    const int64_t read_before = in.s->pb->bytes_read;
    const int64_t landed = first_packet(0);
    EXPECT_LE(landed, target);
    EXPECT_GT(landed, target - AV_TIME_BASE);
    // Two searches, some 30 s back and on to the end: about the file once,
    // not again for every scan.
    EXPECT_LT(in.s->pb->bytes_read - read_before, 2 * avio_size(in.s->pb));
}

// The MPEG-TS search puts every packet it meets into the index, key frames
// marked as such and no other packet.
TEST(KeySeek, TheTsSearchIndexesKeyFramesAsSuch)
{
    Input in = open_input(kxtest::media(kGop1s));
    ASSERT_TRUE(in.dec);
    const Reference ref = reference(in);
    for (double t : {3.313, 0.5, 5.3, 1.7})
        ASSERT_GE(avformat_seek_file(in.s.get(), -1, INT64_MIN, to_container(in, t), INT64_MAX, 0), 0);
    AVStream *st = in.s->streams[in.video];
    const int entries = avformat_index_get_entries_count(st);
    ASSERT_GT(entries, 0);
    int keys = 0;
    for (int i = 0; i < entries; i++) {
        const AVIndexEntry *e = avformat_index_get_entry(st, i);
        ASSERT_NE(e, nullptr);
        const bool key_packet = ref.all.key_positions.count(e->pos) > 0;
        EXPECT_EQ((e->flags & AVINDEX_KEYFRAME) != 0, key_packet) << "entry at " << e->pos;
        keys += key_packet;
    }
    EXPECT_LT(keys, entries);
}

// A seek by fragment index, which these streams do not have, fails as the
// flag says and leaves the input where it was, for any stream asked.
TEST(KeySeek, AFragmentIndexSeekFailsAndMovesNothing)
{
    for (const char *media : {kGop1s, kPs}) {
        SCOPED_TRACE(media);
        Input in = open_input(kxtest::media(media));
        ASSERT_TRUE(in.dec);
        for (int stream : {-1, in.video}) {
            SCOPED_TRACE(stream);
            const int64_t before = avio_tell(in.s->pb);
            EXPECT_EQ(av_seek_frame(in.s.get(), stream, 1, AVSEEK_FLAG_FRAG_INDEX), AVERROR(EINVAL));
            EXPECT_EQ(avio_tell(in.s->pb), before);
        }
    }
}

}  // namespace
