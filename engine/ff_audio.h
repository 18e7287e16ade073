/*
 * The audio path of a session: the fill callback that the audio output's
 * writer thread pulls, the decode step that turns the next decoded frame
 * into output bytes (resampling, drift correction against another master
 * clock, tempo change) and the drift rule itself.
 *
 * Threads: everything here runs on the audio output's writer thread while
 * the audio stream is open. It is the only reader of sample_frames and the
 * only writer of audio_clk, audio_clock, audio_buf, the resampler and the
 * tempo processor. The player API thread only sets the rate and volume
 * flags (release) that the callback takes (acquire).
 */
#ifndef KX_ENGINE_FF_AUDIO_H
#define KX_ENGINE_FF_AUDIO_H

#include <stdint.h>

struct FFPlayer;

/* Bytes of one block of silence, cut down to whole sample frames. */
#define FFP_AUDIO_SILENCE_BLOCK_BYTES 512
/* With "sync-av-start", audio is held back this long at most (ms after the
   video decoder started) for the first picture. */
#define FFP_AUDIO_FIRST_VIDEO_WAIT_MS 2000
/* Drift measurements averaged before the first correction. */
#define FFP_AUDIO_DIFF_AVG_NB 20
/* A correction changes a frame's sample count by at most this (percent). */
#define FFP_AUDIO_SAMPLE_CORRECTION_PERCENT_MAX 10
/* Poll step of the render wait (ms). */
#define FFP_AUDIO_RENDER_WAIT_STEP_MS 20

extern "C" {

/*
 * The audio spec's fill callback; opaque is the FFPlayer. Writes exactly
 * len bytes of signed 16-bit interleaved samples in the output's format:
 * decoded audio at the session's volume, or zeros when there is nothing to
 * play. Sets the audio clock from what it has handed out and posts the
 * first-audio (403), first-decoded (405) and seek-render (411) messages.
 * May block on the sample ring while the decoder is behind, and in the
 * render wait; both end when audio_packets is aborted.
 */
void ffp_audio_fill_callback(void *opaque, uint8_t *stream, int len);

/*
 * Makes the next block of output bytes in is->audio_buf from the next
 * decoded frame of the current serial: the number of bytes, or a negative
 * value for a block of silence (paused, stepping, waiting for the first
 * picture, an aborted ring, a frame without rate or channels). A frame that
 * cannot be converted to the output's format gives silence as long as the
 * frame (audio_buf NULL, the size returned); a frame's own bytes are handed
 * out only when it is in the output's format, layout and rate. Writer
 * thread only.
 */
int audio_decode_frame(FFPlayer *ffp);

/*
 * The sample count a frame of nb_samples should be played with so that the
 * audio clock follows the master clock when that is not audio: nb_samples
 * until FFP_AUDIO_DIFF_AVG_NB differences have been averaged or while the
 * average stays under audio_diff_threshold, else nb_samples + the
 * difference in samples, within +/-10 %. A difference of 100 s or more (or
 * none) starts the averaging again. Writer thread only.
 */
int synchronize_audio(FFPlayer *ffp, int nb_samples);

/*
 * The "sync-av-start" hold is over (the first picture is queued): when the
 * fill callback handed out silence for it, the output drops what it still
 * holds of that silence, so that the sound starts with the picture rather
 * than behind the output's buffer. Any thread; never blocks. The fill
 * callback makes the same check once the hold has ended by itself.
 */
void ffp_audio_hold_ended(FFPlayer *ffp);

}  // extern "C"

#endif
