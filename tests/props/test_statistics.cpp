// Track statistics from real packet queues, the session's refresh seen
// through the properties, and the codec info texts.
#include <gtest/gtest.h>

extern "C" {
#include "libavcodec/packet.h"
#include "libavformat/avformat.h"
}

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ff_packet_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "props_support.h"

namespace {

constexpr int kPayload = 1000;
constexpr int64_t kPreset = 77;  // a duration figure left from before

// A started queue, emptied of its flush packet.
struct Queue {
    PacketQueue q;
    Queue()
    {
        EXPECT_EQ(ffp_packet_queue_init(&q), 0);
        ffp_packet_queue_start(&q);
        ffp_packet_queue_flush(&q);
    }
    ~Queue() { ffp_packet_queue_destroy(&q); }
    void put(int64_t duration)
    {
        AVPacket *pkt = av_packet_alloc();
        ASSERT_EQ(av_new_packet(pkt, kPayload), 0);
        pkt->duration = duration;
        EXPECT_EQ(ffp_packet_queue_put(&q, pkt), 0);
        av_packet_free(&pkt);
    }
};

// bytes and packets always come from the queue; the duration in ms only
// with a usable time base, truncated, and otherwise the figure stays.
TEST(TrackStatistic, FiguresFromAQueue)
{
    Queue ten;
    for (int i = 0; i < 10; i++)
        ten.put(9000);  // 90000 units in all
    Queue odd;
    for (int i = 0; i < 10; i++)
        odd.put(9000);
    odd.put(89);  // 90089 units: 1000.99 ms at 1/90000

    AVFormatContext *ic = avformat_alloc_context();
    ASSERT_NE(ic, nullptr);
    AVStream *st = avformat_new_stream(ic, nullptr);
    ASSERT_NE(st, nullptr);
    struct Case {
        Queue *queue;
        AVRational time_base;
        bool with_stream;
        int64_t duration;
        int64_t packets;
    } cases[] = {
        {&ten, {1, 90000}, true, 1000, 10},
        {&ten, {1, 1000}, true, 90000, 10},
        {&ten, {0, 1}, true, kPreset, 10},
        {&ten, {1, 0}, true, kPreset, 10},
        {&ten, {-1, 90000}, true, kPreset, 10},
        {&ten, {1, 90000}, false, kPreset, 10},
        {&odd, {1, 90000}, true, 1000, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.time_base.num << "/" << c.time_base.den
                                        << (c.with_stream ? "" : " without stream") << ", " << c.packets
                                        << " packets");
        st->time_base = c.time_base;
        TrackCacheStatistic out;
        out.duration = kPreset;
        ffp_track_statistic_l(nullptr, c.with_stream ? st : nullptr, &c.queue->q, &out);
        EXPECT_EQ(out.duration.load(), c.duration);
        EXPECT_EQ(out.packets.load(), c.packets);
        EXPECT_EQ(out.bytes.load(), c.packets * (kPayload + FFP_PACKET_QUEUE_NODE_BYTES));
    }
    EXPECT_EQ(ten.q.byte_size.load(), 11120) << "ten packets of 1000 bytes";

    TrackCacheStatistic untouched;
    untouched.bytes = 5;
    ffp_track_statistic_l(nullptr, st, nullptr, &untouched);
    ffp_track_statistic_l(nullptr, st, &ten.q, nullptr);
    EXPECT_EQ(untouched.bytes.load(), 5);
    avformat_free_context(ic);
}

// The three figures of one statistic describe the same queue content: a
// statistic taken while a put or get holds the queue's lock (here the test
// holds it halfway through a change) waits for it and sees the whole change.
TEST(TrackStatistic, WaitsForAChangeInProgress)
{
    Queue queue;
    queue.put(20);
    AVFormatContext *ic = avformat_alloc_context();
    ASSERT_NE(ic, nullptr);
    AVStream *st = avformat_new_stream(ic, nullptr);
    ASSERT_NE(st, nullptr);
    st->time_base = {1, 1000};
    PacketQueue &q = queue.q;
    TrackCacheStatistic out;
    std::atomic<bool> done{false};

    SDL_LockMutex(q.mutex);
    q.packet_count = 2;  // a second packet half accounted
    std::thread reader([&] {
        ffp_track_statistic_l(nullptr, st, &q, &out);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "read while the queue was changing";
    q.byte_size = 2 * (kPayload + FFP_PACKET_QUEUE_NODE_BYTES);
    q.duration = 40;
    SDL_UnlockMutex(q.mutex);
    reader.join();
    EXPECT_EQ(out.packets.load(), 2);
    EXPECT_EQ(out.bytes.load(), 2 * (kPayload + FFP_PACKET_QUEUE_NODE_BYTES));
    EXPECT_EQ(out.duration.load(), 40);
    avformat_free_context(ic);
}

// The session refresh fills the audio and video figures from the session's
// queues and open streams, and the properties read them.
TEST(Statistic, SessionRefreshFeedsTheProperties)
{
    ffp_statistic_l(nullptr);
    kxprops::OpenedSession s("h264_aac_10s.mp4");
    FFPlayer *ffp = s.ffp();
    ffp_statistic_l(ffp);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20008, -1), 0);

    PlaybackSession *is = s.is();
    AVPacket *pkt = av_packet_alloc();
    int audio = 0;
    int video = 0;
    // The first two seconds of each stream go into their queues by hand, the
    // queues started as a stream open starts them (flush packet first).
    for (unsigned i = 0; i < s.ic()->nb_streams; i++)
        s.ic()->streams[i]->discard = AVDISCARD_DEFAULT;
    ffp_packet_queue_start(&is->audio_packets);
    ffp_packet_queue_start(&is->video_packets);
    for (int i = 0; i < 400 && av_read_frame(s.ic(), pkt) >= 0; i++) {
        const AVStream *st = s.ic()->streams[pkt->stream_index];
        if (pkt->pts != AV_NOPTS_VALUE && pkt->pts * av_q2d(st->time_base) >= 2.0) {
            av_packet_unref(pkt);
            continue;
        }
        const bool is_audio = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        (is_audio ? audio : video)++;
        ffp_packet_queue_put(is_audio ? &is->audio_packets : &is->video_packets, pkt);
    }
    av_packet_free(&pkt);
    ASSERT_GT(audio, 0);
    ASSERT_GT(video, 0);

    // No stream open: bytes and packets, no durations.
    ffp_statistic_l(ffp);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20010, -1), audio + 1);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20009, -1), video + 1);
    EXPECT_GT(ffp_get_property_int64(ffp, 20008, -1), audio * int64_t(FFP_PACKET_QUEUE_NODE_BYTES));
    EXPECT_EQ(ffp_get_property_int64(ffp, 20006, -1), 0);

    is->video_st = s.ic()->streams[0];
    is->audio_st = s.ic()->streams[1];
    ffp_statistic_l(ffp);
    for (int id : {20005, 20006}) {
        const int64_t ms = ffp_get_property_int64(ffp, id, -1);
        EXPECT_GE(ms, 1900) << id;
        EXPECT_LE(ms, 2100) << id;
    }
    EXPECT_GT(ffp_get_property_int64(ffp, 20007, -1), video * int64_t(FFP_PACKET_QUEUE_NODE_BYTES));
    is->video_st = nullptr;
    is->audio_st = nullptr;
    ffp_packet_queue_flush(&is->audio_packets);
    ffp_packet_queue_flush(&is->video_packets);
}

TEST(CodecInfo, TextsAndLogLines)
{
    ffp_set_video_codec_info(nullptr, "avcodec", "h264");
    ffp_set_audio_codec_info(nullptr, "avcodec", "aac");
    ffp_set_subtitle_codec_info(nullptr, "avcodec", "ass");
    ffp_global_init();
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    av_log_set_level(AV_LOG_INFO);
    using Setter = void (*)(FFPlayer *, const char *, const char *);
    struct Case {
        Setter set;
        char *FFPlayer::*field;
        const char *module;
        const char *codec;
        const char *text;
        const char *line;
    } cases[] = {
        {ffp_set_video_codec_info, &FFPlayer::video_codec_info, "avcodec", "h264", "avcodec, h264",
         "VideoCodec: avcodec, h264"},
        {ffp_set_video_codec_info, &FFPlayer::video_codec_info, "MediaCodec", nullptr, "MediaCodec, ",
         "VideoCodec: MediaCodec, \n"},
        {ffp_set_audio_codec_info, &FFPlayer::audio_codec_info, nullptr, "aac", ", aac", "AudioCodec: , aac"},
        {ffp_set_subtitle_codec_info, &FFPlayer::subtitle_codec_info, "avcodec", "subrip", "avcodec, subrip",
         "SubtitleCodec: avcodec, subrip"},
        {ffp_set_subtitle_codec_info, &FFPlayer::subtitle_codec_info, nullptr, nullptr, ", ", "SubtitleCodec: , "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        kxtest::LogCapture log;
        c.set(ffp, c.module, c.codec);
        EXPECT_STREQ(ffp->*c.field, c.text);
        EXPECT_EQ(log.count("", c.line), 1u);
    }
    char *video = nullptr;
    char *audio = nullptr;
    EXPECT_EQ(ffp_get_video_codec_info(ffp, &video), 0);
    EXPECT_EQ(ffp_get_audio_codec_info(ffp, &audio), 0);
    EXPECT_STREQ(video, "MediaCodec, ");
    EXPECT_STREQ(audio, ", aac");
    free(video);
    free(audio);
    ffp_destroy(ffp);
}

// The decoder node or a stream open may replace a text on an engine thread
// while the host copies it: every copy is a whole text of one of the setters.
TEST(CodecInfo, ReplacedWhileTheHostCopies)
{
    ffp_global_init();
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    av_log_set_level(AV_LOG_ERROR);
    constexpr int kTurns = 20000;
    std::atomic<bool> setter_done{false};
    std::thread setter([ffp, &setter_done] {
        for (int i = 0; i < kTurns; i++)
            ffp_set_video_codec_info(ffp, "avcodec", i % 2 ? "h264" : "hevc");
        setter_done = true;
    });
    const std::set<std::string> texts = {"avcodec, h264", "avcodec, hevc"};
    int copies = 0;
    int wrong = 0;
    // Copies go on until the setter is done, at least kTurns of them and at
    // most a bounded count.
    for (int i = 0; i < 50 * kTurns && (i < kTurns || !setter_done); i++) {
        char *copy = nullptr;
        ASSERT_EQ(ffp_get_video_codec_info(ffp, &copy), 0);
        if (copy) {
            copies++;
            wrong += !texts.count(copy);
        }
        free(copy);
    }
    setter.join();
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(copies, 0);
    ffp_destroy(ffp);
}

}  // namespace
