// decode_next_frame on real decoders and packets of generated files: the
// serial rules around a flush, continuous audio timestamps, the subtitle
// drain at the end of input, and the end on an abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "decoder_support.h"
#include "engine/ff_decoder.h"
#include "engine/ff_packet_queue.h"
#include "kxtest.h"

namespace {

using namespace std::chrono_literals;
using kxdec::FramePtr;
using kxdec::MediaPackets;
using kxdec::PacketPtr;

// A stream decoder on its own packet queue (started: serial 1), fed by the
// test. No player: gets block, nothing starts buffering.
struct Bench {
    explicit Bench(MediaPackets &media)
    {
        ffp_global_init();
        ffp_packet_queue_init(&queue);
        ffp_packet_queue_start(&queue);
        AVCodecContext *avctx = media.open_codec();
        ok = avctx && ffp::decoder_init(&d, avctx, &queue, nullptr) == 0;
        if (!ok)
            avcodec_free_context(&avctx);
    }
    ~Bench()
    {
        ffp::decoder_destroy(&d);
        ffp_packet_queue_destroy(&queue);
    }
    void put(std::vector<PacketPtr> packets)
    {
        for (PacketPtr &p : packets)
            ASSERT_EQ(ffp_packet_queue_put(&queue, p.get()), 0);
    }
    void put_flush() { ASSERT_EQ(ffp::packet_queue_put_flush(&queue), 0); }
    void put_drain(int stream_index) { ASSERT_EQ(ffp::packet_queue_put_empty(&queue, stream_index), 0); }

    PacketQueue queue;
    StreamDecoder d = {};
    bool ok = false;
};

// Decodes until the end of the stream (0) or limit frames; the pts and
// serial of each frame.
struct Decoded {
    int64_t pts;
    int serial;
};
std::vector<Decoded> decode_all(Bench &b, AVFrame *frame, int limit, int *last_result)
{
    std::vector<Decoded> out;
    *last_result = 1;
    while (static_cast<int>(out.size()) < limit) {
        *last_result = decode_next_frame(nullptr, &b.d, frame, nullptr);
        if (*last_result <= 0)
            break;
        out.push_back({frame->pts, b.d.packet_serial});
        av_frame_unref(frame);
    }
    return out;
}

// Pictures of a GOP starting at 4 s go in first; a flush and the first 30
// packets from the start follow. Whether the decoder already holds pictures
// of the old serial (decoded before the flush arrived) or the old packets
// are still queued, nothing from 4 s on comes out after the flush, and the
// first picture is the one at 0 with the new serial.
TEST(DecodeNextFrame, FlushLeavesNoStaleFrameAndFirstFrameHasNewSerial)
{
    for (int decoded_before_flush : {0, 3}) {
        SCOPED_TRACE(decoded_before_flush);
        MediaPackets media(kxtest::media("h264_aac_10s.mp4"), AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(media.stream(), nullptr);
        Bench b(media);
        ASSERT_TRUE(b.ok);
        const double tb = av_q2d(media.stream()->time_base);
        FramePtr frame(av_frame_alloc());

        media.seek(4.0);
        b.put(media.read(20));
        int result = 0;
        const std::vector<Decoded> before = decode_all(b, frame.get(), decoded_before_flush, &result);
        ASSERT_EQ(static_cast<int>(before.size()), decoded_before_flush);
        for (const Decoded &f : before) {
            EXPECT_GE(f.pts * tb, 4.0 - 1e-6);
            EXPECT_EQ(f.serial, 1);
        }

        b.put_flush();
        media.seek(0.0);
        b.put(media.read(30));
        b.put_drain(media.stream()->index);
        const std::vector<Decoded> after = decode_all(b, frame.get(), 100, &result);
        EXPECT_EQ(result, 0);
        ASSERT_EQ(after.size(), 30u);
        EXPECT_EQ(after.front().pts, 0);
        for (const Decoded &f : after) {
            EXPECT_LT(f.pts * tb, 2.0);
            EXPECT_EQ(f.serial, 2);
        }
        // The end of input is marked at the serial it was reached in.
        EXPECT_EQ(b.d.finished, 2);
    }
}

// Audio packets whose timestamps are gone after the first few (AAC drops
// its first, priming frame): every frame still gets a pts, each the
// previous one plus its samples.
TEST(DecodeNextFrame, AudioWithoutTimestampsGetsContinuousPts)
{
    for (const char *file : {"read_audio_only_aac_3s.m4a", "meta_pcm_s16le_stereo_1s.mkv"}) {
        SCOPED_TRACE(file);
        MediaPackets media(kxtest::media(file), AVMEDIA_TYPE_AUDIO);
        ASSERT_NE(media.stream(), nullptr);
        Bench b(media);
        ASSERT_TRUE(b.ok);
        std::vector<PacketPtr> packets = media.read(40);
        ASSERT_GE(packets.size(), 10u);
        for (size_t i = 3; i < packets.size(); i++) {
            packets[i]->pts = AV_NOPTS_VALUE;
            packets[i]->dts = AV_NOPTS_VALUE;
        }
        b.put(std::move(packets));
        b.put_drain(media.stream()->index);

        FramePtr frame(av_frame_alloc());
        int frames = 0;
        int64_t expected = AV_NOPTS_VALUE;
        int result = 0;
        while ((result = decode_next_frame(nullptr, &b.d, frame.get(), nullptr)) > 0 && frames < 200) {
            ASSERT_NE(frame->pts, AV_NOPTS_VALUE) << "frame " << frames;
            // From the fourth frame on the packets carried no time (the
            // timed ones are only as exact as the container's time base).
            if (frames >= 3) {
                EXPECT_EQ(frame->pts, expected) << "frame " << frames;
            }
            expected = frame->pts + frame->nb_samples;
            frames++;
            av_frame_unref(frame.get());
        }
        EXPECT_EQ(result, 0);
        EXPECT_GE(frames, 9);
        // next_pts counts in samples of the stream's rate.
        EXPECT_EQ(b.d.next_pts_tb.den, b.d.avctx->sample_rate);
    }
}

// Three SRT cues in MKV and the read thread's empty packet: three
// subtitles with their times, then the end of the stream, marked at the
// serial; no packet is left pending.
TEST(DecodeNextFrame, SrtSubtitlesDrainAtEndOfInput)
{
    MediaPackets media(kxtest::media("dec_srt_3cues.mkv"), AVMEDIA_TYPE_SUBTITLE);
    ASSERT_NE(media.stream(), nullptr);
    Bench b(media);
    ASSERT_TRUE(b.ok);
    b.put(media.read(10));
    b.put_drain(media.stream()->index);

    std::vector<int64_t> times;
    std::vector<std::string> texts;
    int result = 0;
    for (int i = 0; i < 10; i++) {
        AVSubtitle sub{};
        result = decode_next_frame(nullptr, &b.d, nullptr, &sub);
        if (result <= 0)
            break;
        times.push_back(sub.pts);
        if (sub.num_rects > 0 && sub.rects[0]->ass)
            texts.push_back(sub.rects[0]->ass);
        avsubtitle_free(&sub);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 1000000, 2000000}));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[2].find("three"), std::string::npos);
    EXPECT_EQ(b.d.finished, 1);
    EXPECT_EQ(b.d.packet_pending, 0);
}

// A decoder blocked on its empty queue returns -1 once the queue is aborted.
TEST(DecodeNextFrame, AbortEndsABlockedDecoder)
{
    MediaPackets media(kxtest::media("h264_aac_10s.mp4"), AVMEDIA_TYPE_VIDEO);
    Bench b(media);
    ASSERT_TRUE(b.ok);
    FramePtr frame(av_frame_alloc());
    auto result = std::async(std::launch::async, [&] { return decode_next_frame(nullptr, &b.d, frame.get(), nullptr); });
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    ffp_packet_queue_abort(&b.queue);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
}

// The pictures one video decoder of a player gives for packets from the
// keyframe at 4 s up to (not including) until_s, then a drain, with an
// accurate seek to target_s armed or not: pts in the stream's time base and
// a hash of each picture.
struct Picture {
    double pts;  // seconds
    uint64_t hash;
};
std::vector<Picture> decode_gop(double until_s, bool armed, double target_s)
{
    MediaPackets media(kxtest::media("h264_aac_10s.mp4"), AVMEDIA_TYPE_VIDEO);
    kxdec::FakePlayer fp;
    fp.set_streams(false, true);
    FFPlayer *ffp = fp.ffp();
    PlaybackSession *is = fp.is();
    ffp->enable_accurate_seek = 1;
    ffp->accurate_seek_timeout = 5000;
    AVCodecContext *avctx = media.open_codec();
    EXPECT_NE(avctx, nullptr);
    if (!avctx)
        return {};
    if (ffp::decoder_init(&is->video_decoder, avctx, &is->video_packets, nullptr) < 0) {
        avcodec_free_context(&avctx);
        ADD_FAILURE() << "decoder_init";
        return {};
    }
    is->video_decoder.packet_serial = is->video_packets.serial.load();
    if (armed)
        fp.accurate_seek(static_cast<int64_t>(target_s * 1000000));
    const AVRational tb = media.stream()->time_base;
    media.seek(4.0);
    for (PacketPtr &p : media.read(150)) {
        if (p->dts * av_q2d(tb) >= until_s)
            break;
        EXPECT_EQ(ffp_packet_queue_put(&is->video_packets, p.get()), 0);
    }
    EXPECT_EQ(ffp::packet_queue_put_empty(&is->video_packets, media.stream()->index), 0);

    std::vector<Picture> out;
    FramePtr frame(av_frame_alloc());
    // Bounded by the packets put: the drain ends the stream.
    for (int i = 0; i < 200 && decode_next_frame(ffp, &is->video_decoder, frame.get(), nullptr) > 0; i++) {
        uint64_t hash = 1469598103934665603ull;
        for (int plane = 0; plane < 3; plane++) {
            const int rows = plane ? frame->height / 2 : frame->height;
            const int bytes = plane ? frame->width / 2 : frame->width;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < bytes; x++)
                    hash = (hash ^ frame->data[plane][y * frame->linesize[plane] + x]) * 1099511628211ull;
        }
        out.push_back({frame->pts * av_q2d(tb), hash});
        av_frame_unref(frame.get());
    }
    ffp::decoder_destroy(&is->video_decoder);
    return out;
}

// While an accurate seek runs, the non-reference pictures before its
// target are not decoded. Every picture at or after the target comes out,
// and exactly as without the seek (no picture another one is predicted
// from was left out); a stream whose packets all lie before the target (it
// may end short of it) loses none, nor does one without a seek.
TEST(DecodeNextFrame, AccurateSeekSkipsOnlyNonReferencePicturesBeforeTarget)
{
    const double target = 5.0;
    const auto before = [&](const std::vector<Picture> &v) {
        return std::count_if(v.begin(), v.end(), [&](const Picture &p) { return p.pts < target - 1e-6; });
    };
    const std::vector<Picture> plain = decode_gop(6.0, false, target);
    ASSERT_GE(plain.size(), 50u);  // the 2 s GOP at 25 fps
    ASSERT_EQ(before(plain), 25);

    const std::vector<Picture> seeking = decode_gop(6.0, true, target);
    EXPECT_LT(before(seeking), before(plain));
    EXPECT_GT(before(seeking), 0);  // the reference pictures before it stay
    std::vector<Picture> plain_after, seeking_after;
    for (const Picture &p : plain)
        if (p.pts >= target - 1e-6)
            plain_after.push_back(p);
    for (const Picture &p : seeking)
        if (p.pts >= target - 1e-6)
            seeking_after.push_back(p);
    ASSERT_EQ(seeking_after.size(), plain_after.size());
    for (size_t i = 0; i < plain_after.size(); i++) {
        EXPECT_EQ(seeking_after[i].pts, plain_after[i].pts);
        EXPECT_EQ(seeking_after[i].hash, plain_after[i].hash) << "picture " << i << " after the target differs";
    }

    // Packets only up to 4.8 s: nothing at or after the target was queued.
    EXPECT_EQ(decode_gop(4.8, true, target).size(), decode_gop(4.8, false, target).size());
}

}  // namespace
