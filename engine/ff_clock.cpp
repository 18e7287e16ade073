/*
 * Clocks that store a value and when it was set, and extrapolate on reading; a reading is NAN once
 * the queue's serial differs from the clock's.
 */
#include "engine/ff_clock.h"

extern "C" {
#include "libavutil/time.h"
}

#include <math.h>

namespace ffp {

double clock_now()
{
    return av_gettime_relative() / 1000000.0;
}

double clock_get(const PlaybackClock *c)
{
    if (!c || !c->queue_serial || c->queue_serial->load() != c->serial.load())
        return NAN;
    if (c->paused)
        return c->pts;
    const double now = clock_now();
    // Equals pts + elapsed * speed: set to 10, read 2 s later at speed 1.5, it gives 12 + 1 = 13.
    return c->pts_drift + now - (now - c->last_updated) * (1.0 - c->speed);
}

void clock_set_at(PlaybackClock *c, double value, int serial, double time)
{
    if (!c)
        return;
    c->pts = value;
    c->last_updated = time;
    c->pts_drift = value - time;
    c->serial = serial;
}

void clock_set(PlaybackClock *c, double value, int serial)
{
    clock_set_at(c, value, serial, clock_now());
}

void clock_set_speed(PlaybackClock *c, double speed)
{
    if (!c)
        return;
    // Re-anchor first, or the new speed would also rescale time already elapsed.
    clock_set(c, clock_get(c), c->serial);
    c->speed = speed;
}

void clock_init(PlaybackClock *c, const std::atomic<int> *queue_serial)
{
    if (!c)
        return;
    c->speed = 1.0;
    c->paused = 0;
    // Without a queue the clock is compared with its own serial, so never goes stale.
    c->queue_serial = queue_serial ? queue_serial : &c->serial;
    clock_set(c, NAN, -1);
}

void clock_sync_to_slave(PlaybackClock *c, const PlaybackClock *slave)
{
    if (!c || !slave)
        return;
    const double clock = clock_get(c);
    const double slave_clock = clock_get(slave);
    // An unset clock needs the isnan test, because comparisons with NAN are false.
    if (!isnan(slave_clock) && (isnan(clock) || fabs(clock - slave_clock) > FFP_CLOCK_NOSYNC_THRESHOLD))
        clock_set(c, slave_clock, slave->serial);
}

}  // namespace ffp
