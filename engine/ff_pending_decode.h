/*
 * Engine functions that the session's threads and the pipeline call but
 * whose modules are not built yet: the codec info setters and the
 * statistics refresh.
 * ff_pending_decode.cpp holds the least bodies that keep a session's
 * lifecycle real (threads that start and end, queues that are drained);
 * each module's own header and source replace a declaration and its body
 * here when it is built.
 */
#ifndef KX_ENGINE_FF_PENDING_DECODE_H
#define KX_ENGINE_FF_PENDING_DECODE_H

#include <stdint.h>

// The audio fill callback and the tempo processor have their own modules;
// included for the callers that found them here.
#include "engine/ff_audio.h"
#include "engine/ff_soundtouch.h"

// Picture queueing and the refresh thread have their own module; included
// for the callers that found them here.
#include "engine/ff_video.h"

// The decoder threads and the accurate seek have their own module;
// included for the callers that found them here.
#include "engine/ff_decoder.h"

struct AVFrame;
struct FFPlayer;

extern "C" {

/* Store "<module>, <codec>" as the video, audio or subtitle codec info (NULL
   as ""). */
void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec);
void ffp_set_audio_codec_info(FFPlayer *ffp, const char *module, const char *codec);
void ffp_set_subtitle_codec_info(FFPlayer *ffp, const char *module, const char *codec);

/* Refresh the cache figures of the audio or the video track (decoder
   threads). */
void ffp_audio_statistic_l(FFPlayer *ffp);
void ffp_video_statistic_l(FFPlayer *ffp);

/* Refreshes the statistics from the session's queues (read thread, no
   lock): the cache figures of each open track. */
void ffp_statistic_l(FFPlayer *ffp);

}  // extern "C"

#endif
