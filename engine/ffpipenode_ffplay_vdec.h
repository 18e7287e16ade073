/*
 * The software video decoder node: runs the framework decode loop
 * (ffp_video_thread) on "ff_video_dec". It has no flush of its own: the
 * decode loop sees the flush packet and flushes the codec itself.
 */
#ifndef KX_ENGINE_FFPIPENODE_FFPLAY_VDEC_H
#define KX_ENGINE_FFPIPENODE_FFPLAY_VDEC_H

#include "engine/ff_pipeline.h"

extern "C" {

/* The node for ffp's opened video stream. Records the video codec info
   ("avcodec, <decoder name>") and the software decoder kind (1) in the
   statistics. NULL when memory cannot be had. */
FFPipenode *ffpipenode_create_video_decoder_from_ffplay(FFPlayer *ffp);

}  // extern "C"

#endif
