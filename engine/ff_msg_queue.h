/*
 * Messages from the engine and the player API to the message thread.
 *
 * Every engine thread reports to the host by posting a PlayerMessage into its
 * player's PlayerMessageQueue; the pump (zuqmp_get_msg) on "ff_msg_loop"
 * takes them out, performs the requests (FFP_REQ_*) itself and hands every
 * other message to the host's message-loop function.
 *
 * Whoever takes a message out of the queue owns its object and releases it
 * with the message's own free function (ffp_msg_release_obj).
 *
 * Lock order: the queue's mutex is a leaf lock. Callers may hold the player
 * mutex or a session's play_mutex while posting; the queue never calls out
 * while holding its mutex except to free the object of a dropped message.
 */
#ifndef KX_ENGINE_FF_MSG_QUEUE_H
#define KX_ENGINE_FF_MSG_QUEUE_H

#include "platform/sdl_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes (what). Arguments are 0 and obj NULL unless said. */
#define FFP_MSG_FLUSH                       0     /* the queue was restarted by a prepare */
#define FFP_MSG_ERROR                       100   /* the read thread failed */
#define FFP_MSG_PREPARED                    200   /* streams are open */
#define FFP_MSG_COMPLETED                   300   /* end of input without looping */
#define FFP_MSG_VIDEO_SIZE_CHANGED          400   /* param1 width, param2 height */
#define FFP_MSG_SAR_CHANGED                 401   /* param1/param2 sample aspect ratio */
#define FFP_MSG_VIDEO_RENDERING_START       402
#define FFP_MSG_AUDIO_RENDERING_START       403
#define FFP_MSG_VIDEO_ROTATION_CHANGED      404   /* param1 degrees */
#define FFP_MSG_AUDIO_DECODED_START         405
#define FFP_MSG_VIDEO_DECODED_START         406
#define FFP_MSG_OPEN_INPUT                  407
#define FFP_MSG_FIND_STREAM_INFO            408
#define FFP_MSG_COMPONENT_OPEN              409
#define FFP_MSG_VIDEO_SEEK_RENDERING_START  410   /* param1 1 when video is the master clock */
#define FFP_MSG_AUDIO_SEEK_RENDERING_START  411   /* param1 1 when audio is the master clock */
#define FFP_MSG_BUFFERING_START             500   /* param1 1 when a seek is pending */
#define FFP_MSG_BUFFERING_END               501   /* param1 1 when that buffering began for a seek */
#define FFP_MSG_BUFFERING_PROGRESS          502   /* param1 buffered ms or -1, param2 percent or -1 */
#define FFP_MSG_SEEK_COMPLETE               600   /* param1 target ms, param2 the framework's seek result */
#define FFP_MSG_STATE_CHANGED               700   /* every change of the player state */
#define FFP_MSG_SUBTITLE_TEXT               800   /* obj: text (empty clears), freed with av_free */
#define FFP_MSG_ACCURATE_SEEK_COMPLETE      900   /* param1 position in ms where it ended, or 0 */
#define FFP_MSG_FRAME_IMAGE_STATE           1000  /* frame-snapshot progress and errors */

/* Requests: consumed by the pump, never handed to the host. */
#define FFP_REQ_START                       20001
#define FFP_REQ_PAUSE                       20002
#define FFP_REQ_SEEK                        20003 /* param1 target ms */

/* Releases a message's object. Called on whichever thread drops or consumes
   the message; must not take the player mutex. */
typedef void (*PlayerMessageFreeFunc)(void *obj);

typedef struct PlayerMessage {
    int what;
    int param1;
    int param2;
    void *obj;                      /* owned by the message */
    PlayerMessageFreeFunc free_l;   /* releases obj; NULL when obj is NULL */
    struct PlayerMessage *next;     /* queue link; meaningless once taken out */
} PlayerMessage;

/* Embedded in FFPlayer. All fields are guarded by mutex. */
typedef struct PlayerMessageQueue {
    PlayerMessage *first;
    PlayerMessage *last;
    int count;
    int abort_requested;            /* set: nothing is queued and get answers -1 */
    SDL_Mutex *mutex;
    SDL_Cond *cond;                 /* signalled by put and abort */
    PlayerMessage *recycle_list;    /* free nodes, obj always NULL */
    int recycle_count;              /* nodes reused from recycle_list */
    int alloc_count;                /* nodes allocated */
} PlayerMessageQueue;

/* Zeroes q, makes its mutex and condition and leaves it aborted, so nothing
   can be posted before the first prepare. FFP_ERR_SETUP (q cleaned up) when
   the mutex or the condition cannot be made. */
int ffp_msg_queue_init(PlayerMessageQueue *q);
/* Drops every message (releasing its object), frees every node and the
   mutex and condition. Nothing may use q afterwards; a zeroed q is fine. */
void ffp_msg_queue_destroy(PlayerMessageQueue *q);

/* Copies *msg into the queue (next is ignored). On an aborted queue, or when
   no node can be had, the message is dropped and its object released.
   Returns 0 when queued, FFP_ERR_FAILED when dropped. */
int ffp_msg_queue_put(PlayerMessageQueue *q, const PlayerMessage *msg);
/* Takes the first message into *msg; ownership of its object moves to the
   caller. 1 a message, 0 none and not blocking, FFP_ERR_FAILED aborted (also
   when aborted while waiting). A blocking get waits until one of the two. */
int ffp_msg_queue_get(PlayerMessageQueue *q, PlayerMessage *msg, int block);
/* Unless aborted, drops every queued message with code what. */
void ffp_msg_queue_remove(PlayerMessageQueue *q, int what);
/* Drops every queued message (releasing its object); the abort flag stays. */
void ffp_msg_queue_flush(PlayerMessageQueue *q);
/* Restarts an aborted queue for a new prepare: drops what is left from before
   (so stale answers of an earlier session never reach the new one), clears
   the abort flag and queues FFP_MSG_FLUSH. */
void ffp_msg_queue_start(PlayerMessageQueue *q);
/* Sets the abort flag and wakes a blocked get. */
void ffp_msg_queue_abort(PlayerMessageQueue *q);
/* Number of queued messages with code what (any code when what < 0). */
int ffp_msg_queue_count(PlayerMessageQueue *q, int what);

/* Releases msg->obj with msg->free_l and clears both. NULL-safe. */
void ffp_msg_release_obj(PlayerMessage *msg);

#ifdef __cplusplus
}
#endif

#endif
