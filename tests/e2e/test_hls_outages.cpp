// HLS whose server fails on cue, played with kxplay: a live channel that
// Debian's ffmpeg writes at its own pace and a finished playlist, behind a
// file server that answers 503 or closes its connections for a while or for
// good, and a live channel whose packager is killed. An outage that passes
// is ridden out and playback goes on from where it was; one that does not,
// and a live playlist that stops changing, end in an error; only a
// playlist's end completes. Every case waits on the player's events; the
// outage's length is the server's own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kxtest.h"
#include "range_http_server.h"

using e2e::JsonEvent;
using e2e::PlayRun;
using e2e::run_kxplay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The demuxer's defaults these cases are made around: failing requests are
// tried again for 10 s, a live playlist may go 4 target durations (2 s
// here) without a new segment.
constexpr int64_t kRetryMs = 10000;
constexpr int64_t kStallMs = 4 * 2000;
// An outage that the retries must ride out: three target durations.
constexpr auto kShortOutage = 6s;
// Room for a loaded machine on top of a bound the player keeps.
constexpr int64_t kSlackMs = 5000 * kxtest::kTimeScale;

// Debian's ffmpeg writing a live channel into dir (2 s segments, a window of
// six, old segments deleted) at its own rate, as a packager does. It stops by
// itself after `seconds`, with the playlist's end tag, should nobody kill it.
class LiveWriter {
public:
    LiveWriter(const std::string &dir, int seconds) : playlist_(dir + "/live.m3u8")
    {
        pid_ = kxtest::start_process(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
             std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-keyint_min", "50",
             "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time",
             "2", "-hls_list_size", "6", "-hls_flags", "delete_segments", playlist_});
    }
    ~LiveWriter() { kill_now(); }
    LiveWriter(const LiveWriter &) = delete;
    LiveWriter &operator=(const LiveWriter &) = delete;

    // Until the playlist lists three segments (the player starts three from
    // its end), at most `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout) const
    {
        return kxtest::wait_until(
            [this] {
                std::ifstream in(playlist_);
                std::stringstream text;
                text << in.rdbuf();
                const std::string s = text.str();
                size_t n = 0;
                for (size_t at = 0; (at = s.find("#EXTINF:", at)) != std::string::npos; at++)
                    n++;
                return n >= 3;
            },
            timeout, 50ms);
    }
    // Killed as a crashed packager is: its last playlist stays, without an
    // end tag.
    void kill_now() { kxtest::end_process(&pid_); }
    bool running() const { return pid_ > 0; }

private:
    std::string playlist_;
    pid_t pid_ = -1;
};

// What happens at the cue, and what the run must show.
enum class Outcome { PlaysOn, Completes, Fails };

struct OutageCase {
    const char *name;
    bool live;
    int64_t cue_ms;   // the play position that sets the cue off
    // The server refuses from the cue: 503 (or 0, connections closed) for
    // `outage`, or for good (zero), or not at all (refuse false).
    bool refuse;
    int status;
    std::chrono::seconds outage;
    bool kill_writer;        // the cue kills the live writer instead
    int writer_seconds;      // how long the writer writes at most
    Outcome outcome;
    const char *needle;      // in the error's message
    int64_t error_within_ms; // of the cue
};

void PrintTo(const OutageCase &c, std::ostream *os) { *os << c.name; }

class HlsOutage : public ::testing::TestWithParam<OutageCase> {};

// The finished playlist: the generated 12 s VOD of 2 s segments.
const std::vector<std::string> kVodFiles = {"read_hls_2s_segments.m3u8",   "read_hls_2s_segments_0.ts",
                                            "read_hls_2s_segments_1.ts", "read_hls_2s_segments_2.ts",
                                            "read_hls_2s_segments_3.ts", "read_hls_2s_segments_4.ts",
                                            "read_hls_2s_segments_5.ts"};
constexpr int kVodPictures = 12 * 25;

}  // namespace

TEST_P(HlsOutage, FailureIsNeverTheEnd)
{
    const OutageCase &c = GetParam();
    std::unique_ptr<LiveWriter> writer;
    std::string dir, playlist;
    if (c.live) {
        dir = kxtest::scratch_dir("e2e_hls_outage_" + std::string(c.name));
        writer = std::make_unique<LiveWriter>(dir, c.writer_seconds);
        ASSERT_TRUE(writer->running()) << "no ffmpeg";
        ASSERT_TRUE(writer->wait_ready(30000ms)) << "ffmpeg wrote no playlist";
        playlist = "live.m3u8";
    } else {
        dir = kxtest::copy_media("e2e_hls_outage_" + std::string(c.name), kVodFiles);
        playlist = kVodFiles[0];
    }
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);

    int64_t cue_at = -1;
    int64_t buffering_after_cue = -1;
    e2e::RunOptions o;
    o.timeout = kxtest::scaled(std::chrono::milliseconds(90000));
    o.on_event = [&](const JsonEvent &e) {
        if (cue_at >= 0) {
            if (e.name() == "buffering_start" && buffering_after_cue < 0)
                buffering_after_cue = e.t_ms();
            return;
        }
        if (e.name() != "status" || e.str("state") != "playing" || e.num("position_ms") < double(c.cue_ms))
            return;
        cue_at = e.t_ms();
        if (c.kill_writer)
            writer->kill_now();
        if (c.refuse) {
            kxtest::RangeHttpServer::Faults faults;
            faults.refuse_count = -1;
            faults.refuse_status = c.status;
            if (c.outage.count() > 0)
                faults.refuse_until = Clock::now() + c.outage;
            server.set_faults(faults);
        }
    };
    std::vector<std::string> args = {"--status-interval", "100", "--stop-after", c.live ? "24" : "60"};
    if (!c.live) {
        // A small buffer: the player still fetches when the outage comes.
        args.insert(args.end(), {"--player", "max-buffer-size=60000"});
    }
    args.push_back(server.url(playlist));
    const PlayRun run = run_kxplay(args, o);

    EXPECT_FALSE(run.timed_out) << run.describe();
    ASSERT_GE(cue_at, 0) << "never reached the cue\n" << run.describe();
    if (c.refuse) {
        EXPECT_GE(server.refused(), 1) << "the outage met no request\n" << run.describe();
    }
    const JsonEvent *end = run.last("end");
    ASSERT_NE(end, nullptr) << run.describe();
    switch (c.outcome) {
    case Outcome::PlaysOn:
        EXPECT_EQ(end->str("reason"), "time_limit") << run.describe();
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(run.count("completed"), 0u) << run.describe();
        EXPECT_EQ(run.count("error"), 0u) << run.describe();
        break;
    case Outcome::Completes:
        EXPECT_EQ(end->str("reason"), "completed") << run.describe();
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(run.count("error"), 0u) << run.describe();
        if (!c.live) {
            // Every picture of the film, and buffering while the server
            // was away.
            EXPECT_GE(end->num("pictures"), kVodPictures * 0.98) << run.describe();
            EXPECT_GE(buffering_after_cue, 0) << run.describe();
        }
        break;
    case Outcome::Fails: {
        EXPECT_EQ(run.exit_code, 1) << run.describe();
        EXPECT_EQ(run.count("completed"), 0u) << run.describe();
        const JsonEvent *error = run.first("error");
        ASSERT_NE(error, nullptr) << run.describe();
        EXPECT_NE(error->str("message").find(c.needle), std::string::npos)
            << "wanted '" << c.needle << "'\n" << run.describe();
        EXPECT_LT(error->t_ms() - cue_at, c.error_within_ms) << run.describe();
        break;
    }
    }
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outages, HlsOutage,
    ::testing::Values(
        // A live channel whose origin is busy, then back: played to the
        // time limit.
        OutageCase{"live_503_for_a_while", true, 6000, true, 503, kShortOutage, false, 120, Outcome::PlaysOn, "", 0},
        OutageCase{"live_closed_for_a_while", true, 6000, true, 0, kShortOutage, false, 120, Outcome::PlaysOn, "", 0},
        // Its origin gone: an error once the tries again are over and what
        // was buffered has played (a window of three segments).
        OutageCase{"live_503_for_good", true, 6000, true, 503, 0s, false, 120, Outcome::Fails, "5XX",
                   kRetryMs + 8000 + kSlackMs},
        // Its packager dead, the origin serving its last playlist: an error
        // once it has not changed for the bound.
        OutageCase{"live_packager_killed", true, 6000, false, 0, 0s, true, 120, Outcome::Fails, "ETIMEDOUT",
                   kStallMs + 2000 + kSlackMs},
        // A packager that ends its channel: the end tag completes it.
        OutageCase{"live_ends", true, 1000, false, 0, 0s, false, 12, Outcome::Completes, "", 0},
        // A finished playlist whose server fails while the player fetches.
        OutageCase{"vod_503_for_a_while", false, 3000, true, 503, kShortOutage, false, 0, Outcome::Completes, "", 0},
        OutageCase{"vod_503_for_good", false, 3000, true, 503, 0s, false, 0, Outcome::Fails, "5XX",
                   kRetryMs + 3000 + kSlackMs}),
    [](const ::testing::TestParamInfo<OutageCase> &i) { return std::string(i.param.name); });
