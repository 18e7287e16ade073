/*
 * The handle on one hardware video decoder: a reference-counted record of
 * thirteen operation slots that an implementation fills (over the Java
 * MediaCodec, or a dummy that decodes nothing), the dispatchers that call
 * them, the object serial that tells generations of output buffers apart,
 * and the fake-frame queue, whose frames never pass through the decoder and
 * come out ahead of its outputs.
 *
 * Who uses one object at once: the decoder node's input thread (input
 * dequeue, write, queue), its output loop (output dequeue, output format),
 * and whichever thread releases a buffer proxy (releaseOutputBuffer, usually
 * the video output's refresh thread). Nothing here takes a lock except the
 * fake-frame queue, which has its own. The decoder node and the native-window
 * output each hold one reference; the last SDL_AMediaCodec_decreaseReferenceP
 * stops a started codec and destroys it.
 *
 * Results follow the codes below: 0 success, a buffer index or a byte count
 * when positive, negative failure.
 */
#ifndef KX_PLATFORM_ANDROID_ANDROID_AMEDIACODEC_H
#define KX_PLATFORM_ANDROID_ANDROID_AMEDIACODEC_H

#include <jni.h>
#include <stdbool.h>
#include <stdint.h>
#include <stddef.h>
#include <sys/types.h>

#include "platform-android/android_amediaformat.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_object_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the codec layer. */
#define SDL_AMEDIA_OK 0
/* No input buffer in time, or a failed input dequeue or write; also the
   codec's "try again later" for output dequeues. */
#define SDL_AMEDIACODEC_INFO_TRY_AGAIN_LATER (-1)
/* The output format changed (passed through from the codec). */
#define SDL_AMEDIACODEC_INFO_OUTPUT_FORMAT_CHANGED (-2)
/* The output buffers changed: retried inside the output dequeue, never
   returned by it. */
#define SDL_AMEDIACODEC_INFO_OUTPUT_BUFFERS_CHANGED (-3)
/* An output dequeue that could not reach Java or met a Java exception. */
#define SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT (-1000)
/* Any other failure: no Java environment, a Java exception, an empty slot,
   a full or aborted fake-frame queue. */
#define SDL_AMEDIA_ERROR_UNKNOWN (-10000)

/* The platform's buffer flag of the end of a stream (MediaCodec's
   BUFFER_FLAG_END_OF_STREAM): on the input that has no more after it, and
   on the output the codec gives once it has given out everything before. */
#define SDL_AMEDIACODEC_BUFFER_FLAG_END_OF_STREAM 4

/* Buffer flag of a fake frame: it belongs to no codec buffer. */
#define FAKE_FRAME_FLAG 0x1000

/* Entries of the fake-frame queue. */
#define SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY 5

/* One output buffer's description. */
typedef struct SDL_AMediaCodecBufferInfo {
    int32_t offset;                /* start of the data in the buffer */
    int32_t size;                  /* bytes of data */
    int64_t presentation_time_us;  /* presentation time, microseconds */
    uint32_t flags;                /* the codec's buffer flags; FAKE_FRAME_FLAG marks a fake frame */
} SDL_AMediaCodecBufferInfo;

typedef struct SDL_AMediaCodec_FakeEntry {
    int32_t index;  /* the entry's own position, 0 to 4 */
    SDL_AMediaCodecBufferInfo info;
} SDL_AMediaCodec_FakeEntry;

/*
 * The fake-frame queue: a ring of five entries. Every field except size is
 * read and written only under mutex. size is written under mutex with atomic
 * stores and may be read without it (SDL_AMediaCodec_FakeFifo_size), only to
 * decide whether a take is worth trying first.
 */
typedef struct SDL_AMediaCodec_FakeFifo {
    SDL_AMediaCodec_FakeEntry fakes[SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY];
    int32_t begin;          /* position of the oldest entry */
    int32_t end;            /* position the next entry goes to */
    int32_t size;           /* entries held, 0 to 5 */
    int32_t abort_request;  /* non-zero once aborted; never cleared */

    SDL_Mutex *mutex;
    SDL_Cond *space;  /* signalled when an entry is taken out (input dequeues wait) */
    SDL_Cond *frame;  /* signalled when an entry is put in (output dequeues wait) */
} SDL_AMediaCodec_FakeFifo;

typedef struct SDL_AMediaCodec SDL_AMediaCodec;
typedef struct SDL_AMediaCodec_Opaque SDL_AMediaCodec_Opaque;
struct ANativeWindow;

/*
 * Every slot is filled by the implementation at creation and is immutable
 * afterwards; only configure may be empty (both implementations leave it so:
 * the system configures with configure_surface). The dispatchers call the
 * slots without checking them. No slot takes a lock of this layer.
 */
struct SDL_AMediaCodec {
    /* Changed only by the atomic increase and decrease below. */
    volatile int32_t ref_count;
    /* Immutable after creation. */
    const SDL_ObjectKind *kind;           /* "AMediaCodecJava" or "AMediaCodecDummy" */
    SDL_AMediaCodec_FakeFifo fake_fifo;   /* always initialised; its own lock */
    SDL_AMediaCodec_Opaque *opaque;       /* the implementation's zeroed private data, owned */

    /* Plain bytes written by the thread that configures, starts and stops
       (the decoder node's), read by the node's threads. */
    bool is_configured;
    bool is_started;

    /* The serial of the current generation of output buffers: set at
       creation and renewed on flush and stop by the implementation (its
       flush and stop slots), read by any thread (the video output compares
       a buffer's serial before releasing it). Never 0 except for the dummy,
       which keeps 0 all its life. Written with atomic stores: read it
       through SDL_AMediaCodec_getSerial or SDL_AMediaCodec_isSameSerial. */
    volatile int32_t object_serial;

    /* Releases the implementation's resources (the Java codec is released,
       not stopped: the last reference stops a started codec first) and
       frees the object with SDL_AMediaCodec_FreeInternal: 0, or
       SDL_AMEDIA_ERROR_UNKNOWN with nothing freed when Java cannot be
       reached. The thread that drops the last reference; may block on
       Java. */
    int (*destroy)(SDL_AMediaCodec *acodec);
    /* Configures the codec for a native window. Empty in both
       implementations; SDL_AMediaCodec_configure answers
       SDL_AMEDIA_ERROR_UNKNOWN for an empty slot. */
    int (*configure)(SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat, struct ANativeWindow *surface,
                     void *crypto, uint32_t flags);
    /* Configures the codec with a format, a Java Surface (a reference, may
       be NULL), a Java MediaCrypto or NULL and the configure flags, using
       the caller's env. 0 or SDL_AMEDIA_ERROR_UNKNOWN. Decoder node thread;
       may block on Java. */
    int (*configure_surface)(JNIEnv *env, SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                             jobject android_surface, jobject crypto, uint32_t flags);
    /* start, stop and flush the codec: 0 or SDL_AMEDIA_ERROR_UNKNOWN; stop
       and flush renew the object serial on success. Decoder node threads;
       may block on Java. */
    int (*start)(SDL_AMediaCodec *acodec);
    int (*stop)(SDL_AMediaCodec *acodec);
    int (*flush)(SDL_AMediaCodec *acodec);
    /* Copies up to size bytes into input buffer idx: the bytes copied, or
       SDL_AMEDIACODEC_INFO_TRY_AGAIN_LATER (-1) on any failure. Input
       thread. */
    ssize_t (*writeInputData)(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size);
    /* An input buffer index, or -1 when none came within timeoutUs
       microseconds or the dequeue failed. Input thread; blocks up to the
       timeout. */
    ssize_t (*dequeueInputBuffer)(SDL_AMediaCodec *acodec, int64_t timeoutUs);
    /* Hands input buffer idx (offset, size bytes, time in microseconds,
       buffer flags) to the codec: 0 or SDL_AMEDIA_ERROR_UNKNOWN. Input
       thread. */
    int (*queueInputBuffer)(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size, uint64_t time,
                            uint32_t flags);
    /* An output buffer index with info filled (info may be NULL), -1 none
       in time, -2 output format changed, SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT
       when Java failed. Output loop; blocks up to timeoutUs microseconds
       (a negative timeout waits for ever). */
    ssize_t (*dequeueOutputBuffer)(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs);
    /* A new format the caller deletes, or NULL. Output loop. */
    SDL_AMediaFormat *(*getOutputFormat)(SDL_AMediaCodec *acodec);
    /* Gives output buffer idx back, shown on the configured Surface when
       render is true: 0 or SDL_AMEDIA_ERROR_UNKNOWN. Any thread (a buffer
       proxy's release); never blocks for long. */
    int (*releaseOutputBuffer)(SDL_AMediaCodec *acodec, size_t idx, bool render);
    /* Whether the input buffers can be used (false after an input dequeue
       threw, until the next configure). Input thread. */
    bool (*isInputBuffersValid)(SDL_AMediaCodec *acodec);
};

/* Object life. */

/* A zeroed object with opaque_size zeroed bytes of private data and an
   initialised fake-frame queue; reference count 0, serial 0, slots empty.
   NULL (nothing left allocated) when an allocation fails. */
SDL_AMediaCodec *SDL_AMediaCodec_CreateInternal(size_t opaque_size);
/* Destroys the fake-frame queue, frees the private data and the object.
   NULL does nothing. Implementations call it from their destroy slot. */
void SDL_AMediaCodec_FreeInternal(SDL_AMediaCodec *acodec);

/* Atomic +1; acodec must not be NULL. */
void SDL_AMediaCodec_increaseReference(SDL_AMediaCodec *acodec);
/* Atomic -1; the one caller that brings the count to 0 stops the object
   when started, then deletes it. NULL does nothing. */
void SDL_AMediaCodec_decreaseReference(SDL_AMediaCodec *acodec);
/* The same on *acodec, which is then cleared; a NULL address does nothing. */
void SDL_AMediaCodec_decreaseReferenceP(SDL_AMediaCodec **acodec);
/* Calls the destroy slot at once, whatever the reference count; the result
   is the slot's (0 for NULL). The P form clears *acodec (NULL address: 0). */
int SDL_AMediaCodec_delete(SDL_AMediaCodec *acodec);
int SDL_AMediaCodec_deleteP(SDL_AMediaCodec **acodec);

/* A new process-wide serial, never 0 (the counter wraps past it). */
int SDL_AMediaCodec_create_object_serial(void);

/* Dispatchers: acodec must not be NULL except where said. */

/* The configure slot (SDL_AMEDIA_ERROR_UNKNOWN when empty); then
   configured and not started, whatever the result. */
int SDL_AMediaCodec_configure(SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                              struct ANativeWindow *surface, void *crypto, uint32_t flags);
/* The configure_surface slot; then configured and not started, whatever
   the result. */
int SDL_AMediaCodec_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                                      jobject android_surface, jobject crypto, uint32_t flags);
/* The start slot; started only when it gave 0. */
int SDL_AMediaCodec_start(SDL_AMediaCodec *acodec);
/* Not started, the fake-frame queue aborted for the object's life, then
   the stop slot's result. */
int SDL_AMediaCodec_stop(SDL_AMediaCodec *acodec);
/* Empties the fake-frame queue, then the flush slot's result. */
int SDL_AMediaCodec_flush(SDL_AMediaCodec *acodec);
ssize_t SDL_AMediaCodec_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size);
ssize_t SDL_AMediaCodec_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs);
/* With FAKE_FRAME_FLAG in flags the input goes to the fake-frame queue
   (idx unused), otherwise to the queueInputBuffer slot. */
int SDL_AMediaCodec_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                     uint64_t time, uint32_t flags);
/* The codec's own output only; see SDL_AMediaCodecFake_dequeueOutputBuffer. */
ssize_t SDL_AMediaCodec_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                            int64_t timeoutUs);
SDL_AMediaFormat *SDL_AMediaCodec_getOutputFormat(SDL_AMediaCodec *acodec);
int SDL_AMediaCodec_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render);
bool SDL_AMediaCodec_isInputBuffersValid(SDL_AMediaCodec *acodec);
bool SDL_AMediaCodec_isConfigured(SDL_AMediaCodec *acodec);
bool SDL_AMediaCodec_isStarted(SDL_AMediaCodec *acodec);
/* The object serial; 0 for NULL. */
int SDL_AMediaCodec_getSerial(SDL_AMediaCodec *acodec);
/* 1 when acodec's serial is acodec_serial; 0 when not or for NULL. */
int SDL_AMediaCodec_isSameSerial(SDL_AMediaCodec *acodec, int acodec_serial);

/* Fake frames. */

/* Puts a fake frame (idx unused): 0, or SDL_AMEDIA_ERROR_UNKNOWN when the
   queue is full or aborted (no waiting). */
int SDL_AMediaCodecFake_queueFakeFrame(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                       uint64_t time, uint32_t flags);
/* A queued fake frame first (index 0 to 4, flags with FAKE_FRAME_FLAG),
   taken without waiting; otherwise the codec's output dequeue with the
   caller's timeout. */
ssize_t SDL_AMediaCodecFake_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                                int64_t timeoutUs);
/* A fake frame if one is queued (no waiting), else -1. */
ssize_t SDL_AMediaCodecFake_dequeueFakeFrameOnly(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info);
/* Empties the fake-frame queue (nothing once aborted). */
void SDL_AMediaCodecFake_flushFakeFrames(SDL_AMediaCodec *acodec);
/* Aborts the fake-frame queue for good. */
void SDL_AMediaCodecFake_abort(SDL_AMediaCodec *acodec);

/* The fake-frame queue itself (the dummy codec keeps one of its own). */

/* Zeroes the queue and creates its lock and conditions: 0, or -1 (nothing
   left allocated) when they cannot be made. */
int SDL_AMediaCodec_FakeFifo_init(SDL_AMediaCodec_FakeFifo *fifo);
/* Sets abort_request and wakes every waiter. */
void SDL_AMediaCodec_FakeFifo_abort(SDL_AMediaCodec_FakeFifo *fifo);
/* Aborts, destroys the lock and conditions and zeroes the queue (whose
   memory stays the caller's); NULL does nothing. No thread may wait on it. */
void SDL_AMediaCodec_FakeFifo_destroy(SDL_AMediaCodec_FakeFifo *fifo);
/* The position the next put will use, waiting once up to timeoutUs
   (negative: until signalled) while the queue is full; -1 when still full
   or aborted during the wait; SDL_AMEDIA_ERROR_UNKNOWN when aborted. Nothing
   is reserved. */
ssize_t SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, int64_t timeoutUs);
/* Puts an entry at end (idx unused, flags unchanged): 0, or
   SDL_AMEDIA_ERROR_UNKNOWN when full or aborted (no waiting). */
int SDL_AMediaCodec_FakeFifo_queueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, size_t idx, off_t offset,
                                              size_t size, uint64_t time, uint32_t flags);
/* Takes the oldest entry into info (FAKE_FRAME_FLAG set), waiting up to
   timeoutUs rounded up to whole milliseconds (negative: until signalled):
   its index, or -1 when none came in time or the queue is aborted. */
ssize_t SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(SDL_AMediaCodec_FakeFifo *fifo,
                                                     SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs);
/* Empties the queue without waking anyone; nothing once aborted. */
void SDL_AMediaCodec_FakeFifo_flush(SDL_AMediaCodec_FakeFifo *fifo);
/* Entries held, read without the lock (atomically). */
int SDL_AMediaCodec_FakeFifo_size(SDL_AMediaCodec_FakeFifo *fifo);

/* The name of a MediaCodec colour-format number, for logs; "FormatUnknown"
   for any number not known. Static text. */
const char *SDL_AMediaCodec_getColorFormatName(int colorFormat);

#ifdef __cplusplus
}
#endif

#endif
