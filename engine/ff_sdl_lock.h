/*
 * Scoped locking of the platform's heap mutexes inside the engine's C++.
 */
#ifndef KX_ENGINE_FF_SDL_LOCK_H
#define KX_ENGINE_FF_SDL_LOCK_H

#include "platform/sdl_mutex.h"

namespace ffp {

// Holds an SDL_Mutex from construction to destruction. Condition waits pass
// mutex() to SDL_CondWait and loop on their predicate.
class SdlLock {
public:
    explicit SdlLock(SDL_Mutex *mutex) : mutex_(mutex) { SDL_LockMutex(mutex_); }
    ~SdlLock() { SDL_UnlockMutex(mutex_); }
    SdlLock(const SdlLock &) = delete;
    SdlLock &operator=(const SdlLock &) = delete;

    SDL_Mutex *mutex() const { return mutex_; }

private:
    SDL_Mutex *mutex_;
};

}  // namespace ffp

#endif
