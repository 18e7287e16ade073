/*
 * The decoder threads of a playback session and the accurate seek.
 *
 * "ff_audio_dec", "ff_subtitle_dec" and "ff_video_dec" each take the packets
 * of one stream's PacketQueue, decode them with the framework and put the
 * results into that stream's frame ring. "ff_video_dec" runs the pipeline's
 * video node, whose software form is ffp_video_thread. All software decoding
 * goes through decode_next_frame, which keeps the serial rules: a decoder
 * decodes only packets of its queue's current serial, and the flush packet
 * flushes the codec, so nothing from before a seek comes out after it.
 *
 * Accurate seek: after a seek the audio side (in the audio thread) and the
 * video side (at the start of queue_picture) drop decoded data until they
 * reach the target, wait for each other, and the side that finishes last
 * posts the one FFP_MSG_ACCURATE_SEEK_COMPLETE with its position. A side
 * whose stream ends short of the target is done at its end and holds the
 * other side no longer; the video loop (the software one, and the
 * MediaCodec node's) then shows the last picture it dropped.
 */
#ifndef KX_ENGINE_FF_DECODER_H
#define KX_ENGINE_FF_DECODER_H

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavutil/frame.h"
#include "libavutil/rational.h"
}

#include <stdint.h>

#include "engine/ff_snapshot.h"

struct FFPlayer;
struct StreamDecoder;

/* One side does not run further ahead of the other than this while both
   drop, microseconds. */
#define FFP_ACCURATE_SEEK_GAP_US 100000
/* Poll step of a side waiting for the other, milliseconds. */
#define FFP_ACCURATE_SEEK_POLL_MS 20
/* Attempts at saving one snapshot picture. */
#define FFP_SNAPSHOT_ATTEMPTS 4

extern "C" {

/*
 * The next frame (or, for a subtitle decoder, subtitle into sub) of d's
 * stream. 1 produced; 0 the decoder reached the end of its stream (finished
 * is then the packet serial); -1 the queue was aborted. Packets of the
 * serial the decoder is finished at are dropped unseen, with or without
 * "packet-buffering". Blocks on the packet queue. The decoder's own thread
 * only.
 */
int decode_next_frame(FFPlayer *ffp, StreamDecoder *d, AVFrame *frame, AVSubtitle *sub);

/* Thread functions; arg is the FFPlayer. Each ends once its packet queue
   (or its frame ring's) is aborted. The audio thread returns -12 when no
   frame can be had, else 0; the video thread returns the node's result (0
   without a node). */
int audio_decode_thread(void *arg);
int video_decode_thread(void *arg);
int subtitle_decode_thread(void *arg);

/* The software video decode loop ("ff_video_dec", through the software
   node's run slot or a MediaCodec node without a codec). -12 when no frame
   can be had, else 0. Returns when the session aborts or queue_picture
   fails; in snapshot mode it decodes on to the stream's end after the
   request, so that the session completes. */
int ffp_video_thread(FFPlayer *ffp);

/*
 * The video side of an accurate seek, called by queue_picture before a
 * picture is queued: 1 drops the picture, 0 lets it through. Does nothing
 * (0) unless "enable-accurate-seek" is set, the video side is pending and
 * no seek is pending; a picture of an older serial than the video queue's
 * (decoded before the seek's flush) passes untouched. pts in seconds, NaN
 * without one. May wait up to
 * "accurate-seek-timeout" for the audio side; the wait ends at once when
 * the session or either stream's packet queue is aborted.
 */
int ffp_accurate_seek_video(FFPlayer *ffp, double pts);

}  // extern "C"

struct PlaybackSession;

namespace ffp {

/*
 * Arms both sides of an accurate seek for the seek just made (read thread):
 * each open stream's side is pending, the drop counts and the time-out start
 * again, and a side still waiting for the other is woken.
 */
void accurate_seek_arm(PlaybackSession *is);

/*
 * The end of stream rule of every decoder, the software ones and the
 * MediaCodec node alike: d has given out its last frame of its packet
 * serial, and is finished there (the read thread then sees the end). A side
 * of an accurate seek still dropping for that serial is done at once and,
 * when it is the last side, reports the target. Called by the thread that
 * takes d's output, once that frame is out; takes accurate_seek_mutex, and
 * does not wait for the other side.
 */
void decoder_reached_end(FFPlayer *ffp, StreamDecoder *d);

/*
 * The audio side of an accurate seek for one decoded audio frame (audio
 * thread): 1 drops the frame, 0 lets it through. Same conditions and waits
 * as the video side. frame_time in seconds (NaN without a pts), duration
 * the frame's length in seconds.
 */
int accurate_seek_audio(FFPlayer *ffp, double frame_time, double duration);

/*
 * The early frame drop of the software video loop for one decoded picture
 * of pts seconds (NaN without one), against master_clock seconds: true
 * drops it. Counts decoded and dropped pictures in the statistics while
 * "framedrop" is in effect. Video decoder thread.
 */
bool video_early_drop(FFPlayer *ffp, double pts, double master_clock);

/* Saves one snapshot picture; 0 on success (the callee lowers the
   request's count; it leaves it when the encoder gave no packet), non-zero
   on failure. */
typedef int (*ConvertImageFunc)(FFPlayer *ffp, AVFrame *frame, int64_t pts_ms, int width, int height);

/* Where the snapshot mode is within a request. */
struct SnapshotCursor {
    int64_t target_ms = 0;  // time the next picture must reach
    int saved = 0;          // pictures saved so far, over every request
    int serial = -1;        // the request the target belongs to
};

/* Results of snapshot_frame. */
enum {
    FFP_SNAPSHOT_MORE = 0,  // go on with the next frame
    FFP_SNAPSHOT_END = 1,   // the request is complete, or a picture failed:
                            // no later frame is wanted until a newer request
};

/*
 * One decoded frame in snapshot mode: skipped without a request, without a
 * pts or before the current target; else saved with convert, up to
 * FFP_SNAPSHOT_ATTEMPTS attempts, after whose last failure
 * FFP_MSG_FRAME_IMAGE_STATE (0, failing result) is posted and the request
 * ends. A save that left the count (no packet) keeps the target, so the
 * next frame at or after it is tried. A request newer than the cursor's
 * starts again at its own start time. Once the cursor's request is over,
 * every frame gives FFP_SNAPSHOT_END again until a newer one comes. tb is
 * the stream's time base. Video decoder thread; holds img_info_mutex while
 * it looks at the request and while convert runs.
 */
int snapshot_frame(FFPlayer *ffp, SnapshotCursor *cursor, AVFrame *frame, AVRational tb, ConvertImageFunc convert);

}  // namespace ffp

#endif
