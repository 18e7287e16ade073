/*
 * Checks the arithmetic of two speed meters and a profiler against a clock that moves only when a
 * test moves it, so exact results can be expected without sleeping. The clock is one global that
 * keeps its value from test to test, so each test sets it before resetting its meter. After that a
 * test advances the clock, makes a call and compares the result or the meter's fields. Table cases
 * reset the meter first, so steps build on each other within a case but not across cases.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <time.h>

#include <vector>

#include "platform/sdl_timer.h"

// The rate meters inside libkxsdl call this instead of the real tick.
static uint64_t g_fake_now = 0;
// C linkage keeps the symbol name unmangled, which the library's own calls need in order to reach
// this definition.
extern "C" uint64_t SDL_GetTickHR(void)
{
    return g_fake_now;
}

namespace {

struct Step {
    int64_t advance_ms;  // clock moves this much before the call
    int quantity;        // for SDL_SpeedSampler2Add; -2 means GetSpeed instead
    // INT64_MIN means the result is not checked.
    int64_t expect;
};
// Must differ from -1, which the table passes to Add as a real negative quantity.
constexpr int kGetSpeed = -2;

struct Sampler2Case {
    const char *what;
    int range;
    std::vector<Step> steps;
};

// A compact description of steady feeding: n adds of q every dt ms, the last
// checked against expect.
std::vector<Step> steady(int n, int64_t dt, int q, int64_t expect_last)
{
    std::vector<Step> steps;
    for (int i = 0; i < n; i++)
        steps.push_back({dt, q, i == n - 1 ? expect_last : INT64_MIN});
    return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SpeedSampler2, Table)
{
    // Expected speeds are quantity * 1000 / duration, rounded down. After a silence of at least
    // the range, the range itself is the duration: 5000 over 2000 ms gives 2500. Reading 100 ms
    // later spreads the same 5000 over 2100 ms, giving 2380. In the decay case 200000 units are
    // held: over 3000 ms that is 66666, over 3999 ms 50012, and at 2000 ms without an add the
    // speed drops to 0.
    const Sampler2Case cases[] = {
        {"steady 10000 per 100 ms settles at 100000/s", 2000, steady(40, 100, 10000, 100000)},
        {"one add after a silence longer than the range", 2000, {{3000, 5000, 2500}}},
        {"3,000,000 after a full-range silence: no 32-bit overflow", 2000, {{2000, 3000000, 1500000}}},
        {"a negative quantity records nothing", 2000,
         {{3000, 5000, 2500}, {100, -1, 0}, {0, kGetSpeed, 2380}}},
        {"speed decays once adds stop and is 0 one range later", 2000,
         concat(steady(40, 100, 10000, 100000), {{1000, kGetSpeed, 66666}, {999, kGetSpeed, 50012}, {1, kGetSpeed, 0}})},
        {"restart after a stop longer than the range", 2000,
         concat(steady(40, 100, 10000, 100000), {{2500, 1000, 500}, {100, 1000, 952}})},
        {"an add at the reset instant keeps the stored speed", 2000, {{0, 4000, 0}, {100, 1000, 50000}}},
        {"two adds in one millisecond", 2000, {{3000, 4000, 2000}, {0, 4000, 4000}}},
        {"range 0 measures nothing", 0, {{100, 5000, 0}, {100, kGetSpeed, 0}}},
        {"negative range measures nothing", -5, {{100, 5000, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_fake_now = 1000000;
        SDL_SpeedSampler2 s;
        SDL_SpeedSampler2Reset(&s, c.range);
        EXPECT_EQ(s.sample_range, c.range);
        EXPECT_EQ(s.last_profile_tick, 1000000);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &step = c.steps[i];
            g_fake_now += step.advance_ms;
            // Copied after the clock has moved, so the comparison below also shows that elapsed
            // time alone leaves the record as it was.
            SDL_SpeedSampler2 before = s;
            int64_t got = step.quantity == kGetSpeed ? SDL_SpeedSampler2GetSpeed(&s)
                                                     : SDL_SpeedSampler2Add(&s, step.quantity);
            if (step.quantity == -1 || step.quantity == kGetSpeed) {
                EXPECT_EQ(memcmp(&before, &s, sizeof(s)), 0) << "step " << i << " changed the record";
            }
            if (step.expect != INT64_MIN) {
                EXPECT_EQ(got, step.expect) << "step " << i;
            }
        }
    }
}

TEST(SpeedSampler, EventRates)
{
    // A rate is the number of gaps between the events held, times 1000, over the milliseconds they
    // span: the third event at 100 ms spacing gives 2000 / 200. A zero span divides as floating
    // point, hence infinity.
    struct Case {
        const char *what;
        std::vector<int64_t> gaps;  // ms before each event
        std::vector<float> expect;  // result after each event (NAN: don't check)
    } cases[] = {
        {"first event 0, second 1000/gap", {0, 40}, {0.0f, 25.0f}},
        {"ten events 100 ms apart: 10/s", {0, 100, 100, 100, 100, 100, 100, 100, 100, 100},
         {0, 1000.0f / 100, 2000.0f / 200, NAN, NAN, NAN, NAN, NAN, NAN, 10.0f}},
        // After the tenth event the window keeps the last nine events (eight
        // gaps): 8 x 10 ms then one gap of 100 ms gives 8 / 170 ms.
        {"the window slides past nine events",
         {0, 10, 10, 10, 10, 10, 10, 10, 10, 10, 100},
         {0, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 8000.0f / 170}},
        {"two events in one millisecond: infinite", {0, 0}, {0.0f, INFINITY}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_fake_now = 5000;
        SDL_SpeedSampler s;
        SDL_SpeedSamplerReset(&s);
        EXPECT_EQ(s.capacity, 10);
        for (size_t i = 0; i < c.gaps.size(); i++) {
            g_fake_now += c.gaps[i];
            float got = SDL_SpeedSamplerAdd(&s, 0, "test");
            // NAN compares unequal even to itself, so the marker has to be found with isnan.
            if (!isnan(c.expect[i])) {
                EXPECT_FLOAT_EQ(got, c.expect[i]) << "event " << i;
            }
            EXPECT_LE(s.count, 9);
        }
    }
}

TEST(SpeedSampler, LogTimeFollowsEnableLog)
{
    g_fake_now = 10000;
    SDL_SpeedSampler s;
    SDL_SpeedSamplerReset(&s);
    SDL_SpeedSamplerAdd(&s, 0, "t");
    EXPECT_EQ(s.last_log_time, 0);
    SDL_SpeedSamplerAdd(&s, 1, "t");
    EXPECT_EQ(s.last_log_time, 10000);
    // 500 ms after the last log is too soon, so the time stays; the next call comes 1100 ms after
    // it and moves the time to 11100.
    g_fake_now += 500;
    SDL_SpeedSamplerAdd(&s, 1, "t");
    EXPECT_EQ(s.last_log_time, 10000);
    g_fake_now += 600;
    SDL_SpeedSamplerAdd(&s, 1, "t");
    EXPECT_EQ(s.last_log_time, 11100);
}

TEST(Profiler, AveragesOverASlidingWindow)
{
    g_fake_now = 0;
    SDL_Profiler p;
    SDL_ProfilerReset(&p, -1);
    EXPECT_EQ(p.max_sample, 3);
    // A negative maximum selects 3, while 0 is kept and turns averaging off; End still returns the
    // elapsed time.
    SDL_ProfilerReset(&p, 0);
    EXPECT_EQ(p.max_sample, 0);
    SDL_ProfilerBegin(&p);
    g_fake_now += 10;
    EXPECT_EQ(SDL_ProfilerEnd(&p), 10);
    EXPECT_EQ(p.total_counter, 0);  // no maximum: nothing averaged

    SDL_ProfilerReset(&p, 3);
    const int64_t durations[] = {10, 20, 30, 40};
    // On the fourth sample the window sum goes from 60 to 60 - 20 + 40 = 80, and 80 / 3 rounds
    // down to 26.
    const int64_t averages[] = {10, 15, 20, 26};  // the 4th drops one average (20)
    for (int i = 0; i < 4; i++) {
        SDL_ProfilerBegin(&p);
        g_fake_now += durations[i];
        EXPECT_EQ(SDL_ProfilerEnd(&p), durations[i]);
        EXPECT_EQ(p.average_elapsed, averages[i]) << i;
    }
    // The totals cover all four samples, while the sample fields stay capped at three.
    EXPECT_EQ(p.total_counter, 4);
    EXPECT_EQ(p.total_elapsed, 100);
    EXPECT_EQ(p.sample_counter, 3);
    EXPECT_EQ(p.sample_elapsed, 80);
    EXPECT_FLOAT_EQ(p.sample_per_seconds, 3 * 1000.0f / 80);
}

}  // namespace
