// Helpers of the Android audio output tests: threads by name, a fill
// callback that writes a running 16-bit counter, tone measures, and the end
// to end run of the engine on the headless pipeline through one output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "aout_conformance.h"
#include "platform/sdl_aout.h"

namespace aouttest {

// Whether a thread of this process has this (OS, at most 15 bytes) name.
bool thread_running(const std::string &name);
// Waits until no thread has the name; false after within.
bool wait_thread_gone(const std::string &name, std::chrono::milliseconds within);
// Polls pred every few milliseconds until it holds; false after within.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds within);

// A fill callback that writes 16-bit samples 0, 1, 2, ... across calls and
// counts its calls. While hold is set it waits (bounded) inside the call
// until hold is cleared; in_callback tells a test it is there.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> bytes{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> in_callback{false};
    uint16_t next = 0;  // writer thread only
    // Each call writes its call number + 1 into every sample instead.
    bool tag_chunks = false;
    // Called at the start of every call, when set.
    std::function<void()> on_fill;

    static void fill(void *userdata, uint8_t *buf, int len);
};

// The conformance checks of an Android output: 44100 Hz stereo 16-bit,
// refused with 6 channels.
kxtest::AoutConformance android_conformance(std::function<SDL_Aout *()> create);

// A desired 16-bit spec calling counter.
SDL_AudioSpec counter_spec(Counter *counter, int freq, int channels, uint16_t format = 0x8010);

// 16-bit samples of the bytes (native order).
std::vector<uint16_t> samples_of(const std::vector<uint8_t> &pcm);

// Power of freq in the samples of one channel (Goertzel), relative units.
double goertzel(const std::vector<int16_t> &samples, int rate, double freq);
std::vector<int16_t> left_channel(const std::vector<uint8_t> &pcm, size_t from_byte);

// One output under the engine: the media tone (440 Hz stereo) played from
// its start on the headless pipeline through factory's outputs. captured
// gives what the output's device played so far; silent_prefix the bytes of
// it that came before the engine's sound (the OpenSL ES primer); paused
// tells once the output's device has taken a pause (from its log).
struct E2EOutput {
    std::function<SDL_Aout *()> factory;
    std::function<std::vector<uint8_t>()> captured;
    std::function<size_t()> captured_size;
    size_t silent_prefix = 0;
    std::function<void()> clear_device_log;
    std::function<bool()> device_paused;
};
// Plays, checks the captured bytes against the position, the 440 Hz peak,
// a pause and a seek; reports through gtest.
void play_tone_end_to_end(const E2EOutput &output);

// The file the end-to-end run plays and its rate.
constexpr int kToneRate = 44100;
const char *tone_file();

}  // namespace aouttest
