// Sources other than a plain file: HTTP that drops the connection, HLS on
// loopback, a stream without audio, a source played again from the file
// cache, and inputs that must fail cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "e2e_support.h"
#include "kxtest.h"
#include "range_http_server.h"
#include "tests/read/read_support.h"

using e2e::PlayRun;
using e2e::run_kxplay;
using kxread::file_bytes;
using kxread::LoopbackServer;
using kxread::send_all;

namespace {

std::string url(const LoopbackServer &server, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

void reply(int fd, const std::string &type, const std::string &body)
{
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    send_all(fd, body);
}

// The one-line error of a failed run: exactly one "kxplay:" line.
void expect_one_error_line(const PlayRun &run, const std::string &needle)
{
    size_t lines = 0, pos = 0;
    while ((pos = run.err.find("kxplay: ", pos)) != std::string::npos) {
        lines++;
        pos++;
    }
    EXPECT_EQ(lines, 1u) << run.describe();
    EXPECT_NE(run.err.find(needle), std::string::npos) << "wanted '" << needle << "'\n" << run.describe();
}

}  // namespace

// The server drops the connection halfway through the body: the run ends
// with an error and a non-zero exit, never with a completion.
TEST(Sources, HttpDroppedConnectionIsAnError)
{
    const std::string body = file_bytes(kxtest::media("read_h264_aac_2s.ts"));
    ASSERT_GT(body.size(), 10000u);
    LoopbackServer server(
        [&](int fd, const std::string &) {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
            send_all(fd, body.substr(0, body.size() / 2));
        },
        8);
    const PlayRun run = run_kxplay({"--format", "reconnect=0", url(server, "/half.ts")});
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.count("completed"), 0u) << run.describe();
    EXPECT_EQ(run.count("error"), 1u) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_EQ(run.last("end")->str("reason"), "error");
}

// An HLS VOD playlist with 1 s segments, served on loopback, plays through.
TEST(Sources, HlsVodOnLoopbackCompletes)
{
    const std::string dir = KX_TEST_MEDIA_DIR;
    LoopbackServer server(
        [&](int fd, const std::string &request) {
            // "GET /<name> HTTP/1.1": only names of the generated playlist.
            const size_t a = request.find(' '), b = request.find(' ', a + 1);
            const std::string name = a == std::string::npos || b == std::string::npos
                                         ? std::string()
                                         : request.substr(a + 2, b - a - 2);
            if (name.rfind("e2e_hls_vod_3s", 0) != 0 || name.find('/') != std::string::npos) {
                send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            const bool playlist = name.size() > 5 && name.substr(name.size() - 5) == ".m3u8";
            reply(fd, playlist ? "application/vnd.apple.mpegurl" : "video/mp2t", file_bytes(dir + "/" + name));
        },
        64);
    const PlayRun run = run_kxplay({url(server, "/e2e_hls_vod_3s.m3u8")});
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.count("completed"), 1u) << run.describe();
    ASSERT_NE(run.first("prepared"), nullptr) << run.describe();
    EXPECT_NEAR(run.first("prepared")->num("duration_ms"), 3000, 300);
    EXPECT_EQ(run.count("video_rendering_start"), 1u) << run.describe();
    EXPECT_EQ(run.count("audio_rendering_start"), 1u) << run.describe();
    size_t segments = 0;
    for (const std::string &r : server.requests())
        if (r.find(".ts ") != std::string::npos)
            segments++;
    EXPECT_GE(segments, 3u);
}

// A file without audio plays its pictures by the external clock to the end.
TEST(Sources, VideoOnlyStreamCompletes)
{
    const PlayRun run = run_kxplay({kxtest::media("read_video_only_h264_2s.mp4")});
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.count("completed"), 1u) << run.describe();
    EXPECT_EQ(run.count("audio_rendering_start"), 0u) << run.describe();
    EXPECT_EQ(run.count("video_rendering_start"), 1u) << run.describe();
    ASSERT_NE(run.last("end"), nullptr);
    EXPECT_GT(run.last("end")->num("pictures"), 30) << run.describe();
}

// A source played twice through the file cache, each time by a new kxplay
// with the IO stack's options: the first play fetches it and leaves the data
// file and its map; the second reads the map back and takes every byte from
// the data file, asking the server for nothing (the source is larger than
// what the cache holds before it lets an open wait for the first byte it
// lacks).
TEST(Sources, SecondPlayIsServedFromTheFileCache)
{
    const std::string dir = kxtest::scratch_dir("e2e_cache_replay");
    kxtest::RangeHttpServer server(KX_TEST_MEDIA_DIR);
    ASSERT_GT(server.port(), 0);
    const std::vector<std::string> args = {
        "--format", "cache_file_path=" + dir + "/cache.data", "--format", "cache_map_path=" + dir + "/cache.map",
        "--format", "auto_save_map=1", "--format", "parse_cache_map=1",
        "zuqio:cache:ffio:" + server.url("e2e_cache_h264_aac_2s.ts")};

    const PlayRun first = run_kxplay(args);
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    EXPECT_EQ(first.count("completed"), 1u) << first.describe();
    ASSERT_NE(first.last("end"), nullptr) << first.describe();
    const int fetched = server.requests();
    ASSERT_GT(fetched, 0) << first.describe();
    struct stat map {};
    ASSERT_EQ(stat((dir + "/cache.map").c_str(), &map), 0) << "no map saved\n" << first.describe();
    ASSERT_GT(map.st_size, 0);

    const PlayRun second = run_kxplay(args);
    ASSERT_EQ(second.exit_code, 0) << second.describe();
    EXPECT_EQ(second.count("completed"), 1u) << second.describe();
    ASSERT_NE(second.last("end"), nullptr) << second.describe();
    EXPECT_EQ(second.last("end")->num("pictures"), first.last("end")->num("pictures")) << second.describe();
    EXPECT_EQ(server.requests(), fetched) << "the second play asked the server again: " << server.heads().back() << "\n"
                                          << second.describe();
}

struct BadInput {
    const char *name;
    std::vector<std::string> args;   // "@corrupt" stands for a file of random bytes
    int exit_code;
    const char *needle;              // in the one-line error
};

void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

class Bad : public ::testing::TestWithParam<BadInput> {};

// Each bad input gets one clear line on stderr and a non-zero exit, and the
// process ends normally (no crash, no sanitizer report).
TEST_P(Bad, ClearErrorAndExitCode)
{
    const BadInput &c = GetParam();
    const std::string dir = kxtest::scratch_dir(std::string("e2e_bad_") + c.name);
    const std::string corrupt = dir + "/corrupt.mp4";
    {
        std::mt19937 rng(12345);
        std::ofstream out(corrupt, std::ios::binary);
        for (int i = 0; i < 200000; i++)
            out.put(static_cast<char>(rng()));
    }
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "@corrupt" ? corrupt : a.rfind("@media:", 0) == 0 ? kxtest::media(a.substr(7)) : a);
    const PlayRun run = run_kxplay(args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.describe();
    expect_one_error_line(run, c.needle);
    EXPECT_EQ(run.count("completed"), 0u);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Bad,
    ::testing::Values(
        BadInput{"missing_file", {"/nonexistent/clip.mp4"}, 1, "No such file or directory"},
        BadInput{"corrupt_file", {"@corrupt"}, 1, "cannot open"},
        BadInput{"no_playable_stream", {"@media:meta_srt_fra.mkv"}, 1, "no playable audio or video stream"},
        BadInput{"url_does_not_open", {"http://127.0.0.1:9/none.mp4"}, 1, "cannot open"},
        BadInput{"unknown_flag", {"--no-such-flag", "@corrupt"}, 2, "unknown option"},
        BadInput{"unknown_player_option", {"--player", "no-such-option=1", "@corrupt"}, 2, "unknown option"},
        BadInput{"unknown_format_option", {"--format", "no_such_option=1", "@corrupt"}, 2, "unknown option"},
        BadInput{"unknown_cache_option", {"--format", "cache_file_paths=x", "@corrupt"}, 2, "unknown option"}),
    [](const ::testing::TestParamInfo<BadInput> &i) { return std::string(i.param.name); });

// A source whose URL is longer than the framework's file-name buffers (here
// a 3000-character path) plays through to its end.
TEST(Sources, LongUrlCompletes)
{
    const std::string file = kxtest::media("e2e_h264_aac_2s.mp4");
    const std::string name = "e2e_h264_aac_2s.mp4";
    std::string path = file.substr(0, file.size() - name.size());
    while (path.size() + name.size() < 3000)
        path += "./";
    path += name;
    ASSERT_GE(path.size(), 3000u);
    const PlayRun run = run_kxplay({path});
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.count("completed"), 1u) << run.describe();
    EXPECT_EQ(run.count("error"), 0u) << run.describe();
}
