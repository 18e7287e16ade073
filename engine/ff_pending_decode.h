/*
 * Where the session's threads and the pipeline found the functions of the
 * decoding modules while those were being built; every one now has its own
 * module, included here for the callers that still include this header.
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

// The codec info setters and the statistics refresh have their own module;
// included for the callers that found them here.
#include "engine/ff_properties.h"

#endif
