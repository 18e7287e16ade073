// Playback clocks: NaN after init, frozen while paused, NaN on a serial
// mismatch, speed, and the no-sync threshold of the slave synchronisation.

#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <thread>

#include "engine/ff_clock.h"

namespace {

using std::chrono::milliseconds;

// The own clock follows its own serial, so a serial mismatch cannot explain its NaN: the time
// itself must be unset after init. The bound clock also starts with serial -1 against the queue's
// 0. Neither a clock without init nor a null pointer may crash the reading.
TEST(Clock, ReadsNaNAfterInit)
{
    std::atomic<int> queue_serial{0};
    PlaybackClock bound;
    ffp::clock_init(&bound, &queue_serial);
    EXPECT_TRUE(isnan(ffp::clock_get(&bound)));
    EXPECT_EQ(bound.serial, -1);
    EXPECT_EQ(bound.speed, 1.0);
    EXPECT_EQ(bound.paused, 0);

    PlaybackClock own;  // follows its own serial, like the external clock
    ffp::clock_init(&own, nullptr);
    EXPECT_EQ(own.queue_serial, &own.serial);
    EXPECT_TRUE(isnan(ffp::clock_get(&own)));

    PlaybackClock unbound;
    EXPECT_TRUE(isnan(ffp::clock_get(&unbound)));
    EXPECT_TRUE(isnan(ffp::clock_get(nullptr)));
}

TEST(Clock, RunsFromItsSettingAndStandsStillWhilePaused)
{
    std::atomic<int> queue_serial{1};
    PlaybackClock c;
    ffp::clock_init(&c, &queue_serial);
    ffp::clock_set(&c, 10.0, 1);
    const double first = ffp::clock_get(&c);
    EXPECT_GE(first, 10.0);
    EXPECT_LT(first, 10.5);
    std::this_thread::sleep_for(milliseconds(50));
    const double later = ffp::clock_get(&c);
    // The lower bound leaves 5 ms of tolerance below the 50 ms sleep; the upper one is wide
    // because a loaded machine may sleep much longer.
    EXPECT_GE(later - first, 0.045);
    EXPECT_LT(later - first, 1.0);

    c.paused = 1;
    const double frozen = ffp::clock_get(&c);
    // A paused clock returns its stored pts with no elapsed time added, so exact comparison is
    // possible here.
    EXPECT_EQ(frozen, c.pts.load());
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(ffp::clock_get(&c), frozen);
    }
}

TEST(Clock, ReadsNaNWhileItsSerialDiffersFromTheFollowedOne)
{
    std::atomic<int> queue_serial{1};
    PlaybackClock c;
    ffp::clock_init(&c, &queue_serial);
    ffp::clock_set(&c, 3.0, 1);
    EXPECT_FALSE(isnan(ffp::clock_get(&c)));
    queue_serial = 2;  // a flush packet went into the queue
    EXPECT_TRUE(isnan(ffp::clock_get(&c)));
    c.paused = 1;  // also while paused
    EXPECT_TRUE(isnan(ffp::clock_get(&c)));
    // Setting the clock with the queue's new serial makes it readable again. It is still paused,
    // so it gives exactly 4.0.
    ffp::clock_set(&c, 4.0, 2);
    EXPECT_EQ(ffp::clock_get(&c), 4.0);
}

TEST(Clock, SpeedScalesTheRunAndKeepsTheReading)
{
    std::atomic<int> queue_serial{0};
    PlaybackClock c;
    ffp::clock_init(&c, &queue_serial);
    ffp::clock_set(&c, 100.0, 0);
    // The change of speed must not make the reading jump, so it stays near 100.0. From there 200
    // ms at half speed add about 0.1 s; full speed would add at least 0.2 and fail the upper
    // bound.
    ffp::clock_set_speed(&c, 0.5);
    const double start = ffp::clock_get(&c);
    EXPECT_NEAR(start, 100.0, 0.05);
    std::this_thread::sleep_for(milliseconds(200));
    const double ran = ffp::clock_get(&c) - start;
    EXPECT_GT(ran, 0.09);
    EXPECT_LT(ran, 0.2) << "half speed runs half as fast";
}

struct SlaveCase {
    const char *name;
    double clock;   // NaN: the clock reads NaN
    double slave;   // NaN: the slave reads NaN
    bool reset;     // the clock takes the slave's reading and serial
};

// The limit is exclusive: a distance of exactly 100 s leaves the clock alone, and one microsecond
// more resets it, in either direction. A clock that reads NaN is reset at once, provided the slave
// has a reading.
TEST(Clock, SyncToSlaveOnlyBeyondTheNoSyncThreshold)
{
    const SlaveCase cases[] = {
        {"clock NaN", NAN, 5.0, true},
        {"slave NaN leaves the clock", 5.0, NAN, false},
        {"both NaN", NAN, NAN, false},
        {"close together", 10.0, 10.5, false},
        {"exactly 100 s ahead", 100.0, 0.0, false},
        {"exactly 100 s behind", -100.0, 0.0, false},
        {"100 s and 1 us ahead", 100.000001, 0.0, true},
        {"100 s and 1 us behind", 0.0, 100.000001, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Paused clocks read their pts exactly, so the distance is exact.
        std::atomic<int> clock_queue{1};
        // The two queues use different serials, so a clock that took over the slave's shows 7
        // instead of its own 1.
        std::atomic<int> slave_queue{7};
        PlaybackClock clock;
        PlaybackClock slave;
        ffp::clock_init(&clock, &clock_queue);
        ffp::clock_init(&slave, &slave_queue);
        clock.paused = 1;
        slave.paused = 1;
        // A NaN case skips the setting: the clock stays as init left it, with serial -1 and a NaN
        // reading.
        if (!isnan(c.clock))
            ffp::clock_set(&clock, c.clock, 1);
        if (!isnan(c.slave))
            ffp::clock_set(&slave, c.slave, 7);
        const int serial_before = clock.serial;
        const double pts_before = clock.pts;

        ffp::clock_sync_to_slave(&clock, &slave);
        if (c.reset) {
            EXPECT_EQ(clock.pts, c.slave);
            EXPECT_EQ(clock.serial, 7);
        } else {
            EXPECT_EQ(clock.serial, serial_before);
            // NaN never equals itself, so EXPECT_EQ would fail on a clock that was rightly left
            // unset.
            if (isnan(pts_before))
                EXPECT_TRUE(isnan(clock.pts.load()));
            else
                EXPECT_EQ(clock.pts, pts_before);
        }
    }
}

}  // namespace
