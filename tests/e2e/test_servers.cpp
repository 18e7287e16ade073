// Misbehaving servers on loopback, played with kxplay: each run ends with
// exit 1 and one error line that names the cause, within a bound, however
// the server misbehaves; and an endless HTTP body that stops with its
// connection open, which only the default time-out ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include "e2e_support.h"
#include "kxtest.h"
#include "tests/network/scripted_servers.h"

using e2e::PlayRun;
using e2e::run_kxplay;
using kxread::LoopbackServer;
using kxread::send_all;

namespace {

// Longest a run may take: the time-outs of the rows are half a second, so
// this bounds a hang with room for a loaded machine.
constexpr int64_t kEndsWithinMs = 10000;

// A row's server, running while the row plays.
struct Served {
    std::shared_ptr<void> server;
    std::string url;
    std::vector<std::string> options;   // kxplay arguments before the URL
    std::function<int()> count;         // what the row counts on the server
};

struct ServerCase {
    const char *name;
    std::function<Served()> serve;
    bool prepared;         // the player gets as far as prepared
    const char *needle;    // in the one error line
    const char *counted;   // what count() counts; nullptr: nothing
    int count;             // its value at the end of the run
};

void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }

std::string http_url(const LoopbackServer &server, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::string request_path(const std::string &request)
{
    const size_t a = request.find(' '), b = request.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? std::string() : request.substr(a + 1, b - a - 1);
}

const std::vector<std::string> kHalfSecondTimeout = {"--format", "timeout=500000"};

// Sets a session up, then sends no media; options as the host sets them.
Served silent_rtsp(int media_lines, const std::vector<std::string> &options = kHalfSecondTimeout)
{
    auto server = std::make_shared<kxnet::ScriptedRtspServer>(media_lines);
    return {server, server->url(), options, [server] { return server->count("SETUP"); }};
}

// Plays 1 s of a stream (of 3 s when range says so), then ends the
// connection as end says.
Served rtsp_cut(kxnet::RtspPlay::End end, const char *range)
{
    auto server = std::make_shared<kxnet::ScriptedRtspServer>(kxnet::RtspPlay{range, true, 1000, false, end});
    return {server, server->url(), kHalfSecondTimeout, nullptr};
}

// The 20 s MPEG-TS channel the HTTP rows serve.
std::string channel_ts()
{
    return kxread::file_bytes(kxtest::media("rtsp_h264_aac_20s.ts"));
}

// The bytes of the first tenth (2 s) of the channel ts, in whole transport
// packets.
size_t first_tenth(const std::string &ts)
{
    constexpr size_t kTsPacket = 188;
    return ts.size() / 10 / kTsPacket * kTsPacket;
}

// The start of an endless reply (200, no length, not chunked): its head and
// the channel's first 2 s.
std::string endless_reply_start()
{
    const std::string ts = channel_ts();
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n" + ts.substr(0, first_tenth(ts));
}

// An endless MPEG-TS body of which the server sends the first 2 s, then
// ends the connection.
Served endless_http_cut()
{
    auto server = std::make_shared<LoopbackServer>(
        [reply = endless_reply_start()](int fd, const std::string &) { send_all(fd, reply); }, 4);
    return {server, http_url(*server, "/live.ts"), {}, nullptr};
}

// The same channel as chunks, cut inside one.
Served chunked_http_cut()
{
    const std::string ts = channel_ts();
    const size_t first = first_tenth(ts);
    auto server = std::make_shared<LoopbackServer>(
        [ts, first](int fd, const std::string &) {
            send_all(fd, kxnet::chunked_reply(ts.substr(0, first), "10000", ts.substr(first, 1000)));
        },
        4);
    return {server, http_url(*server, "/live.ts"), {}, nullptr};
}

// An SDP file for RTP over UDP on loopback, to which nothing is sent.
Served silent_udp_sdp()
{
    const std::string path = kxtest::scratch_dir("e2e_servers_sdp") + "/silent.sdp";
    std::ofstream(path) << "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=silent\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    return {nullptr, path,
            {"--format", "protocol_whitelist=file,udp,rtp", "--format", "listen_timeout=0.5"}, nullptr};
}

// A chunked reply of a 20 s stream whose second chunk size is "zzzz".
Served broken_chunk_size()
{
    const std::string ts = channel_ts();
    const size_t first = std::min<size_t>(64 * 1024, ts.size() / 2);
    auto server = std::make_shared<LoopbackServer>(
        [ts, first](int fd, const std::string &) {
            send_all(fd, kxnet::chunked_reply(ts.substr(0, first), "zzzz", ts.substr(first, first)));
        },
        4);
    return {server, http_url(*server, "/live.ts"), {}, nullptr};
}

// Takes the request and answers nothing.
Served silent_http()
{
    auto server = std::make_shared<LoopbackServer>([](int fd, const std::string &) { kxnet::stay_silent(fd); }, 4);
    return {server, http_url(*server, "/live.ts"), kHalfSecondTimeout,
            [server] { return static_cast<int>(server->requests().size()); }};
}

// A master playlist of two variants, each of which answers 404.
Served variants_not_found()
{
    auto server = std::make_shared<LoopbackServer>(
        [](int fd, const std::string &request) {
            if (request_path(request) != "/master.m3u8") {
                send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            const std::string body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow.m3u8\n"
                                     "#EXT-X-STREAM-INF:BANDWIDTH=200000\nhigh.m3u8\n";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        },
        8);
    return {server, http_url(*server, "/master.m3u8"), {}, nullptr};
}

class MisbehavingServer : public ::testing::TestWithParam<ServerCase> {};

}  // namespace

TEST_P(MisbehavingServer, EndsWithItsCause)
{
    const ServerCase &c = GetParam();
    Served served = c.serve();
    std::vector<std::string> args = served.options;
    args.push_back(served.url);
    e2e::RunOptions o;
    o.timeout = std::chrono::milliseconds(2 * kEndsWithinMs);
    const PlayRun run = run_kxplay(args, o);

    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.count("prepared"), c.prepared ? 1u : 0u) << run.describe();
    EXPECT_EQ(run.count("completed"), 0u) << run.describe();
    ASSERT_EQ(run.count("error"), 1u) << run.describe();
    EXPECT_NE(run.first("error")->str("message").find(c.needle), std::string::npos)
        << "wanted '" << c.needle << "'\n" << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_LT(run.last("end")->t_ms(), kEndsWithinMs) << run.describe();
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    if (c.counted)
        EXPECT_EQ(served.count(), c.count) << c.counted << "\n" << run.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, MisbehavingServer,
    ::testing::Values(
        // Once playing, a source that sends nothing for "timeout" is an error
        // to the host, over RTSP (TCP) as over RTP on UDP.
        ServerCase{"rtsp_silent_after_play", [] { return silent_rtsp(1); }, true, "Read timed out", nullptr, 0},
        // A "listen_timeout" would make the client a server, which the
        // port taken would refuse.
        ServerCase{"rtsp_silent_listen_timeout",
                   [] { return silent_rtsp(1, {"--format", "timeout=500000", "--format", "listen_timeout=5"}); },
                   true, "Read timed out", "SETUP requests", 1},
        // Nor does the listen flag, among others the host sets.
        ServerCase{"rtsp_silent_listen_flag",
                   [] { return silent_rtsp(1, {"--format", "timeout=500000", "--format", "rtsp_flags=prefer_tcp+listen"}); },
                   true, "Read timed out", "SETUP requests", 1},
        // A server that ends the connection before the stream's end, live
        // or on demand, fails the playback; so does an endless HTTP body
        // that ends, with or without chunks.
        ServerCase{"rtsp_live_closed", [] { return rtsp_cut(kxnet::RtspPlay::kClose, ""); }, true,
                   "Input/output error", nullptr, 0},
        ServerCase{"rtsp_vod_closed", [] { return rtsp_cut(kxnet::RtspPlay::kClose, "npt=0-3"); }, true,
                   "Input/output error", nullptr, 0},
        ServerCase{"http_endless_cut", endless_http_cut, true, "Input/output error", nullptr, 0},
        ServerCase{"http_chunked_cut", chunked_http_cut, true, "Input/output error", nullptr, 0},
        ServerCase{"udp_silent_after_open", silent_udp_sdp, true, "AVERROR(ETIMEDOUT)", nullptr, 0},
        // A broken chunk is no end of the stream.
        ServerCase{"http_broken_chunk_size", broken_chunk_size, true, "Invalid data found", nullptr, 0},
        // 1000 media lines: refused before any SETUP.
        ServerCase{"rtsp_thousand_media", [] { return silent_rtsp(1000); }, false, "Invalid data found",
                   "SETUP requests", 0},
        // The failure is explained from the one open the player made.
        ServerCase{"http_silent", silent_http, false, "Read timed out", "connections", 1},
        ServerCase{"hls_variants_not_found", variants_not_found, false, "Server returned 404 Not Found", nullptr, 0}),
    [](const ::testing::TestParamInfo<ServerCase> &i) { return std::string(i.param.name); });

// An endless MPEG-TS over HTTP whose origin sends 2 s of it and then
// nothing, the connection open: the player buffers, and the default
// time-out of 10 s without a byte ends the playback with an error. It
// cannot come sooner, and it comes after that one time-out, not after a
// second one, which a read of the failed connection again would wait: of
// the slack, about a second goes to what was decoded meanwhile, which
// plays out before the error, the rest to a loaded machine and
// ThreadSanitizer. Both are counted from the origin's last byte: kxplay's
// start, connect and probe before it take their own time under load.
TEST(StoppedOrigin, EndlessHttpEndsAfterTheDefaultTimeout)
{
    using Clock = std::chrono::steady_clock;
    constexpr int64_t kTimeoutMs = 10000;
    constexpr int64_t kSlackMs = 5000;
    const std::string reply = endless_reply_start();
    std::atomic<int64_t> last_byte_us{-1};   // set on the server's thread
    auto us_now = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    };
    LoopbackServer server(
        [&](int fd, const std::string &) {
            send_all(fd, reply);
            last_byte_us = us_now();
            kxnet::stay_silent(fd);
        },
        4);
    e2e::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    int64_t error_read_us = -1;   // when the test read the error line
    o.on_event = [&](const e2e::JsonEvent &e) {
        if (e.name() == "error" && error_read_us < 0)
            error_read_us = us_now();
    };
    const PlayRun run = run_kxplay({http_url(server, "/live.ts")}, o);
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.count("completed"), 0u) << run.describe();
    const e2e::JsonEvent *error = run.first("error");
    ASSERT_NE(error, nullptr) << run.describe();
    EXPECT_NE(error->str("message").find("Read timed out"), std::string::npos) << run.describe();
    ASSERT_GE(last_byte_us.load(), 0) << run.describe();
    ASSERT_GE(error_read_us, 0) << run.describe();
    const int64_t error_after_ms = (error_read_us - last_byte_us.load()) / 1000;
    EXPECT_GE(error_after_ms, kTimeoutMs) << run.describe();
    EXPECT_LE(error_after_ms, kTimeoutMs + kSlackMs) << run.describe();
    // A phase that starts once pictures were shown, not the one of the start.
    int64_t played_at = -1;
    for (const e2e::JsonEvent &e : run.all("status"))
        if (played_at < 0 && e.num("pictures") >= 10)
            played_at = e.t_ms();
    ASSERT_GE(played_at, 0) << run.describe();
    bool buffered = false;
    for (const e2e::JsonEvent &e : run.all("buffering_start"))
        buffered = buffered || (e.t_ms() >= played_at && e.t_ms() < error->t_ms());
    EXPECT_TRUE(buffered) << "no buffering while the origin sent nothing\n" << run.describe();
}
