// Playback of generated files end to end over the headless pipeline: the
// pace of the pictures by the audio clock, a seek, a change of picture
// size, subtitles from a file and late drops with a slow display.

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/ff_msg_queue.h"
#include "kxtest.h"
#include "video_support.h"

namespace {

using kxvideo::Displayed;
using kxvideo::Msg;
using kxvideo::Player;
using std::chrono::milliseconds;

constexpr milliseconds kPlayLimit{30000};
constexpr double kFrameS = 0.04;  // 25 fps

// Distinct pictures in display order (a redraw shows the same one again).
std::vector<Displayed> distinct(const std::vector<Displayed> &all)
{
    std::vector<Displayed> out;
    for (const auto &d : all)
        if (out.empty() || out.back().number != d.number)
            out.push_back(d);
    return out;
}

// Plays url to its end (the completion message).
void play_through(Player &p, const std::string &url)
{
    ASSERT_EQ(p.prepare(url), 0);
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_COMPLETED, kPlayLimit));
}

// The median of |master clock - picture time| at display over the pictures
// shown once the clock passed from_s. A busy machine may hold any one
// picture back for as long as it likes; the sync the engine keeps shows in
// the bulk, and a drift (pictures falling behind, never caught up) moves the
// median as much as the worst.
double median_offset(const std::vector<Displayed> &shown, double from_s)
{
    std::vector<double> offsets;
    for (const auto &d : shown)
        if (!isnan(d.master_clock) && d.master_clock > from_s)
            offsets.push_back(fabs(d.master_clock - d.number * kFrameS));
    if (offsets.empty())
        return NAN;
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    return offsets[offsets.size() / 2];
}

double seconds(kxvideo::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// With the audio clock as master a 25 fps file shows a picture every 40 ms
// on average, each about when the audio clock reaches it.
TEST(Playback, AudioMasterPaceIsTheFrameRate)
{
    Player p;
    ASSERT_NO_FATAL_FAILURE(play_through(p, kxtest::media("video_frameno_aac_3s.mp4")));
    EXPECT_EQ(p.messages_of(FFP_MSG_VIDEO_RENDERING_START).size(), 1u);
    EXPECT_EQ(p.messages_of(FFP_MSG_VIDEO_DECODED_START).size(), 1u);
    const auto shown = distinct(p.displayed());
    ASSERT_GE(shown.size(), 50u);
    // Numbers only grow.
    for (size_t i = 1; i < shown.size(); i++)
        ASSERT_GT(shown[i].number, shown[i - 1].number) << i;
    // Past the start-up, by picture numbers (a dropped picture spans two).
    const size_t from = 10;
    const Displayed &a = shown[from], &b = shown.back();
    const double mean = seconds(b.when - a.when) / (b.number - a.number);
    double sum_sq = 0;
    double worst_offset = 0;
    for (size_t i = from + 1; i < shown.size(); i++) {
        const double step = seconds(shown[i].when - shown[i - 1].when) / (shown[i].number - shown[i - 1].number);
        sum_sq += (step - mean) * (step - mean);
        if (!isnan(shown[i].master_clock))
            worst_offset = std::max(worst_offset, fabs(shown[i].master_clock - shown[i].number * kFrameS));
    }
    const double jitter = sqrt(sum_sq / (shown.size() - from - 1));
    const double median = median_offset(std::vector<Displayed>(shown.begin() + from, shown.end()), 0);
    printf("display interval: mean %.2f ms, jitter %.2f ms, A/V offset median %.1f ms, worst %.1f ms over %zu "
           "pictures\n",
           mean * 1000, jitter * 1000, median * 1000, worst_offset * 1000, shown.size());
    RecordProperty("mean_interval_us", static_cast<int>(mean * 1e6));
    RecordProperty("jitter_us", static_cast<int>(jitter * 1e6));
    EXPECT_GT(mean, 0.036);
    EXPECT_LT(mean, 0.046);
    EXPECT_LT(median, 0.1);
}

// After a seek no picture of the old serial is shown: once the first picture
// at the target is up, every later one is at or past it; the seek render is
// posted once with its load time.
TEST(Playback, NoOldPictureAfterASeek)
{
    Player p;
    ASSERT_EQ(p.prepare(kxtest::media("video_frameno_aac_3s.mp4")), 0);
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_VIDEO_RENDERING_START, kPlayLimit));
    ASSERT_TRUE(kxtest::wait_until(
        [&] {
            const auto d = p.displayed();
            return !d.empty() && d.back().number >= 10;
        },
        kPlayLimit));
    ASSERT_EQ(ffp_seek_to_l(p.ffp(), 2000), 0);
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_VIDEO_SEEK_RENDERING_START, kPlayLimit));
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_COMPLETED, kPlayLimit));
    const auto shown = distinct(p.displayed());
    const auto first_new = std::find_if(shown.begin(), shown.end(), [](const Displayed &d) { return d.number >= 45; });
    ASSERT_NE(first_new, shown.end());
    for (auto it = first_new; it != shown.end(); ++it)
        EXPECT_GE(it->number, 45) << "picture " << it - shown.begin();
    // The seek landed on the key frame at or before 2 s.
    EXPECT_LE(first_new->number, 50);
    EXPECT_EQ(p.messages_of(FFP_MSG_VIDEO_SEEK_RENDERING_START).size(), 1u);
    const int64_t load_ms = p.ffp()->stat.latest_seek_load_duration;
    EXPECT_GE(load_ms, 0);
    EXPECT_LT(load_ms, 10000);
}

// With "enable-accurate-seek" the pictures before the target are dropped
// by the picture queueing: the first one shown after the seek is the one
// at the target, not the key frame before it.
TEST(Playback, AccurateSeekShowsTheTargetFirst)
{
    Player p;
    p.option("enable-accurate-seek", 1);
    ASSERT_EQ(p.prepare(kxtest::media("video_frameno_aac_3s.mp4")), 0);
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_VIDEO_RENDERING_START, kPlayLimit));
    ASSERT_EQ(ffp_seek_to_l(p.ffp(), 1700), 0);
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, kPlayLimit));
    ASSERT_TRUE(p.pump_until_what(FFP_MSG_COMPLETED, kPlayLimit));
    const auto shown = distinct(p.displayed());
    const auto first_new = std::find_if(shown.begin(), shown.end(), [](const Displayed &d) { return d.number >= 30; });
    ASSERT_NE(first_new, shown.end());
    // 1.7 s is picture 42.5: 42 starts before it, 43 is the first at it.
    EXPECT_GE(first_new->number, 42);
    EXPECT_LE(first_new->number, 43);
}

// Two MPEG-TS segments of different sizes joined: every picture slot posts
// the new size once and gets a new overlay of it.
TEST(Playback, ResolutionChangePostsTheNewSize)
{
    const std::string dir = kxtest::scratch_dir("video_resolution_change");
    const std::string joined = dir + "/joined.ts";
    ASSERT_TRUE(kxtest::join_media(joined, {"video_seg_160x120_1s.ts", "video_seg_320x240_1s.ts"}));
    Player p;
    ASSERT_NO_FATAL_FAILURE(play_through(p, joined));
    int small = 0, large = 0;
    for (const Msg &m : p.messages_of(FFP_MSG_VIDEO_SIZE_CHANGED)) {
        small += m.param1 == 160 && m.param2 == 120;
        large += m.param1 == 320 && m.param2 == 240;
    }
    // "video-pictq-size" 3: once per slot; the first size also once from
    // the stream's opening.
    EXPECT_EQ(small, 4);
    EXPECT_EQ(large, 3);
    const auto shown = p.displayed();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().width, 160);
    EXPECT_EQ(shown.back().width, 320);
    EXPECT_EQ(shown.back().height, 240);
    // The size changes once, from small to large.
    int changes = 0;
    for (size_t i = 1; i < shown.size(); i++)
        changes += shown[i].width != shown[i - 1].width;
    EXPECT_EQ(changes, 1);
}

// SRT in Matroska: each cue's text when the pictures reach it, an empty text
// when it ends.
TEST(Playback, SrtCuesAreTimedTexts)
{
    Player p;
    p.option("subtitle", 1);
    ASSERT_NO_FATAL_FAILURE(play_through(p, kxtest::media("video_srt_2cues_3s.mkv")));
    const auto texts = p.messages_of(FFP_MSG_SUBTITLE_TEXT);
    ASSERT_EQ(texts.size(), 4u);
    const struct {
        const char *text;
        double from;  // s of the master clock
    } want[] = {{"one", 0.5}, {"", 1.0}, {"two\nlines", 1.5}, {"", 2.0}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(texts[i].text, want[i].text);
        // Posted when the pictures got there, taken out a little later.
        EXPECT_GE(texts[i].clock, want[i].from - kFrameS);
        EXPECT_LT(texts[i].clock, want[i].from + 0.5);
    }
}

// "framedrop" 1 with a display slower than the frame rate: pictures are
// dropped, counted, and the pictures shown stay near the audio clock.
TEST(Playback, FramedropKeepsUpWithASlowDisplay)
{
    Player p;
    p.option("framedrop", 1);
    p.display_delay_ms = 70;
    ASSERT_NO_FATAL_FAILURE(play_through(p, kxtest::media("video_frameno_aac_3s.mp4")));
    const auto shown = distinct(p.displayed());
    ASSERT_GE(shown.size(), 10u);
    double worst = 0;
    for (const auto &d : shown)
        if (!isnan(d.master_clock) && d.master_clock > 0.5)
            worst = std::max(worst, fabs(d.master_clock - d.number * kFrameS));
    const double median = median_offset(shown, 0.5);
    printf("slow display: %zu of 75 pictures shown, %d dropped, A/V offset median %.1f ms, worst %.1f ms\n",
           shown.size(), p.ffp()->stat.drop_frame_count.load(), median * 1000, worst * 1000);
    EXPECT_LT(shown.size(), 60u);
    EXPECT_GT(p.ffp()->stat.drop_frame_count.load(), 10);
    EXPECT_GT(p.ffp()->stat.drop_frame_rate.load(), 0.0f);
    EXPECT_LT(median, 0.15);
}

}  // namespace
