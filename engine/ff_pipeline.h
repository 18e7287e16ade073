/*
 * The pipeline and the decoder node: the two records through which the
 * engine gets its platform parts without knowing the platform.
 *
 * A pipeline makes the audio output and the video decoder node; a node runs
 * the video decoding loop on "ff_video_dec" and drops its decoder state after
 * a seek. Implementations: the software pipeline and node
 * (ffpipeline_ffplay.h, ffpipenode_ffplay_vdec.h), the Android pipeline and
 * the MediaCodec node, and the tests' headless pipeline.
 *
 * Ownership: FFPlayer owns its pipeline (made by the platform's player
 * creation, freed by ffp_destroy) and its node_vdec; both are malloc'd and
 * zeroed again before they are freed. The engine calls the slots only through
 * the dispatchers below, which check the record and the slot: a missing one
 * gives NULL (or -1 where the result is an int), never a crash.
 */
#ifndef KX_ENGINE_FF_PIPELINE_H
#define KX_ENGINE_FF_PIPELINE_H

#include <stddef.h>

#include "platform/sdl_mutex.h"
#include "platform/sdl_object_kind.h"

struct FFPlayer;
struct SDL_Aout;

extern "C" {

typedef struct FFPipeline FFPipeline;
typedef struct FFPipenode FFPipenode;

/*
 * Slots are filled by the creator right after ffpipeline_alloc and do not
 * change afterwards. Every slot may be empty. They all run on the caller's
 * thread with the caller's locks: the player API thread with the player
 * mutex held (prepare), or the read thread without it (stream open).
 */
struct FFPipeline {
    /* Immutable after creation. */
    const SDL_ObjectKind *kind;
    void *opaque;  /* the implementation's state, allocated with the record */

    /* Releases what opaque holds (not opaque itself). Player API thread,
       after every session thread has ended; may block. */
    void (*destroy)(FFPipeline *pipeline);
    /* The node for the session's opened video stream, or NULL. Read thread
       (stream open); may block while a decoder is configured. */
    FFPipenode *(*open_video_decoder)(FFPipeline *pipeline, FFPlayer *ffp);
    /* A new audio output, or NULL. Player API thread, player mutex held
       (prepare); may block briefly. */
    SDL_Aout *(*open_audio_output)(FFPipeline *pipeline, FFPlayer *ffp);
    /* Early node creation before the stream is open ("async-init-decoder").
       Player API thread, player mutex held; may block. */
    FFPipenode *(*init_video_decoder)(FFPipeline *pipeline, FFPlayer *ffp);
    /* Completes an early-made node once the stream is open; 0 means use the
       node. Read thread; may block. */
    int (*config_video_decoder)(FFPipeline *pipeline, FFPlayer *ffp);
};

/*
 * Made by a node's creator through ffpipenode_alloc; freed by
 * ffpipenode_free / ffpipenode_free_p once "ff_video_dec" has ended.
 */
struct FFPipenode {
    /* Created with the node; the implementation's to use. */
    SDL_Mutex *mutex;
    void *opaque;  /* the node's state, allocated with the record */

    /* Releases what opaque holds. The thread freeing the node, after
       run_sync has returned; may block. May be empty. */
    void (*destroy)(FFPipenode *node);
    /* The decode loop: returns when the session aborts (its result is the
       decoder thread's). "ff_video_dec" only; blocks for the whole
       playback. */
    int (*run_sync)(FFPipenode *node);
    /* Drops decoder state after a seek; 0 or a negative error. Read thread
       while run_sync runs on "ff_video_dec"; may block briefly. May be
       empty. */
    int (*flush)(FFPipenode *node);
};

/* Zeroed record with kind and opaque_size zeroed bytes of state (opaque NULL
   for 0); NULL, nothing left allocated, when memory cannot be had. */
FFPipeline *ffpipeline_alloc(const SDL_ObjectKind *kind, size_t opaque_size);
/* Runs destroy when set, frees opaque, zeroes and frees the record; NULL does
   nothing. */
void ffpipeline_free(FFPipeline *pipeline);
/* ffpipeline_free(*pp) and *pp = NULL; a NULL pp does nothing. */
void ffpipeline_free_p(FFPipeline **pp);

/* Dispatchers: the slot's result; NULL (or -1) for a NULL pipeline or an
   empty slot. */
FFPipenode *ffpipeline_open_video_decoder(FFPipeline *pipeline, FFPlayer *ffp);
SDL_Aout *ffpipeline_open_audio_output(FFPipeline *pipeline, FFPlayer *ffp);
FFPipenode *ffpipeline_init_video_decoder(FFPipeline *pipeline, FFPlayer *ffp);
int ffpipeline_config_video_decoder(FFPipeline *pipeline, FFPlayer *ffp);

/* Zeroed record, zeroed opaque of opaque_size bytes (NULL for 0) and a new
   mutex; NULL with everything freed when any of them cannot be had. */
FFPipenode *ffpipenode_alloc(size_t opaque_size);
/* Runs destroy when set, destroys the mutex, frees opaque, zeroes and frees
   the record; NULL does nothing. */
void ffpipenode_free(FFPipenode *node);
/* Frees *pnode and sets it to NULL; a NULL pnode does nothing. */
void ffpipenode_free_p(FFPipenode **pnode);
/* The run_sync slot's result; -1 for a NULL node or an empty slot. */
int ffpipenode_run_sync(FFPipenode *node);
/* The flush slot's result; 0 for a NULL node or an empty slot. */
int ffpipenode_flush(FFPipenode *node);

}  // extern "C"

#endif
