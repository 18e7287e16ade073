/*
 * Frame queues. Lock order: a ring's mutex is a leaf lock. Slots are
 * released outside it (the overlay's unref may take the overlay's own lock).
 */
#include "engine/ff_frame_queue.h"

#include <algorithm>
#include <new>

#include "engine/ff_error.h"
#include "engine/ff_sdl_lock.h"
#include "platform/sdl_stdinc.h"

namespace {

// Passes decoded frames from one producer to one consumer through a ring of reusable slots, filled
// and read in place. The producer peeks a writable slot, fills it outside the lock and pushes it;
// the consumer peeks a frame and later calls next, which empties the oldest slot. The size counter
// hands slots over: raising it gives a slot to the consumer, lowering it gives one back. Waits
// also end on the packet queue's abort flag.
bool aborted(const FrameQueue *f)
{
    return f->packet_queue->abort_requested.load() != 0;
}

// Lets go of what a slot holds; the slot's frame and overlay stay for reuse.
void release_slot(QueuedFrame *slot)
{
    if (slot->frame)
        av_frame_unref(slot->frame);
    SDL_VoutUnrefYUVOverlay(slot->overlay);
    avsubtitle_free(&slot->subtitle);
}

}  // namespace

extern "C" int ffp_frame_queue_init(FrameQueue *f, PacketQueue *packet_queue, int max_size, int keep_last)
{
    if (!f || !packet_queue)
        return FFP_ERR_FAILED;
    // Resets the fields in place without freeing anything, so a ring that still owns a mutex or
    // frames must be destroyed first.
    f->~FrameQueue();
    new (f) FrameQueue();
    f->packet_queue = packet_queue;
    f->keep_last = keep_last ? 1 : 0;
    // A keep-last ring holds the shown frame besides the next one: with a
    // single slot the producer could never write again.
    f->max_size = std::clamp(max_size, f->keep_last ? 2 : 1, FFP_FRAME_QUEUE_CAPACITY);
    f->mutex = SDL_CreateMutex();
    if (!f->mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        ffp_frame_queue_destroy(f);
        return FFP_ERR_SETUP;
    }
    f->cond = SDL_CreateCond();
    if (!f->cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        ffp_frame_queue_destroy(f);
        return FFP_ERR_SETUP;
    }
    for (int i = 0; i < f->max_size; i++) {
        f->slots[i].frame = av_frame_alloc();
        if (!f->slots[i].frame) {
            ffp_frame_queue_destroy(f);
            return FFP_ERR_SETUP;
        }
    }
    return 0;
}

extern "C" void ffp_frame_queue_destroy(FrameQueue *f)
{
    if (!f)
        return;
    for (QueuedFrame &slot : f->slots) {
        // Also runs on half-built rings after a failed init, where later slots have no frame yet.
        release_slot(&slot);
        av_frame_free(&slot.frame);
        SDL_VoutFreeYUVOverlay(slot.overlay);
        slot.overlay = nullptr;
    }
    SDL_DestroyCondP(&f->cond);
    SDL_DestroyMutexP(&f->mutex);
    // Leaves mutex null and max_size 0, which the other calls test to return early.
    f->~FrameQueue();
    new (f) FrameQueue();
}

extern "C" void ffp_frame_queue_signal(FrameQueue *f)
{
    if (!f || !f->mutex)
        return;
    // The abort flag is not set under this mutex. Locking here keeps the broadcast from falling
    // between a waiter's test and its sleep, where it would be lost.
    ffp::SdlLock lock(f->mutex);
    SDL_CondBroadcast(f->cond);
}

extern "C" QueuedFrame *ffp_frame_queue_peek_writable(FrameQueue *f)
{
    if (!f || !f->mutex)
        return nullptr;
    {
        ffp::SdlLock lock(f->mutex);
        // Ends when the consumer frees a slot or the packet queue is aborted
        // (followed by ffp_frame_queue_signal).
        while (f->size >= f->max_size && !aborted(f))
            SDL_CondWait(f->cond, lock.mutex());
    }
    if (aborted(f))
        return nullptr;
    return &f->slots[f->write_index];
}

extern "C" QueuedFrame *ffp_frame_queue_peek_writable_serial(FrameQueue *f, int serial, int *stale)
{
    *stale = 0;
    if (!f || !f->mutex)
        return nullptr;
    {
        ffp::SdlLock lock(f->mutex);
        while (f->size >= f->max_size && !aborted(f) && f->packet_queue->serial == serial)
            SDL_CondWait(f->cond, lock.mutex());
        // Only a ring that is still full counts as stale; if a slot is free, it is returned even
        // when the serial has moved on.
        if (!aborted(f) && f->size >= f->max_size) {
            *stale = 1;
            return nullptr;
        }
    }
    if (aborted(f))
        return nullptr;
    return &f->slots[f->write_index];
}

extern "C" void ffp_frame_queue_push(FrameQueue *f)
{
    if (!f || !f->mutex)
        return;
    if (++f->write_index == f->max_size)
        f->write_index = 0;
    ffp::SdlLock lock(f->mutex);
    f->size++;
    // One signal is enough: with one thread per side, a full ring and an empty one cannot both be
    // waited on.
    SDL_CondSignal(f->cond);
}

extern "C" int ffp_frame_queue_nb_remaining(FrameQueue *f)
{
    return f ? f->size - f->read_index_shown : 0;
}

extern "C" QueuedFrame *ffp_frame_queue_peek_readable(FrameQueue *f)
{
    if (!f || !f->mutex)
        return nullptr;
    {
        ffp::SdlLock lock(f->mutex);
        // Ends when the producer pushes or the packet queue is aborted.
        while (f->size - f->read_index_shown <= 0 && !aborted(f))
            SDL_CondWait(f->cond, lock.mutex());
    }
    if (aborted(f))
        return nullptr;
    return ffp_frame_queue_peek(f);
}

extern "C" QueuedFrame *ffp_frame_queue_peek(FrameQueue *f)
{
    if (!f || f->max_size <= 0)
        return nullptr;
    // With read_index 2, read_index_shown 1 and max_size 3, this gives slot 0.
    return &f->slots[(f->read_index + f->read_index_shown) % f->max_size];
}

extern "C" QueuedFrame *ffp_frame_queue_peek_next(FrameQueue *f)
{
    if (!f || f->max_size <= 0)
        return nullptr;
    // Meaningful only with at least two frames remaining; otherwise the slot holds no queued
    // frame.
    return &f->slots[(f->read_index + f->read_index_shown + 1) % f->max_size];
}

extern "C" QueuedFrame *ffp_frame_queue_peek_last(FrameQueue *f)
{
    if (!f || f->max_size <= 0)
        return nullptr;
    return &f->slots[f->read_index];
}

extern "C" void ffp_frame_queue_next(FrameQueue *f)
{
    if (!f || !f->mutex || f->size <= 0)
        return;
    // The shown frame stays counted in size, so the producer cannot overwrite it.
    if (f->keep_last && !f->read_index_shown) {
        f->read_index_shown = 1;
        return;
    }
    // Must come before size drops, since the producer may then refill this slot.
    release_slot(&f->slots[f->read_index]);
    if (++f->read_index == f->max_size)
        f->read_index = 0;
    ffp::SdlLock lock(f->mutex);
    f->size--;
    SDL_CondSignal(f->cond);
}
