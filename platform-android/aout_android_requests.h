/*
 * The request flags of an Android audio output, shared by the AudioTrack and
 * OpenSL ES writers: the engine's threads set them under the wakeup mutex
 * and signal; the writer takes them on its next turn.
 */
#ifndef KX_PLATFORM_ANDROID_AOUT_ANDROID_REQUESTS_H
#define KX_PLATFORM_ANDROID_AOUT_ANDROID_REQUESTS_H

#include <atomic>

#include "platform/sdl_mutex.h"

namespace sdl_android {

struct AoutRequests {
    // Created with the output (create() false: no memory), destroyed by
    // destroy() after the writer has ended.
    SDL_Cond *wakeup_cond = nullptr;
    SDL_Mutex *wakeup_mutex = nullptr;

    // Set under wakeup_mutex, taken by the writer. Atomic because the
    // writer also reads them outside the mutex (abort between turns,
    // need_flush again right after the fill callback).
    std::atomic<bool> need_flush{false};
    std::atomic<bool> pause_on{false};
    std::atomic<bool> abort_request{false};
    std::atomic<bool> need_set_volume{false};
    // Guarded by wakeup_mutex.
    float left_volume = 1.0f;
    float right_volume = 1.0f;

    bool create()
    {
        wakeup_cond = SDL_CreateCond();
        wakeup_mutex = SDL_CreateMutex();
        return wakeup_cond && wakeup_mutex;
    }
    void destroy()
    {
        SDL_DestroyCondP(&wakeup_cond);
        SDL_DestroyMutexP(&wakeup_mutex);
    }

    // Runs write under the wakeup mutex, then wakes the writer when asked.
    template <typename Write>
    void request(Write write, bool wake = true)
    {
        SDL_LockMutex(wakeup_mutex);
        write();
        if (wake)
            SDL_CondSignal(wakeup_cond);
        SDL_UnlockMutex(wakeup_mutex);
    }
    void wake() { request([] {}); }

    // Only a resume wakes the writer: a pause is taken on its next turn.
    void pause(int on)
    {
        request([&] { pause_on = on != 0; }, on == 0);
    }
    void flush()
    {
        request([&] { need_flush = true; });
    }
    void set_volume(float left, float right)
    {
        request([&] {
            left_volume = left;
            right_volume = right;
            need_set_volume = true;
        });
    }
    void abort()
    {
        request([&] { abort_request = true; });
    }
};

}  // namespace sdl_android

#endif
