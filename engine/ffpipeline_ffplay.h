/*
 * The software pipeline: video decoded by the framework on "ff_video_dec",
 * no audio output of its own.
 *
 * It is the pipeline of hosts that bring no platform: a prepare with it
 * alone fails with -1 because it makes no audio output (the Android build
 * always installs its own pipeline; tests and the command-line player use the
 * headless one).
 */
#ifndef KX_ENGINE_FFPIPELINE_FFPLAY_H
#define KX_ENGINE_FFPIPELINE_FFPLAY_H

#include "engine/ff_pipeline.h"
#include "platform/sdl_object_kind.h"

extern "C" {

/* Kind of the software pipeline, named "ffpipeline_ffplay". */
extern const SDL_ObjectKind ffpipeline_ffplay_kind;

/* The software pipeline for ffp (kept in its opaque); NULL when memory
   cannot be had. */
FFPipeline *ffpipeline_create_from_ffplay(FFPlayer *ffp);

}  // extern "C"

#endif
