// The session record: initial values, ring sizes, the master clock, and the
// decoders' get that may start buffering.

#include <gtest/gtest.h>

#include <math.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ff_soundtouch.h"
#include "kxtest.h"

// The test links with --wrap=ffp_toggle_buffering: the engine's calls to
// the buffering control arrive here, and are only recorded.
namespace {
// These are atomic because the wrapper runs on the getter's thread while the test's own thread
// polls them.
std::atomic<int> g_toggle_calls{0};
std::atomic<int> g_toggle_last_start{-1};
std::atomic<FFPlayer *> g_toggle_last_player{nullptr};
}  // namespace

// The linker sends calls to ffp_toggle_buffering to the symbol with the __wrap_ prefix. extern "C"
// keeps the name unmangled; without it the linker would not find this function.
extern "C" void __wrap_ffp_toggle_buffering(FFPlayer *ffp, int start)
{
    g_toggle_last_player = ffp;
    g_toggle_last_start = start;
    // Counted last: a test that sees the count go up can then rely on the player and start value
    // of that call being stored already.
    g_toggle_calls++;
}

namespace {

using std::chrono::milliseconds;

// Lets a SessionPtr release its session on an early return from a failed ASSERT as well.
struct SessionFree {
    void operator()(PlaybackSession *is) const { ffp::session_destroy(is); }
};
using SessionPtr = std::unique_ptr<PlaybackSession, SessionFree>;

struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Checks a fresh session before any stream or thread exists. Stream indexes start at -1 because 0
// is a valid index, and the clocks must read NaN so that an unset clock cannot pass for position
// 0.
TEST(Session, StartsWithNoStreamsAndClocksAtNaN)
{
    SessionPtr is(ffp::session_create(3));
    ASSERT_NE(is, nullptr);
    // No stream is open until the read thread opens one: -1, never 0.
    EXPECT_EQ(is->audio_stream, -1);
    EXPECT_EQ(is->video_stream, -1);
    EXPECT_EQ(is->subtitle_stream, -1);
    EXPECT_EQ(is->last_audio_stream, -1);
    EXPECT_EQ(is->last_video_stream, -1);
    EXPECT_EQ(is->last_subtitle_stream, -1);
    EXPECT_EQ(is->audio_clock_serial, -1);
    EXPECT_EQ(is->audio_st, nullptr);
    EXPECT_EQ(is->iformat, nullptr);
    EXPECT_EQ(is->abort_requested, 0);
    EXPECT_EQ(is->decoder_init_done, 0);

    struct ClockCase {
        const char *name;
        PlaybackClock *clock;
        // The serial the clock is compared with, held as a pointer so that the clock sees later
        // changes of it.
        const std::atomic<int> *follows;
    };
    // The audio and video clocks follow their packet queues, so a flush there can make them
    // outdated. The external clock has no queue and follows its own serial.
    const ClockCase clocks[] = {
        {"audio", &is->audio_clk, &is->audio_packets.serial},
        {"video", &is->video_clk, &is->video_packets.serial},
        {"external", &is->external_clk, &is->external_clk.serial},
    };
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(isnan(ffp::clock_get(c.clock)));
        EXPECT_EQ(c.clock->serial, -1);
        EXPECT_EQ(c.clock->speed, 1.0);
        // Compares addresses, not values: a clock bound to the wrong queue would pass a comparison
        // of values while the serials happen to be equal.
        EXPECT_EQ(c.clock->queue_serial, c.follows);
    }

    for (PacketQueue *q : {&is->audio_packets, &is->video_packets, &is->subtitle_packets}) {
        EXPECT_NE(q->mutex, nullptr);
        EXPECT_EQ(q->abort_requested, 1) << "queues start aborted";
    }
    EXPECT_NE(is->play_mutex, nullptr);
    EXPECT_NE(is->accurate_seek_mutex, nullptr);
    EXPECT_NE(is->continue_read_cond, nullptr);
    EXPECT_NE(is->audio_accurate_seek_cond, nullptr);
    EXPECT_NE(is->video_accurate_seek_cond, nullptr);
}

// The picture ring takes the size asked for, up to the ring capacity: 16 stays 16 and 20 becomes
// 16.
struct RingSizeCase {
    int pictq_size;
    int pictures;
};

// A session that a prepare gives up on before any thread ran still owns its
// tempo processor: destroying the session frees it (LeakSanitizer reports
// it at exit otherwise).
TEST(Session, DestroyFreesTheTempoProcessor)
{
    // A raw pointer, since the destroy is the step under test and a SessionPtr would destroy the
    // session a second time.
    PlaybackSession *is = ffp::session_create(3);
    ASSERT_NE(is, nullptr);
    // The session owns the handle from here on; freeing it in the test too would be a double free.
    is->soundtouch_handle = zuq_soundtouch_create();
    ASSERT_NE(is->soundtouch_handle, nullptr);
    ffp::session_destroy(is);
}

// Only the picture ring depends on the size given to session_create; the sample and subtitle rings
// keep 9 and 16 slots in each case.
TEST(Session, RingsHoldTheirCapacities)
{
    const RingSizeCase cases[] = {{3, 3}, {4, 4}, {16, 16}, {20, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pictq_size);
        SessionPtr is(ffp::session_create(c.pictq_size));
        ASSERT_NE(is, nullptr);
        EXPECT_EQ(is->picture_frames.max_size, c.pictures);
        EXPECT_EQ(is->picture_frames.keep_last, 1);
        // The ring must point at the queue of its own stream, because aborting that queue is what
        // ends a wait on the ring.
        EXPECT_EQ(is->picture_frames.packet_queue, &is->video_packets);
        EXPECT_EQ(is->sample_frames.max_size, 9);
        EXPECT_EQ(is->sample_frames.keep_last, 1);
        EXPECT_EQ(is->sample_frames.packet_queue, &is->audio_packets);
        EXPECT_EQ(is->subtitle_frames.max_size, 16);
        EXPECT_EQ(is->subtitle_frames.keep_last, 0);
        EXPECT_EQ(is->subtitle_frames.packet_queue, &is->subtitle_packets);
        // The frames are allocated along with the ring, so a writer can move a picture into a slot
        // without allocating one first.
        for (int i = 0; i < c.pictures; i++)
            EXPECT_NE(is->picture_frames.slots[i].frame, nullptr);
    }
}

struct MasterCase {
    int av_sync_type;
    bool audio_open;
    bool video_open;
    int master;
};

// Gives the three clocks different values, so the master clock's reading shows which one was
// chosen and not just which type was reported.
TEST(Session, MasterClockFollowsTheSyncTypeAndTheOpenStreams)
{
    // Audio as master without an audio stream falls back to the external clock, video as master
    // without video falls back to audio, and an unknown type such as 7 or -1 counts as external.
    const MasterCase cases[] = {
        {FFP_SYNC_AUDIO_MASTER, true, true, FFP_SYNC_AUDIO_MASTER},
        {FFP_SYNC_AUDIO_MASTER, false, true, FFP_SYNC_EXTERNAL_CLOCK},
        {FFP_SYNC_VIDEO_MASTER, true, true, FFP_SYNC_VIDEO_MASTER},
        {FFP_SYNC_VIDEO_MASTER, true, false, FFP_SYNC_AUDIO_MASTER},
        // Without video the audio clock is master even with no audio either.
        {FFP_SYNC_VIDEO_MASTER, false, false, FFP_SYNC_AUDIO_MASTER},
        {FFP_SYNC_EXTERNAL_CLOCK, true, true, FFP_SYNC_EXTERNAL_CLOCK},
        {7, true, true, FFP_SYNC_EXTERNAL_CLOCK},
        {-1, true, true, FFP_SYNC_EXTERNAL_CLOCK},
    };
    AVStream stream_record{};  // only its address is looked at
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << c.av_sync_type << " audio " << c.audio_open << " video "
                                        << c.video_open);
        SessionPtr is(ffp::session_create(3));
        ASSERT_NE(is, nullptr);
        is->av_sync_type = c.av_sync_type;
        // Opened as the read thread opens them: index, then stream.
        is->audio_stream = c.audio_open ? 1 : -1;
        is->audio_st = c.audio_open ? &stream_record : nullptr;
        is->video_stream = c.video_open ? 0 : -1;
        is->video_st = c.video_open ? &stream_record : nullptr;
        // Each clock reads its own value: paused, set with its followed serial.
        ffp::clock_set(&is->audio_clk, 1.0, is->audio_packets.serial);
        ffp::clock_set(&is->video_clk, 2.0, is->video_packets.serial);
        ffp::clock_set(&is->external_clk, 3.0, is->external_clk.serial);
        // Paused clocks do not advance with time, which is what allows the exact comparison of
        // doubles below.
        is->audio_clk.paused = is->video_clk.paused = is->external_clk.paused = 1;

        EXPECT_EQ(ffp_get_master_sync_type(is.get()), c.master);
        EXPECT_EQ(ffp::master_sync_type(is.get()), c.master);
        // For video master with no video open the master is audio, so the reading must be 1.0 and
        // not the video clock's 2.0.
        const double expected = c.master == FFP_SYNC_AUDIO_MASTER ? 1.0 : c.master == FFP_SYNC_VIDEO_MASTER ? 2.0 : 3.0;
        EXPECT_EQ(ffp_get_master_clock(is.get()), expected);
    }
    // Without a session there is no clock to read, so the type falls back to external and the
    // value is NaN.
    EXPECT_EQ(ffp_get_master_sync_type(nullptr), FFP_SYNC_EXTERNAL_CLOCK);
    EXPECT_TRUE(isnan(ffp_get_master_clock(nullptr)));
}

TEST(Session, DecoderInitAndDestroy)
{
    SessionPtr is(ffp::session_create(3));
    ASSERT_NE(is, nullptr);
    // Not freed here: the decoder takes the context over, and destroying the session releases it.
    AVCodecContext *avctx = avcodec_alloc_context3(nullptr);
    ASSERT_EQ(ffp::decoder_init(&is->video_decoder, avctx, &is->video_packets, is->continue_read_cond), 0);
    const StreamDecoder &d = is->video_decoder;
    EXPECT_EQ(d.avctx, avctx);
    EXPECT_EQ(d.queue, &is->video_packets);
    EXPECT_EQ(d.empty_queue_cond, is->continue_read_cond);
    EXPECT_EQ(d.start_pts, AV_NOPTS_VALUE);
    // A started queue is at serial 1 or higher, so 0 matches no packet and stands for a decoder
    // that has not finished.
    EXPECT_EQ(d.finished, 0);
    EXPECT_EQ(d.first_frame_decoded, 0);
    EXPECT_NE(d.pending_packet, nullptr);
    EXPECT_NE(d.work_packet, nullptr);
    EXPECT_EQ(d.decode_profiler.max_sample, 3);
    // The session frees a codec context left in a decoder (ASan checks).
    EXPECT_EQ(ffp::decoder_init(nullptr, nullptr, nullptr, nullptr), -1);
}

// The test owns the session: the player lets go of it before it goes.
struct PlayerFree {
    void operator()(FFPlayer *ffp) const
    {
        // Cleared before the destroy, which would otherwise still see a session that the player
        // does not own.
        ffp->is = nullptr;
        ffp_destroy(ffp);
    }
};

// A player with packet buffering set as asked, holding the session.
struct PlayerWithSession {
    // Members are destroyed in reverse order, so the session goes first and the player after it.
    // By then the player's pointer to the session is stale, which is why PlayerFree only
    // overwrites it.
    std::unique_ptr<FFPlayer, PlayerFree> ffp{ffp_create()};
    SessionPtr is{ffp::session_create(3)};
    PacketQueue *q = nullptr;
    explicit PlayerWithSession(int packet_buffering)
    {
        EXPECT_NE(ffp, nullptr);
        EXPECT_NE(is, nullptr);
        ffp->packet_buffering = packet_buffering;
        ffp->is = is.get();
        q = &is->audio_packets;
        ffp_packet_queue_start(q);  // serial 1, the flush packet queued
        PacketPtr pkt(av_packet_alloc());
        // Takes the start's flush packet out, leaving an empty, running queue at serial 1, the
        // state in which a get has to wait.
        EXPECT_EQ(ffp_packet_queue_get(q, pkt.get(), 0, nullptr), 1);
    }
    // Tests tell packets apart by their size, so each put should use a different one.
    void put_packet(int size)
    {
        PacketPtr pkt(av_packet_alloc());
        EXPECT_EQ(av_new_packet(pkt.get(), size), 0);
        EXPECT_EQ(ffp_packet_queue_put(q, pkt.get()), 0);
    }
};

struct BufferingCase {
    const char *name;
    int packet_buffering;
    int is_buffer_indicator;
    // 0 means still running. A value equal to the queue's serial also makes the get drop the
    // packets of that serial.
    int finished;          // the decoder's finished serial (the queue is at 1)
    bool expect_buffering;
};

// Runs the get on its own thread against an empty queue, watches whether it asks for buffering,
// then puts a packet to let it end. Each case changes one condition of the first, and that alone
// must keep buffering from starting.
TEST(GetOrBuffering, StartsBufferingOnlyForAnEmptyIndicatorOfARunningDecoder)
{
    // The finished decoder uses 5 rather than the queue's serial 1: with 1, the packet put later
    // would be dropped and the get would go on waiting.
    const BufferingCase cases[] = {
        {"indicator, running decoder", 1, 1, 0, true},
        {"indicator, finished decoder", 1, 1, 5, false},
        {"not the indicator", 1, 0, 0, false},
        {"packet buffering off", 0, 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlayerWithSession p(c.packet_buffering);
        p.q->is_buffer_indicator = c.is_buffer_indicator;
        // Reset before the getter starts, as the counters are shared by the cases and a late reset
        // could erase this case's call.
        g_toggle_calls = 0;
        g_toggle_last_start = -1;
        int finished = c.finished;
        int serial = 0;
        auto getter = std::async(std::launch::async, [&] {
            PacketPtr pkt(av_packet_alloc());
            const int ret = ffp_packet_queue_get_or_buffering(p.ffp.get(), p.q, pkt.get(), &serial, &finished);
            // Returns the size on success, so a result of 321 proves that the packet put below
            // arrived, while 0 or -1 pass through as they are.
            return ret == 1 ? pkt->size : ret;
        });
        // The get waits for a packet in every case; buffering has started
        // (or not) by the time it waits.
        const bool started = kxtest::wait_until([&] { return g_toggle_calls > 0; }, milliseconds(300));
        // In the cases without buffering the poll runs its full 300 ms, giving an unwanted call
        // time to show up.
        EXPECT_EQ(started, c.expect_buffering);
        if (c.expect_buffering) {
            EXPECT_EQ(g_toggle_last_start, 1);
            EXPECT_EQ(g_toggle_last_player, p.ffp.get());
        }
        // A wait of 0 only reads the state: the getter must still be waiting, since asking for
        // buffering does not end the get.
        EXPECT_EQ(getter.wait_for(milliseconds(0)), std::future_status::timeout);
        p.put_packet(321);
        ASSERT_EQ(getter.wait_for(milliseconds(2000)), std::future_status::ready);
        EXPECT_EQ(getter.get(), 321);
        EXPECT_EQ(serial, 1);
        // Read again after the get has ended, to catch a second request made while it waited or
        // woke up.
        EXPECT_EQ(g_toggle_calls, c.expect_buffering ? 1 : 0) << "asked once per empty queue";
    }
}

// Queues 10 and 11 at serial 1, a flush at serial 2 and then 12. With finished at 1, the first get
// skips 10 and 11 and returns the flush packet, and the second returns 12.
TEST(GetOrBuffering, DropsPacketsOfTheFinishedSerial)
{
    PlayerWithSession p(1);
    p.put_packet(10);  // serial 1
    p.put_packet(11);  // serial 1
    ASSERT_EQ(ffp::packet_queue_put_flush(p.q), 0);  // serial 2
    p.put_packet(12);  // serial 2

    int finished = 1;  // the decoder ended at serial 1
    int serial = 0;
    PacketPtr pkt(av_packet_alloc());
    ASSERT_EQ(ffp_packet_queue_get_or_buffering(p.ffp.get(), p.q, pkt.get(), &serial, &finished), 1);
    // The flush packet already carries serial 2, so it is not dropped along with the packets
    // before it; the decoder needs to see it to start afresh.
    EXPECT_TRUE(ffp_is_flush_packet(pkt.get()));
    EXPECT_EQ(serial, 2);
    ASSERT_EQ(ffp_packet_queue_get_or_buffering(p.ffp.get(), p.q, pkt.get(), &serial, &finished), 1);
    EXPECT_EQ(pkt->size, 12);
    // The dropped packets have left the queue as well; they are not merely skipped over.
    EXPECT_EQ(p.q->packet_count, 0);

    // Without packet buffering, finished is not consulted.
    PlayerWithSession plain(0);
    plain.put_packet(20);
    finished = 1;
    // The packet has serial 1 and finished is 1, the same match that dropped 10 and 11 above, yet
    // here it is returned.
    ASSERT_EQ(ffp_packet_queue_get_or_buffering(plain.ffp.get(), plain.q, pkt.get(), &serial, &finished), 1);
    EXPECT_EQ(pkt->size, 20);
    EXPECT_EQ(serial, 1);
}

TEST(GetOrBuffering, AnAbortEndsTheWait)
{
    // The get waits with and without packet buffering, so the abort has to end both kinds of wait.
    for (int packet_buffering : {0, 1}) {
        SCOPED_TRACE(packet_buffering);
        PlayerWithSession p(packet_buffering);
        p.q->is_buffer_indicator = 1;
        int finished = 0;
        auto getter = std::async(std::launch::async, [&] {
            PacketPtr pkt(av_packet_alloc());
            // The serial is optional: null is passed when the caller does not need it.
            return ffp_packet_queue_get_or_buffering(p.ffp.get(), p.q, pkt.get(), nullptr, &finished);
        });
        EXPECT_EQ(getter.wait_for(milliseconds(100)), std::future_status::timeout);
        ffp_packet_queue_abort(p.q);
        ASSERT_EQ(getter.wait_for(milliseconds(2000)), std::future_status::ready);
        EXPECT_EQ(getter.get(), -1);
    }
    // No player: a plain blocking get on an aborted queue.
    PlayerWithSession p(1);
    // Aborted before the call, because the queue is empty and a blocking get made from this thread
    // would have nobody to wake it.
    ffp_packet_queue_abort(p.q);
    PacketPtr pkt(av_packet_alloc());
    // Without a player there is no buffering setting to look at, so finished may be null too.
    EXPECT_EQ(ffp_packet_queue_get_or_buffering(nullptr, p.q, pkt.get(), nullptr, nullptr), -1);
}

}  // namespace
