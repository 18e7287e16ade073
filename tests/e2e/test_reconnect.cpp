// A film over HTTP whose connection is lost, played with kxplay against
// servers on loopback: cut, reset, or cut again and again part-way through
// an MP4 with its index at the front and through an MPEG-TS, through each
// layer that reads a URL (plain http, the read-ahead, the file cache, the
// http hook), and closed by nginx's send_timeout while the player paused.
// Each plays every picture once to its end, with no error and no
// rebuffering, the player reconnecting at the position it had read to. A
// server gone for good, one that answers the reconnect with the wrong bytes
// and a host that turned reconnects off end in an error, within the bound
// of the tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "e2e_support.h"
#include "kxtest.h"
#include "range_http_server.h"
#include "tests/io/nginx_support.h"

using e2e::JsonEvent;
using e2e::PlayRun;
using e2e::run_kxplay;
using kxtest::RangeHttpServer;
using Clock = std::chrono::steady_clock;

namespace {

const char *const kMp4 = "reconnect_faststart_h264_aac_6s.mp4";
const char *const kTs = "reconnect_h264_aac_6s.ts";
// Both films: 6 s at 25 fps.
constexpr double kPictures = 150;
// A server that closes each connection after this many bytes of its body.
constexpr int64_t kCutEvery = 512 * 1024;
// The player reads about 1.4 s of the film ahead (3 Mbit/s), so that it
// reads in step with playback and each loss falls where it reads, while
// what it holds outlasts a reconnect on loopback many times over.
const std::vector<std::string> kReadInStep = {"--player", "max-buffer-size=524288"};

// 0 for a film not made yet: the cases are also made when the build lists
// the tests, before the media are.
int64_t film_size(const char *film)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(kxtest::media(film), error);
    return error ? 0 : int64_t(size);
}

// Where a single loss falls: past the middle of the film, in whole
// transport packets. As the size after which every reply is cut, it cuts the
// reply from the start that the player reads through once, whatever replies
// it left before (the MPEG-TS demuxer reads the film's end for its duration
// and comes back), and the reply after the reconnect is too short for it.
int64_t cut_of(const char *film)
{
    return film_size(film) * 6 / 10 / 188 * 188;
}

// The kxplay arguments that read url through layer: "" (plain http),
// "async:", "cache:" (the IO manager's file cache, its data file in dir) or
// "zuqhttphook:".
std::vector<std::string> through(const std::string &layer, const std::string &url, const std::string &dir)
{
    std::vector<std::string> args = kReadInStep;
    if (layer == "cache:") {
        args.insert(args.end(), {"--format", "cache_file_path=" + dir + "/cache.data"});
        args.push_back("zuqio:cache:ffio:" + url);
    } else {
        args.push_back(layer + url);
    }
    return args;
}

// Requests or ranges as " [a] [b]...", for a failure's message.
std::string joined(const std::vector<std::string> &asked)
{
    std::string out;
    for (const std::string &a : asked)
        out += " [" + a + "]";
    return out;
}

// How often the ranges asked for start at offset.
size_t asked_at(const std::vector<std::string> &ranges, int64_t offset)
{
    return size_t(std::count(ranges.begin(), ranges.end(), "bytes=" + std::to_string(offset) + "-"));
}

// The run played the film to its end: every picture, the completion, no
// error, and no buffering phase once the first picture was shown.
void expect_played_through(const PlayRun &run)
{
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.count("completed"), 1u) << run.describe();
    EXPECT_EQ(run.count("error"), 0u) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_EQ(run.last("end")->num("pictures"), kPictures) << run.describe();
    const JsonEvent *first = run.first("first_picture");
    ASSERT_NE(first, nullptr) << run.describe();
    for (const JsonEvent &e : run.all("buffering_start"))
        EXPECT_LT(e.t_ms(), first->t_ms()) << "a rebuffer after the first picture\n" << run.describe();
}

struct LossCase {
    const char *name;
    const char *film;
    const char *layer;
    bool again;     // cut after every kCutEvery bytes of a reply, else once at cut_of(film)
    bool reset;     // the cuts reset the connection, else close it
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class Loss : public ::testing::TestWithParam<LossCase> {};

}  // namespace

// The film plays on as if nothing had happened. A connection closed after
// a reply's bytes up to a cut is asked again from that cut; a reset loses
// what was on its way, so its reconnect asks from the position the player
// had read to, before the cut, and the next reply is cut again in turn.
TEST_P(Loss, EveryPictureOnceWithAReconnectAtEachLoss)
{
    const LossCase &c = GetParam();
    const std::string dir = kxtest::scratch_dir(std::string("e2e_reconnect_") + c.name);
    RangeHttpServer server(KX_TEST_MEDIA_DIR);
    ASSERT_GT(server.port(), 0);
    const int64_t size = film_size(c.film);
    RangeHttpServer::Faults faults;
    faults.cuts_reset = c.reset;
    faults.cut_every = c.again ? kCutEvery : cut_of(c.film);
    server.set_faults(faults);

    const PlayRun run = run_kxplay(through(c.layer, server.url(c.film), dir));
    expect_played_through(run);
    const std::vector<std::string> ranges = server.ranges();
    const std::string asked = joined(ranges);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), "bytes=0-") << asked;
    std::vector<int64_t> cuts;
    for (int64_t at = faults.cut_every; at < size; at += faults.cut_every)
        cuts.push_back(at);
    if (!c.reset) {
        for (int64_t at : cuts)
            EXPECT_GE(asked_at(ranges, at), 1u) << "at " << at << ":" << asked << "\n" << run.describe();
    } else {
        size_t resumed = 0;
        for (const std::string &r : ranges)
            resumed += r != "bytes=0-";
        EXPECT_GE(resumed, cuts.size()) << asked << "\n" << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Loss,
    ::testing::Values(LossCase{"mp4_http_closed", kMp4, "", false, false},
                      LossCase{"mp4_http_reset", kMp4, "", false, true},
                      LossCase{"mp4_http_closed_again", kMp4, "", true, false},
                      LossCase{"ts_http_closed", kTs, "", false, false},
                      LossCase{"ts_http_reset_again", kTs, "", true, true},
                      LossCase{"mp4_async_reset", kMp4, "async:", false, true},
                      LossCase{"ts_async_closed_again", kTs, "async:", true, false},
                      LossCase{"mp4_cache_closed", kMp4, "cache:", false, false},
                      LossCase{"ts_cache_reset_again", kTs, "cache:", true, true},
                      LossCase{"mp4_hook_reset_again", kMp4, "zuqhttphook:", true, true},
                      LossCase{"ts_hook_closed", kTs, "zuqhttphook:", false, false}),
    [](const ::testing::TestParamInfo<LossCase> &i) { return std::string(i.param.name); });

namespace {

struct FailureCase {
    const char *name;
    const char *layer;                  // as through() takes it
    std::vector<std::string> options;   // kxplay arguments before the URL
    RangeHttpServer::Faults faults;     // the cut at cut_of(kMp4) is added
    const char *needle;                 // in the error's message
    int requests;                       // the film's, then the reconnects'
    // From the server's going (its last byte) to the error; -1: not timed.
    int64_t low_ms, high_ms;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

RangeHttpServer::Faults cut_once()
{
    RangeHttpServer::Faults f;
    f.drop_at = {cut_of(kMp4)};
    return f;
}

RangeHttpServer::Faults ignoring_ranges()
{
    RangeHttpServer::Faults f = cut_once();
    f.ignore_range = true;
    return f;
}

// Of the slack, what was read ahead (1.4 s) plays before the error; the
// rest is for a loaded machine.
constexpr int64_t kSlackMs = 5000;

// The server gone for good at the cut, the film read through layer. A port
// that refuses is tried at the loss and 1, 4 and 11 s after it (the next
// try, 15 s later, would pass the bound of one read time-out and 3 s); a
// server that froze times its connection out after 10 s, and the try made
// then is cut at the bound, at 13 s, where it would have waited 10 s more.
FailureCase gone_for_good(const char *name, const char *layer, RangeHttpServer::Faults::Gone how)
{
    RangeHttpServer::Faults f;
    f.gone_at = cut_of(kMp4);
    f.gone_as = how;
    const bool refusing = how == RangeHttpServer::Faults::Gone::kRefusing;
    const int64_t at_ms = refusing ? 11000 : 13000;
    return {name, layer, {}, f, refusing ? "Connection refused" : "Read timed out", refusing ? 1 : 2,
            at_ms - 500, at_ms + kSlackMs};
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

}  // namespace

// The film plays what it had read, then ends in one error and no completion;
// never with the film's start shown as its middle (one picture too many),
// and after the failure nothing more is asked of the server.
TEST_P(Failure, EndsInAnErrorWithinTheBoundOfTheTries)
{
    const FailureCase &c = GetParam();
    const std::string dir = kxtest::scratch_dir(std::string("e2e_reconnect_failure_") + c.name);
    RangeHttpServer server(KX_TEST_MEDIA_DIR);
    ASSERT_GT(server.port(), 0);
    server.set_faults(c.faults);
    std::vector<std::string> args = c.options;
    const std::vector<std::string> source = through(c.layer, server.url(kMp4), dir);
    args.insert(args.end(), source.begin(), source.end());
    Clock::time_point error_read = Clock::time_point::max();
    e2e::RunOptions o;
    o.on_event = [&](const JsonEvent &e) {
        if (e.name() == "error" && error_read == Clock::time_point::max())
            error_read = Clock::now();
    };
    const PlayRun run = run_kxplay(args, o);
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.count("completed"), 0u) << run.describe();
    ASSERT_EQ(run.count("error"), 1u) << run.describe();
    EXPECT_NE(run.first("error")->str("message").find(c.needle), std::string::npos)
        << "wanted '" << c.needle << "'\n" << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_GT(run.last("end")->num("pictures"), 0) << run.describe();
    EXPECT_LT(run.last("end")->num("pictures"), kPictures) << run.describe();
    const std::string asked = joined(server.ranges());
    EXPECT_EQ(server.requests(), c.requests) << asked << "\n" << run.describe();
    if (c.low_ms >= 0) {
        ASSERT_TRUE(server.gone()) << run.describe();
        ASSERT_NE(error_read, Clock::time_point::max());
        const int64_t after_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(error_read - server.gone_since()).count();
        EXPECT_GE(after_ms, c.low_ms) << run.describe();
        EXPECT_LE(after_ms, c.high_ms) << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Failure,
    ::testing::Values(
        // The host's "reconnect" 0: the loss is the error, as before.
        FailureCase{"host_reconnect_off", "", {"--format", "reconnect=0"}, cut_once(), "Input/output error", 1, -1,
                    -1},
        // The reconnect answered with 200 and the whole film: one request.
        FailureCase{"range_ignored", "", {}, ignoring_ranges(), "Protocol error", 2, -1, -1},
        // Through the file cache, where the MP4 demuxer reading on after
        // the failure had each of its next samples asked for anew.
        FailureCase{"range_ignored_cache", "cache:", {}, ignoring_ranges(), "Protocol error", 2, -1, -1},
        gone_for_good("gone_refusing", "", RangeHttpServer::Faults::Gone::kRefusing),
        gone_for_good("gone_frozen", "", RangeHttpServer::Faults::Gone::kFrozen),
        gone_for_good("gone_frozen_cache", "cache:", RangeHttpServer::Faults::Gone::kFrozen),
        // The hook asks the host after the tries (kxplay asks for no retry).
        gone_for_good("gone_frozen_hook", "zuqhttphook:", RangeHttpServer::Faults::Gone::kFrozen)),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

namespace {

class PausedOnNginx : public ::testing::TestWithParam<const char *> {};

}  // namespace

// Debian's nginx ends a connection that its client has not read from for
// send_timeout (60 s by default, 1 s here): the player, paused for 4 s
// with its buffer full, comes back to a closed connection, reconnects at
// the position it had read to and plays the film to its end. Both sides'
// socket buffers are kept small (64 KiB), so that nginx has the film's rest
// still to send when the player pauses.
TEST_P(PausedOnNginx, PlaysOnAfterTheServerClosedTheIdleConnection)
{
    const char *film = GetParam();
    const std::string work = kxtest::scratch_dir(std::string("e2e_reconnect_nginx_") + film);
    cachetest::Nginx nginx(KX_TEST_MEDIA_DIR, work, {"send_timeout 1s;", "sndbuf=64k"});
    ASSERT_GT(nginx.port(), 0);
    std::vector<std::string> args = kReadInStep;
    args.insert(args.end(), {"--format", "recv_buffer_size=65536", "--pause-at", "1", "--pause-for", "4",
                             nginx.url(film)});
    const PlayRun run = run_kxplay(args);
    expect_played_through(run);
    EXPECT_EQ(run.count("pause_request"), 1u) << run.describe();
    EXPECT_EQ(nginx.error_log_count("client timed out"), 1u) << "nginx did not end the connection";
    // The film's requests (the MPEG-TS demuxer's include one for the end,
    // for its duration), and the reconnect from the position the player had
    // read to, the last in the log, which nginx writes as each one ends.
    const std::vector<std::string> requests = nginx.requests();
    const std::string asked = joined(requests);
    ASSERT_GE(requests.size(), 2u) << asked << "\n" << run.describe();
    EXPECT_NE(asked.find("range=bytes=0-]"), std::string::npos) << asked;
    const size_t at = requests.back().find("range=bytes=");
    ASSERT_NE(at, std::string::npos) << asked;
    const int64_t offset = std::stoll(requests.back().substr(at + 12));
    EXPECT_GT(offset, 0) << asked;
    EXPECT_LT(offset, film_size(film)) << asked;
}

INSTANTIATE_TEST_SUITE_P(E2e, PausedOnNginx, ::testing::Values(kMp4, kTs),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param == kMp4 ? "mp4" : "ts");
                         });
