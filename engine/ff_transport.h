/*
 * Pause state of a playback session, shared by the transport calls (start,
 * pause, stop), the read thread's pause at the end of input and the buffering
 * control.
 *
 * Every function here expects the session's play_mutex to be held by the
 * caller (the suffix _l) and takes no other lock; it may call
 * SDL_AoutPauseAudio, which never waits for the audio writer.
 */
#ifndef KX_ENGINE_FF_TRANSPORT_H
#define KX_ENGINE_FF_TRANSPORT_H

struct FFPlayer;
struct PlaybackSession;

extern "C" {

/* Refreshes the statistics' play time from the container, then pauses when
   no single step runs and a pause or buffering is asked for, else resumes. */
void stream_update_pause_l(FFPlayer *ffp);
/* Pauses (1) or resumes (0) the clocks and the audio output; resuming moves
   the video frame timer on by the time spent paused. */
void stream_toggle_pause_l(FFPlayer *ffp, int pause_on);
/* The user's pause, also taken by the read thread at the end of input:
   pause asked, no resume after buffering, single step ended. */
void stream_pause_requested_l(FFPlayer *ffp);

/* Ends a session's playback without touching the message queue: abort set
   (the threads poll it), the pause of ffp_pause_l taken under play_mutex,
   and the waits of an accurate seek released. Player mutex held, play_mutex
   not. The session stays allocated for stream_close. */
void stream_stop_session_l(FFPlayer *ffp);

}  // extern "C"

#endif
