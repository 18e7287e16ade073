// The audio path end to end: real media through the read thread, the audio
// decoder and the headless output, whose writer thread pulls the fill
// callback in real time while the PCM is captured.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "audio_support.h"
#include "engine/ff_msg_queue.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
using namespace audiotest;

kxtest::HeadlessOptions capturing()
{
    kxtest::HeadlessOptions o;
    o.capture_pcm = true;
    return o;
}

// Plays the first second of the AAC tone at a startup volume; the peak of
// the captured channel.
int peak_at_volume(int volume)
{
    kxread::Engine e(capturing());
    e.player_option("volume", volume);
    EXPECT_EQ(e.prepare(kxtest::media("read_audio_only_aac_3s.m4a")), 0);
    EXPECT_TRUE(e.pump_until_what(FFP_MSG_AUDIO_RENDERING_START, 10s));
    const auto end = std::chrono::steady_clock::now() + 10s;
    const SDL_AudioSpec spec = e.record->obtained_spec();
    const size_t wanted = size_t(spec.freq) * spec.channels * 2;  // one second
    while (e.record->pcm().size() < wanted && std::chrono::steady_clock::now() < end)
        e.pump_until([](const kxread::Msg &) { return false; }, 20ms);
    e.stop();
    const std::vector<uint8_t> pcm = e.record->pcm();
    EXPECT_GE(pcm.size(), wanted);
    return peak(channel_of(pcm, spec.channels, 0));
}

// Volume 50 is the sound at half amplitude, not silence.
TEST(AudioPlayback, Volume50HalvesTheAmplitude)
{
    const int full = peak_at_volume(100);
    const int half = peak_at_volume(50);
    ASSERT_GT(full, 1000);
    EXPECT_NEAR(half, full / 2, 1);
}

// Rate 2.0 with "soundtouch": the 3 s tone plays in 1.5 s at its own pitch,
// and the output's own rate stays 1.0.
TEST(AudioPlayback, SoundTouchRateTwoPlaysInHalfTheTime)
{
    kxread::Engine e(capturing());
    e.player_option("soundtouch", 1);
    ffp_set_playback_rate(e.ffp(), 2.0f);
    ASSERT_EQ(e.prepare(kxtest::media("read_audio_only_aac_3s.m4a")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, 15s));
    // What the ring and the device still hold plays out.
    e.pump_until([](const kxread::Msg &) { return false; }, 700ms);
    e.stop();
    const SDL_AudioSpec spec = e.record->obtained_spec();
    const std::vector<int16_t> ch = channel_of(e.record->pcm(), spec.channels, 0);
    const double sounding = double(sounding_samples(ch, 500)) / spec.freq;
    EXPECT_NEAR(sounding, 1.5, 1.5 * 0.05);
    const size_t first = first_sounding(ch, 500);
    const std::vector<int16_t> tone(ch.begin() + first,
                                    ch.begin() + std::min(ch.size(), first + size_t(spec.freq)));
    EXPECT_NEAR(zero_crossing_hz(tone, spec.freq), 440.0, 440.0 * 0.02);
    EXPECT_FLOAT_EQ(e.record->playback_rate(), 1.0f);
    EXPECT_EQ(e.count(FFP_MSG_AUDIO_DECODED_START), 1);
    EXPECT_EQ(e.count(FFP_MSG_AUDIO_RENDERING_START), 1);
}

// A seek from the 440 Hz half of the file into the 880 Hz half with the
// tempo processor on: from the seek's render message on, the first tone is
// never heard again.
TEST(AudioPlayback, SeekWithSoundTouchNeverMixesTheTones)
{
    kxread::Engine e(capturing());
    e.player_option("soundtouch", 1);
    e.player_option("vn", 1);
    ffp_set_playback_rate(e.ffp(), 1.5f);
    ASSERT_EQ(e.prepare(kxtest::media("two_tone_10s.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_AUDIO_RENDERING_START, 10s));
    e.pump_until([](const kxread::Msg &) { return false; }, 600ms);
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 7000), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_AUDIO_SEEK_RENDERING_START, 10s));
    const size_t mark = e.record->pcm().size();
    e.pump_until([](const kxread::Msg &) { return false; }, 800ms);
    e.stop();
    const SDL_AudioSpec spec = e.record->obtained_spec();
    const std::vector<uint8_t> pcm = e.record->pcm();
    ASSERT_GT(pcm.size(), mark);
    const std::vector<int16_t> after =
        channel_of(std::vector<uint8_t>(pcm.begin() + mark, pcm.end()), spec.channels, 0);
    const size_t window = size_t(spec.freq) / 20;
    int heard = 0;
    for (size_t at = 0; at + window <= after.size(); at += window) {
        const std::vector<int16_t> w(after.begin() + at, after.begin() + at + window);
        EXPECT_LT(tone_power(w, spec.freq, 440), 1e-4) << "window at " << at;
        heard += tone_power(w, spec.freq, 880) > 0.005;
    }
    EXPECT_GE(heard, 5);
    EXPECT_EQ(e.count(FFP_MSG_AUDIO_SEEK_RENDERING_START), 1);
}

}  // namespace
