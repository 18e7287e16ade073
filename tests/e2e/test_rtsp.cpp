// RTSP end to end: kxplay against the GStreamer RTSP test server of the
// test support (tests/support/rtsp_server.py), run on a free loopback port.
// Mounts: "/a" H.264 + AAC from an MP4, "/ts" an MPEG-TS as MP2T/RTP that
// cannot seek, "/tss" the same MPEG-TS, seekable, "/live" H.264 + AAC
// encoded in real time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "e2e_support.h"
#include "kxtest.h"
#include "tests/framework/fw_support.h"

using e2e::JsonEvent;
using e2e::PlayRun;
using e2e::RunOptions;
using e2e::run_kxplay;
using fwtest::error_text;

namespace {

using Clock = std::chrono::steady_clock;

// Debian's interpreter: GStreamer's "gi" is not in other Python builds.
constexpr const char *kPython = "/usr/bin/python3";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The GStreamer server as a child process, ended with the object.
class RtspTestServer {
public:
    explicit RtspTestServer(const std::string &name)
    {
        log_path_ = kxtest::scratch_dir("rtsp_server_" + name) + "/server.log";
        const std::string script = std::string(KX_SOURCE_DIR) + "/tests/support/rtsp_server.py";
        if (access(script.c_str(), R_OK) != 0 || access(kPython, X_OK) != 0) {
            why_ = "no " + script + " or no " + kPython;
            return;
        }
        for (int attempt = 0; attempt < 3 && !ready_; attempt++) {
            port_ = kxtest::free_loopback_port();
            start(script);
        }
    }
    ~RtspTestServer() { stop(); }

    bool ready() const { return ready_; }
    // What the server printed so far (one line per PLAY among them).
    std::string log() const { return read_file(log_path_); }
    std::string why() const { return why_ + "\nserver log:\n" + read_file(log_path_); }
    std::string url(const std::string &mount) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
    }
    // Stops or continues the whole server: a stalled network, seen from the player.
    void freeze(bool on)
    {
        if (pid_ > 0)
            kill(pid_, on ? SIGSTOP : SIGCONT);
    }
    // Ends the server at once, as a crash would: the system closes its
    // connections, and no BYE goes out.
    void kill_now() { kxtest::end_process(&pid_); }

private:
    void start(const std::string &script)
    {
        const std::string port = std::to_string(port_);
        const std::string mp4 = kxtest::media("rtsp_h264_aac_20s.mp4");
        const std::string ts = kxtest::media("rtsp_h264_aac_20s.ts");
        pid_ = fork();
        if (pid_ == 0) {
            FILE *log = freopen(log_path_.c_str(), "w", stdout);
            if (log)
                dup2(fileno(log), STDERR_FILENO);
            execl(kPython, kPython, script.c_str(), port.c_str(), mp4.c_str(), ts.c_str(), nullptr);
            _exit(127);
        }
        if (pid_ < 0) {
            why_ = "fork failed";
            return;
        }
        // It prints its URLs once it listens; bounded by count and time.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            // It prints them once it listens and exits when it cannot; the
            // port must be its own.
            if (read_file(log_path_).find("RTSP on rtsp://") != std::string::npos) {
                ready_ = kxtest::listens_on(pid_, port_);
                if (!ready_) {
                    why_ = "port " + std::to_string(port_) + " was taken by another process";
                    stop();
                }
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = "the server ended before it listened";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_ = "the server did not listen within 30 s";
        stop();
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    std::string log_path_;
    std::string why_;
    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

RunOptions rtsp_run_options()
{
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    return o;
}

// Fast status lines, so that "within 3 s" is seen to a fifth of a second.
std::vector<std::string> rtsp_args(std::vector<std::string> args, const std::string &url)
{
    args.insert(args.begin(), {"--status-interval", "200"});
    args.push_back(url);
    return args;
}

const JsonEvent *first_after(const PlayRun &run, const std::string &name, int64_t t_ms)
{
    for (const JsonEvent &e : run.events)
        if (e.name() == name && e.t_ms() >= t_ms)
            return &e;
    return nullptr;
}

// 10 pictures at 25 fps and 20000 bytes of 48 kHz sound: some 0.1 to 0.4 s of play.
bool played_past(const JsonEvent &status, int64_t pictures, int64_t audio_bytes)
{
    return status.num("pictures") >= pictures + 10 && status.num("audio_bytes") >= audio_bytes + 20000;
}

// Status lines read as they come: the first one seen is the base, and
// moved() is true once a later one has played well past it.
class PlayOnWatch {
public:
    bool moved(const JsonEvent &status)
    {
        if (pictures_ < 0) {
            pictures_ = status.num("pictures");
            audio_bytes_ = status.num("audio_bytes");
            return false;
        }
        return played_past(status, pictures_, audio_bytes_);
    }

private:
    int64_t pictures_ = -1;
    int64_t audio_bytes_ = -1;
};

// Pictures and sound go on after from_ms: within window_ms a status shows
// both counters well past the first status from from_ms on.
void expect_plays_on(const PlayRun &run, int64_t from_ms, int64_t window_ms, const char *what)
{
    const JsonEvent *base = first_after(run, "status", from_ms);
    ASSERT_NE(base, nullptr) << what << ": no status after " << from_ms << " ms\n" << run.describe();
    bool moving = false;
    for (const JsonEvent &s : run.all("status")) {
        if (s.t_ms() < base->t_ms() || s.t_ms() > from_ms + window_ms)
            continue;
        if (played_past(s, base->num("pictures"), base->num("audio_bytes")))
            moving = true;
    }
    EXPECT_TRUE(moving) << what << ": no pictures and sound within " << window_ms << " ms of " << from_ms
                        << " ms (from pictures " << base->num("pictures") << ", audio bytes "
                        << base->num("audio_bytes") << ")\n"
                        << run.describe();
}

class RtspMount : public ::testing::TestWithParam<const char *> {};

std::string mount_name(const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param + 1); }

}  // namespace

// A seek after 2 s of play lands and plays on: pictures and sound within 3 s,
// and 3 s after the seek the position is between 12 and 16 s.
TEST_P(RtspMount, SeekPlaysOn)
{
    RtspTestServer server(std::string("seek_") + (GetParam() + 1));
    ASSERT_TRUE(server.ready()) << server.why();
    // The run ends at the first status 3 s past a completed seek (the time
    // limit only bounds a run that never gets there), however late a busy
    // machine brings the seek.
    int64_t seek_at = -1;
    bool seek_done = false, past_window = false;
    RunOptions options = rtsp_run_options();
    options.on_event = [&](const JsonEvent &e) {
        if (e.name() == "seek_request" && seek_at < 0)
            seek_at = e.t_ms();
        else if (e.name() == "seek_complete" && seek_at >= 0)
            seek_done = true;
        else if (seek_done && e.name() == "status" && e.t_ms() >= seek_at + 3000)
            past_window = true;
    };
    options.interrupt_when = [&](pid_t) { return past_window; };
    const PlayRun run =
        run_kxplay(rtsp_args({"--seek-at", "2:12", "--stop-after", "30"}, server.url(GetParam())), options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    const JsonEvent *seek = run.first("seek_request");
    ASSERT_NE(seek, nullptr) << run.describe();
    const JsonEvent *done = first_after(run, "seek_complete", seek->t_ms());
    ASSERT_NE(done, nullptr) << run.describe();
    EXPECT_EQ(done->num("result"), 0) << run.describe();
    EXPECT_NE(first_after(run, "buffering_end", seek->t_ms()), nullptr) << run.describe();
    expect_plays_on(run, done->t_ms(), 3000 - (done->t_ms() - seek->t_ms()), "after the seek");
    const JsonEvent *later = first_after(run, "status", seek->t_ms() + 3000);
    ASSERT_NE(later, nullptr) << run.describe();
    EXPECT_GE(later->num("position_ms"), 12000) << run.describe();
    EXPECT_LE(later->num("position_ms"), 16000) << run.describe();
}

// A pause of 2 s by the host, then a resume: playback goes on from there.
TEST_P(RtspMount, HostPauseThenResumePlaysOn)
{
    RtspTestServer server(std::string("pause_") + (GetParam() + 1));
    ASSERT_TRUE(server.ready()) << server.why();
    const PlayRun run = run_kxplay(
        rtsp_args({"--pause-at", "2", "--pause-for", "2", "--stop-after", "7"}, server.url(GetParam())),
        rtsp_run_options());
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    const JsonEvent *pause = run.first("pause_request");
    const JsonEvent *resume = run.first("start_request");
    ASSERT_NE(pause, nullptr) << run.describe();
    ASSERT_NE(resume, nullptr) << run.describe();
    expect_plays_on(run, resume->t_ms(), 3000, "after the resume");
    const JsonEvent *later = first_after(run, "status", resume->t_ms() + 2000);
    ASSERT_NE(later, nullptr) << run.describe();
    EXPECT_GT(later->num("position_ms"), pause->num("position_ms") + 500) << run.describe();
}

// The server stalls once a second has played; the player's queues run dry
// and it starts buffering. The stall ends as buffering is seen to start, and
// the phase ends with the packets that come then.
TEST_P(RtspMount, BufferingEndsOncePacketsArrive)
{
    RtspTestServer server(std::string("stall_") + (GetParam() + 1));
    ASSERT_TRUE(server.ready()) << server.why();
    int64_t frozen_at = -1, thawed_at = -1;
    bool resumed = false, played_on = false;
    PlayOnWatch watch;
    RunOptions options = rtsp_run_options();
    options.on_event = [&](const JsonEvent &e) {
        if (frozen_at < 0 && e.name() == "status" && e.num("pictures") >= 25) {
            server.freeze(true);
            frozen_at = e.t_ms();
        } else if (frozen_at >= 0 && thawed_at < 0 &&
                   ((e.name() == "buffering_start" && e.num("seek") == 0) ||
                    (e.name() == "status" && e.t_ms() > frozen_at + 5000))) {
            server.freeze(false);
            thawed_at = e.t_ms();
        } else if (thawed_at >= 0 && e.name() == "buffering_end") {
            resumed = true;
        } else if (resumed && e.name() == "status" && watch.moved(e)) {
            played_on = true;
        }
    };
    // The run ends once playback is seen going on after the phase (the time
    // limit only bounds a run that never gets there), however late a busy
    // machine brings the phase's end.
    options.interrupt_when = [&](pid_t) { return played_on; };
    const PlayRun run = run_kxplay(rtsp_args({"--stop-after", "30"}, server.url(GetParam())), options);
    server.freeze(false);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_GE(frozen_at, 0) << run.describe();
    const JsonEvent *start = first_after(run, "buffering_start", frozen_at);
    ASSERT_NE(start, nullptr) << "a stalled server never started a buffering phase\n" << run.describe();
    const JsonEvent *end = first_after(run, "buffering_end", start->t_ms());
    ASSERT_NE(end, nullptr) << "the buffering phase never ended\n" << run.describe();
    expect_plays_on(run, end->t_ms(), 3000, "after buffering");
}

INSTANTIATE_TEST_SUITE_P(E2e, RtspMount, ::testing::Values("/a", "/tss"), mount_name);

namespace {

struct InteropCase {
    const char *name;
    const char *mount;
    int stream_type;
    bool seekable;   // a seek to 12 s lands there; else playback goes on from where it was
};

void PrintTo(const InteropCase &c, std::ostream *os) { *os << c.name; }

class RtspInterop : public ::testing::TestWithParam<InteropCase> {};

}  // namespace

// Each mount, on demand and as a time-shift channel, through kxplay: a pause
// of 1 s, then a seek to 12 s; pictures and sound all along, and the position
// after the seek where the mount can put it.
TEST_P(RtspInterop, PauseSeekAndPlay)
{
    const InteropCase &c = GetParam();
    RtspTestServer server(std::string("interop_") + c.name);
    ASSERT_TRUE(server.ready()) << server.why();
    // The run ends once pictures and sound are seen going on after the
    // seek's first picture and sound, 3 s or more past the seek (the time
    // limit only bounds a run that never gets there): a live stream that
    // cannot seek refills the emptied queues at its own pace, later still
    // on a busy machine.
    int64_t seek_at = -1;
    bool video_back = false, audio_back = false, played_on = false;
    PlayOnWatch watch;
    RunOptions options = rtsp_run_options();
    options.on_event = [&](const JsonEvent &e) {
        if (e.name() == "seek_request" && seek_at < 0) {
            seek_at = e.t_ms();
        } else if (seek_at >= 0 && e.name() == "video_seek_rendering_start") {
            video_back = true;
        } else if (seek_at >= 0 && e.name() == "audio_seek_rendering_start") {
            audio_back = true;
        } else if (video_back && audio_back && e.name() == "status" && watch.moved(e) &&
                   e.t_ms() >= seek_at + 3000) {
            played_on = true;
        }
    };
    options.interrupt_when = [&](pid_t) { return played_on; };
    const PlayRun run = run_kxplay(rtsp_args({"--format", "stream_type=" + std::to_string(c.stream_type), "--pause-at",
                                              "1.5", "--pause-for", "1", "--seek-at", "4:12", "--stop-after", "40"},
                                             server.url(c.mount)),
                                   options);
    EXPECT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_NE(run.first("video_rendering_start"), nullptr) << run.describe();
    ASSERT_NE(run.first("audio_rendering_start"), nullptr) << run.describe();
    const JsonEvent *resume = run.first("start_request");
    ASSERT_NE(resume, nullptr) << run.describe();
    const JsonEvent *seek = run.first("seek_request");
    ASSERT_NE(seek, nullptr) << run.describe();
    const JsonEvent *done = first_after(run, "seek_complete", seek->t_ms());
    ASSERT_NE(done, nullptr) << run.describe();
    expect_plays_on(run, resume->t_ms(), 2000, "after the resume");
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    // A mount that cannot seek goes on with its live stream, which refills
    // the emptied queues only at its own pace: it must play on before the
    // run ends, not within the seek's 3 s.
    expect_plays_on(run, done->t_ms(), c.seekable ? 3000 : run.last("end")->t_ms() - done->t_ms(), "after the seek");
    // Until the seek's first picture and sound the position is the seek's
    // target; the one that counts is read once both are back.
    const JsonEvent *video_back_at = first_after(run, "video_seek_rendering_start", seek->t_ms());
    const JsonEvent *audio_back_at = first_after(run, "audio_seek_rendering_start", seek->t_ms());
    ASSERT_NE(video_back_at, nullptr) << run.describe();
    ASSERT_NE(audio_back_at, nullptr) << run.describe();
    const JsonEvent *before = first_after(run, "status", seek->t_ms() - 250);
    const JsonEvent *later =
        first_after(run, "status", std::max({seek->t_ms() + 3000, video_back_at->t_ms(), audio_back_at->t_ms()}));
    ASSERT_NE(before, nullptr) << run.describe();
    ASSERT_NE(later, nullptr) << run.describe();
    if (c.seekable) {
        EXPECT_EQ(done->num("result"), 0) << run.describe();
        EXPECT_GE(later->num("position_ms"), 12000) << run.describe();
        EXPECT_LE(later->num("position_ms"), 16000) << run.describe();
    } else {
        // The server cannot seek: the stream goes on from where it was.
        EXPECT_LT(later->num("position_ms"), 12000) << run.describe();
        EXPECT_GT(later->num("position_ms"), before->num("position_ms")) << run.describe();
    }
}

// "/ts" cannot seek: the server takes the PLAY and goes on. As a time-shift
// channel it ignores the clock range and plays from its start.
INSTANTIATE_TEST_SUITE_P(E2e, RtspInterop,
                         ::testing::Values(InteropCase{"a_vod", "/a", 0, true}, InteropCase{"ts_vod", "/ts", 0, false},
                                           InteropCase{"tss_vod", "/tss", 0, true},
                                           InteropCase{"ts_timeshift", "/ts", 1, false}),
                         [](const ::testing::TestParamInfo<InteropCase> &i) { return std::string(i.param.name); });

class RtspVodAsTimeshift : public ::testing::TestWithParam<const char *> {};

// A seekable on-demand mount opened as a time-shift channel: the first PLAY
// asks for the clock five seconds before now, which the server reads as a
// time past the end of its file. The user sees the stream end at once, as a
// completion, not a hang.
TEST_P(RtspVodAsTimeshift, EndsAtOnce)
{
    RtspTestServer server(std::string("vod_as_timeshift_") + (GetParam() + 1));
    ASSERT_TRUE(server.ready()) << server.why();
    const PlayRun run = run_kxplay(rtsp_args({"--format", "stream_type=1", "--stop-after", "8"}, server.url(GetParam())),
                                   rtsp_run_options());
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_EQ(run.last("end")->str("reason"), "completed") << run.describe();
    ASSERT_NE(run.first("prepared"), nullptr) << run.describe();
    EXPECT_EQ(run.first("prepared")->num("duration_ms"), 0) << "a live stream has no duration\n" << run.describe();
}

INSTANTIATE_TEST_SUITE_P(E2e, RtspVodAsTimeshift, ::testing::Values("/a", "/tss"), mount_name);

namespace {

struct GoneCase {
    const char *name;
    const char *mount;
    bool frozen;            // SIGSTOP (resumed after the run), else SIGKILL
    const char *timeout;    // the host's "timeout"; nullptr: none
    bool short_queues;      // a short probe and a read-ahead of a few packets (see the cases)
    const char *needle;     // in the error message
    int64_t min_ms, max_ms; // the error comes this long after the server's end
};

void PrintTo(const GoneCase &c, std::ostream *os) { *os << c.name; }

class RtspServerGone : public ::testing::TestWithParam<GoneCase> {};

}  // namespace

// Once a second has played, outside a buffering phase, the server dies or
// freezes. The host hears an error, never a completion: a killed server's
// stream ends without its BYE and before the end of its range; a frozen one
// sends nothing while the connection stays open, so buffering starts and
// the time-out (the host's, else 10 s) ends the playback. A time-out cannot
// end it sooner than it lasts, and it ends it once: the failure is the
// input's from then on (read again, each read would wait as long again).
TEST_P(RtspServerGone, IsAnErrorToTheHost)
{
    const GoneCase &c = GetParam();
    RtspTestServer server(std::string("gone_") + c.name);
    ASSERT_TRUE(server.ready()) << server.why();
    int64_t gone_at = -1;
    bool buffering_now = false;
    RunOptions options = rtsp_run_options();
    options.on_event = [&](const JsonEvent &e) {
        // A phase open at the end would hide the one the end must start.
        if (e.name() == "buffering_start")
            buffering_now = true;
        else if (e.name() == "buffering_end")
            buffering_now = false;
        else if (gone_at < 0 && !buffering_now && e.name() == "status" && e.num("pictures") >= 25) {
            if (c.frozen)
                server.freeze(true);
            else
                server.kill_now();
            gone_at = e.t_ms();
        }
    };
    std::vector<std::string> args = {"--stop-after", "50"};
    if (c.timeout)
        args.insert(args.begin(), {"--format", std::string("timeout=") + c.timeout});
    if (c.short_queues)
        args.insert(args.begin(), {"--format", "fpsprobesize=0", "--player", "min-frames=5"});
    const PlayRun run = run_kxplay(rtsp_args(args, server.url(c.mount)), options);
    server.freeze(false);
    EXPECT_FALSE(run.timed_out) << run.describe();
    ASSERT_GE(gone_at, 0) << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.count("completed"), 0u) << run.describe();
    const JsonEvent *error = first_after(run, "error", gone_at);
    ASSERT_NE(error, nullptr) << run.describe();
    EXPECT_NE(error->str("message").find(c.needle), std::string::npos)
        << "wanted '" << c.needle << "'\n" << run.describe();
    EXPECT_GE(error->t_ms() - gone_at, c.min_ms) << run.describe();
    EXPECT_LE(error->t_ms() - gone_at, c.max_ms) << run.describe();
    if (c.frozen) {
        const JsonEvent *buffering = first_after(run, "buffering_start", gone_at);
        ASSERT_NE(buffering, nullptr) << "no buffering while the server was frozen\n" << run.describe();
        EXPECT_LT(buffering->t_ms(), error->t_ms()) << run.describe();
    }
}

// A killed server's error comes once the player has played what it holds
// (some 1 s); the upper bound is a safety net there: without the mends the
// error comes as a completion or not at all. A frozen server's comes one
// time-out after its last packet, plus the play-out of what was decoded
// (the buffering phase holds it until the time-out ends the phase): 10.3 to
// 10.5 s, and 1.3 to 1.5 s with the host's 1 s. A failure that is not the
// input's for good is waited on again by the next read (three time-outs in
// all, 30 s and 3.4 s): the upper bounds leave no room for a second one.
//
// With its usual read-ahead the player holds what its probe read, some
// 0.95 s (the frame rate is measured on 20 pictures), and more after a
// stall: against the host's 1 s the read could time out before the queues
// ran dry, and no buffering phase would start. In that case the probe ends
// at the first pictures (fpsprobesize 0) and the player reads ahead 5
// packets a stream (min-frames): it holds 0.1 to 0.3 s when the server
// stops, and what a stall holds back waits in the socket, read only as the
// queues take it, so that the time-out, counted from a read that gets
// nothing, comes well after the queues run dry.
INSTANTIATE_TEST_SUITE_P(
    E2e, RtspServerGone,
    ::testing::Values(
        GoneCase{"live_killed", "/live", false, nullptr, false, "Input/output error", 0, 20000},
        GoneCase{"vod_killed_midway", "/tss", false, nullptr, false, "Input/output error", 0, 20000},
        GoneCase{"live_frozen", "/live", true, nullptr, false, "Read timed out", 9000, 15000},
        GoneCase{"live_frozen_host_timeout", "/live", true, "1000000", true, "Read timed out", 900, 2000}),
    [](const ::testing::TestParamInfo<GoneCase> &i) { return std::string(i.param.name); });

namespace {

struct FormatDeleter {
    void operator()(AVFormatContext *ic) const { avformat_close_input(&ic); }
};

// Reads up to max packets; the last video time in seconds, -1 when none came.
double read_video_until(AVFormatContext *ic, int max_packets, double stop_at_s)
{
    AVPacket *pkt = av_packet_alloc();
    double last = -1;
    for (int i = 0; i < max_packets && av_read_frame(ic, pkt) >= 0; i++) {
        const AVStream *st = ic->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->pts != AV_NOPTS_VALUE)
            last = pkt->pts * av_q2d(st->time_base);
        av_packet_unref(pkt);
        if (last >= stop_at_s)
            break;
    }
    av_packet_free(&pkt);
    return last;
}

}  // namespace

// The framework's own pause and play on an on-demand mount: after the
// resume the stream goes on near where it paused, not at its end.
TEST(RtspInteropFramework, VodPauseResumeGoesOn)
{
    RtspTestServer server("fw_pause");
    ASSERT_TRUE(server.ready()) << server.why();
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "timeout", "5000000", 0);
    AVFormatContext *raw = nullptr;
    const int ret = avformat_open_input(&raw, server.url("/tss").c_str(), nullptr, &opts);
    av_dict_free(&opts);
    ASSERT_EQ(ret, 0) << error_text(ret);
    std::unique_ptr<AVFormatContext, FormatDeleter> ic(raw);
    const double paused_at = read_video_until(ic.get(), 2000, 2.0);
    ASSERT_GE(paused_at, 1.0);
    ASSERT_EQ(av_read_pause(ic.get()), 0);
    ASSERT_EQ(av_read_play(ic.get()), 0);
    const double later = read_video_until(ic.get(), 200, 1e9);
    EXPECT_GE(later, paused_at - 1.0);
    EXPECT_LT(later, paused_at + 4.0);
}

// A seek made before the first PLAY (an open with "initial_pause"), as the
// engine makes it: that PLAY asks for the target, by npt on demand and by
// the target's clock for the time-shift stream types (the server's SDP has
// no clock base, so the clock counts from 0).
TEST(RtspInteropFramework, SeekBeforeTheFirstPlayGoesToThatPlay)
{
    const struct {
        int stream_type;
        const char *range;
    } cases[] = {
        {0, "npt=10.000-"},
        {1, "clock=19700101T000010Z-"},
        {3, "clock=19700101T000010Z-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("stream type " + std::to_string(c.stream_type));
        RtspTestServer server("fw_idle_seek_" + std::to_string(c.stream_type));
        ASSERT_TRUE(server.ready()) << server.why();
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "rtsp_transport", "tcp", 0);
        av_dict_set(&opts, "timeout", "5000000", 0);
        av_dict_set(&opts, "initial_pause", "1", 0);
        av_dict_set_int(&opts, "stream_type", c.stream_type, 0);
        AVFormatContext *raw = nullptr;
        // The MP4 mount: its streams are known from the session description,
        // before any packet (those of an MP2T mount come with the first).
        const int ret = avformat_open_input(&raw, server.url("/a").c_str(), nullptr, &opts);
        av_dict_free(&opts);
        ASSERT_EQ(ret, 0) << error_text(ret);
        std::unique_ptr<AVFormatContext, FormatDeleter> ic(raw);
        ASSERT_GT(ic->nb_streams, 0u);
        ic->seek_msec = 10000;
        ASSERT_EQ(avformat_seek_file(ic.get(), -1, INT64_MIN, 10000000, INT64_MAX, 0), 0);
        const int played = av_read_play(ic.get());
        if (c.stream_type == 0) {
            EXPECT_EQ(played, 0) << error_text(played);
        }
        ic.reset();
        // One PLAY, the one after the seek.
        std::vector<std::string> plays;
        std::istringstream log(server.log());
        for (std::string line; std::getline(log, line);)
            if (line.rfind("PLAY ", 0) == 0)
                plays.push_back(line);
        ASSERT_EQ(plays.size(), 1u) << server.log();
        const size_t at = plays[0].find(" Range: ");
        ASSERT_NE(at, std::string::npos) << plays[0];
        EXPECT_EQ(plays[0].substr(at + 8), c.range) << plays[0];
    }
}
