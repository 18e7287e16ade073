/*
 * The MediaCodec video decoder node: an FFPipenode that feeds the video
 * stream's packets to an Android MediaCodec and hands each output buffer to
 * the display as a buffer proxy inside a frame of format 10001, so that no
 * picture is ever copied. Made by the Android pipeline at video stream open,
 * or in two steps with "async-init-decoder" (the codec at prepare, its
 * configuration at stream open). Any failure here leaves the engine to
 * decode in software.
 */
#ifndef KX_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_H
#define KX_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_H

#include "engine/ff_pipeline.h"

struct SDL_Vout;

extern "C" {

/* The node for the session's opened video stream, or NULL (logged) when
   MediaCodec may not or cannot decode it. Read thread. */
FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline,
                                                                  SDL_Vout *vout);

/* First step of the two-step creation: a node holding an unconfigured Java
   codec named by "mediacodec-default-name", or NULL. Prepare, on the
   caller's thread. */
FFPipenode *ffpipenode_init_decoder_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout);

/* Second step, at video stream open: 0 with the codec configured and
   started on the pipeline's Surface; -1 when the stream does not suit the
   early codec or there is no Surface. On -1 the node is left to the caller,
   which frees it. Read thread. */
int ffpipenode_config_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout,
                                              FFPipenode *node);

}  // extern "C"

#endif
