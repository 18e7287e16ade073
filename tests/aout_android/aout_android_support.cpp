#include "aout_android_support.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "kxtest.h"
#include "read_support.h"

namespace aouttest {

using namespace std::chrono_literals;

bool thread_running(const std::string &name)
{
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds within)
{
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

bool wait_thread_gone(const std::string &name, std::chrono::milliseconds within)
{
    return wait_for([&] { return !thread_running(name); }, within);
}

void Counter::fill(void *userdata, uint8_t *buf, int len)
{
    Counter *c = static_cast<Counter *>(userdata);
    c->in_callback = true;
    if (c->on_fill)
        c->on_fill();
    // Bounded: a test that forgets to release fails on its data, not by hanging.
    for (int i = 0; i < 5000 && c->hold; i++)
        std::this_thread::sleep_for(1ms);
    const int call = c->calls.load();
    for (int i = 0; i + 1 < len; i += 2) {
        const uint16_t v = c->tag_chunks ? static_cast<uint16_t>(call + 1) : c->next++;
        memcpy(buf + i, &v, 2);
    }
    c->bytes += len;
    c->calls++;
    c->in_callback = false;
}

kxtest::AoutConformance android_conformance(std::function<SDL_Aout *()> create)
{
    kxtest::AoutConformance c;
    c.create = std::move(create);
    c.desired.freq = 44100;
    c.desired.format = AUDIO_S16SYS;
    c.desired.channels = 2;
    c.desired.samples = 1024;
    SDL_AudioSpec refused = c.desired;
    refused.channels = 6;
    c.refused = refused;
    return c;
}

SDL_AudioSpec counter_spec(Counter *counter, int freq, int channels, uint16_t format)
{
    SDL_AudioSpec spec{};
    spec.freq = freq;
    spec.format = format;
    spec.channels = static_cast<uint8_t>(channels);
    spec.samples = 1024;
    spec.callback = Counter::fill;
    spec.userdata = counter;
    return spec;
}

std::vector<uint16_t> samples_of(const std::vector<uint8_t> &pcm)
{
    std::vector<uint16_t> out(pcm.size() / 2);
    if (!out.empty())
        memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

double goertzel(const std::vector<int16_t> &samples, int rate, double freq)
{
    const double w = 2 * M_PI * freq / rate;
    const double k = 2 * cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

std::vector<int16_t> left_channel(const std::vector<uint8_t> &pcm, size_t from_byte)
{
    std::vector<int16_t> out;
    for (size_t i = from_byte & ~size_t(3); i + 3 < pcm.size(); i += 4) {
        int16_t v;
        memcpy(&v, pcm.data() + i, 2);
        out.push_back(v);
    }
    return out;
}

// Long enough that the end of input, which pauses the player, stays far
// from the pause, resume and seek the end-to-end run makes after 4 s, however
// late a loaded machine runs the test's thread.
const char *tone_file()
{
    static const std::string path = kxtest::media("aout_tone440_stereo_30s.wav");
    return path.c_str();
}

namespace {

constexpr size_t kBytesPerSecond = size_t(kToneRate) * 4;

// Pumps the engine's messages until pred holds; false after within.
bool pump_while_waiting(kxread::Engine &e, const std::function<bool()> &pred, std::chrono::milliseconds within)
{
    const auto end = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        e.pump_until([](const kxread::Msg &) { return false; }, 5ms);
    }
    return true;
}

}  // namespace

void play_tone_end_to_end(const E2EOutput &output)
{
    kxtest::HeadlessOptions options;
    options.audio_output = output.factory;
    kxread::Engine e(options);
    const auto content = [&] {
        const size_t n = output.captured_size();
        return n > output.silent_prefix ? n - output.silent_prefix : 0;
    };
    ASSERT_EQ(e.prepare(tone_file()), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, 20s));

    // Four seconds of the engine's sound, then the bytes against the
    // position (which may trail them by the engine's latency estimate, up
    // to 0.16 s with a track of 80 ms).
    ASSERT_TRUE(pump_while_waiting(e, [&] { return content() >= 4 * kBytesPerSecond; }, 30s))
        << "the output played " << content() << " bytes";
    const double position_s = ffp_get_current_position_l(e.ffp()) / 1000.0;
    const double played = double(content());
    EXPECT_NEAR(played, position_s * kBytesPerSecond, 0.10 * position_s * kBytesPerSecond)
        << "position " << position_s << " s";

    // The last second of it is the 440 Hz tone.
    const std::vector<uint8_t> pcm = output.captured();
    const std::vector<int16_t> tone = left_channel(pcm, pcm.size() - kBytesPerSecond);
    const double at_440 = goertzel(tone, kToneRate, 440);
    for (double other : {220.0, 330.0, 550.0, 880.0, 1000.0})
        EXPECT_GT(at_440, 100 * goertzel(tone, kToneRate, other)) << other << " Hz";

    // A pause stops the device; a resume plays on.
    output.clear_device_log();
    ASSERT_EQ(ffp_pause_l(e.ffp()), 0);
    ASSERT_TRUE(pump_while_waiting(e, output.device_paused, 10s)) << "the device never paused";
    const size_t at_pause = output.captured_size();
    e.pump_until([](const kxread::Msg &) { return false; }, 200ms);
    EXPECT_EQ(output.captured_size(), at_pause) << "the device played on while paused";
    ASSERT_EQ(ffp_start_l(e.ffp()), 0);
    EXPECT_TRUE(pump_while_waiting(e, [&] { return output.captured_size() >= at_pause + kBytesPerSecond / 2; }, 10s))
        << "no sound after the resume";

    // A seek back to 1 s: completed, and the sound goes on from there (a
    // forward seek would run into the end of the file while the OpenSL ES
    // queue holds 2.55 s).
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 1000), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, 20s));
    const size_t at_seek = output.captured_size();
    EXPECT_TRUE(pump_while_waiting(e,
                                   [&] {
                                       const long ms = ffp_get_current_position_l(e.ffp());
                                       return output.captured_size() >= at_seek + kBytesPerSecond / 2 &&
                                              ms >= 1000 && ms < 3500;
                                   },
                                   20s))
        << "stalled after the seek at " << ffp_get_current_position_l(e.ffp()) << " ms";
    e.stop();
}

}  // namespace aouttest
