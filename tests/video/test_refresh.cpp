// The refresh thread on a session fed by hand: pictures shown in order at
// their pace, old serials dropped, the seek render timed, late drops counted,
// subtitles posted and retired, a single step, the render wait and the
// external clock's speed.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <thread>
#include <vector>

extern "C" {
#include "libavutil/time.h"
}

#include "engine/ff_clock.h"
#include "engine/ff_packet_queue.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_video.h"
#include "video_support.h"

namespace {

using kxvideo::VideoRig;
using kxvideo::wait_for;
using std::chrono::milliseconds;

constexpr milliseconds kGenerous{10000};

std::vector<int> numbers(const std::vector<kxvideo::Shown> &shown)
{
    std::vector<int> out;
    for (const auto &s : shown)
        if (out.empty() || out.back() != s.number)
            out.push_back(s.number);
    return out;
}

// Queues pictures from a producer thread as a decoder would.
class Producer {
public:
    template <typename Fn>
    explicit Producer(Fn fn) : thread_(fn) {}
    ~Producer() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

// With the video clock as master each picture stays for its pts distance:
// 25 pictures 40 ms apart take about a second, in order, each shown once.
TEST(Refresh, PicturesFollowTheirTimestamps)
{
    VideoRig rig(3);
    rig.start_refresh();
    constexpr int kPictures = 25;
    Producer producer([&] {
        for (int i = 0; i < kPictures; i++)
            if (rig.queue(i, i * 0.04) < 0)
                return;
    });
    ASSERT_TRUE(wait_for([&] { return rig.out().shown_count() >= kPictures; }, kGenerous));
    producer.join();
    const auto shown = rig.out().shown();
    std::vector<int> want(kPictures);
    for (int i = 0; i < kPictures; i++)
        want[i] = i;
    EXPECT_EQ(numbers(shown), want);
    const double span = std::chrono::duration<double>(shown[kPictures - 1].when - shown[0].when).count();
    // 24 intervals of 40 ms; a loaded machine stretches, never shrinks it.
    EXPECT_GT(span, 24 * 0.04 * 0.8);
    EXPECT_LT(span, 24 * 0.04 * 4);
    EXPECT_EQ(rig.count(FFP_MSG_VIDEO_RENDERING_START), 1);
    EXPECT_EQ(rig.ffp()->first_video_frame_rendered, 1);
    EXPECT_GT(rig.ffp()->stat.output_fps.load(), 0.0f);
    // The video clock follows the pictures.
    EXPECT_NEAR(rig.is()->video_clk.pts.load(), (kPictures - 1) * 0.04, 1e-9);
}

// Pictures of an older serial are dropped unseen; the first of the seek's
// serial ends the seek load: its duration on the relative clock and the
// seek-render message (video master: 1), once.
TEST(Refresh, OldSerialDroppedAndSeekRenderPostedOnce)
{
    VideoRig rig(4);
    PlaybackSession *is = rig.is();
    is->paused = 1;
    rig.start_refresh();
    ASSERT_EQ(rig.queue(1, 10.00), 0);
    ASSERT_EQ(rig.queue(2, 10.04), 0);
    rig.flush_video();
    const int serial = is->video_packets.serial;
    is->video_seek_load_serial = serial;
    is->seek_load_start_time = av_gettime_relative() - 50000;
    ASSERT_EQ(rig.queue(100, 2.00), 0);
    ASSERT_EQ(rig.queue(101, 2.04), 0);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(rig.out().shown_count(), 0u);
    is->paused = 0;
    ASSERT_TRUE(wait_for([&] { return numbers(rig.out().shown()).size() >= 2; }, kGenerous));
    EXPECT_EQ(numbers(rig.out().shown()), (std::vector<int>{100, 101}));
    ASSERT_TRUE(wait_for([&] { return rig.count(FFP_MSG_VIDEO_SEEK_RENDERING_START) > 0; }, kGenerous));
    const auto seek = rig.messages_of(FFP_MSG_VIDEO_SEEK_RENDERING_START);
    ASSERT_EQ(seek.size(), 1u);
    EXPECT_EQ(seek[0].param1, 1);
    EXPECT_EQ(is->video_seek_load_serial, -1);
    const int64_t load_ms = rig.ffp()->stat.latest_seek_load_duration;
    EXPECT_GE(load_ms, 50);
    EXPECT_LT(load_ms, 10000);
}

// With "framedrop" a display slower than the pictures drops the late ones,
// and those drops count into the drop figures.
TEST(Refresh, LateDropsCountIntoTheDropRate)
{
    VideoRig rig(3);
    rig.ffp()->framedrop = 1;
    rig.out().display_delay_ms = 30;
    constexpr int kPictures = 60;
    rig.ffp()->stat.decode_frame_count = kPictures;
    rig.start_refresh();
    Producer producer([&] {
        for (int i = 0; i < kPictures; i++)
            if (rig.queue(i, i * 0.01, 0.01) < 0)
                return;
    });
    producer.join();
    // The last picture is never late (nothing follows it).
    ASSERT_TRUE(wait_for([&] { return !rig.out().shown().empty() && rig.out().shown().back().number == kPictures - 1; },
                         kGenerous));
    const int late = rig.is()->late_drop_count;
    const int shown = static_cast<int>(numbers(rig.out().shown()).size());
    EXPECT_GT(late, 5);
    EXPECT_EQ(late + shown, kPictures);
    EXPECT_EQ(rig.ffp()->stat.drop_frame_count.load(), late);
    EXPECT_FLOAT_EQ(rig.ffp()->stat.drop_frame_rate.load(), static_cast<float>(late) / kPictures);
}

// Without "framedrop" every picture is shown however slow the display.
TEST(Refresh, NoLateDropWithoutFramedrop)
{
    VideoRig rig(3);
    rig.ffp()->framedrop = 0;
    rig.out().display_delay_ms = 20;
    rig.start_refresh();
    constexpr int kPictures = 20;
    Producer producer([&] {
        for (int i = 0; i < kPictures; i++)
            if (rig.queue(i, i * 0.005, 0.005) < 0)
                return;
    });
    producer.join();
    ASSERT_TRUE(wait_for([&] { return numbers(rig.out().shown()).size() >= kPictures; }, kGenerous));
    EXPECT_EQ(rig.is()->late_drop_count, 0);
    EXPECT_EQ(rig.ffp()->stat.drop_frame_count.load(), 0);
}

// A subtitle's text is posted once the picture on screen reaches it, and an
// empty text when it ends or the next one starts; plain text comes first,
// ASS events give their text field.
TEST(Refresh, SubtitlesPostedAndRetired)
{
    VideoRig rig(3);
    rig.open_subtitles();
    // A: 0.2 s, until 2.2 s but overtaken by B at 0.4 s. B: 0.4 .. 0.6 s.
    // C: plain text and an event; the plain text wins. 0.8 .. 1.0 s.
    rig.queue_subtitle(0.2, 0, 2000, nullptr, "0,0,Default,,0,0,0,,First\\NSecond");
    rig.queue_subtitle(0.3, 100, 200, nullptr, "Dialogue: 0,0:00:00.40,0:00:00.60,Default,,0,0,0,,Later, then");
    rig.queue_subtitle(0.8, 0, 200, "plain words", "0,0,Default,,0,0,0,,not this");
    rig.start_refresh();
    constexpr int kPictures = 30;  // 0 .. 1.16 s
    Producer producer([&] {
        for (int i = 0; i < kPictures; i++)
            if (rig.queue(i, i * 0.04) < 0)
                return;
    });
    producer.join();
    ASSERT_TRUE(wait_for([&] { return rig.out().shown_count() >= kPictures; }, kGenerous));
    ASSERT_TRUE(wait_for([&] { return rig.count(FFP_MSG_SUBTITLE_TEXT) >= 6; }, kGenerous));
    std::vector<std::string> texts;
    for (const auto &m : rig.messages_of(FFP_MSG_SUBTITLE_TEXT)) {
        EXPECT_TRUE(m.has_text);
        texts.push_back(m.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"First\nSecond", "", "Later, then", "", "plain words", ""}));
}

// A subtitle of an older serial goes without being shown.
TEST(Refresh, SubtitleOfAnOldSerialIsDroppedUnseen)
{
    VideoRig rig(3);
    rig.open_subtitles();
    rig.queue_subtitle(0.0, 0, 5000, "old", nullptr);
    ffp::packet_queue_put_flush(&rig.is()->subtitle_packets);
    rig.queue_subtitle(0.1, 0, 5000, "new", nullptr);
    rig.start_refresh();
    Producer producer([&] {
        for (int i = 0; i < 8; i++)
            if (rig.queue(i, i * 0.04) < 0)
                return;
    });
    producer.join();
    ASSERT_TRUE(wait_for([&] { return rig.count(FFP_MSG_SUBTITLE_TEXT) >= 1; }, kGenerous));
    ASSERT_TRUE(wait_for([&] { return rig.out().shown_count() >= 8; }, kGenerous));
    const auto texts = rig.messages_of(FFP_MSG_SUBTITLE_TEXT);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "new");
}

// A single step shows one more picture and pauses again.
TEST(Refresh, SingleStepShowsOnePictureThenPauses)
{
    VideoRig rig(4);
    PlaybackSession *is = rig.is();
    is->pause_requested = 1;
    is->paused = 1;
    rig.start_refresh();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(rig.queue(i, i * 0.04), 0);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(rig.out().shown_count(), 0u);
    for (int step = 1; step <= 2; step++) {
        SCOPED_TRACE(step);
        {
            ffp::SdlLock lock(is->play_mutex);
            is->step_frame = 1;
            is->paused = 0;
        }
        ASSERT_TRUE(wait_for([&] { return is->paused && !is->step_frame; }, kGenerous));
        std::this_thread::sleep_for(milliseconds(100));
        // Each step moves exactly one picture on.
        EXPECT_EQ(numbers(rig.out().shown()).size(), static_cast<size_t>(step));
    }
}

// "render-wait-start" without "start-on-prepared": the first picture is
// announced, then held until the player starts.
TEST(Refresh, RenderWaitHoldsTheFirstPictureUntilStarted)
{
    VideoRig rig(3);
    rig.ffp()->render_wait_start = 1;
    rig.ffp()->start_on_prepared = 0;
    rig.is()->pause_requested = 1;
    rig.start_refresh();
    ASSERT_EQ(rig.queue(5, 0.0), 0);
    ASSERT_TRUE(wait_for([&] { return rig.count(FFP_MSG_VIDEO_RENDERING_START) == 1; }, kGenerous));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(rig.out().shown_count(), 0u);
    rig.is()->pause_requested = 0;
    ASSERT_TRUE(wait_for([&] { return rig.out().shown_count() >= 1; }, kGenerous));
    EXPECT_EQ(rig.out().shown()[0].number, 5);
    EXPECT_EQ(rig.count(FFP_MSG_VIDEO_RENDERING_START), 1);
}

// An external master clock on a real-time input slows down to 0.900 while
// the queues run dry, speeds up to 1.010 while they are full, and returns
// to 1.0 in between.
TEST(Refresh, ExternalClockSpeedFollowsTheQueues)
{
    VideoRig rig(3);
    PlaybackSession *is = rig.is();
    is->av_sync_type = FFP_SYNC_EXTERNAL_CLOCK;
    is->is_realtime = 1;
    is->audio_stream = 1;
    ffp::clock_set(&is->external_clk, 0.0, is->external_clk.serial);
    is->video_packets.packet_count = 1;
    is->audio_packets.packet_count = 20;
    rig.start_refresh();
    ASSERT_TRUE(wait_for([&] { return is->external_clk.speed <= 0.900 + 1e-9; }, kGenerous));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_NEAR(is->external_clk.speed.load(), 0.900, 1e-9);
    is->video_packets.packet_count = 11;
    is->audio_packets.packet_count = 11;
    ASSERT_TRUE(wait_for([&] { return is->external_clk.speed >= 1.010 - 1e-9; }, kGenerous));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_NEAR(is->external_clk.speed.load(), 1.010, 1e-9);
    is->audio_packets.packet_count = 5;
    ASSERT_TRUE(wait_for([&] { return is->external_clk.speed == 1.0; }, kGenerous));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(is->external_clk.speed.load(), 1.0);
    is->video_packets.packet_count = 0;
    is->audio_packets.packet_count = 0;
}

}  // namespace
