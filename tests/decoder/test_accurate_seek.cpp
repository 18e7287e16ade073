// The accurate seek's two sides driven from two threads with frame orders
// the test chooses, on a session no read thread runs: who drops, who waits,
// the time-out, a second seek, the end of the waits on an abort, and the
// one FFP_MSG_ACCURATE_SEEK_COMPLETE with its position.
#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "decoder_support.h"
#include "engine/ff_decoder.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"
#include "kxtest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kxdec::FakePlayer;
using kxdec::Msg;

constexpr double kVideoStep = 0.04;           // 25 fps
constexpr double kAudioStep = 1024 / 48000.0; // one AAC frame at 48 kHz
constexpr auto kJoin = 20s;

std::vector<double> times(double from, double to, double step)
{
    std::vector<double> out;
    for (int i = 0; from + i * step < to + 1e-9; i++)
        out.push_back(from + i * step);
    return out;
}

// The position a side reports for a time: whole ms, truncated, as the
// engine computes it.
int report_ms(double seconds)
{
    return static_cast<int>(static_cast<int64_t>(seconds * 1000.0));
}

enum class Kind { Audio, Video };

// What one side's driver saw. first_passed is the time of the first frame
// let through (audio: its start), NaN when none.
struct SideResult {
    double first_passed = NAN;
    int dropped = 0;
    Clock::duration until_passed{};
};

// One frame of time t to one side: 1 dropped, 0 let through.
int feed(FFPlayer *ffp, Kind kind, double t)
{
    return kind == Kind::Video ? ffp_accurate_seek_video(ffp, t) : ffp::accurate_seek_audio(ffp, t, kAudioStep);
}

// Feeds frames to one side until one is let through (or the list ends);
// per_frame is the decoding time of a frame.
SideResult drive(FFPlayer *ffp, Kind kind, const std::vector<double> &frames, std::chrono::milliseconds per_frame)
{
    SideResult r;
    const auto start = Clock::now();
    for (double t : frames) {
        if (!feed(ffp, kind, t)) {
            r.first_passed = t;
            r.until_passed = Clock::now() - start;
            break;
        }
        r.dropped++;
        std::this_thread::sleep_for(per_frame);
    }
    return r;
}

// A driver's result. Drivers end by themselves (their lists are finite and
// every wait of a side is bounded); one still running after kJoin fails.
SideResult joined(std::future<SideResult> &driver)
{
    EXPECT_EQ(driver.wait_for(kJoin), std::future_status::ready);
    return driver.get();
}

struct SeekBench {
    explicit SeekBench(int timeout_ms, bool audio = true, bool video = true)
    {
        fp.ffp()->enable_accurate_seek = 1;
        fp.ffp()->accurate_seek_timeout = timeout_ms;
        fp.set_streams(audio, video);
    }
    std::vector<Msg> completions() { return kxdec::only(fp.take_messages(), FFP_MSG_ACCURATE_SEEK_COMPLETE); }
    FakePlayer fp;
};

// Audio reaches the target with its first frame and drops nothing; video
// starts at the keyframe a second before and drops up to the target. The
// video side's time-out runs from its own first drop, so every picture
// before the target is dropped and video reports where it landed.
TEST(AccurateSeek, AudioFirstWithoutDropsThenVideoDropsUpToTarget)
{
    SeekBench b(3000);
    b.fp.accurate_seek(3000000);
    auto audio = std::async(std::launch::async, drive, b.fp.ffp(), Kind::Audio, times(3.0, 3.5, kAudioStep), 0ms);
    std::this_thread::sleep_for(50ms);
    auto video = std::async(std::launch::async, drive, b.fp.ffp(), Kind::Video, times(2.0, 3.4, kVideoStep), 2ms);
    const SideResult v = joined(video);
    const SideResult a = joined(audio);
    EXPECT_NEAR(v.first_passed, 3.0, 1e-9);
    EXPECT_EQ(v.dropped, 25);
    EXPECT_NEAR(a.first_passed, 3.0, 1e-9);
    EXPECT_EQ(a.dropped, 0);
    const std::vector<Msg> done = b.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].param1, 3000);
}

// Video lands on the target at once and waits; audio starts half a second
// early and drops until its frame ends at or after the target. The audio
// side reports last, with its own position.
TEST(AccurateSeek, VideoFirstThenAudioDropsUpToTarget)
{
    SeekBench b(3000);
    b.fp.accurate_seek(3000000);
    auto video = std::async(std::launch::async, drive, b.fp.ffp(), Kind::Video, times(3.0, 3.4, kVideoStep), 0ms);
    std::this_thread::sleep_for(50ms);
    const std::vector<double> audio_frames = times(2.5, 3.5, kAudioStep);
    auto audio = std::async(std::launch::async, drive, b.fp.ffp(), Kind::Audio, audio_frames, 1ms);
    const SideResult a = joined(audio);
    const SideResult v = joined(video);
    EXPECT_NEAR(v.first_passed, 3.0, 1e-9);
    // The first frame let through is the first that ends at the target or
    // later.
    ASSERT_FALSE(isnan(a.first_passed));
    EXPECT_GE(a.first_passed + kAudioStep, 3.0);
    EXPECT_LT(a.first_passed, 3.0);
    EXPECT_GT(a.dropped, 20);
    const std::vector<Msg> done = b.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].param1, report_ms(a.first_passed + kAudioStep));
}

// Halfway through a seek to 3 s (audio there and waiting, video still
// dropping) a seek to 6 s comes. The waiting audio side takes the new
// target up again, both filter for it, and one completion is posted, for
// the second seek only.
TEST(AccurateSeek, SecondSeekHalfwayRearmsTheFinishedSide)
{
    SeekBench b(3000);
    FFPlayer *ffp = b.fp.ffp();
    PlaybackSession *is = b.fp.is();
    // -1 holds both drivers while the test plays the read thread's seek.
    std::atomic<int> phase{0};
    const std::vector<double> audio_frames[2] = {times(3.0, 3.5, kAudioStep), times(5.5, 6.5, kAudioStep)};
    const std::vector<double> video_frames[2] = {times(2.0, 3.4, kVideoStep), times(5.0, 6.4, kVideoStep)};
    auto phased = [&](Kind kind, const std::vector<double> *frames, std::chrono::milliseconds per_frame) {
        SideResult r;
        size_t next[2] = {0, 0};
        const auto end = Clock::now() + kJoin;
        while (Clock::now() < end) {
            const int p = phase;
            if (p < 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (next[p] >= frames[p].size())
                break;
            const double t = frames[p][next[p]++];
            if (!feed(ffp, kind, t) && p == 1) {
                r.first_passed = t;
                break;
            }
            std::this_thread::sleep_for(per_frame);
        }
        return r;
    };
    b.fp.accurate_seek(3000000);
    auto audio = std::async(std::launch::async, phased, Kind::Audio, audio_frames, 1ms);
    std::this_thread::sleep_for(30ms);
    auto video = std::async(std::launch::async, phased, Kind::Video, video_frames, 10ms);
    ASSERT_TRUE(kxtest::wait_until([&] { return is->drop_vframe_count >= 10; }, kJoin));
    phase = -1;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(is->audio_accurate_seek_pending, 0);  // audio reached 3 s and waits
    b.fp.accurate_seek(6000000);
    phase = 1;
    const SideResult v = joined(video);
    const SideResult a = joined(audio);
    EXPECT_NEAR(v.first_passed, 6.0, 1e-9);
    ASSERT_FALSE(isnan(a.first_passed));
    EXPECT_GE(a.first_passed + kAudioStep, 6.0);
    const std::vector<Msg> done = b.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].param1 == 6000 || done[0].param1 == report_ms(a.first_passed + kAudioStep))
        << done[0].param1;
}

// Video needs longer than the time-out to reach the target: it gives up,
// lets the late picture through and reports it; audio, which reached the
// target at once, stops waiting after the time-out. One completion.
TEST(AccurateSeek, VideoSlowerThanTimeoutGivesUpOnce)
{
    constexpr int kTimeoutMs = 300;
    SeekBench b(kTimeoutMs);
    b.fp.accurate_seek(3000000);
    kxtest::LogCapture log;
    const auto start = Clock::now();
    auto audio = std::async(std::launch::async, drive, b.fp.ffp(), Kind::Audio, times(3.0, 3.5, kAudioStep), 0ms);
    auto video = std::async(std::launch::async, drive, b.fp.ffp(), Kind::Video, times(2.0, 3.4, kVideoStep), 40ms);
    const SideResult a = joined(audio);
    const SideResult v = joined(video);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_GE(a.until_passed, std::chrono::milliseconds(kTimeoutMs - 50));
    ASSERT_FALSE(isnan(v.first_passed));
    EXPECT_LT(v.first_passed, 3.0);
    EXPECT_GT(v.dropped, 0);
    EXPECT_EQ(log.count("", "video accurate_seek is error"), 1u);
    const std::vector<Msg> done = b.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].param1, report_ms(v.first_passed));
}

// A source that lands far after the target (HLS segments start late):
// the first frame after the target ends the side however far past it
// lies, since every frame that follows lies further still. It passes at
// once and is reported; nothing is dropped, no time-out runs.
TEST(AccurateSeek, FramesFarAfterTargetEndTheSeekAtOnce)
{
    struct Case {
        const char *name;
        Kind kind;
        std::vector<double> frames;
        int reported;  // ms, truncated
    } cases[] = {
        {"video", Kind::Video, times(4.5, 12.0, kVideoStep), 4500},
        {"audio", Kind::Audio, times(4.5, 12.0, kAudioStep), report_ms(4.5 + kAudioStep)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SeekBench b(5000, c.kind == Kind::Audio, c.kind == Kind::Video);
        b.fp.accurate_seek(3000000);
        const SideResult r = drive(b.fp.ffp(), c.kind, c.frames, 0ms);
        EXPECT_NEAR(r.first_passed, 4.5, 1e-9);
        EXPECT_EQ(r.dropped, 0);
        const std::vector<Msg> done = b.completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].param1, c.reported);
    }
}

// One side alone: frames before the target are dropped, the first at or
// after it (within 1.2 s) is let through and reported at once; a picture
// without a timestamp ends the video side with position 0; a picture timed
// on the target counts as there although its time in seconds is a hair
// below it as a double.
TEST(AccurateSeek, SingleSideTable)
{
    // 3.08 s as a stream with time base 1/12800 gives it: 3.0799999...
    const double on_target = 39424 / 12800.0;
    struct Case {
        const char *name;
        Kind kind;
        int64_t target_us;
        std::vector<double> frames;
        double passed;
        int dropped;
        int reported;  // ms, truncated
    } cases[] = {
        {"audio only", Kind::Audio, 3000000, times(2.0, 3.5, kAudioStep), 2.0 + 46 * kAudioStep, 46,
         report_ms(2.0 + 46 * kAudioStep + kAudioStep)},
        {"video only", Kind::Video, 3000000, times(2.0, 3.5, kVideoStep), 3.0, 25, 3000},
        {"video without pts", Kind::Video, 3000000, {NAN}, NAN, 0, 0},
        {"video on the target's picture", Kind::Video, 3080000, {on_target - kVideoStep, on_target}, on_target, 1,
         report_ms(on_target)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SeekBench b(3000, c.kind == Kind::Audio, c.kind == Kind::Video);
        b.fp.accurate_seek(c.target_us);
        const SideResult r = drive(b.fp.ffp(), c.kind, c.frames, 0ms);
        if (!isnan(c.passed)) {
            EXPECT_NEAR(r.first_passed, c.passed, 1e-9);
        }
        EXPECT_EQ(r.dropped, c.dropped);
        const std::vector<Msg> done = b.completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].param1, c.reported);
        EXPECT_EQ(b.fp.is()->audio_accurate_seek_pending + b.fp.is()->video_accurate_seek_pending, 0);
    }
}

// A picture decoded before the seek's flush reached the decoder is of the
// older serial: it neither ends the seek nor counts as a drop, however
// close to the target it is.
TEST(AccurateSeek, PictureOfOlderSerialLeavesTheSeekAlone)
{
    SeekBench b(3000, false, true);
    PlaybackSession *is = b.fp.is();
    b.fp.accurate_seek(3000000);
    ASSERT_EQ(ffp::packet_queue_put_flush(&is->video_packets), 0);
    EXPECT_EQ(ffp_accurate_seek_video(b.fp.ffp(), 3.2), 0);
    EXPECT_EQ(is->video_accurate_seek_pending, 1);
    EXPECT_EQ(is->drop_vframe_count, 0);
    EXPECT_TRUE(b.completions().empty());
    // Once the decoder has met the flush, the same picture reaches it.
    is->video_decoder.packet_serial = is->video_packets.serial.load();
    EXPECT_EQ(ffp_accurate_seek_video(b.fp.ffp(), 3.2), 0);
    EXPECT_EQ(is->video_accurate_seek_pending, 0);
    EXPECT_EQ(b.completions().size(), 1u);
}

// A side waiting for the other (for the other to finish, or to come close)
// stops at once when its own stream's packet queue is aborted (the stream
// is being closed, maybe with the player lock held) or the session is,
// not after the 5 s time-out.
TEST(AccurateSeek, AbortEndsTheWaits)
{
    struct Case {
        const char *name;
        Kind waiting;  // the side that waits
        bool abort_session;
    } cases[] = {
        {"audio waits for video, audio queue aborted", Kind::Audio, false},
        {"video keeps behind audio, video queue aborted", Kind::Video, false},
        {"video keeps behind audio, session aborted", Kind::Video, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SeekBench b(5000);
        PlaybackSession *is = b.fp.is();
        b.fp.accurate_seek(3000000);
        std::future<int> side;
        if (c.waiting == Kind::Audio) {
            // Audio at the target; video pending and never coming.
            side = std::async(std::launch::async, [&] { return ffp::accurate_seek_audio(b.fp.ffp(), 3.0, kAudioStep); });
        } else {
            // Video before the target, audio pending and reported far behind.
            is->accurate_seek_audio_pts = 0;
            side = std::async(std::launch::async, [&] { return ffp_accurate_seek_video(b.fp.ffp(), 2.5); });
        }
        EXPECT_EQ(side.wait_for(150ms), std::future_status::timeout);
        const auto aborted_at = Clock::now();
        if (c.abort_session)
            is->abort_requested = 1;
        else
            ffp_packet_queue_abort(c.waiting == Kind::Audio ? &is->audio_packets : &is->video_packets);
        ASSERT_EQ(side.wait_for(kJoin), std::future_status::ready);
        side.get();
        EXPECT_LT(Clock::now() - aborted_at, 1s);
    }
}

}  // namespace
