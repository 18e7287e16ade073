/*
 * Wraps POSIX sleep and clock calls in whole milliseconds.
 */
#include "platform/sdl_timer.h"

#include <errno.h>
#include <time.h>

extern "C" void SDL_Delay(uint32_t ms)
{
    struct timespec req;
    // 1500 ms becomes 1 s and 500000000 ns, keeping tv_nsec below one second as nanosleep
    // requires.
    req.tv_sec = ms / 1000;
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

extern "C" uint64_t SDL_GetTickHR(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}
