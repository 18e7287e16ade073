/*
 * Measures rates and durations from millisecond ticks in three ways: a ring of event times, a
 * window of quantities that fades with age, and a begin/end timer with a running average. The
 * state lives in the caller's record and no lock is taken here, so threads sharing a record must
 * serialise their calls. Each record needs its reset before use, as that sets the ring capacity,
 * window length or sample limit the other functions rely on.
 */
#include <string.h>

#include "platform/sdl_timer.h"

extern "C" void SDL_SpeedSamplerReset(SDL_SpeedSampler *sampler)
{
    memset(sampler, 0, sizeof(*sampler));
    // Must follow the memset: SDL_SpeedSamplerAdd takes its indexes modulo capacity, and zero
    // would divide by zero.
    sampler->capacity = SDL_SPEED_SAMPLER_CAPACITY;
}

extern "C" float SDL_SpeedSamplerAdd(SDL_SpeedSampler *sampler, int enable_log, const char *log_tag)
{
    (void)log_tag;
    int64_t now = (int64_t)SDL_GetTickHR();
    sampler->samples[sampler->next_index] = now;
    sampler->next_index = (sampler->next_index + 1) % sampler->capacity;
    // The window holds at most capacity - 1 events. With capacity 4, the fourth add writes slot 3,
    // leaves count at 3 and moves first_index to 1, so slots 1 to 3 count.
    if (sampler->count + 1 < sampler->capacity)
        sampler->count++;
    else
        sampler->first_index = (sampler->first_index + 1) % sampler->capacity;

    float speed = 0.0f;
    if (sampler->count > 1) {
        // Unsigned span: two events in the same millisecond give +inf, never a
        // negative rate.
        uint64_t span = (uint64_t)(now - sampler->samples[sampler->first_index]);
        // The rate counts the gaps between events, not the events: 11 events over 500 ms give 10 *
        // 1000 / 500 = 20 per second. A single event has no gap and gives 0.
        speed = (float)(sampler->count - 1) * 1000.0f / (float)span;
    }

    if (enable_log && (now - sampler->last_log_time > 1000 || now < sampler->last_log_time))
        sampler->last_log_time = now;
    return speed;
}

extern "C" void SDL_SpeedSampler2Reset(SDL_SpeedSampler2 *sampler, int sample_range)
{
    memset(sampler, 0, sizeof(*sampler));
    sampler->sample_range = sample_range;
    sampler->last_profile_tick = (int64_t)SDL_GetTickHR();
}

static int64_t abs64(int64_t v)
{
    // A tick below the stored one thus counts as time passed, never as a negative duration.
    return v < 0 ? -v : v;
}

extern "C" int64_t SDL_SpeedSampler2Add(SDL_SpeedSampler2 *sampler, int quantity)
{
    // A window of no length measures nothing (and would divide by zero).
    if (quantity < 0 || sampler->sample_range <= 0)
        return 0;

    const int64_t range = sampler->sample_range;
    int64_t now = (int64_t)SDL_GetTickHR();
    int64_t elapsed = abs64(now - sampler->last_profile_tick);

    // After a gap of a full range nothing old remains, so the window restarts with this quantity
    // spread over the whole range.
    if (elapsed >= range) {
        sampler->last_profile_tick = now;
        sampler->last_profile_duration = range;
        sampler->last_profile_quantity = quantity;
        sampler->last_profile_speed = (int64_t)quantity * 1000 / range;
        return sampler->last_profile_speed;
    }

    int64_t duration = sampler->last_profile_duration + elapsed;
    int64_t total = sampler->last_profile_quantity + quantity;
    sampler->last_profile_tick = now;
    // With range 1000, a window of 450 over 900 ms and 150 added 300 ms later, 600 over 1200 ms is
    // scaled to 500 over 1000 ms, a speed of 500.
    if (duration > range) {
        // Scale the window back to its range so old quantity fades out.
        total = total * range / duration;
        duration = range;
        sampler->last_profile_speed = total * 1000 / range;
    } else if (duration > 0) {
        sampler->last_profile_speed = total * 1000 / duration;
    }
    // When no time has passed yet, the speed stays as it was, but the quantity is kept and counts
    // in the next result.
    sampler->last_profile_duration = duration;
    sampler->last_profile_quantity = total;
    return sampler->last_profile_speed;
}

extern "C" int64_t SDL_SpeedSampler2GetSpeed(SDL_SpeedSampler2 *sampler)
{
    const int64_t range = sampler->sample_range;
    if (range <= 0)
        return 0;
    int64_t elapsed = abs64((int64_t)SDL_GetTickHR() - sampler->last_profile_tick);
    if (elapsed >= range)
        return 0;
    // Ages the window as an add of nothing would, but stores nothing, so polling does not disturb
    // it. 500 over a range of 1000 reads as 400 after 250 idle ms.
    int64_t duration = sampler->last_profile_duration + elapsed;
    if (duration > range)
        return (sampler->last_profile_quantity * range / duration) * 1000 / range;
    if (duration > 0)
        return sampler->last_profile_quantity * 1000 / duration;
    return 0;
}

extern "C" void SDL_ProfilerReset(SDL_Profiler *profiler, int max_sample)
{
    memset(profiler, 0, sizeof(*profiler));
    // A negative limit becomes 3, while 0 stays and makes SDL_ProfilerEnd return the duration
    // without keeping statistics.
    profiler->max_sample = max_sample < 0 ? 3 : max_sample;
}

extern "C" void SDL_ProfilerBegin(SDL_Profiler *profiler)
{
    profiler->begin_time = (int64_t)SDL_GetTickHR();
}

extern "C" int64_t SDL_ProfilerEnd(SDL_Profiler *profiler)
{
    int64_t delta = (int64_t)SDL_GetTickHR() - profiler->begin_time;
    if (profiler->max_sample > 0) {
        profiler->total_elapsed += delta;
        profiler->total_counter += 1;
        profiler->sample_elapsed += delta;
        profiler->sample_counter += 1;
        if (profiler->sample_counter > profiler->max_sample) {
            // Approximate sliding window: forget one average sample.
            profiler->sample_counter -= 1;
            // average_elapsed is still the one from the previous call. With max_sample 3, a sum of
            // 30 and an average of 10, a new 22 gives 52 - 10 = 42 and an average of 14.
            profiler->sample_elapsed -= profiler->average_elapsed;
        }
        if (profiler->sample_counter > 0)
            profiler->average_elapsed = profiler->sample_elapsed / profiler->sample_counter;
        // A sum of 0 ms would divide by zero, so the last rate is kept instead.
        if (profiler->sample_elapsed >= 1)
            profiler->sample_per_seconds = (float)profiler->sample_counter * 1000.0f / (float)profiler->sample_elapsed;
    }
    return delta;
}
