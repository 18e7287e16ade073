/*
 * Packet queues: the demuxed packets of one stream on their way from the read
 * thread to that stream's decoder.
 *
 * Serials: every queue has a serial that the flush packet raises by one when
 * it is put, and every queued packet remembers the serial it was put with.
 * A consumer that finds a packet serial different from the one it decodes
 * knows a discontinuity (a seek, a stream restart) happened and drops what
 * came before; frames and clocks carry the same serials further on.
 *
 * Accounting: each queued packet is charged its payload size plus
 * FFP_PACKET_QUEUE_NODE_BYTES in byte_size and max(duration,
 * FFP_PACKET_QUEUE_MIN_DURATION) in duration (stream time-base units), and
 * a get gives back exactly what the put charged.
 *
 * Nodes are recycled: a node taken out goes to the queue's free list and is
 * reused by the next put, so steady-state queueing allocates nothing; nodes
 * are freed only when the queue is destroyed.
 *
 * Threads and locks: each queue has exactly one producer (the read thread)
 * and one consumer (its decoder) plus the control calls (start, abort,
 * flush) from the player API and read threads. Its mutex guards every field
 * and is a leaf lock: nothing else is taken while it is held, and none of
 * these functions may be called with it held. packet_count, byte_size,
 * duration, serial and abort_requested are also read without the lock
 * (buffering checks, statistics, decoders comparing serials), so they are
 * atomics written under the lock.
 */
#ifndef KX_ENGINE_FF_PACKET_QUEUE_H
#define KX_ENGINE_FF_PACKET_QUEUE_H

extern "C" {
#include "libavcodec/packet.h"
#include "libavutil/avutil.h"
}

#include <stdint.h>

#include <atomic>

#include "platform/sdl_mutex.h"

/* Bookkeeping bytes charged per queued packet on top of its payload. */
#define FFP_PACKET_QUEUE_NODE_BYTES 112
/* Smallest duration charged per queued packet, in stream time-base units. */
#define FFP_PACKET_QUEUE_MIN_DURATION 15

struct PacketNode {
    AVPacket *packet;  // allocated with the node, reused with it
    PacketNode *next;
    int serial;        // the queue's serial when the packet was put
};

struct PacketQueue {
    /* Guarded by mutex. */
    PacketNode *first = nullptr;   // oldest
    PacketNode *last = nullptr;
    /* Written under mutex; read anywhere as momentary values. */
    std::atomic<int> packet_count{0};
    std::atomic<int> byte_size{0};        // sum of payload + FFP_PACKET_QUEUE_NODE_BYTES
    std::atomic<int64_t> duration{0};     // sum of max(duration, FFP_PACKET_QUEUE_MIN_DURATION)
    std::atomic<int> abort_requested{0};  // 1: puts and gets fail; set at init and by abort
    std::atomic<int> serial{0};           // raised by each flush packet put
    /* Made by init, destroyed by destroy. cond is signalled on every put
       and on abort. */
    SDL_Mutex *mutex = nullptr;
    SDL_Cond *cond = nullptr;
    /* Guarded by mutex. */
    PacketNode *recycle_list = nullptr;  // free nodes
    int64_t latest_pts = AV_NOPTS_VALUE;  // highest pts put since the last flush packet
    int recycle_count = 0;               // nodes taken from recycle_list
    int alloc_count = 0;                 // nodes allocated
    /* Set by whoever opens or closes a stream (ffp::choose_buffer_indicator),
       read by the decoders. */
    std::atomic<int> is_buffer_indicator{0};  // this queue is the session's buffer_indicator
};

extern "C" {

/* The process-wide flush packet (defined with the engine's global state): its
   data pointer points at itself and its size is 0. It carries no
   reference, is never unreferenced and never moved from; a packet is a flush
   packet when its data pointer equals that address. */
extern AVPacket ffp_flush_packet;

/* 1 when pkt is non-NULL and a flush packet, else 0. */
int ffp_is_flush_packet(const AVPacket *pkt);

/* Zeroes q and makes its mutex and cond; the queue starts aborted. 0, or -12
   (after a fatal log line) when the mutex or cond cannot be made; nothing is
   left allocated then. */
int ffp_packet_queue_init(PacketQueue *q);
/* Flushes q, frees every node, destroys its mutex and cond. The queue is
   then as after a failed init; a second destroy does nothing. */
void ffp_packet_queue_destroy(PacketQueue *q);
/* Sets abort_requested and wakes a blocked get. */
void ffp_packet_queue_abort(PacketQueue *q);
/* Clears abort_requested and puts the flush packet (serial + 1); a node that
   cannot be had skips the put. */
void ffp_packet_queue_start(PacketQueue *q);
/* Releases every queued packet (nodes to the free list) and zeroes the
   counters; the serial stays. */
void ffp_packet_queue_flush(PacketQueue *q);
/*
 * Appends pkt: its references move into the queue and pkt is left blank.
 * 0, or -1 when the queue is aborted, has no lock, or no node can be had;
 * pkt is then unreferenced, unless it is a flush packet, which is never
 * touched. The flush packet itself (or a copy of it) may be put.
 */
int ffp_packet_queue_put(PacketQueue *q, AVPacket *pkt);
/*
 * Takes the oldest packet into pkt (whatever pkt held is unreferenced
 * first) and, when serial is non-NULL, stores its node serial there.
 * 1 taken; 0 empty and block 0; -1 aborted (also while waiting) or bad
 * arguments. A blocking get waits until a put or an abort.
 */
int ffp_packet_queue_get(PacketQueue *q, AVPacket *pkt, int block, int *serial);

}  // extern "C"

namespace ffp {

// Puts the flush packet under the queue's lock (the read thread after a
// seek). 0 or -1 as ffp_packet_queue_put.
int packet_queue_put_flush(PacketQueue *q);
// Puts an empty packet (no data, size 0) carrying stream_index, which tells
// the decoder to drain. 0 or -1.
int packet_queue_put_empty(PacketQueue *q, int stream_index);
// The highest pts put since the flush packet that started serial, while
// serial is the queue's; else (or without one) AV_NOPTS_VALUE.
int64_t packet_queue_latest_pts(PacketQueue *q, int serial);

}  // namespace ffp

#endif
