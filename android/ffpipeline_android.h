/*
 * The Android pipeline ("ffpipeline_android_media"): for the engine it picks
 * the video decoder node (MediaCodec or software) and the audio output
 * (AudioTrack, or OpenSL ES with the player option "opensles"); for the
 * MediaCodec node it keeps what the host gave: the current Surface with its
 * changed flag, the codec select callback and the stereo volume.
 *
 * Concurrency: surface_mutex (ffpipeline_lock_surface) guards the Surface
 * reference and its changed flag between the host thread that sets a Surface
 * and the decoder node that takes it; it is a leaf lock, released before the
 * node takes its codec mutex. The volumes and the select callback are written
 * under the player mutex and read by engine threads without it (atomics).
 *
 * Every function but the two lock functions checks its pipeline first: a
 * missing pipeline, opaque or kind logs "<kind>.<function>: invalid
 * pipeline", another kind of pipeline "<kind>.<function>: unsupported
 * method", and the function returns its failure value.
 */
#ifndef KX_ANDROID_FFPIPELINE_ANDROID_H
#define KX_ANDROID_FFPIPELINE_ANDROID_H

#include <jni.h>
#include <stdbool.h>

#include "engine/ff_pipeline.h"

struct SDL_Vout;

extern "C" {

/* What the MediaCodec node asks the host about the codec to create (it lives
   in the node's state). */
typedef struct MediaCodecSelectInfo {
    char mime_type[128];   /* e.g. "video/avc" */
    int profile;
    int level;
    char codec_name[128];  /* empty until a select callback fills it */
} MediaCodecSelectInfo;

/* Fills info->codec_name and returns non-zero, or returns 0 when no codec was
   chosen. Runs on the thread that creates the decoder node (the read
   thread). */
typedef int (*MediaCodecSelectCallback)(void *opaque, MediaCodecSelectInfo *info);

/* The record every Android pipeline points to. */
extern const SDL_ObjectKind ffpipeline_android_kind;

/* A pipeline for ffp with its five slots, no Surface and both volumes 1.0;
   NULL (nothing left) when memory or its mutex cannot be had. */
FFPipeline *ffpipeline_create_from_android(FFPlayer *ffp);

/* The surface lock; like every function here they do nothing (logged) for
   a pipeline that is not an Android one. */
void ffpipeline_lock_surface(FFPipeline *pipeline);
void ffpipeline_unlock_surface(FFPipeline *pipeline);
/* A new global reference to the current Surface (the caller deletes it), or
   NULL when there is none. The _l form expects the surface lock held. */
jobject ffpipeline_get_surface_as_global_ref_l(JNIEnv *env, FFPipeline *pipeline);
jobject ffpipeline_get_surface_as_global_ref(JNIEnv *env, FFPipeline *pipeline);

/* The player's video output (not owned). */
void ffpipeline_set_vout(FFPipeline *pipeline, struct SDL_Vout *vout);

/* Makes surface (or none) the current Surface: 0, -1 for a bad pipeline.
   The same Java object again (also through another reference) changes
   nothing; any other change makes the output let go of its codec, keeps a
   global reference to the new Surface, drops the old one and raises the
   changed flag. */
int ffpipeline_set_surface(JNIEnv *env, FFPipeline *pipeline, jobject surface);
/* The changed flag; the MediaCodec node clears it when it takes the new
   Surface. Both expect the surface lock held. */
bool ffpipeline_is_surface_need_reconfigure_l(FFPipeline *pipeline);
void ffpipeline_set_surface_need_reconfigure_l(FFPipeline *pipeline, bool need_reconfigure);

void ffpipeline_set_mediacodec_select_callback(FFPipeline *pipeline, MediaCodecSelectCallback callback,
                                               void *opaque);
/* The select callback's answer for info; 0 without a callback or info. */
int ffpipeline_select_mediacodec_l(FFPipeline *pipeline, MediaCodecSelectInfo *info);

/* Keeps the volumes for outputs made later and applies them to the player's
   current audio output. */
void ffpipeline_set_volume(FFPipeline *pipeline, float left, float right);

}  // extern "C"

#endif
