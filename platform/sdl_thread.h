/*
 * Named threads started on caller-owned records.
 *
 * Every thread started here names itself, runs its function, stores the result
 * in its record and leaves the Java VM (if it attached) before it ends.
 */
#ifndef KX_PLATFORM_SDL_THREAD_H
#define KX_PLATFORM_SDL_THREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*SDL_ThreadFunction)(void *data);

/* Longest name kept in the record; the OS gets at most its first 15 bytes. */
#define SDL_THREAD_NAME_MAX 30

/*
 * Lives in storage the caller owns, from SDL_CreateThreadEx until
 * SDL_WaitThread (or SDL_DetachThread) has returned and the thread has ended:
 * the thread reads func, data and name from it and writes retval.
 */
typedef struct SDL_Thread {
    pthread_t id;
    SDL_ThreadFunction func;
    void *data;
    char name[32];
    int retval;  /* written by the thread just before it ends */
} SDL_Thread;

/* Starts a joinable thread running func(data). Returns thread or NULL. */
SDL_Thread *SDL_CreateThreadEx(SDL_Thread *thread, SDL_ThreadFunction func, void *data, const char *name);
/* Joins; *status receives the result only when the join succeeded. NULL thread: 0. */
int SDL_WaitThread(SDL_Thread *thread, int *status);
int SDL_DetachThread(SDL_Thread *thread);
/* Calling thread's priority within its policy: 0 minimum, 2 maximum, else the midpoint. */
int SDL_SetThreadPriority(int priority);

#ifdef __cplusplus
}
#endif

#endif
