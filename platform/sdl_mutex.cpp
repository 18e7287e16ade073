/*
 * Puts pthread mutexes and condition variables into zeroed heap blocks that callers hold by
 * pointer. The create functions return either an initialised object or null with nothing left
 * allocated. A waiter locks the mutex and waits in a loop around its own test, since a wait gives
 * the mutex up while asleep, holds it again on return and may end without a signal.
 */
#include "platform/sdl_mutex.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

extern "C" SDL_Mutex *SDL_CreateMutex(void)
{
    SDL_Mutex *mutex = static_cast<SDL_Mutex *>(calloc(1, sizeof(SDL_Mutex)));
    if (!mutex)
        return nullptr;
    if (pthread_mutex_init(&mutex->id, nullptr) != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

extern "C" void SDL_DestroyMutex(SDL_Mutex *mutex)
{
    if (!mutex)
        return;
    // No thread may still hold the mutex here: pthread leaves destroying a locked mutex undefined.
    pthread_mutex_destroy(&mutex->id);
    free(mutex);
}

extern "C" void SDL_DestroyMutexP(SDL_Mutex **mutex)
{
    if (!mutex)
        return;
    SDL_DestroyMutex(*mutex);
    *mutex = nullptr;
}

extern "C" int SDL_LockMutex(SDL_Mutex *mutex)
{
    return mutex ? pthread_mutex_lock(&mutex->id) : -1;
}

extern "C" int SDL_UnlockMutex(SDL_Mutex *mutex)
{
    return mutex ? pthread_mutex_unlock(&mutex->id) : -1;
}

extern "C" SDL_Cond *SDL_CreateCond(void)
{
    SDL_Cond *cond = static_cast<SDL_Cond *>(calloc(1, sizeof(SDL_Cond)));
    if (!cond)
        return nullptr;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        free(cond);
        return nullptr;
    }
    // The clock has to be chosen before pthread_cond_init, which fixes it for the life of the
    // condition.
    int ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (ret == 0)
        ret = pthread_cond_init(&cond->id, &attr);
    // The attributes matter only during init, so they are destroyed on success and failure alike.
    pthread_condattr_destroy(&attr);
    if (ret != 0) {
        free(cond);
        return nullptr;
    }
    return cond;
}

extern "C" void SDL_DestroyCond(SDL_Cond *cond)
{
    if (!cond)
        return;
    pthread_cond_destroy(&cond->id);
    free(cond);
}

extern "C" void SDL_DestroyCondP(SDL_Cond **cond)
{
    if (!cond)
        return;
    SDL_DestroyCond(*cond);
    *cond = nullptr;
}

extern "C" int SDL_CondSignal(SDL_Cond *cond)
{
    return cond ? pthread_cond_signal(&cond->id) : -1;
}

extern "C" int SDL_CondBroadcast(SDL_Cond *cond)
{
    return cond ? pthread_cond_broadcast(&cond->id) : -1;
}

extern "C" int SDL_CondWait(SDL_Cond *cond, SDL_Mutex *mutex)
{
    if (!cond || !mutex)
        return -1;
    return pthread_cond_wait(&cond->id, &mutex->id);
}

extern "C" int SDL_CondWaitTimeout(SDL_Cond *cond, SDL_Mutex *mutex, uint32_t ms)
{
    if (!cond || !mutex)
        return -1;

    // The deadline is taken on the monotonic clock the condition was made
    // with: a wall-clock step (a set-top box setting its clock after boot)
    // must not turn a 10 ms wait into hours.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec deadline;
    // With ms 2500 and 700,000,000 ns on the clock, this adds 2 s and gives 1,200,000,000 ns,
    // which the carry turns into 3 s and 200,000,000 ns.
    deadline.tv_sec = now.tv_sec + ms / 1000;
    deadline.tv_nsec = now.tv_nsec + (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {  // at most 1,998,999,999: one carry
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    int ret;
    do {
        // The deadline is absolute, so repeating the call waits only for the time that is left.
        ret = pthread_cond_timedwait(&cond->id, &mutex->id, &deadline);
    } while (ret == EINTR);
    if (ret == 0)
        return 0;
    return ret == ETIMEDOUT ? 1 : -1;
}
