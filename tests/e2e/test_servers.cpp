// Misbehaving servers on loopback, played with kxplay: each run ends with
// exit 1 and one error line that names the cause, within a bound, however
// the server misbehaves.
#include <gtest/gtest.h>

#include <algorithm>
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

// Sets a session up, then sends no media.
Served silent_rtsp(int media_lines)
{
    auto server = std::make_shared<kxnet::SilentRtspServer>(media_lines);
    return {server, server->url(), kHalfSecondTimeout, [server] { return server->count("SETUP"); }};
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
    const std::string ts = kxread::file_bytes(kxtest::media("rtsp_h264_aac_20s.ts"));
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
