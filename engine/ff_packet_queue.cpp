/*
 * Packet queues. Lock order: a queue's mutex is a leaf lock; the functions
 * here take it themselves and call nothing that locks while holding it
 * (releasing a packet only drops framework buffer references).
 */
#include "engine/ff_packet_queue.h"

extern "C" {
#include "libavutil/avutil.h"
#include "libavutil/log.h"
}

#include <algorithm>
#include <new>

#include "engine/ff_error.h"
#include "engine/ff_sdl_lock.h"
#include "platform/sdl_stdinc.h"

namespace {

uint8_t *flush_marker()
{
    return reinterpret_cast<uint8_t *>(&ffp_flush_packet);
}

int64_t charged_duration(const AVPacket *pkt)
{
    return std::max<int64_t>(pkt->duration, FFP_PACKET_QUEUE_MIN_DURATION);
}

int charged_bytes(const AVPacket *pkt)
{
    return pkt->size + FFP_PACKET_QUEUE_NODE_BYTES;
}

// Caller holds q->mutex.
PacketNode *take_node(PacketQueue *q)
{
    if (PacketNode *node = q->recycle_list) {
        q->recycle_list = node->next;
        q->recycle_count++;
        return node;
    }
    PacketNode *node = new (std::nothrow) PacketNode{av_packet_alloc(), nullptr, 0};
    if (!node)
        return nullptr;
    if (!node->packet) {
        delete node;
        return nullptr;
    }
    q->alloc_count++;
    return node;
}

// Caller holds q->mutex (or is inside start). pkt is left as it was on
// failure, so the caller decides whether to release it.
int put_locked(PacketQueue *q, AVPacket *pkt)
{
    if (q->abort_requested)
        return FFP_ERR_FAILED;
    PacketNode *node = take_node(q);
    if (!node)
        return FFP_ERR_FAILED;

    if (ffp_is_flush_packet(pkt)) {
        // The flush packet is never moved from: the node gets a blank packet
        // that only points where the flush packet's data points.
        av_packet_unref(node->packet);
        node->packet->data = flush_marker();
        node->packet->size = 0;
        q->serial++;
        q->latest_pts = AV_NOPTS_VALUE;
    } else {
        if (pkt->pts != AV_NOPTS_VALUE && (q->latest_pts == AV_NOPTS_VALUE || pkt->pts > q->latest_pts))
            q->latest_pts = pkt->pts;
        av_packet_move_ref(node->packet, pkt);
    }
    node->next = nullptr;
    node->serial = q->serial;

    if (q->last)
        q->last->next = node;
    else
        q->first = node;
    q->last = node;
    q->packet_count++;
    q->byte_size += charged_bytes(node->packet);
    q->duration += charged_duration(node->packet);
    SDL_CondSignal(q->cond);
    return 0;
}

// Caller holds q->mutex.
void flush_locked(PacketQueue *q)
{
    PacketNode *node = q->first;
    while (node) {
        PacketNode *next = node->next;
        av_packet_unref(node->packet);
        node->next = q->recycle_list;
        q->recycle_list = node;
        node = next;
    }
    q->first = nullptr;
    q->last = nullptr;
    q->packet_count = 0;
    q->byte_size = 0;
    q->duration = 0;
}

void release_unless_flush(AVPacket *pkt)
{
    if (pkt && !ffp_is_flush_packet(pkt))
        av_packet_unref(pkt);
}

}  // namespace

extern "C" int ffp_is_flush_packet(const AVPacket *pkt)
{
    return pkt && pkt->data == flush_marker() ? 1 : 0;
}

extern "C" int ffp_packet_queue_init(PacketQueue *q)
{
    if (!q)
        return FFP_ERR_FAILED;
    q->~PacketQueue();
    new (q) PacketQueue();
    q->mutex = SDL_CreateMutex();
    if (!q->mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        return FFP_ERR_SETUP;
    }
    q->cond = SDL_CreateCond();
    if (!q->cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        SDL_DestroyMutexP(&q->mutex);
        return FFP_ERR_SETUP;
    }
    q->abort_requested = 1;
    return 0;
}

extern "C" void ffp_packet_queue_destroy(PacketQueue *q)
{
    if (!q)
        return;
    {
        ffp::SdlLock lock(q->mutex);  // a NULL mutex: nothing to lock
        flush_locked(q);
    }
    PacketNode *node = q->recycle_list;
    while (node) {
        PacketNode *next = node->next;
        av_packet_free(&node->packet);
        delete node;
        node = next;
    }
    q->recycle_list = nullptr;
    SDL_DestroyCondP(&q->cond);
    SDL_DestroyMutexP(&q->mutex);
    q->~PacketQueue();
    new (q) PacketQueue();
}

extern "C" void ffp_packet_queue_abort(PacketQueue *q)
{
    if (!q || !q->mutex)
        return;
    ffp::SdlLock lock(q->mutex);
    q->abort_requested = 1;
    // Broadcast, not signal: every waiter must see the abort, whoever it is.
    SDL_CondBroadcast(q->cond);
}

extern "C" void ffp_packet_queue_start(PacketQueue *q)
{
    if (!q || !q->mutex)
        return;
    ffp::SdlLock lock(q->mutex);
    q->abort_requested = 0;
    put_locked(q, &ffp_flush_packet);
}

extern "C" void ffp_packet_queue_flush(PacketQueue *q)
{
    if (!q || !q->mutex)
        return;
    ffp::SdlLock lock(q->mutex);
    flush_locked(q);
}

extern "C" int ffp_packet_queue_put(PacketQueue *q, AVPacket *pkt)
{
    if (!pkt)
        return FFP_ERR_FAILED;
    int ret = FFP_ERR_FAILED;
    if (q && q->mutex) {
        ffp::SdlLock lock(q->mutex);
        ret = put_locked(q, pkt);
    }
    if (ret < 0)
        release_unless_flush(pkt);
    return ret;
}

extern "C" int ffp_packet_queue_get(PacketQueue *q, AVPacket *pkt, int block, int *serial)
{
    // Taking into the flush packet itself would overwrite the marker.
    if (!q || !q->mutex || !pkt || pkt == &ffp_flush_packet)
        return FFP_ERR_FAILED;
    ffp::SdlLock lock(q->mutex);
    for (;;) {
        if (q->abort_requested)
            return FFP_ERR_FAILED;
        if (PacketNode *node = q->first) {
            q->first = node->next;
            if (!q->first)
                q->last = nullptr;
            q->packet_count--;
            q->byte_size -= charged_bytes(node->packet);
            q->duration -= charged_duration(node->packet);
            av_packet_unref(pkt);
            av_packet_move_ref(pkt, node->packet);
            if (serial)
                *serial = node->serial;
            node->next = q->recycle_list;
            q->recycle_list = node;
            return 1;
        }
        if (!block)
            return 0;
        // Ends on the next put or on an abort (both signal under the lock).
        SDL_CondWait(q->cond, lock.mutex());
    }
}

namespace ffp {

int packet_queue_put_flush(PacketQueue *q)
{
    return ffp_packet_queue_put(q, &ffp_flush_packet);
}

int64_t packet_queue_latest_pts(PacketQueue *q, int serial)
{
    if (!q || !q->mutex)
        return AV_NOPTS_VALUE;
    SdlLock lock(q->mutex);
    return q->serial == serial ? q->latest_pts : AV_NOPTS_VALUE;
}

int packet_queue_put_empty(PacketQueue *q, int stream_index)
{
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return FFP_ERR_FAILED;
    pkt->stream_index = stream_index;
    const int ret = ffp_packet_queue_put(q, pkt);
    av_packet_free(&pkt);
    return ret;
}

}  // namespace ffp
