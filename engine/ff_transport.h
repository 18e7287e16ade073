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

#include <stdint.h>

namespace ffp {

/* Seek requests (see PlaybackSession.seek_mutex). A request replaces any
   target still waiting; one made while the read thread seeks runs after
   that seek. Each takes seek_mutex (a leaf lock). */
struct SeekTarget {
    int64_t pos;       // us
    int64_t relative;
    int flags;
    int serial;
};
/* Sets the target and raises seek_requested; the container's seek_msec
   follows at once unless a seek runs (the read thread writes it when it
   takes this one). The caller then wakes the read thread
   (wake_read_thread). */
void seek_request(PlaybackSession *is, int64_t pos, int msec);
/* The loop's seek to 0 at the end of input; nothing when a request waits. */
void seek_request_loop(PlaybackSession *is);
/* Read thread: takes the latest target into *taken and marks it running;
   false when none waits any more (dropped since the thread saw the flag). */
bool seek_take(PlaybackSession *is, SeekTarget *taken);
/* A request at or past the end, which completes playback at once: the
   target still waiting is dropped, and a seek the read thread runs now is
   not reported (seek_done). */
void seek_drop(PlaybackSession *is);
/* Read thread: the seek taken is done; seek_requested is cleared unless a
   newer request is waiting. false when the seek was dropped meanwhile: its
   completion is not reported. */
bool seek_done(PlaybackSession *is, const SeekTarget &taken);
/* A request waits or runs in ffp's session. */
bool seek_pending(const FFPlayer *ffp);

}  // namespace ffp

#endif
