/*
 * A fixed set of worker threads that run queued tasks in order of
 * submission. The IO manager makes one pool per player; its file cache runs
 * its writer task on it.
 *
 * Workers are plain POSIX threads without names (they are not made through
 * SDL_CreateThreadEx); a task that calls Java attaches its thread itself.
 */
#ifndef KX_IO_ZUQ_THREADPOOL_H
#define KX_IO_ZUQ_THREADPOOL_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the pool functions. */
#define ZUQ_THREADPOOL_OK               0
#define ZUQ_THREADPOOL_INVALID          (-1)  /* NULL pool or function; free: workers still running */
#define ZUQ_THREADPOOL_LOCK_FAILURE     (-2)  /* a lock, signal or unlock failed */
#define ZUQ_THREADPOOL_QUEUE_FULL       (-3)
#define ZUQ_THREADPOOL_SHUTDOWN         (-4)  /* the pool is shutting down */
#define ZUQ_THREADPOOL_THREAD_FAILURE   (-5)  /* joining a worker failed */

/* Limits of zuq_threadpool_create's arguments. */
#define ZUQ_THREADPOOL_MAX_THREADS      100
#define ZUQ_THREADPOOL_MAX_QUEUE        1024

/* Shutdown kinds for zuq_threadpool_destroy (and the pool's shutdown field). */
#define ZUQ_THREADPOOL_RUNNING          0
#define ZUQ_THREADPOOL_IMMEDIATE        1   /* stop after the current task; queued tasks are dropped */
#define ZUQ_THREADPOOL_GRACEFUL         2   /* stop when the queue is empty */

/* A task: called on a worker as function(argument, flags), with no pool lock
   held; it may block, which holds up its worker only. */
typedef void (*ZuqThreadPoolFunction)(void *argument, int flags);

typedef struct ZuqThreadPoolTask {
    ZuqThreadPoolFunction function;
    void *argument;
    int flags;                      /* passed through unchanged */
} ZuqThreadPoolTask;

typedef struct ZuqThreadPool {
    /* Made by create, destroyed by free; guard every field below. */
    pthread_mutex_t lock;
    pthread_cond_t notify;          /* a task was queued or shutdown was set */

    /* Written by create only. */
    pthread_t *threads;             /* one per requested worker */
    int thread_count;               /* workers successfully started */

    /* Guarded by lock. */
    ZuqThreadPoolTask *queue;       /* a ring of queue_size slots */
    int queue_size;                 /* 1 .. ZUQ_THREADPOOL_MAX_QUEUE; grows, never shrinks */
    int head;                       /* slot of the next task to run */
    int tail;                       /* slot for the next task added */
    int count;                      /* tasks waiting */
    int shutdown;                   /* ZUQ_THREADPOOL_RUNNING, _IMMEDIATE or _GRACEFUL */
    int started;                    /* workers that have not exited yet */
} ZuqThreadPool;

/* thread_count 1..100, queue_size 1..1024, else NULL; flags is unused. NULL
   also when anything cannot be made (then nothing is left behind). */
ZuqThreadPool *zuq_threadpool_create(int thread_count, int queue_size, int flags);

/* Queues function(argument, flags). When one free slot is left, the queue
   first grows to twice its size (at most 1024). 0, or a result code above:
   -3 when 1024 tasks (or, after a failed growth, a full queue) wait, -4 once
   destroy has begun. */
int zuq_threadpool_add(ZuqThreadPool *pool, ZuqThreadPoolFunction function, void *argument, int flags);

/* Stops the workers (shutdown ZUQ_THREADPOOL_IMMEDIATE or _GRACEFUL), joins
   them and frees the pool: 0. -1 for a NULL pool or another shutdown kind,
   -4 when destroy was called before, -5 when a join failed (the pool is then
   not freed). Must not be called from one of the pool's own tasks. */
int zuq_threadpool_destroy(ZuqThreadPool *pool, int shutdown);

/* Frees a pool whose workers have all exited: 0; -1 for NULL or while
   workers still run. */
int zuq_threadpool_free(ZuqThreadPool *pool);

/* The workers' thread entry; arg is the pool. */
void *zuq_threadpool_worker(void *arg);

#ifdef __cplusplus
}
#endif

#endif
