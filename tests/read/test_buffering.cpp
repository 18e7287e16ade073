// Buffering control on a fake session (queues, cached durations and time
// bases set by hand), its start/end pairing, and the end of the start-up
// buffering of a live window.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern "C" {
#include "libavformat/avformat.h"
}

#include "../support/range_http_server.h"
#include "engine/ff_buffering.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

// Every buffering start is ended before the next start, and none is left open.
void expect_buffering_paired(const std::vector<kxread::Msg> &messages)
{
    int depth = 0;
    for (const kxread::Msg &m : messages) {
        if (m.what == FFP_MSG_BUFFERING_START) {
            EXPECT_EQ(depth, 0);
            depth++;
        } else if (m.what == FFP_MSG_BUFFERING_END) {
            EXPECT_EQ(depth, 1);
            depth--;
        }
    }
    EXPECT_EQ(depth, 0);
}

// A session with one audio and one video stream of a framework context, no
// threads.
struct FakeSession {
    kxread::Engine e;
    AVFormatContext *ic = avformat_alloc_context();
    PlaybackSession *is = ffp::session_create(3);

    FakeSession()
    {
        AVStream *a = avformat_new_stream(ic, nullptr);
        AVStream *v = avformat_new_stream(ic, nullptr);
        a->time_base = {1, 48000};
        v->time_base = {1, 90000};
        is->ic = ic;
        is->audio_st = a;
        is->audio_stream = 0;
        is->video_st = v;
        is->video_stream = 1;
        is->buffer_indicator = &is->audio_packets;
        e.ffp()->is = is;
    }
    ~FakeSession()
    {
        e.ffp()->is = nullptr;
        is->ic = nullptr;
        is->audio_packets.packet_count = 0;
        is->video_packets.packet_count = 0;
        is->audio_packets.byte_size = 0;
        is->video_packets.byte_size = 0;
        ffp::session_destroy(is);
        avformat_free_context(ic);
    }
    std::vector<kxread::Msg> take()
    {
        std::vector<kxread::Msg> out;
        PlayerMessage m{};
        while (ffp_msg_queue_get(&e.ffp()->msg_queue, &m, 0) > 0) {
            out.push_back({m.what, m.param1, m.param2});
            ffp_msg_release_obj(&m);
        }
        return out;
    }
};

TEST(Buffering, CheckTable)
{
    struct Case {
        const char *name;
        int audio_bytes, video_bytes, audio_packets, video_packets;
        int64_t audio_ms, video_ms;
        bool valid_time_base;
        int hwm_bytes;
        int mark;
        bool posted;
        int position, percent;
        int next_mark;
        bool ended;
    } cases[] = {
        {"smaller duration counts", 150000, 150000, 5, 5, 300, 200, true, 262144, 100, true, 200, 115, 1000, true},
        {"below the mark", 150000, 150000, 5, 5, 300, 200, true, 262144, 1000, true, 200, 20, 1000, false},
        {"mark doubles", 150000, 150000, 5, 5, 1200, 1000, true, 262144, 1000, true, 1000, 101, 2000, true},
        {"mark capped at last", 900000, 900000, 5, 5, 6000, 5000, true, 262144, 4000, true, 5000, 126, 5000, true},
        // Reached, but a queue lacks its two packets: the phase goes on at
        // the same mark.
        {"few audio packets keep the phase and the mark", 150000, 150000, 1, 5, 300, 200, true, 262144, 100, true, 200, 115, 100, false},
        {"few video packets keep the phase and the mark", 150000, 150000, 5, 1, 1200, 1000, true, 262144, 1000, true, 1000, 101, 1000, false},
        {"bytes only without time base", 150000, 150000, 5, 5, 300, 200, false, 262144, 100, true, -1, 115, 1000, true},
        {"bytes only below the mark", 1000, 1000, 5, 5, 0, 0, true, 262144, 100, true, -1, 1, 100, false},
        {"no level at all", 1000, 1000, 5, 5, 0, 0, false, 0, 100, true, -1, -1, 100, false},
        {"nothing cached posts nothing", 0, 0, 0, 0, 0, 0, false, 262144, 100, false, 0, 0, 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession f;
        FFPlayer *ffp = f.e.ffp();
        PlaybackSession *is = f.is;
        is->audio_packets.byte_size = c.audio_bytes;
        is->video_packets.byte_size = c.video_bytes;
        is->audio_packets.packet_count = c.audio_packets;
        is->video_packets.packet_count = c.video_packets;
        is->audio_packets.abort_requested = 0;
        is->video_packets.abort_requested = 0;
        ffp->stat.audio_cache.duration = c.audio_ms;
        ffp->stat.video_cache.duration = c.video_ms;
        if (!c.valid_time_base) {
            is->audio_st.load()->time_base = {0, 1};
            is->video_st.load()->time_base = {1, 0};
        }
        ffp->dcc.high_water_mark_in_bytes = c.hwm_bytes;
        ffp->dcc.current_high_water_mark_ms = c.mark;
        ffp_toggle_buffering(ffp, 1);
        ASSERT_EQ(is->buffering_on, 1);
        f.take();

        ffp_check_buffering_l(ffp);
        std::vector<kxread::Msg> msgs = f.take();
        int progress = 0, ends = 0;
        for (const kxread::Msg &m : msgs) {
            if (m.what == FFP_MSG_BUFFERING_PROGRESS) {
                progress++;
                EXPECT_EQ(m.param1, c.position);
                EXPECT_EQ(m.param2, c.percent);
            }
            ends += m.what == FFP_MSG_BUFFERING_END;
        }
        EXPECT_EQ(progress, c.posted ? 1 : 0);
        EXPECT_EQ(ffp->dcc.current_high_water_mark_ms, c.next_mark);
        EXPECT_EQ(ends, c.ended ? 1 : 0);
        EXPECT_EQ(is->buffering_on, c.ended ? 0 : 1);
    }
}

TEST(Buffering, StartAndEndPairWithSeekFlag)
{
    struct Step {
        int start;
        int seek_pending;
        std::vector<std::pair<int, int>> posted;  // (what, param1)
    } steps[] = {
        {1, 1, {{FFP_MSG_BUFFERING_START, 1}}},
        {1, 0, {}},                               // already running
        {0, 0, {{FFP_MSG_BUFFERING_END, 1}}},     // began with a seek pending
        {0, 0, {}},                               // not running
        {1, 0, {{FFP_MSG_BUFFERING_START, 0}}},
        {0, 0, {{FFP_MSG_BUFFERING_END, 0}}},     // the seek flag was cleared
    };
    FakeSession f;
    f.take();
    for (const Step &s : steps) {
        f.is->seek_requested = s.seek_pending;
        ffp_toggle_buffering(f.e.ffp(), s.start);
        std::vector<std::pair<int, int>> got;
        for (const kxread::Msg &m : f.take())
            got.emplace_back(m.what, m.param1);
        EXPECT_EQ(got, s.posted);
    }
    f.is->seek_requested = 0;

    f.e.ffp()->packet_buffering = 0;
    ffp_toggle_buffering(f.e.ffp(), 1);
    ffp_toggle_buffering(f.e.ffp(), 0);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.is->buffering_on, 0);
}

// End to end: every start is followed by its end, and with
// "packet-buffering" 0 none is posted.
TEST(Buffering, PlaybackPairsStartsAndEnds)
{
    for (int packet_buffering : {1, 0}) {
        SCOPED_TRACE(packet_buffering);
        kxread::Engine e;
        e.player_option("packet-buffering", packet_buffering);
        ASSERT_EQ(e.prepare(kxtest::media("read_h264_aac_2s.ts")), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, std::chrono::milliseconds(10000)));
        expect_buffering_paired(e.messages());
        if (!packet_buffering) {
            EXPECT_EQ(e.count(FFP_MSG_BUFFERING_START), 0);
            EXPECT_EQ(e.count(FFP_MSG_BUFFERING_END), 0);
            EXPECT_EQ(e.count(FFP_MSG_BUFFERING_PROGRESS), 0);
        }
    }
}

}  // namespace

namespace {

// A loopback HTTP server that sends the body slower than it plays: the
// buffer indicator queue runs dry, buffering starts, and every start is
// ended before the next one and before the end of playback.
TEST(Buffering, ThrottledHttpPairsStartsAndEnds)
{
    using namespace std::chrono_literals;
    const std::string body = kxread::file_bytes(kxtest::media("read_h264_aac_2s.ts"));
    ASSERT_GT(body.size(), 10000u);
    constexpr size_t kChunkBytes = 1024;
    constexpr auto kChunkPause = 30ms;  // about 33 KiB/s, under the stream's rate
    std::atomic<bool> quit{false};
    kxread::LoopbackServer server(
        [&](int fd, const std::string &) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            for (size_t off = 0; off < body.size() && !quit; off += kChunkBytes) {
                const size_t n = std::min(kChunkBytes, body.size() - off);
                if (send(fd, body.data() + off, n, MSG_NOSIGNAL) < 0)
                    break;
                std::this_thread::sleep_for(kChunkPause);
            }
        },
        2);
    kxread::Engine e;
    e.player_option("start-on-prepared", 1);
    ASSERT_EQ(e.prepare("http://127.0.0.1:" + std::to_string(server.port()) + "/slow.ts"), 0);
    const bool ended = e.pump_until([](const kxread::Msg &m) {
        return m.what == FFP_MSG_COMPLETED || m.what == FFP_MSG_ERROR;
    }, 20000ms);
    quit = true;
    e.stop();
    ASSERT_TRUE(ended);
    EXPECT_EQ(e.messages().back().what, FFP_MSG_COMPLETED);
    expect_buffering_paired(e.messages());
    // Whether the queue runs dry at all depends on the decoders' pace (the
    // draining placeholders take packets as fast as they come), so only the
    // pairing is asserted here.
    EXPECT_EQ(e.count(FFP_MSG_BUFFERING_START), e.count(FFP_MSG_BUFFERING_END));
}

// A seek over a source that sends the new position at about 16 times the
// stream's rate (with byte ranges; what comes before the seek is sent at
// once): the seek's phase ends once the first mark (100 ms) is cached, not
// at the read thread's next periodic check, which after the first frames
// comes every 500 ms, by when seconds are cached (or the input has ended),
// and not at the next mark, whatever the decoders' pace (a check that finds
// the mark reached while a queue still lacks its two packets leaves it).
// The check that ends it reports the position buffered to then: the target
// plus the cached amount, at most a packet past the mark.
TEST(Buffering, ASeekOverASlowSourceEndsItsPhaseAtTheFirstMark)
{
    using namespace std::chrono_literals;
    const std::filesystem::path file = kxtest::media("rtsp_h264_aac_20s.mp4");
    ASSERT_GT(std::filesystem::file_size(file), 100000u);
    kxtest::RangeHttpServer server(file.parent_path().string());
    ASSERT_NE(server.port(), 0);
    kxread::Engine e;
    ASSERT_EQ(e.prepare(server.url(file.filename().string())), 0);
    // After the first frames the periodic checks come every 500 ms.
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_VIDEO_RENDERING_START, 20000ms));
    ASSERT_TRUE(e.count(FFP_MSG_AUDIO_RENDERING_START) > 0 || e.pump_until_what(FFP_MSG_AUDIO_RENDERING_START, 20000ms));
    const size_t before = e.messages().size();
    kxtest::RangeHttpServer::Faults slow;
    slow.piece_pause = 9ms;  // about 440 KiB/s, some 16 x the stream's rate
    server.set_faults(slow);
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 10000), 0);
    const bool ended = e.pump_until([](const kxread::Msg &m) { return m.what == FFP_MSG_BUFFERING_END && m.param1 == 1; },
                                    20000ms);
    const std::vector<kxread::Msg> msgs = e.messages();
    e.stop();
    ASSERT_TRUE(ended);
    int buffered_to = -1;
    for (size_t i = before; i < msgs.size(); i++)
        if (msgs[i].what == FFP_MSG_BUFFERING_PROGRESS)
            buffered_to = msgs[i].param1;
    EXPECT_GE(buffered_to, 10000 + 99);
    EXPECT_LE(buffered_to, 10000 + 200) << "the phase went on past the first mark";
}

}  // namespace

namespace {

// A live HLS playlist on loopback: a window of three of the six 2 s
// segments, no ENDLIST. With `slides` the window moves on by one segment
// every 2 s from the first playlist request; without, it never moves (a
// channel whose playlist stopped advancing). The third segment on is
// answered kSlowAnswer late: the read thread waits for it longer than the
// read loop's check interval, so its first packet is checked, and the rest
// of the segment, read at once, holds the mark of the case below.
class LiveHlsServer {
public:
    explicit LiveHlsServer(bool slides)
        : server_([this, slides](int fd, const std::string &request) { serve(fd, request, slides); },
                  kMaxRequests)
    {
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/live.m3u8"; }
    // Playlist requests that came after the last segment of the first
    // window was asked for: reloads made once that window was read to its
    // end, from inside the read that waits for the next segment.
    int reloads_after_first_window() const { return reloads_after_first_window_.load(); }
    // When the last segment of the first window was sent (the clock's epoch
    // until then).
    std::chrono::steady_clock::time_point window_sent() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(window_sent_.load()));
    }

private:
    static constexpr int kSegments = 6;
    static constexpr int kWindow = 3;
    static constexpr int kSegmentMs = 2000;
    static constexpr int kSlowFromSegment = 2;
    static constexpr auto kSlowAnswer = std::chrono::milliseconds(60);
    // Bounds the server's life: reloads every second, segments, spares.
    static constexpr int kMaxRequests = 200;

    void serve(int fd, const std::string &request, bool slides)
    {
        // A connection closed before its request (a stop) gets nothing.
        const size_t begin = request.find(' ');
        const size_t end = begin == std::string::npos ? begin : request.find(' ', begin + 1);
        if (end == std::string::npos)
            return;
        const std::string path = request.substr(begin + 1, end - begin - 1);
        std::string body;
        std::string type = "video/mp2t";
        bool last_of_window = false;
        if (path == "/live.m3u8") {
            if (first_window_read_)
                reloads_after_first_window_++;
            const auto now = std::chrono::steady_clock::now();
            if (!first_reload_)
                first_reload_ = now;
            const int moved = slides ? static_cast<int>((now - *first_reload_) / std::chrono::milliseconds(kSegmentMs)) : 0;
            const int first = std::min(moved, kSegments - kWindow);
            body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                   std::to_string(first) + "\n";
            for (int i = first; i < first + kWindow; i++)
                body += "#EXTINF:2.000000,\nread_hls_2s_segments_" + std::to_string(i) + ".ts\n";
            type = "application/vnd.apple.mpegurl";
        } else if (path.size() > 1) {
            if (path == "/read_hls_2s_segments_" + std::to_string(kWindow - 1) + ".ts")
                first_window_read_ = true;
            const std::string name = path.substr(1);
            body = kxread::file_bytes(kxtest::media(name));
            const int segment = std::atoi(name.c_str() + name.find_last_of('_') + 1);
            if (!body.empty() && segment >= kSlowFromSegment)
                std::this_thread::sleep_for(kSlowAnswer);
            last_of_window = !body.empty() && segment == kWindow - 1;
        }
        const std::string head = std::string(body.empty() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                 "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        kxread::send_all(fd, head + body);
        if (last_of_window && window_sent_.load() == 0)
            window_sent_ = std::chrono::steady_clock::now().time_since_epoch().count();
    }

    std::optional<std::chrono::steady_clock::time_point> first_reload_;  // server thread only
    bool first_window_read_ = false;                                      // server thread only
    std::atomic<int> reloads_after_first_window_{0};
    std::atomic<std::chrono::steady_clock::rep> window_sent_{0};
    kxread::LoopbackServer server_;
};

// A live window read whole at once leaves the read thread inside the
// demuxer, waiting for the next segment: the start-up buffering still ends
// as soon as the mark is reached, so the first picture comes within 300 ms
// of the start, or of the window's last segment when that came later (it
// comes late on purpose), and playback goes on, for a window that moves on
// and for one that never does. The phase is begun before the start, as a
// decoder does that finds its queue empty (whether one gets there first is
// a race of the session's start), so every run has one to end. The
// picture's time is the video output's, on the refresh thread; the start's
// is taken here after the start call returned, so it is not before the
// engine was told.
TEST(Buffering, LiveWindowShowsItsFirstPictureAtOnce)
{
    using namespace std::chrono_literals;
    for (bool slides : {true, false}) {
        SCOPED_TRACE(slides ? "window moves on" : "window stopped");
        LiveHlsServer server(slides);
        kxread::Engine e;
        // Nothing is read before the start.
        e.player_option("start-on-prepared", 0);
        // The mark lies in the third segment: the segments before it are
        // below it whenever the read loop checks, the third is checked at
        // its first packet only (it comes late, the rest at once), and then
        // the read waits in the demuxer for the next segment. Only a check
        // during that wait sees the mark.
        e.player_option("first-high-water-mark-ms", 4500);
        // One decoder thread: what is measured is the buffering, not the
        // frame threads' start-up delay (under the emulator alone that
        // can take longer than the bound).
        ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_CODEC, "threads", "1");
        ASSERT_EQ(e.prepare(server.url()), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, 10000ms));
        ffp_toggle_buffering(e.ffp(), 1);
        ASSERT_EQ(ffp_start_l(e.ffp()), 0);
        const auto started = std::chrono::steady_clock::now();
        // Without the end of the buffering the window that never moves
        // shows nothing at all, and the moving one only with its next
        // segment, 2 s on.
        ASSERT_TRUE(kxtest::wait_until([&] { return e.record->picture_count() > 0; }, 5000ms));
        const auto first_picture = e.record->pictures().front().when;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(first_picture - std::max(started, server.window_sent()));
        ::testing::Test::RecordProperty(slides ? "moving_first_picture_ms" : "stopped_first_picture_ms",
                                        static_cast<int>(waited.count()));
        EXPECT_LE(waited.count(), 300);
        // And it plays on through what it holds.
        EXPECT_TRUE(kxtest::wait_until([&] { return e.record->picture_count() >= 25; }, 5000ms));
        e.stop();
    }
}

// A buffering that begins while the read thread waits inside the demuxer
// for a segment that never comes (a live playlist that stopped advancing,
// read to the end of its window) ends as soon as the queues hold the mark,
// though no read returns to the read loop again: playback goes on through
// what the window held. The buffering is begun once the server has seen a
// reload after the window's last segment, which the demuxer makes only from
// inside that waiting read.
TEST(Buffering, BeginsAndEndsWhileTheReadWaitsInTheDemuxer)
{
    using namespace std::chrono_literals;
    LiveHlsServer server(false);
    kxread::Engine e;
    // The mark climbs on each check that finds it reached, up to the last
    // one (5 s by default), while the stopped window drains: by the reload
    // the queues hold the window's 6 s less what has played. Held at 1 s,
    // the mark is below what they hold however long the reload took.
    e.player_option("next-high-water-mark-ms", 1000);
    e.player_option("last-high-water-mark-ms", 1000);
    ASSERT_EQ(e.prepare(server.url()), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, 10000ms));
    ASSERT_TRUE(kxtest::wait_until([&] { return server.reloads_after_first_window() > 0; }, 10000ms));
    ffp_toggle_buffering(e.ffp(), 1);
    const size_t shown = e.record->picture_count();
    // Without a check from inside the read nothing ends it: the window
    // never moves, so no read returns.
    EXPECT_TRUE(kxtest::wait_until([&] { return !e.ffp()->is->buffering_on.load(); }, 5000ms));
    EXPECT_TRUE(kxtest::wait_until([&] { return e.record->picture_count() >= shown + 10; }, 5000ms));
    e.stop();
}

}  // namespace
