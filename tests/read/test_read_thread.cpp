// The read thread end to end over the headless pipeline: message order,
// stream choice and sync type, looping and completion, a dropped HTTP
// connection, bounded queues, option rewriting seen at a loopback RTSP
// listener, and prepare/stop cycles.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/dict.h"
}

#include "engine/ff_decoder.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10000ms;
// A wait that spans playing a clip through several times: only a bound
// against a hang, since a loaded or instrumented run plays slower.
constexpr auto kPlaythroughWait = 120s;

std::vector<int> opening_messages(const kxread::Engine &e)
{
    std::vector<int> out;
    for (int w : e.whats())
        if (w == FFP_MSG_OPEN_INPUT || w == FFP_MSG_FIND_STREAM_INFO || w == FFP_MSG_COMPONENT_OPEN ||
            w == FFP_MSG_VIDEO_SIZE_CHANGED || w == FFP_MSG_SAR_CHANGED || w == FFP_MSG_PREPARED ||
            w == FFP_MSG_ERROR)
            out.push_back(w);
    return out;
}

TEST(ReadThread, OpeningMessagesStreamChoiceAndSyncTable)
{
    const std::vector<int> with_video = {407, 408, 409, 400, 401, 200};
    const std::vector<int> without_video = {407, 408, 409, 200};
    struct Case {
        const char *file;
        std::vector<int> messages;
        int sync_type;
        int display_mode;
        bool audio;
        bool video;
    } cases[] = {
        {"h264_aac_10s.mp4", with_video, FFP_SYNC_AUDIO_MASTER, 0, true, true},
        {"start10_h264_aac_4s.ts", with_video, FFP_SYNC_AUDIO_MASTER, 0, true, true},
        {"read_audio_only_aac_3s.m4a", without_video, FFP_SYNC_AUDIO_MASTER, 2, true, false},
        {"read_video_only_h264_2s.mp4", with_video, FFP_SYNC_VIDEO_MASTER, 0, false, true},
        {"read_mp3_cover_3s.mp3", with_video, FFP_SYNC_AUDIO_MASTER, 0, true, true},
        {"read_mpeg4_then_h264_2s.mkv", with_video, FFP_SYNC_VIDEO_MASTER, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        kxread::Engine e;
        ASSERT_EQ(e.prepare(kxtest::media(c.file)), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        EXPECT_EQ(opening_messages(e), c.messages);
        PlaybackSession *is = e.ffp()->is;
        EXPECT_EQ(is->av_sync_type, c.sync_type);
        EXPECT_EQ(is->display_mode, c.display_mode);
        EXPECT_EQ(is->audio_stream >= 0, c.audio);
        EXPECT_EQ(is->video_stream >= 0, c.video);
        EXPECT_EQ(is->buffer_indicator.load(), c.audio ? &is->audio_packets : &is->video_packets);
        // With two video streams the first H.264 one plays.
        if (is->video_st && !strcmp(c.file, "read_mpeg4_then_h264_2s.mkv")) {
            EXPECT_EQ(is->video_stream, 1);
            EXPECT_EQ(is->video_st.load()->codecpar->codec_id, AV_CODEC_ID_H264);
        }
    }
}

// The seek-complete position keeps the container start time in (hosts rely
// on it): a seek to 1 s of a stream starting at 10 s reports about 11 s.
TEST(ReadThread, SeekCompleteIncludesStartTime)
{
    kxread::Engine e;
    ASSERT_EQ(e.prepare(kxtest::media("start10_h264_aac_4s.ts")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    const int64_t start_ms = e.ffp()->is->ic->start_time / 1000;
    EXPECT_GE(start_ms, 10000);
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 1000), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
    EXPECT_NEAR(e.messages().back().param1, 1000 + start_ms, 1);
    EXPECT_GE(e.messages().back().param2, 0);
}

// A seek asked for before the first read (while the player waits for its
// start) lands: the timestamp search of an MPEG-TS input reads packets of
// the stream it seeks on, which the flags of the open streams must let
// through.
TEST(ReadThread, ASeekBeforeTheFirstReadLands)
{
    kxread::Engine e;
    e.player_option("start-on-prepared", 0);
    ASSERT_EQ(e.prepare(kxtest::media("start10_h264_aac_4s.ts")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 1000), 0);
    ffp_start_l(e.ffp());
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
    EXPECT_GE(e.messages().back().param2, 0) << "the seek failed";
}

TEST(ReadThread, LoopThreeTimesThenCompleteAndSleepUntilSeek)
{
    kxread::Engine e;
    e.player_option("loop", 3);
    ASSERT_EQ(e.prepare(kxtest::media("read_h264_aac_2s.ts")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kPlaythroughWait));
    EXPECT_EQ(e.count(FFP_MSG_SEEK_COMPLETE), 2);
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    // Asleep after completion: nothing read, nothing posted.
    EXPECT_FALSE(e.pump_until([](const kxread::Msg &m) { return m.what == FFP_MSG_COMPLETED ||
                                                                 m.what == FFP_MSG_SEEK_COMPLETE; }, 400ms));
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 0), 0);
    ffp_start_l(e.ffp());
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kPlaythroughWait));
    EXPECT_EQ(e.count(FFP_MSG_COMPLETED), 2);
}

// The count the host set serves every prepare: a stopped and re-prepared
// player loops as often again.
TEST(ReadThread, LoopCountServesEveryPrepare)
{
    kxread::Engine e;
    e.player_option("loop", 2);
    for (int prepare = 1; prepare <= 2; prepare++) {
        SCOPED_TRACE(prepare);
        ffp_msg_queue_start(&e.ffp()->msg_queue);
        ASSERT_EQ(e.prepare(kxtest::media("read_h264_aac_2s.ts")), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kPlaythroughWait));
        EXPECT_EQ(e.count(FFP_MSG_SEEK_COMPLETE), prepare);
        EXPECT_EQ(ffp_get_loop(e.ffp()), 2);
        e.stop();
    }
}

TEST(ReadThread, LoopZeroNeverCompletes)
{
    kxread::Engine e;
    e.player_option("loop", 0);
    ASSERT_EQ(e.prepare(kxtest::media("read_h264_aac_2s.ts")), 0);
    e.pump_until([&](const kxread::Msg &) { return e.count(FFP_MSG_SEEK_COMPLETE) >= 3; }, kPlaythroughWait);
    EXPECT_GE(e.count(FFP_MSG_SEEK_COMPLETE), 3);
    EXPECT_EQ(e.count(FFP_MSG_COMPLETED), 0);
}

// An input that starts late loops to its first frame, where the host's
// seek to 0 goes too: the loop's seek reports the start time (as every seek
// reports its target, start time included), and with accurate seek on the
// first frames after it are the target, not frames far after it to drop
// until the time-out.
TEST(ReadThread, LoopSeeksToTheStartTime)
{
    kxread::Engine e;
    e.player_option("loop", 2);
    e.player_option("enable-accurate-seek", 1);
    kxtest::LogCapture log;
    ASSERT_EQ(e.prepare(kxtest::media("start10_h264_aac_4s.ts")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    const int64_t start_ms = e.ffp()->is->ic->start_time / 1000;
    ASSERT_GE(start_ms, 10000);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kPlaythroughWait));
    std::vector<kxread::Msg> seeks, landed;
    for (const kxread::Msg &m : e.messages()) {
        if (m.what == FFP_MSG_SEEK_COMPLETE)
            seeks.push_back(m);
        if (m.what == FFP_MSG_ACCURATE_SEEK_COMPLETE)
            landed.push_back(m);
    }
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NEAR(seeks[0].param1, start_ms, 1);
    // It lands where a seek to the start lands (the demuxer's seek may give
    // the next keyframe: the clip has one a second), and never by the
    // time-out.
    constexpr int kKeyframeIntervalMs = 1000;
    ASSERT_FALSE(landed.empty());
    EXPECT_GE(landed.back().param1, start_ms - 100);
    EXPECT_LE(landed.back().param1, start_ms + 2 * kKeyframeIntervalMs);
    EXPECT_EQ(log.count("", "accurate_seek is error"), 0u);
}

// The host changes the loop count while the clip plays: the read thread
// takes the count at each end of input, so the new one applies from the
// next end. Until the thread has looped once more (its video queue's serial
// moves with the loop's seek), the host sets the count again and again with
// nothing else between it and the read thread, as a host calling from its
// own thread does: the thread checker sees the count's writes meet its
// reads.
TEST(ReadThread, LoopCountChangedDuringPlayback)
{
    kxread::Engine e;
    e.player_option("loop", 0);
    ASSERT_EQ(e.prepare(kxtest::media("read_h264_aac_2s.ts")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kPlaythroughWait));
    PlaybackSession *is = e.ffp()->is;
    const int serial = is->video_packets.serial;
    const auto deadline = std::chrono::steady_clock::now() + kPlaythroughWait;
    while (is->video_packets.serial == serial && std::chrono::steady_clock::now() < deadline) {
        ffp_set_loop(e.ffp(), 0);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(is->video_packets.serial, serial) << "no second loop";
    ffp_set_loop(e.ffp(), 1);
    EXPECT_EQ(ffp_get_loop(e.ffp()), 1);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kPlaythroughWait));
    EXPECT_GE(e.count(FFP_MSG_SEEK_COMPLETE), 2);
}

// Polls (bounded) until the read thread waits for what state says.
bool read_thread_waits_for(PlaybackSession *is, int state)
{
    for (int i = 0; i < 10000; i++) {
        if (is->read_wait_state == state)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A clip read to its end: the read thread pauses between reads, and a seek
// or a stop ends the pause at once. Counted in waits on the condition: a
// request outlives at most the one wait that runs when it comes, whether
// the thread pauses at the end of input or after completion.
TEST(ReadThread, SeekAndStopEndTheEndOfInputWait)
{
    kxread::Engine e;
    ASSERT_EQ(e.prepare(kxtest::media("read_h264_aac_2s.ts")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    ffp_pause_l(e.ffp());
    PlaybackSession *is = e.ffp()->is;
    const int targets_ms[] = {1500, 300, 1000, 0, 1800};
    for (int target : targets_ms) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(read_thread_waits_for(is, FFP_READ_WAIT_END_OF_INPUT));
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), target), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
    }
    EXPECT_LE(is->seek_request_waits_max, 1);

    ffp_start_l(e.ffp());
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kPlaythroughWait));
    ASSERT_TRUE(read_thread_waits_for(is, FFP_READ_WAIT_COMPLETED));
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 1000), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
    EXPECT_LE(is->seek_request_waits_max, 1);

    ASSERT_TRUE(read_thread_waits_for(is, FFP_READ_WAIT_END_OF_INPUT));
    ffp_stop_l(e.ffp());
    SDL_WaitThread(is->read_tid, nullptr);
    is->read_tid = nullptr;
    EXPECT_LE(is->read_waits_ended - is->wake_waits, 1);
}

using kxread::file_bytes;
using kxread::LoopbackServer;
using kxread::send_all;

// The connection drops halfway through the body: playback ends with an
// error, never with a completion.
TEST(ReadThread, HttpConnectionDroppedHalfwayEndsWithError)
{
    const std::string body = file_bytes(kxtest::media("read_h264_aac_2s.ts"));
    ASSERT_GT(body.size(), 10000u);
    LoopbackServer server(
        [&](int fd, const std::string &) {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            send(fd, body.data(), body.size() / 2, MSG_NOSIGNAL);
        },
        3);
    kxread::Engine e;
    ASSERT_EQ(e.prepare("http://127.0.0.1:" + std::to_string(server.port()) + "/half.ts"), 0);
    ASSERT_TRUE(e.pump_until([](const kxread::Msg &m) {
        return m.what == FFP_MSG_ERROR || m.what == FFP_MSG_COMPLETED;
    }, kWait));
    EXPECT_EQ(e.messages().back().what, FFP_MSG_ERROR);
    EXPECT_EQ(e.count(FFP_MSG_PREPARED), 1);
    EXPECT_NE(e.ffp()->error, 0);
    e.stop();
}

// Paused decoders take nothing: the read thread stops at "max-buffer-size".
TEST(ReadThread, QueueBytesStayBelowMaxBufferSize)
{
    constexpr int kMax = 1 << 20;
    kxread::Engine e;
    e.player_option("max-buffer-size", kMax);
    ASSERT_EQ(e.prepare(kxtest::media("read_h264_4mbps_8s.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    ffp_pause_l(e.ffp());
    PlaybackSession *is = e.ffp()->is;
    auto bytes = [is] {
        return static_cast<int64_t>(is->audio_packets.byte_size) + is->video_packets.byte_size +
               is->subtitle_packets.byte_size;
    };
    int64_t most = 0;
    for (int i = 0; i < 100; i++) {
        most = std::max(most, bytes());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(most, kMax / 2);
    // One packet (the largest frame) may pass the limit.
    EXPECT_LE(most, kMax + 512 * 1024);
    EXPECT_EQ(is->eof, 0);
}

// The value of a header line ("Name: value") of an RTSP request.
std::string rtsp_header(const std::string &request, const std::string &name)
{
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

// Reads one request (up to its blank line) from fd; empty when the client
// stopped or the socket's receive time-out passed.
std::string next_rtsp_request(int fd)
{
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && recv(fd, &c, 1, 0) == 1)
        req += c;
    return req;
}

// An RTSP server on one connection as far as the client's SETUP: it answers
// OPTIONS and DESCRIBE (one MPEG-TS track) and keeps the SETUP request.
struct RtspUpToSetup {
    std::mutex mutex;
    std::string setup;

    void serve(int fd, const std::string &options, int port)
    {
        send_all(fd, "RTSP/1.0 200 OK\r\nCSeq: " + rtsp_header(options, "CSeq") +
                         "\r\nPublic: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
        const std::string describe = next_rtsp_request(fd);
        if (describe.empty())
            return;
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=live\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:track1\r\n";
        send_all(fd, "RTSP/1.0 200 OK\r\nCSeq: " + rtsp_header(describe, "CSeq") + "\r\nContent-Base: rtsp://127.0.0.1:" +
                         std::to_string(port) + "/live/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                         std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        const std::string request = next_rtsp_request(fd);
        std::lock_guard<std::mutex> lock(mutex);
        setup = request;
    }
};

// The options the read thread changes for its open, seen in the requests
// that reach an RTSP server; the player's own options stay as the host set
// them.
TEST(ReadThread, FormatOptionRewritingTable)
{
    struct Case {
        const char *name;
        bool rtsp;
        const char *scheme;
        bool caller_scan_all_pmts;
        bool reaches_server;  // the framework's scheme lookup is case-sensitive
    } cases[] = {
        {"upper-case RTSP", true, "RTSP", false, false},
        {"lower-case rtsp", true, "rtsp", false, true},
        {"upper-case RTMP", true, "RTMP", false, false},
        {"file, added scan_all_pmts", false, nullptr, false, false},
        {"file, caller's scan_all_pmts", false, nullptr, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxread::Engine e;
        ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "timeout", "5000000");
        if (c.caller_scan_all_pmts)
            ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "scan_all_pmts", "1");
        if (c.rtsp) {
            RtspUpToSetup rtsp;
            std::atomic<int> port{0};
            LoopbackServer server([&](int fd, const std::string &request) { rtsp.serve(fd, request, port); }, 1);
            port = server.port();
            const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/live";
            ASSERT_EQ(e.prepare(url), 0);
            ASSERT_TRUE(e.pump_until_what(FFP_MSG_ERROR, kWait));
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), c.reaches_server ? 1u : 0u);
            if (c.reaches_server) {
                EXPECT_NE(requests[0].find("User-Agent: ZPR RTSP 1.0"), std::string::npos) << requests[0];
                std::lock_guard<std::mutex> lock(rtsp.mutex);
                EXPECT_NE(rtsp_header(rtsp.setup, "Transport").find("/TCP;"), std::string::npos) << rtsp.setup;
            }
            EXPECT_EQ(av_dict_get(e.ffp()->format_opts, "rtsp_transport", nullptr, 0), nullptr);
            EXPECT_EQ(av_dict_get(e.ffp()->format_opts, "user_agent", nullptr, 0), nullptr);
            // RTMP's listen mode goes from the open's copy only.
            EXPECT_NE(av_dict_get(e.ffp()->format_opts, "timeout", nullptr, 0), nullptr);
        } else {
            // The MP4 demuxer does not take "scan_all_pmts", so a caller's
            // key is left in the options after the open.
            ASSERT_EQ(e.prepare(kxtest::media("h264_aac_10s.mp4")), 0);
            ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        }
        EXPECT_EQ(av_dict_get(e.ffp()->format_opts, "scan_all_pmts", nullptr, 0) != nullptr,
                  c.caller_scan_all_pmts);
        e.stop();
    }
}

// Stops at every point of the open and of reading: no hang, no leak, no
// double close (under the sanitizers), and the thread ends every time.
TEST(ReadThread, HundredPrepareStopCycles)
{
    kxread::Engine e;
    // No cycle hangs: each stop returns well within the message wait. The
    // whole run's length depends on the machine (a sanitizer run is many
    // times slower), so only each cycle is bounded.
    for (int i = 0; i < 100; i++) {
        SCOPED_TRACE(i);
        ffp_msg_queue_start(&e.ffp()->msg_queue);
        ASSERT_EQ(e.prepare(kxtest::media(i % 2 ? "h264_aac_10s.mp4" : "read_audio_only_aac_3s.m4a")), 0);
        switch (i % 4) {
        case 0: break;                                              // during the open
        case 1: e.pump_until_what(FFP_MSG_OPEN_INPUT, kWait); break;
        case 2: e.pump_until_what(FFP_MSG_PREPARED, kWait); break;
        case 3: std::this_thread::sleep_for(std::chrono::milliseconds(i % 7)); break;
        }
        const auto stop_called = std::chrono::steady_clock::now();
        e.stop();
        ASSERT_LT(std::chrono::steady_clock::now() - stop_called, kWait);
        ASSERT_EQ(e.ffp()->is, nullptr);
    }
}

}  // namespace
