/*
 * Frame queues: fixed rings of decoded frames (pictures, audio frames or
 * subtitles) between a decoder thread and the thread that consumes them.
 *
 * Each ring is bound to the packet queue it is fed from: an abort of that
 * packet queue also ends every wait on the ring, so aborting the packet
 * queue and then signalling the ring (ffp_frame_queue_signal) releases a
 * blocked producer or consumer.
 *
 * Keep-last: a ring made with keep_last keeps the frame last shown (the
 * picture on screen, the audio frame being played) in its slot until the
 * next one is advanced to. read_index_shown is 1 once a frame has been
 * shown; the next frame to show is then the slot after read_index.
 *
 * Threads and locks: one producer and one consumer. The producer alone
 * touches write_index and the slot it writes; the consumer alone touches
 * read_index and the slots it reads and alone writes read_index_shown;
 * both outside the lock. size changes only under the ring's mutex (a leaf
 * lock); size and read_index_shown are also read by other threads (the read
 * thread's end check counts the frames not yet shown), hence atomics. Slot
 * frames are allocated once, at init, and reused: steady state allocates
 * nothing.
 */
#ifndef KX_ENGINE_FF_FRAME_QUEUE_H
#define KX_ENGINE_FF_FRAME_QUEUE_H

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavutil/frame.h"
#include "libavutil/rational.h"
}

#include <stdint.h>

#include <atomic>

#include "engine/ff_packet_queue.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_vout.h"

/* Slots of every ring; a ring uses at most this many. */
#define FFP_FRAME_QUEUE_CAPACITY 16

struct QueuedFrame {
    AVFrame *frame;           // allocated at init for slots below max_size
    AVSubtitle subtitle;      // subtitle rings only
    int serial;               // packet serial the frame was decoded from
    double pts;               // seconds, NaN when unknown
    double duration;          // seconds
    int64_t pos;              // byte position in the input, -1 unknown
    SDL_VoutOverlay *overlay; // picture rings: the slot's overlay
    int allocated;            // the overlay matches width/height/format
    int width;
    int height;
    int format;
    AVRational sar;
    int uploaded;             // subtitle shown
};

struct FrameQueue {
    QueuedFrame slots[FFP_FRAME_QUEUE_CAPACITY] = {};
    int read_index = 0;        // consumer only
    int write_index = 0;       // producer only
    std::atomic<int> size{0};  // written under mutex
    int max_size = 0;          // capacity in use; immutable after init
    int keep_last = 0;         // immutable after init
    // Written by the consumer only; read by others too (the read thread's end
    // check counts the frames not yet shown), hence atomic.
    std::atomic<int> read_index_shown{0};
    SDL_Mutex *mutex = nullptr;
    SDL_Cond *cond = nullptr;
    PacketQueue *packet_queue = nullptr;  // whose abort ends this ring's waits
};

extern "C" {

/* Makes f empty with its mutex, cond and one frame per slot up to max_size
   (clamped to 1..FFP_FRAME_QUEUE_CAPACITY; at least 2 with keep_last, which
   holds the shown frame besides the next), bound to packet_queue. 0; -12
   when something cannot be made (nothing is left allocated); -1 for a NULL
   ring or packet queue. */
int ffp_frame_queue_init(FrameQueue *f, PacketQueue *packet_queue, int max_size, int keep_last);
/* Releases every slot's frame, overlay (SDL_VoutFreeYUVOverlay) and
   subtitle, destroys mutex and cond. A second destroy does nothing. */
void ffp_frame_queue_destroy(FrameQueue *f);
/* Wakes whoever waits on the ring (after an abort of its packet queue). */
void ffp_frame_queue_signal(FrameQueue *f);

/* Producer: the slot at write_index, waiting while the ring is full; NULL
   when the packet queue is aborted (also while waiting). */
QueuedFrame *ffp_frame_queue_peek_writable(FrameQueue *f);
/* Producer, for a frame decoded from packet serial `serial`: as
   peek_writable, but a full ring is not waited on once the packet queue has
   moved past that serial (a seek; the consumer drops such frames): NULL
   with *stale set then. The seek wakes the ring (ffp_frame_queue_signal)
   after it raised the serial. */
QueuedFrame *ffp_frame_queue_peek_writable_serial(FrameQueue *f, int serial, int *stale);
/* Producer: queues the slot peek_writable gave (write_index advances, size
   + 1, the consumer is woken). */
void ffp_frame_queue_push(FrameQueue *f);

/* Frames not yet shown (size - read_index_shown), as a momentary value:
   the consumer, and any thread that only looks (the read thread). */
int ffp_frame_queue_nb_remaining(FrameQueue *f);
/* Consumer: the next frame to show, waiting while there is none; NULL when
   the packet queue is aborted (also while waiting). */
QueuedFrame *ffp_frame_queue_peek_readable(FrameQueue *f);
/* Consumer, without waiting (the caller checked nb_remaining): the next
   frame to show, the one after it, and the one last shown. */
QueuedFrame *ffp_frame_queue_peek(FrameQueue *f);
QueuedFrame *ffp_frame_queue_peek_next(FrameQueue *f);
QueuedFrame *ffp_frame_queue_peek_last(FrameQueue *f);
/* Consumer: moves past the next frame. With keep_last, the first call after
   start only marks the frame shown; every other call releases the slot at
   read_index (frame unreferenced, overlay unreferenced, subtitle freed),
   advances read_index and wakes the producer. Nothing when the ring is
   empty. */
void ffp_frame_queue_next(FrameQueue *f);

}  // extern "C"

#endif
