/*
 * A mutex-guarded singly linked FIFO with a free list, so that steady traffic reuses nodes instead
 * of allocating. Posting takes a node from the free list or the heap, links it at the tail and
 * signals the condition. Taking copies the head out, hands its object to the caller and puts the
 * node back on the free list. A queue starts out aborted and refuses messages until
 * ffp_msg_queue_start. Helpers ending in _l expect the mutex to be held.
 */
#include "engine/ff_msg_queue.h"

extern "C" {
#include "libavutil/mem.h"
}

#include <string.h>

#include "engine/ff_error.h"
#include "engine/ff_sdl_lock.h"

using ffp::SdlLock;

namespace {

// Objects are released while the queue's mutex is held: free functions are
// plain deallocators (av_free and the like) that take no lock of their own.
void release_obj(PlayerMessage *msg)
{
    if (msg->obj && msg->free_l)
        msg->free_l(msg->obj);
    msg->obj = nullptr;
    msg->free_l = nullptr;
}

void recycle_l(PlayerMessageQueue *q, PlayerMessage *node)
{
    release_obj(node);
    node->next = q->recycle_list;
    q->recycle_list = node;
}

// Empties the queue by moving its nodes to the free list. The successor is read first because
// recycle_l overwrites node->next.
void flush_l(PlayerMessageQueue *q)
{
    PlayerMessage *node = q->first;
    while (node) {
        PlayerMessage *next = node->next;
        recycle_l(q, node);
        node = next;
    }
    q->first = nullptr;
    q->last = nullptr;
    q->count = 0;
}

void free_nodes(PlayerMessage *node)
{
    while (node) {
        PlayerMessage *next = node->next;
        release_obj(node);
        av_free(node);
        node = next;
    }
}

int put_l(PlayerMessageQueue *q, const PlayerMessage *msg)
{
    // A shallow copy, so a refused message's object can be released although msg is const. The
    // caller's own obj pointer is then stale and must not be used or freed again.
    PlayerMessage dropped = *msg;
    if (q->abort_requested) {
        release_obj(&dropped);
        return FFP_ERR_FAILED;
    }
    PlayerMessage *node = q->recycle_list;
    if (node) {
        q->recycle_list = node->next;
        q->recycle_count++;
    } else {
        node = static_cast<PlayerMessage *>(av_malloc(sizeof(*node)));
        if (!node) {
            release_obj(&dropped);
            return FFP_ERR_FAILED;
        }
        q->alloc_count++;
    }
    *node = *msg;
    // The copied next is the caller's leftover value; the tail must end in null.
    node->next = nullptr;
    if (q->last)
        q->last->next = node;
    else
        q->first = node;
    q->last = node;
    q->count++;
    SDL_CondSignal(q->cond);
    return 0;
}

}  // namespace

extern "C" int ffp_msg_queue_init(PlayerMessageQueue *q)
{
    memset(q, 0, sizeof(*q));
    q->mutex = SDL_CreateMutex();
    q->cond = SDL_CreateCond();
    if (!q->mutex || !q->cond) {
        SDL_DestroyCondP(&q->cond);
        SDL_DestroyMutexP(&q->mutex);
        return FFP_ERR_SETUP;
    }
    q->abort_requested = 1;
    return 0;
}

extern "C" void ffp_msg_queue_destroy(PlayerMessageQueue *q)
{
    if (!q)
        return;
    if (q->mutex) {
        // The lock's scope closes before the mutex is destroyed below. flush_l moves the queued
        // nodes to the free list, so one free_nodes call frees them all.
        SdlLock lock(q->mutex);
        flush_l(q);
        free_nodes(q->recycle_list);
        q->recycle_list = nullptr;
    } else {
        free_nodes(q->first);
        free_nodes(q->recycle_list);
    }
    SDL_DestroyCondP(&q->cond);
    SDL_DestroyMutexP(&q->mutex);
    memset(q, 0, sizeof(*q));
}

extern "C" int ffp_msg_queue_put(PlayerMessageQueue *q, const PlayerMessage *msg)
{
    if (!q || !msg)
        return FFP_ERR_FAILED;
    if (!q->mutex) {
        PlayerMessage dropped = *msg;
        release_obj(&dropped);
        return FFP_ERR_FAILED;
    }
    SdlLock lock(q->mutex);
    return put_l(q, msg);
}

extern "C" int ffp_msg_queue_get(PlayerMessageQueue *q, PlayerMessage *msg, int block)
{
    if (!q || !msg || !q->mutex)
        return FFP_ERR_FAILED;
    SdlLock lock(q->mutex);
    // An abort ends every wait: ffp_msg_queue_abort signals the condition.
    while (!q->abort_requested && !q->first) {
        if (!block)
            return 0;
        SDL_CondWait(q->cond, q->mutex);
    }
    // Abort wins over waiting messages: they stay queued until a flush, start or destroy.
    if (q->abort_requested)
        return FFP_ERR_FAILED;
    PlayerMessage *node = q->first;
    q->first = node->next;
    if (!q->first)
        q->last = nullptr;
    q->count--;
    *msg = *node;
    msg->next = nullptr;
    node->obj = nullptr;  // ownership moved to the caller
    node->free_l = nullptr;
    recycle_l(q, node);
    return 1;
}

extern "C" void ffp_msg_queue_remove(PlayerMessageQueue *q, int what)
{
    if (!q || !q->mutex)
        return;
    SdlLock lock(q->mutex);
    if (q->abort_requested)
        return;
    // link points at the pointer that leads to the current node, so unlinking the head needs no
    // special case. Removing code 5 from 5, 7, 5 leaves first and last on 7 and count 1; if
    // nothing survives, last becomes null.
    PlayerMessage **link = &q->first;
    PlayerMessage *last = nullptr;
    while (*link) {
        PlayerMessage *node = *link;
        if (node->what == what) {
            *link = node->next;
            q->count--;
            recycle_l(q, node);
        } else {
            last = node;
            link = &node->next;
        }
    }
    q->last = last;
}

extern "C" void ffp_msg_queue_flush(PlayerMessageQueue *q)
{
    if (!q || !q->mutex)
        return;
    SdlLock lock(q->mutex);
    flush_l(q);
}

extern "C" void ffp_msg_queue_start(PlayerMessageQueue *q)
{
    if (!q || !q->mutex)
        return;
    SdlLock lock(q->mutex);
    flush_l(q);
    // Must precede put_l, which refuses messages while the flag is set. Holding the mutex
    // throughout keeps the flush message ahead of other posts.
    q->abort_requested = 0;
    PlayerMessage flush = {};
    flush.what = FFP_MSG_FLUSH;
    put_l(q, &flush);
}

extern "C" void ffp_msg_queue_abort(PlayerMessageQueue *q)
{
    if (!q || !q->mutex)
        return;
    SdlLock lock(q->mutex);
    q->abort_requested = 1;
    // Wakes all waiters, since each must see the abort; a put signals just one, as one message
    // serves one getter.
    SDL_CondBroadcast(q->cond);
}

extern "C" int ffp_msg_queue_count(PlayerMessageQueue *q, int what)
{
    if (!q || !q->mutex)
        return 0;
    SdlLock lock(q->mutex);
    int n = 0;
    for (PlayerMessage *node = q->first; node; node = node->next)
        if (what < 0 || node->what == what)
            n++;
    return n;
}

extern "C" void ffp_msg_release_obj(PlayerMessage *msg)
{
    if (msg)
        release_obj(msg);
}
