// Sources other than a plain file: HTTP that drops the connection, HLS on
// loopback, HLS positions across discontinuities, a stream without audio, a source played again from the file
// cache, and inputs that must fail cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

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

namespace {

struct DiscCase {
    const char *name;
    // Playlist entries: a segment file of the generated media with its
    // duration, or "#" for a discontinuity tag.
    std::vector<std::pair<std::string, double>> entries;
};

void PrintTo(const DiscCase &c, std::ostream *os) { *os << c.name; }

std::string disc_playlist(const DiscCase &c)
{
    std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (const auto &e : c.entries) {
        if (e.first == "#") {
            t += "#EXT-X-DISCONTINUITY\n";
        } else {
            char inf[64];
            snprintf(inf, sizeof(inf), "#EXTINF:%.6f,\n", e.second);
            t += inf + kxtest::media(e.first) + "\n";
        }
    }
    return t + "#EXT-X-ENDLIST\n";
}

}  // namespace

// Finished playlists of 8 s around discontinuity tags, as the player reports
// them: the position runs from 0 to the playlist's end without a jump, whether
// the timestamps after a tag start again, simply continue, jump ahead (a
// segment stamped from 11.4 s placed at 4 s), or there is a tag before every
// segment. Played side by side, each in its own player.
TEST(Sources, HlsVodPositionsAcrossDiscontinuities)
{
    const std::string s0 = "read_hls_2s_segments_0.ts", s1 = "read_hls_2s_segments_1.ts",
                      s2 = "read_hls_2s_segments_2.ts", s3 = "read_hls_2s_segments_3.ts";
    const std::vector<DiscCase> cases = {
        {"restart", {{s0, 2}, {s1, 2}, {"#", 0}, {s0, 2}, {s1, 2}}},
        {"continue", {{s0, 2}, {s1, 2}, {"#", 0}, {s2, 2}, {s3, 2}}},
        {"jump_forward", {{s0, 2}, {s1, 2}, {"#", 0}, {"start10_h264_aac_4s.ts", 4}}},
        {"every_segment", {{"#", 0}, {s0, 2}, {"#", 0}, {s1, 2}, {"#", 0}, {s2, 2}, {"#", 0}, {s3, 2}}},
    };
    const std::string dir = kxtest::scratch_dir("e2e_hls_disc");
    std::vector<PlayRun> runs(cases.size());
    std::vector<std::thread> players;
    for (size_t i = 0; i < cases.size(); i++) {
        const std::string path = dir + "/" + cases[i].name + ".m3u8";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << disc_playlist(cases[i]);
        players.emplace_back([&runs, i, path] { runs[i] = run_kxplay({"--status-interval", "100", path}); });
    }
    for (std::thread &t : players)
        t.join();

    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const PlayRun &run = runs[i];
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(run.count("completed"), 1u) << run.describe();
        ASSERT_NE(run.first("prepared"), nullptr) << run.describe();
        EXPECT_NEAR(run.first("prepared")->num("duration_ms"), 8000, 300) << run.describe();
        double last = -1, highest = -1;
        int64_t last_t = 0;
        for (const auto &status : run.all("status")) {
            if (status.str("state") != "playing")
                continue;
            const double at = status.num("position_ms");
            EXPECT_LE(at, 8300) << "past the playlist's end\n" << run.describe();
            EXPECT_GE(at, last - 200) << "the position went back\n" << run.describe();
            // Real time: no further than the time between the two lines, and some slack.
            if (last >= 0) {
                EXPECT_LE(at - last, double(status.t_ms() - last_t) + 500) << "the position jumped\n" << run.describe();
            }
            last = at;
            last_t = status.t_ms();
            highest = std::max(highest, at);
        }
        EXPECT_GE(highest, 6500) << "the end was not reached by playing\n" << run.describe();
    }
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
