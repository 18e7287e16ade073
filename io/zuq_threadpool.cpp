/*
 * The thread pool. One mutex guards the whole pool; tasks run outside it.
 * The queue is a ring that grows (unwrapped into a larger array) when only
 * one free slot is left, so a short burst of additions never fails while the
 * workers are busy; 1024 waiting tasks is the hard limit.
 */
#include "io/zuq_threadpool.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Frees the pool's memory and, when they were made, its mutex and condition.
void release(ZuqThreadPool *pool, bool sync_made)
{
    if (sync_made) {
        pthread_mutex_destroy(&pool->lock);
        pthread_cond_destroy(&pool->notify);
    }
    free(pool->threads);
    free(pool->queue);
    free(pool);
}

// Unwraps the ring into an array of new_size slots. Called with the lock
// held; false (and the queue untouched) when the memory is not there.
bool grow_queue(ZuqThreadPool *pool, int new_size)
{
    auto *queue = static_cast<ZuqThreadPoolTask *>(calloc(size_t(new_size), sizeof(ZuqThreadPoolTask)));
    if (!queue)
        return false;
    for (int i = 0; i < pool->count; i++)
        queue[i] = pool->queue[(pool->head + i) % pool->queue_size];
    free(pool->queue);
    pool->queue = queue;
    pool->queue_size = new_size;
    pool->head = 0;
    pool->tail = pool->count;
    return true;
}

}  // namespace

extern "C" ZuqThreadPool *zuq_threadpool_create(int thread_count, int queue_size, int flags)
{
    if (thread_count <= 0 || thread_count > ZUQ_THREADPOOL_MAX_THREADS || queue_size <= 0 ||
        queue_size > ZUQ_THREADPOOL_MAX_QUEUE)
        return nullptr;

    auto *pool = static_cast<ZuqThreadPool *>(calloc(1, sizeof(ZuqThreadPool)));
    if (!pool)
        return nullptr;
    pool->queue_size = queue_size;
    pool->threads = static_cast<pthread_t *>(calloc(size_t(thread_count), sizeof(pthread_t)));
    pool->queue = static_cast<ZuqThreadPoolTask *>(calloc(size_t(queue_size), sizeof(ZuqThreadPoolTask)));
    if (!pool->threads || !pool->queue) {
        release(pool, false);
        return nullptr;
    }
    if (pthread_mutex_init(&pool->lock, nullptr)) {
        release(pool, false);
        return nullptr;
    }
    if (pthread_cond_init(&pool->notify, nullptr)) {
        pthread_mutex_destroy(&pool->lock);
        release(pool, false);
        return nullptr;
    }

    for (int i = 0; i < thread_count; i++) {
        // Counted under the lock: a worker that starts at once may already
        // be waiting, and destroy reads started.
        pthread_mutex_lock(&pool->lock);
        int ret = pthread_create(&pool->threads[i], nullptr, zuq_threadpool_worker, pool);
        if (!ret) {
            pool->thread_count++;
            pool->started++;
        }
        pthread_mutex_unlock(&pool->lock);
        if (ret) {
            // Stops, joins and frees. Should a join fail, that worker still
            // uses the pool, which destroy then leaves allocated.
            zuq_threadpool_destroy(pool, ZUQ_THREADPOOL_IMMEDIATE);
            return nullptr;
        }
    }
    return pool;
}

extern "C" int zuq_threadpool_add(ZuqThreadPool *pool, ZuqThreadPoolFunction function, void *argument, int flags)
{
    if (!pool || !function)
        return ZUQ_THREADPOOL_INVALID;
    if (pthread_mutex_lock(&pool->lock))
        return ZUQ_THREADPOOL_LOCK_FAILURE;

    int result = ZUQ_THREADPOOL_OK;
    if (pool->count >= ZUQ_THREADPOOL_MAX_QUEUE || pool->count >= pool->queue_size) {
        result = ZUQ_THREADPOOL_QUEUE_FULL;
    } else if (pool->shutdown) {
        result = ZUQ_THREADPOOL_SHUTDOWN;
    } else {
        if (pool->queue_size == pool->count + 1 && pool->queue_size < ZUQ_THREADPOOL_MAX_QUEUE) {
            int new_size = pool->queue_size * 2;
            if (new_size > ZUQ_THREADPOOL_MAX_QUEUE)
                new_size = ZUQ_THREADPOOL_MAX_QUEUE;
            // On failure the task still takes the last free slot.
            grow_queue(pool, new_size);
        }
        pool->queue[pool->tail] = {function, argument, flags};
        pool->tail = (pool->tail + 1) % pool->queue_size;
        pool->count++;
        if (pthread_cond_signal(&pool->notify))
            result = ZUQ_THREADPOOL_LOCK_FAILURE;
    }

    if (pthread_mutex_unlock(&pool->lock))
        result = ZUQ_THREADPOOL_LOCK_FAILURE;
    return result;
}

extern "C" int zuq_threadpool_destroy(ZuqThreadPool *pool, int shutdown)
{
    if (!pool || (shutdown != ZUQ_THREADPOOL_IMMEDIATE && shutdown != ZUQ_THREADPOOL_GRACEFUL))
        return ZUQ_THREADPOOL_INVALID;
    if (pthread_mutex_lock(&pool->lock))
        return ZUQ_THREADPOOL_LOCK_FAILURE;
    if (pool->shutdown) {
        pthread_mutex_unlock(&pool->lock);
        return ZUQ_THREADPOOL_SHUTDOWN;
    }
    pool->shutdown = shutdown;
    if (pthread_cond_broadcast(&pool->notify)) {
        pthread_mutex_unlock(&pool->lock);
        return ZUQ_THREADPOOL_LOCK_FAILURE;
    }
    int thread_count = pool->thread_count;
    if (pthread_mutex_unlock(&pool->lock))
        return ZUQ_THREADPOOL_LOCK_FAILURE;

    int result = ZUQ_THREADPOOL_OK;
    for (int i = 0; i < thread_count; i++)
        if (pthread_join(pool->threads[i], nullptr))
            result = ZUQ_THREADPOOL_THREAD_FAILURE;
    if (result != ZUQ_THREADPOOL_OK)
        return result;
    return zuq_threadpool_free(pool);
}

extern "C" int zuq_threadpool_free(ZuqThreadPool *pool)
{
    if (!pool)
        return ZUQ_THREADPOOL_INVALID;
    if (pool->threads) {
        pthread_mutex_lock(&pool->lock);
        int started = pool->started;
        pthread_mutex_unlock(&pool->lock);
        if (started > 0)
            return ZUQ_THREADPOOL_INVALID;
    }
    release(pool, pool->threads != nullptr);
    return ZUQ_THREADPOOL_OK;
}

extern "C" void *zuq_threadpool_worker(void *arg)
{
    auto *pool = static_cast<ZuqThreadPool *>(arg);
    for (;;) {
        pthread_mutex_lock(&pool->lock);
        while (pool->count == 0 && !pool->shutdown)
            pthread_cond_wait(&pool->notify, &pool->lock);
        if (pool->shutdown == ZUQ_THREADPOOL_IMMEDIATE ||
            (pool->shutdown == ZUQ_THREADPOOL_GRACEFUL && pool->count == 0)) {
            pool->started--;
            pthread_mutex_unlock(&pool->lock);
            return nullptr;
        }
        ZuqThreadPoolTask task = pool->queue[pool->head];
        pool->head = (pool->head + 1) % pool->queue_size;
        pool->count--;
        pthread_mutex_unlock(&pool->lock);
        task.function(task.argument, task.flags);
    }
}
