/*
 * The fake-frame queue: a ring of five buffer descriptions under one mutex.
 * The decoder node puts the timestamps of packets the codec would not take;
 * its output loop takes them ahead of the codec's own output. Puts never
 * wait; takes wait on `frame` up to their timeout; input dequeues wait once
 * on `space`. An abort wakes every waiter and is for good.
 *
 * abort_request and size are also read without the lock (a fast refusal
 * after an abort, and the "worth a try" test before a take), so both are
 * written with atomic stores under the lock and read with atomic loads.
 */
#include "platform-android/android_amediacodec.h"
#include "platform/sdl_timer.h"

#include <string.h>

namespace {

constexpr int kCapacity = SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY;

int load(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

void store(int32_t *field, int32_t value)
{
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

bool aborted(const SDL_AMediaCodec_FakeFifo *fifo)
{
    return load(&fifo->abort_request) != 0;
}

// Caller holds the mutex and has seen an entry.
ssize_t take_l(SDL_AMediaCodec_FakeFifo *fifo, SDL_AMediaCodecBufferInfo *info)
{
    const SDL_AMediaCodec_FakeEntry &entry = fifo->fakes[fifo->begin];
    if (info) {
        *info = entry.info;
        info->flags |= FAKE_FRAME_FLAG;
    }
    ssize_t index = entry.index;
    store(&fifo->size, fifo->size - 1);
    fifo->begin = (fifo->begin + 1) % kCapacity;
    SDL_CondSignal(fifo->space);
    return index;
}

}  // namespace

extern "C" {

int SDL_AMediaCodec_FakeFifo_init(SDL_AMediaCodec_FakeFifo *fifo)
{
    memset(fifo, 0, sizeof(*fifo));
    fifo->mutex = SDL_CreateMutex();
    fifo->space = SDL_CreateCond();
    fifo->frame = SDL_CreateCond();
    if (!fifo->mutex || !fifo->space || !fifo->frame) {
        SDL_DestroyMutexP(&fifo->mutex);
        SDL_DestroyCondP(&fifo->space);
        SDL_DestroyCondP(&fifo->frame);
        return -1;
    }
    return 0;
}

void SDL_AMediaCodec_FakeFifo_abort(SDL_AMediaCodec_FakeFifo *fifo)
{
    SDL_LockMutex(fifo->mutex);
    store(&fifo->abort_request, 1);
    SDL_CondBroadcast(fifo->space);
    SDL_CondBroadcast(fifo->frame);
    SDL_UnlockMutex(fifo->mutex);
}

void SDL_AMediaCodec_FakeFifo_destroy(SDL_AMediaCodec_FakeFifo *fifo)
{
    if (!fifo)
        return;
    if (fifo->mutex)
        SDL_AMediaCodec_FakeFifo_abort(fifo);
    SDL_DestroyMutexP(&fifo->mutex);
    SDL_DestroyCondP(&fifo->space);
    SDL_DestroyCondP(&fifo->frame);
    memset(fifo, 0, sizeof(*fifo));
}

ssize_t SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, int64_t timeoutUs)
{
    if (aborted(fifo))
        return SDL_AMEDIA_ERROR_UNKNOWN;

    ssize_t ret = -1;
    SDL_LockMutex(fifo->mutex);
    if (!aborted(fifo)) {
        if (fifo->size >= kCapacity) {
            // One wait, no loop: a caller that still finds the queue full
            // tries again with its own budget.
            if (timeoutUs < 0)
                SDL_CondWait(fifo->space, fifo->mutex);
            else
                SDL_CondWaitTimeout(fifo->space, fifo->mutex, (uint32_t)(timeoutUs / 1000));
        }
        if (fifo->size < kCapacity)
            ret = fifo->end;
    }
    bool now_aborted = aborted(fifo);
    SDL_UnlockMutex(fifo->mutex);
    return now_aborted ? -1 : ret;
}

int SDL_AMediaCodec_FakeFifo_queueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, size_t idx, off_t offset,
                                              size_t size, uint64_t time, uint32_t flags)
{
    if (aborted(fifo))
        return SDL_AMEDIA_ERROR_UNKNOWN;

    SDL_LockMutex(fifo->mutex);
    if (fifo->size >= kCapacity) {
        SDL_UnlockMutex(fifo->mutex);
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    SDL_AMediaCodec_FakeEntry &entry = fifo->fakes[fifo->end];
    entry.index = fifo->end;  // the caller's index names no buffer of ours
    entry.info.offset = (int32_t)offset;
    entry.info.size = (int32_t)size;
    entry.info.presentation_time_us = (int64_t)time;
    entry.info.flags = flags;
    store(&fifo->size, fifo->size + 1);
    fifo->end = (fifo->end + 1) % kCapacity;
    SDL_CondSignal(fifo->frame);
    SDL_UnlockMutex(fifo->mutex);
    return 0;
}

ssize_t SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(SDL_AMediaCodec_FakeFifo *fifo,
                                                     SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs)
{
    if (aborted(fifo))
        return -1;

    // The budget is in whole milliseconds, rounded up, and measured on the
    // coarse tick; a negative timeout waits until a put or an abort.
    const bool forever = timeoutUs < 0;
    const int64_t budget_ms = forever ? 0 : (timeoutUs + 999) / 1000;
    const uint64_t start = SDL_GetTickHR();
    int64_t remaining_ms = budget_ms;

    ssize_t ret = -1;
    SDL_LockMutex(fifo->mutex);
    for (;;) {
        if (aborted(fifo)) {
            ret = -1;
            break;
        }
        if (fifo->size > 0) {
            ret = take_l(fifo, info);
            break;
        }
        if (forever) {
            SDL_CondWait(fifo->frame, fifo->mutex);
            continue;
        }
        if (remaining_ms <= 0)
            break;
        SDL_CondWaitTimeout(fifo->frame, fifo->mutex, (uint32_t)remaining_ms);
        // An entry that came during the wait is taken even when the budget
        // ran out meanwhile: the loop tests for one before the clock.
        const uint64_t now = SDL_GetTickHR();
        remaining_ms = now < start ? 0 : budget_ms - (int64_t)(now - start);
    }
    bool now_aborted = aborted(fifo);
    SDL_UnlockMutex(fifo->mutex);
    return now_aborted ? -1 : ret;
}

void SDL_AMediaCodec_FakeFifo_flush(SDL_AMediaCodec_FakeFifo *fifo)
{
    if (aborted(fifo))
        return;
    SDL_LockMutex(fifo->mutex);
    fifo->begin = 0;
    fifo->end = 0;
    store(&fifo->size, 0);
    SDL_UnlockMutex(fifo->mutex);
}

int SDL_AMediaCodec_FakeFifo_size(SDL_AMediaCodec_FakeFifo *fifo)
{
    return load(&fifo->size);
}

}  // extern "C"
