/*
 * The video path: picture queueing on the video decoder thread, and the
 * refresh thread ("ff_vout") that shows each queued picture when the master
 * clock says so, drops late ones, retires subtitles and posts the subtitle
 * texts and the first-picture and seek-render messages.
 *
 * Threads: queue_picture runs on the video decoder thread (the software
 * loop or the MediaCodec node's output loop); video_refresh_thread and
 * display_current_picture on "ff_vout". They meet only in picture_frames
 * (its mutex and condition) and in video_clk, which "ff_vout" sets under
 * the picture ring's mutex.
 */
#ifndef KX_ENGINE_FF_VIDEO_H
#define KX_ENGINE_FF_VIDEO_H

#include <stddef.h>
#include <stdint.h>

struct AVFrame;
struct FFPlayer;
struct QueuedFrame;

/* Longest sleep of the refresh thread between turns, seconds. */
#define FFP_REFRESH_PERIOD_S 0.01
/* Bounds of the sync threshold, seconds; the upper one is also the largest
   lag before the frame timer is reset to now. */
#define FFP_AV_SYNC_THRESHOLD_MIN_S 0.04
#define FFP_AV_SYNC_THRESHOLD_MAX_S 0.1
/* A frame delay above this (seconds) adds a late video clock's lead instead
   of doubling. */
#define FFP_AV_SYNC_FRAMEDUP_THRESHOLD_S 0.15
/* Bytes of the text block of a subtitle message (text and its NUL). */
#define FFP_SUBTITLE_TEXT_BLOCK 4096

extern "C" {

/* Thread function of "ff_vout"; arg is the FFPlayer. Returns 0 once the
   session is aborted. */
int video_refresh_thread(void *arg);

/*
 * Queues a decoded picture for display (video decoder thread). pts and
 * duration in seconds (pts NaN without a timestamp), pos the byte position
 * (-1 unknown), serial the packet serial it was decoded from.
 * 1 when an accurate seek dropped it; 0 when it was queued, or skipped
 * because no overlay could be made or filled; -1 once the picture ring or
 * the video packet queue is aborted (the caller's loop ends).
 */
int queue_picture(FFPlayer *ffp, AVFrame *src_frame, double pts, double duration, int64_t pos, int serial);
/* The exported form of queue_picture, for the MediaCodec node. */
int ffp_queue_picture(FFPlayer *ffp, AVFrame *src_frame, double pts, double duration, int64_t pos, int serial);

/* Shows the picture at the read index of picture_frames ("ff_vout"):
   subtitle text, the render wait, the output's display, the output rate and
   the first-picture and seek-render messages. Nothing without a video
   stream or an overlay in that slot. */
void display_current_picture(FFPlayer *ffp);

}  // extern "C"

namespace ffp {

/*
 * How long the picture `vp` stays on screen before `next` by their
 * timestamps: next.pts - vp.pts, or vp's own duration when that difference
 * is NaN, not positive or above max_frame_duration; 0 when the two are of
 * different serials. Seconds.
 */
double frame_nominal_duration(const QueuedFrame *vp, const QueuedFrame *next, double max_frame_duration);

/*
 * The delay before the next picture, from its nominal duration `delay` and
 * diff = video clock - master clock (NaN when unknown or when video is the
 * master), both in stream seconds, and the speed at which stream time
 * passes (the playback rate; 1 by default). Within the no-sync distance: a
 * video clock behind by the sync threshold or more shortens the delay (not
 * below 0); one ahead by as much lengthens it by diff when the delay is
 * above the duplication threshold, else doubles it. The delay, the
 * difference and the duplication threshold are taken in time (stream
 * seconds / speed); the sync threshold is the nominal duration within its
 * bounds, also as time, so a slower rate does not widen what passes for in
 * sync. Seconds of time.
 */
double video_target_delay(double delay, double diff, double speed = 1.0);

/*
 * The text of an ASS event (the decoder's rectangle text) into dst of
 * dst_size bytes, NUL-terminated. Both event forms are taken: "Dialogue:
 * Layer,Start,End,Style,Name,MarginL,MarginR,MarginV,Effect,Text" (nine
 * fields before the text) and the decoders' "ReadOrder,Layer,Style,Name,
 * MarginL,MarginR,MarginV,Effect,Text" (eight). Each backslash-N becomes a
 * line feed; a line feed at the very end is dropped; the text is cut to
 * dst_size - 1 bytes, never inside a UTF-8 sequence. A missing separator or
 * a NULL event gives "". Returns the length of the text.
 */
size_t ass_event_text(const char *ass, char *dst, size_t dst_size);

/* Plain text into dst of dst_size bytes, NUL-terminated, cut to dst_size - 1
   bytes, never inside a UTF-8 sequence. NULL gives "". Returns its length. */
size_t bounded_text(const char *text, char *dst, size_t dst_size);

}  // namespace ffp

#endif
