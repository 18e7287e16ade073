/*
 * Buffering control: while the packet queues are nearly empty the output
 * stops (a buffering phase), and it runs again once the cached media reach
 * the current high-water mark.
 *
 * Threads: ffp_toggle_buffering is called by the read thread, the decoders
 * (their indicator queue ran dry) and the player API thread; play_mutex
 * makes the check-and-set of buffering_on and the pause update atomic with
 * respect to pause and start. ffp_check_buffering_l runs on "ff_read" only,
 * without the player mutex: it reads queue counters and the statistics'
 * cache figures as momentary values (all of them relaxed atomics).
 *
 * Hosts rely on these, so they stay: the posted percentage may exceed 100
 * (the cached amount is not capped at the mark), and a phase that began
 * while a seek was pending ends with FFP_MSG_BUFFERING_END (1, 0).
 */
#ifndef KX_ENGINE_FF_BUFFERING_H
#define KX_ENGINE_FF_BUFFERING_H

struct FFPlayer;

extern "C" {

/* Starts (start non-zero) or ends a phase; play_mutex held by the caller.
   Nothing with "packet-buffering" 0 or when the phase is already so. */
void ffp_toggle_buffering_l(FFPlayer *ffp, int start);
/* ffp_toggle_buffering_l under the session's play_mutex. No session: nothing. */
void ffp_toggle_buffering(FFPlayer *ffp, int start);
/* Computes and posts the fill level; when it reaches the high-water mark
   and the queues hold enough packets, raises the mark and ends the phase. */
void ffp_check_buffering_l(FFPlayer *ffp);

}  // extern "C"

struct PlaybackSession;

namespace ffp {

/* Points the session's buffer indicator at the audio queue when an audio
   stream is open, else at the video queue when a video stream is, else at
   none, and marks the queues to match. Called after a stream opens or
   closes: an indicator left on a closed stream's queue would never fill
   again and keep every later buffering phase from ending. */
void choose_buffer_indicator(PlaybackSession *is);

/* Whether a check now would end the phase: the fill level reaches the
   current high-water mark and the queues hold enough packets, as
   ffp_check_buffering_l judges them; nothing is posted or changed. */
bool buffering_phase_may_end(FFPlayer *ffp);

}  // namespace ffp

#endif
