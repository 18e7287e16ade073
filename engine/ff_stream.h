/*
 * Opening and closing the parts of a playback session: one stream's decoder
 * (with the audio output for an audio stream), and the whole session.
 *
 * Threads: stream_component_open runs on "ff_read" (after probing) or on the
 * player API thread (stream selection); stream_component_close on either;
 * stream_close on the player API thread only. None of them takes the player
 * mutex; stream_close may run with it held, because no thread it joins ever
 * takes it.
 *
 * Close order: "ff_read" first (nothing puts packets any more), then each
 * decoder while its stream closes, then the input, then "ff_vout".
 */
#ifndef KX_ENGINE_FF_STREAM_H
#define KX_ENGINE_FF_STREAM_H

#include <stdint.h>

#include <functional>

struct AudioParams;
struct FFPlayer;
struct SDL_AudioSpec;

extern "C" {

/* Opens the decoder of stream stream_index of the session's input and starts
   its thread: 0; -1 for a bad index, an audio output failure or no video
   node; -12 without memory or thread; -22 with no decoder; else the
   framework's error. */
int stream_component_open(FFPlayer *ffp, int stream_index);
/* Stops and frees the decoder of that stream; a bad index does nothing. */
void stream_component_close(FFPlayer *ffp, int stream_index);
/* Stops every thread of the session, closes its streams and input, frees it
   and clears ffp->is. No session: nothing. */
void stream_close(FFPlayer *ffp);

}  // extern "C"

namespace ffp {

// Opens ffp->aout for the wanted layout (a channel mask, 0 when unknown),
// channel count and rate, retrying fewer channels and then the fallback
// rates, and fills *target from what the output accepted. The obtained
// buffer size in bytes, or -1 (also on an abort of the session, without a
// warning line). The fill callback gets ffp as its userdata.
int audio_open(FFPlayer *ffp, uint64_t wanted_layout, int wanted_channels, int wanted_rate,
               AudioParams *target);

// The read thread, once its streams are open without a video stream: frees
// the video node an earlier session left or that the prepare made early
// ("async-init-decoder"), once the prepare is done with it (it may still be
// making it). Nothing when the session aborts first: the node then stays
// for the next prepare or the player's end.
void release_unused_video_node(FFPlayer *ffp);

}  // namespace ffp

#endif
