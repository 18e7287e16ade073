/*
 * Sleeps, the millisecond tick, rate meters and a profiler.
 */
#ifndef KX_PLATFORM_SDL_TIMER_H
#define KX_PLATFORM_SDL_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps at least ms milliseconds, resuming after signals. */
void SDL_Delay(uint32_t ms);
/* Milliseconds of CLOCK_MONOTONIC_COARSE from an unspecified origin. Only
   differences mean anything; the step is the coarse clock's (a few ms). */
uint64_t SDL_GetTickHR(void);

#define SDL_SPEED_SAMPLER_CAPACITY 10

/* Events per second over the last (capacity - 1) events. One owner thread. */
typedef struct SDL_SpeedSampler {
    int64_t samples[SDL_SPEED_SAMPLER_CAPACITY];
    int capacity;
    int count;
    int first_index;
    int next_index;
    int64_t last_log_time;
} SDL_SpeedSampler;

void SDL_SpeedSamplerReset(SDL_SpeedSampler *sampler);
/* Records one event now; returns events per second (0 until two events). */
float SDL_SpeedSamplerAdd(SDL_SpeedSampler *sampler, int enable_log, const char *log_tag);

/* Quantity per second over a sliding window of sample_range ms. One owner thread. */
typedef struct SDL_SpeedSampler2 {
    int64_t sample_range;
    int64_t last_profile_tick;
    int64_t last_profile_duration;
    int64_t last_profile_quantity;
    int64_t last_profile_speed;
} SDL_SpeedSampler2;

void SDL_SpeedSampler2Reset(SDL_SpeedSampler2 *sampler, int sample_range);
int64_t SDL_SpeedSampler2Add(SDL_SpeedSampler2 *sampler, int quantity);
int64_t SDL_SpeedSampler2GetSpeed(SDL_SpeedSampler2 *sampler);

/* Average elapsed time of a repeated operation. One owner thread. */
typedef struct SDL_Profiler {
    int64_t total_elapsed;
    int total_counter;
    int64_t sample_elapsed;
    int sample_counter;
    float sample_per_seconds;
    int64_t average_elapsed;
    int64_t begin_time;
    int max_sample;
} SDL_Profiler;

void SDL_ProfilerReset(SDL_Profiler *profiler, int max_sample);
void SDL_ProfilerBegin(SDL_Profiler *profiler);
int64_t SDL_ProfilerEnd(SDL_Profiler *profiler);

#ifdef __cplusplus
}
#endif

#endif
