/*
 * The player API: what the host (the Android binding) calls.
 *
 * A ZuqPlayer is reference counted: creation gives one reference, every
 * caller keeps one for the length of its call, and the message thread holds
 * one from zuqmp_prepare_async until it ends. The player is freed when the
 * last reference goes, on whichever thread drops it.
 *
 * Results: 0 success, FFP_ERR_STATE (-3) wrong state, FFP_ERR_NOMEM (-2)
 * allocation failure, FFP_ERR_FAILED (-1) a missing player or argument,
 * other negatives from the engine (engine/ff_error.h).
 */
#ifndef KX_ENGINE_ZUQPLAYER_H
#define KX_ENGINE_ZUQPLAYER_H

#include <stddef.h>
#include <stdint.h>

#include "engine/ff_error.h"
#include "engine/ff_msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUQMP_VERSION "v1.2.14-3-ga1cbfdb"

/* Player states (zuqmp_get_state). */
#define MP_STATE_IDLE               0  /* created */
#define MP_STATE_INITIALIZED        1  /* data source set */
#define MP_STATE_ASYNC_PREPARING    2  /* prepare running */
#define MP_STATE_PREPARED           3  /* streams open (playing when "start-on-prepared" is 1) */
#define MP_STATE_STARTED            4
#define MP_STATE_PAUSED             5
#define MP_STATE_COMPLETED          6
#define MP_STATE_STOPPED            7  /* may be prepared again */
#define MP_STATE_ERROR              8  /* the engine's prepare failed; only release helps */
#define MP_STATE_END                9  /* never entered */

typedef struct ZuqPlayer ZuqPlayer;
struct MediaMeta;

/*
 * The host's message loop. Runs on "ff_msg_loop" holding the reference that
 * zuqmp_prepare_async took for it: it calls zuqmp_get_msg(mp, &msg, 1) until
 * the result is negative, releases each returned message's object
 * (ffp_msg_release_obj), and drops its reference (zuqmp_dec_ref_p) before it
 * returns. It may be the last holder: the player is then freed on this
 * thread, and the thread's own record is released when the thread ends.
 */
typedef int (*MessageLoopFunc)(void *mp);

/* The host's callback for application events of every player: opaque is the
   player's inject opaque. Runs on framework and IO threads, possibly several
   at once, with no engine lock held. */
typedef int (*InjectCallback)(void *opaque, int what, void *data, size_t size);

/* Process-wide. */
void zuqmp_global_init(void);
void zuqmp_global_uninit(void);
void zuqmp_global_set_log_report(int use_report);
/* Android priority: 8 and above quiet, 2 and below everything. */
void zuqmp_global_set_log_level(int android_priority);
void zuqmp_global_set_inject_callback(InjectCallback cb);
const char *zuqmp_version(void);
void zuqmp_io_stat_register(void (*cb)(void));
void zuqmp_io_stat_complete_register(void (*cb)(void));

/* Life cycle. NULL when the player or its engine context cannot be made. */
ZuqPlayer *zuqmp_create(MessageLoopFunc msg_loop);
void zuqmp_inc_ref(ZuqPlayer *mp);
void zuqmp_dec_ref(ZuqPlayer *mp);
/* NULL-safe; clears *pmp. */
void zuqmp_dec_ref_p(ZuqPlayer **pmp);

/* Transport. */
int zuqmp_set_data_source(ZuqPlayer *mp, const char *url);     /* state 0 */
int zuqmp_prepare_async(ZuqPlayer *mp);                        /* states 1, 7 */
int zuqmp_start(ZuqPlayer *mp);                                /* states 3-6 */
int zuqmp_pause(ZuqPlayer *mp);                                /* states 3-6 */
int zuqmp_stop(ZuqPlayer *mp);                                 /* states 2-7 */
int zuqmp_seek_to(ZuqPlayer *mp, long msec);                   /* states 3-6 */
/* The same with the player mutex already held by the caller. */
int zuqmp_seek_to_l(ZuqPlayer *mp, long msec);
/* Stops and closes the session (takes the player mutex). */
void zuqmp_shutdown(ZuqPlayer *mp);
/* The same with the player mutex already held by the caller. */
void zuqmp_shutdown_l(ZuqPlayer *mp);

/* State and position. */
int zuqmp_is_playing(ZuqPlayer *mp);
/* The state; MP_STATE_ERROR for a missing player. */
int zuqmp_get_state(ZuqPlayer *mp);
long zuqmp_get_current_position(ZuqPlayer *mp);
long zuqmp_get_duration(ZuqPlayer *mp);
long zuqmp_get_playable_duration(ZuqPlayer *mp);
void zuqmp_set_loop(ZuqPlayer *mp, int loop);
int zuqmp_get_loop(ZuqPlayer *mp);

/* The host's handle for this player. set returns the previous one. */
void *zuqmp_get_weak_thiz(ZuqPlayer *mp);
void *zuqmp_set_weak_thiz(ZuqPlayer *mp, void *weak_thiz);

/*
 * The pump, for the message loop only. Performs start, pause and seek
 * requests itself and returns every other message: 1 a message in *msg
 * (whose object the caller now owns), 0 none (block 0 only), FFP_ERR_FAILED
 * the queue was aborted (zuqmp_stop, shutdown) or mp/msg is missing.
 */
int zuqmp_get_msg(ZuqPlayer *mp, PlayerMessage *msg, int block);

/* Forwarding to the engine. */
void *zuqmp_set_inject_opaque(ZuqPlayer *mp, void *opaque);
void *zuqmp_set_zuqio_inject_opaque(ZuqPlayer *mp, void *opaque);
void zuqmp_set_frame_at_time(ZuqPlayer *mp, const char *path, int64_t start_ms, int64_t end_ms,
                             int num, int definition);
/* The option store's result: 0, a framework error, or AVERROR(EINVAL) for an
   unknown category or an engine-only key ("zuqapplication", "zuqiomanager"). */
int zuqmp_set_option(ZuqPlayer *mp, int category, const char *name, const char *value);
int zuqmp_set_option_int(ZuqPlayer *mp, int category, const char *name, int64_t value);
int zuqmp_get_video_codec_info(ZuqPlayer *mp, char **out);
int zuqmp_get_audio_codec_info(ZuqPlayer *mp, char **out);
void zuqmp_set_playback_rate(ZuqPlayer *mp, float rate);
void zuqmp_set_playback_volume(ZuqPlayer *mp, float volume);
int zuqmp_set_stream_selected(ZuqPlayer *mp, int stream, int selected);
float zuqmp_get_property_float(ZuqPlayer *mp, int id, float dflt);
void zuqmp_set_property_float(ZuqPlayer *mp, int id, float value);
int64_t zuqmp_get_property_int64(ZuqPlayer *mp, int id, int64_t dflt);
void zuqmp_set_property_int64(ZuqPlayer *mp, int id, int64_t value);
struct MediaMeta *zuqmp_get_meta_l(ZuqPlayer *mp);

#ifdef __cplusplus
}
#endif

#endif
