/*
 * Conformance checks for any SDL_Aout implementation.
 *
 * Every audio output the engine can be given must behave the same way
 * towards the fill callback: nothing before the first unpause, every call on
 * one writer thread with the audio spec's user data, silence soon after a pause,
 * nothing once close (or free) has returned, and no thread left behind by a
 * refused open. Each check below makes a fresh output with the factory,
 * drives it through the dispatchers only and reports through gtest
 * expectations; all waits are bounded by the limits in AoutConformance.
 *
 * Use:
 *     kxtest::AoutConformance my_output() { ... }
 *     KX_AOUT_CONFORMANCE_TESTS(MyOutputConformance, my_output)
 * or call the checks one by one.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/sdl_aout.h"

namespace kxtest {

struct AoutConformance {
    // Makes a fresh output that has not been opened.
    std::function<SDL_Aout *()> create;
    // The audio spec the checks open with; the checks set callback and userdata.
    SDL_AudioSpec desired{};
    // For the refused-open check: a factory whose output refuses desired,
    // or else a spec that outputs of create refuse. Neither: skipped.
    std::function<SDL_Aout *()> create_refusing;
    std::optional<SDL_AudioSpec> refused;

    // The first callback after an unpause comes within this.
    std::chrono::milliseconds first_callback_within{2000};
    // Callbacks may go on for this long after a pause has returned.
    std::chrono::milliseconds stop_within{500};
    // How long "no callback" is watched for.
    std::chrono::milliseconds quiet_period{300};
};

// No callback between a successful open and the first unpause; callbacks
// after it.
void aout_check_silent_until_unpaused(const AoutConformance &c);
// Every callback runs on one thread, not the caller's, with the audio spec's user
// data and a usable buffer, also while flush, volume, rate and latency calls
// come from another thread.
void aout_check_one_writer_thread(const AoutConformance &c);
// After a pause has returned, callbacks stop within stop_within; an unpause
// starts them again.
void aout_check_pause_stops_callbacks(const AoutConformance &c);
// Once close has returned no callback runs or starts, and the writer thread
// is gone; the same for free without close.
void aout_check_none_after_close(const AoutConformance &c);
void aout_check_none_after_free(const AoutConformance &c);
// A refused open returns a negative value and leaves no thread; an unpause
// of the refused output calls nothing.
void aout_check_refused_open_leaves_no_thread(const AoutConformance &c);

// Threads of this process now (entries of /proc/self/task).
int process_thread_count();

}  // namespace kxtest

// Defines one test per check in suite, each on a fresh factory(). factory is
// a function (or functor) returning AoutConformance.
#define KX_AOUT_CONFORMANCE_TESTS(suite, factory) \
    TEST(suite, SilentUntilUnpaused) { kxtest::aout_check_silent_until_unpaused(factory()); } \
    TEST(suite, OneWriterThread) { kxtest::aout_check_one_writer_thread(factory()); } \
    TEST(suite, PauseStopsCallbacks) { kxtest::aout_check_pause_stops_callbacks(factory()); } \
    TEST(suite, NoneAfterClose) { kxtest::aout_check_none_after_close(factory()); } \
    TEST(suite, NoneAfterFree) { kxtest::aout_check_none_after_free(factory()); } \
    TEST(suite, RefusedOpenLeavesNoThread) { kxtest::aout_check_refused_open_leaves_no_thread(factory()); }
