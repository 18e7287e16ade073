/*
 * Heap-allocated mutexes and condition variables. Every function accepts a
 * missing handle and then answers -1 (or does nothing, for the destroyers).
 */
#ifndef KX_PLATFORM_SDL_MUTEX_H
#define KX_PLATFORM_SDL_MUTEX_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SDL_Mutex {
    pthread_mutex_t id;
} SDL_Mutex;

/* Timed waits measure their deadline on CLOCK_MONOTONIC, so a change of the
   device's wall clock never stretches or cuts them. */
typedef struct SDL_Cond {
    pthread_cond_t id;
} SDL_Cond;

SDL_Mutex *SDL_CreateMutex(void);
void SDL_DestroyMutex(SDL_Mutex *mutex);
void SDL_DestroyMutexP(SDL_Mutex **mutex);
int SDL_LockMutex(SDL_Mutex *mutex);
int SDL_UnlockMutex(SDL_Mutex *mutex);

SDL_Cond *SDL_CreateCond(void);
void SDL_DestroyCond(SDL_Cond *cond);
void SDL_DestroyCondP(SDL_Cond **cond);
int SDL_CondSignal(SDL_Cond *cond);
int SDL_CondBroadcast(SDL_Cond *cond);
/* Caller holds mutex. 0 when woken (possibly spuriously), -1 on error. */
int SDL_CondWait(SDL_Cond *cond, SDL_Mutex *mutex);
/* Caller holds mutex. 0 signalled (or spurious), 1 timed out, -1 error. */
int SDL_CondWaitTimeout(SDL_Cond *cond, SDL_Mutex *mutex, uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
