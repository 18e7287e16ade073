// Properties and stream selection during real playback: the read thread,
// the decoders and the headless outputs, whose audio writer pulls the fill
// callback in real time while the PCM is captured.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio_support.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "kxtest.h"
#include "props_support.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

// Pumps messages until pred holds or kWait passes; pred().
bool pump_while_not(kxread::Engine &e, const std::function<bool()> &pred)
{
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred() && std::chrono::steady_clock::now() < end)
        e.pump_until([](const kxread::Msg &) { return false; }, 20ms);
    return pred();
}

// While an audio and video file plays, both tracks have packets, bytes and
// milliseconds in their queues, and the stream and decoder figures are the
// open ones.
TEST(PropsPlayback, FiguresWhilePlaying)
{
    kxread::Engine e;
    FFPlayer *ffp = e.ffp();
    ASSERT_EQ(e.prepare(kxtest::media("h264_aac_10s.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    const int cached_ids[] = {20005, 20006, 20007, 20008, 20009, 20010};
    const bool all_cached = pump_while_not(e, [&] {
        for (int id : cached_ids) {
            if (ffp_get_property_int64(ffp, id, -1) <= 0)
                return false;
        }
        return true;
    });
    for (int id : cached_ids)
        EXPECT_GT(ffp_get_property_int64(ffp, id, -1), 0) << id << (all_cached ? "" : " (timed out)");
    EXPECT_EQ(ffp_get_property_int64(ffp, 20001, -5), 0);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20002, -5), 1);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20011, -5), -1);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20003, -5), 1) << "software video decoder";
    EXPECT_EQ(ffp_get_property_int64(ffp, 20004, -5), 1);
    EXPECT_GT(ffp_get_property_int64(ffp, 20100, -5), 0) << "container bit rate";
    EXPECT_EQ(ffp_get_property_float(ffp, 10003, -5.0f), 1.0f);
    e.stop();
}

// Switching from the 440 Hz track to the 880 Hz track while playing: the
// property follows, the sound changes pitch, and selecting the open track
// again starts no second decoder and no second output open.
TEST(PropsPlayback, SwitchingTheAudioTrackChangesTheTone)
{
    kxtest::HeadlessOptions options;
    options.capture_pcm = true;
    kxread::Engine e(options);
    FFPlayer *ffp = e.ffp();
    // A short read-ahead, so the second track still has packets to come
    // when it is chosen.
    e.player_option("min-frames", 10);
    ASSERT_EQ(e.prepare(kxtest::media("props_two_tones_3s.mkv")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_AUDIO_RENDERING_START, kWait));
    EXPECT_EQ(ffp_get_property_int64(ffp, 20002, -5), 0);
    const SDL_AudioSpec spec = e.record->obtained_spec();
    ASSERT_GT(spec.freq, 0);
    ASSERT_GT(spec.channels, 0);
    const size_t bytes_per_second = size_t(spec.freq) * spec.channels * 2;

    // About 0.8 s of the first track, then the switch.
    ASSERT_TRUE(pump_while_not(e, [&] { return e.record->pcm().size() >= bytes_per_second * 8 / 10; }));
    ASSERT_EQ(ffp_set_stream_selected(ffp, 1, 1), 0);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20002, -5), 1);
    EXPECT_EQ(e.record->opens(), 2);
    EXPECT_EQ(kxprops::settled_threads_named("ff_audio_dec", 1), 1);
    EXPECT_EQ(ffp_set_stream_selected(ffp, 1, 1), 0);
    EXPECT_EQ(ffp_set_stream_selected(ffp, 0, 0), 0) << "the first track is no longer open";
    EXPECT_EQ(e.record->opens(), 2);
    EXPECT_EQ(kxprops::settled_threads_named("ff_audio_dec", 1), 1);
    EXPECT_EQ(ffp_get_property_int64(ffp, 20002, -5), 1);

    // Another second of sound after the switch.
    const size_t at_switch = e.record->pcm().size();
    ASSERT_TRUE(pump_while_not(e, [&] { return e.record->pcm().size() >= at_switch + bytes_per_second; }));
    e.stop();

    const std::vector<int16_t> ch = audiotest::channel_of(e.record->pcm(), spec.channels, 0);
    const size_t rate = size_t(spec.freq);
    // Skip the start and what was on its way to the output at the switch.
    const std::vector<int16_t> before(ch.begin() + rate / 10, ch.begin() + rate * 6 / 10);
    const size_t switched = at_switch / (2 * size_t(spec.channels));
    ASSERT_GE(ch.size(), switched + rate);
    const std::vector<int16_t> after(ch.begin() + switched + rate / 2, ch.begin() + switched + rate);
    EXPECT_NEAR(audiotest::zero_crossing_hz(before, spec.freq), 440.0, 440.0 * 0.03);
    EXPECT_NEAR(audiotest::zero_crossing_hz(after, spec.freq), 880.0, 880.0 * 0.03);
}

}  // namespace
