/*
 * Playback clocks: the audio, video and external clocks of a session.
 *
 * A clock holds the presentation time (seconds) it was last set to, when
 * that was (pts_drift = pts - the time of setting) and a speed. Reading it
 * extrapolates from the last setting; a paused clock reads its stored pts.
 * A clock follows a serial (its packet queue's, or its own for the external
 * clock): while the serial it was set with differs from the one it follows,
 * it reads NaN, so a clock of an older serial is never used after a seek.
 *
 * Threads: clocks carry no lock. Each is written by the thread that owns it
 * (the audio callback, the video refresh thread) and by the pause, start
 * and seek-completion code under the session's play_mutex, and read by
 * every engine thread. Fields are relaxed atomics, so a reader sees each
 * field whole; a reading that mixes two settings can only be off by the
 * speed's deviation from 1.0 times the time between them (at speed 1.0 the
 * time of setting cancels out).
 */
#ifndef KX_ENGINE_FF_CLOCK_H
#define KX_ENGINE_FF_CLOCK_H

#include <atomic>

/* Clocks further apart than this (seconds) are not synchronised to each
   other: the gap is a discontinuity, not drift. */
#define FFP_CLOCK_NOSYNC_THRESHOLD 100.0

struct PlaybackClock {
    std::atomic<double> pts{0};           // seconds at the last setting
    std::atomic<double> pts_drift{0};     // pts - time of the last setting
    std::atomic<double> last_updated{0};  // seconds of the relative clock
    std::atomic<double> speed{1.0};
    std::atomic<int> serial{0};           // serial of the last setting
    std::atomic<int> paused{0};
    // The serial this clock follows (its packet queue's, or its own);
    // bound by init, immutable afterwards.
    const std::atomic<int> *queue_serial = nullptr;
};

namespace ffp {

// Seconds of the framework's relative (monotonic) clock.
double clock_now();

// NaN when the followed serial differs from the clock's, its pts when
// paused, else pts_drift + now - (now - last_updated) x (1 - speed).
double clock_get(const PlaybackClock *c);
// Sets pts to value as of time (seconds of clock_now()), with serial.
void clock_set_at(PlaybackClock *c, double value, int serial, double time);
// clock_set_at now.
void clock_set(PlaybackClock *c, double value, int serial);
// Keeps the current reading and changes the speed from now on.
void clock_set_speed(PlaybackClock *c, double speed);
// Speed 1.0, not paused, following queue_serial (the clock's own serial when
// NULL), then set to NaN with serial -1.
void clock_init(PlaybackClock *c, const std::atomic<int> *queue_serial);
// When slave reads a number and c reads NaN or more than
// FFP_CLOCK_NOSYNC_THRESHOLD away from it, c takes slave's reading and
// serial.
void clock_sync_to_slave(PlaybackClock *c, const PlaybackClock *slave);

}  // namespace ffp

#endif
