/*
 * Playback figures by property id, the per-track cache statistics, the codec
 * info texts and stream selection during playback.
 *
 * The property getters and setters and ffp_set_stream_selected are declared
 * with the rest of the player's calls in ff_player.h; they run on the player
 * API thread with the player mutex held and accept a NULL ffp.
 *
 * Most figures live in FFPlayer's statistics block, written by the engine's
 * threads and the event handlers at any time (relaxed atomics); the cache
 * figures of a track are computed here from its packet queue, read under the
 * queue's lock so that bytes, packets and duration belong together.
 */
#ifndef KX_ENGINE_FF_PROPERTIES_H
#define KX_ENGINE_FF_PROPERTIES_H

#include <stdint.h>

struct AVStream;
struct FFPlayer;
struct PacketQueue;
struct TrackCacheStatistic;

/* Float properties. */
#define FFP_PROPERTY_DECODE_FPS                 10001  // video frames decoded per second
#define FFP_PROPERTY_OUTPUT_FPS                 10002  // video frames shown per second
#define FFP_PROPERTY_PLAYBACK_RATE              10003  // also set
#define FFP_PROPERTY_AV_DELAY                   10004  // s
#define FFP_PROPERTY_AV_DIFF                    10005  // s
#define FFP_PROPERTY_PLAYBACK_VOLUME            10006  // also set
#define FFP_PROPERTY_DROP_FRAME_RATE            10007

/* Integer properties. */
#define FFP_PROPERTY_VIDEO_STREAM               20001  // open stream index, -1 none; dflt without a session
#define FFP_PROPERTY_AUDIO_STREAM               20002
#define FFP_PROPERTY_VIDEO_DECODER_KIND         20003  // 0 none yet, 1 software, 2 MediaCodec
#define FFP_PROPERTY_AUDIO_DECODER_KIND         20004  // always 1: audio is decoded in software
#define FFP_PROPERTY_VIDEO_CACHED_MS            20005
#define FFP_PROPERTY_AUDIO_CACHED_MS            20006
#define FFP_PROPERTY_VIDEO_CACHED_BYTES         20007
#define FFP_PROPERTY_AUDIO_CACHED_BYTES         20008
#define FFP_PROPERTY_VIDEO_CACHED_PACKETS       20009
#define FFP_PROPERTY_AUDIO_CACHED_PACKETS       20010
#define FFP_PROPERTY_SUBTITLE_STREAM            20011
#define FFP_PROPERTY_BIT_RATE                   20100  // bits per second of the container
#define FFP_PROPERTY_TCP_SPEED                  20200  // bytes per second
#define FFP_PROPERTY_READ_AHEAD_BACKWARDS       20201  // bytes
#define FFP_PROPERTY_READ_AHEAD_FORWARDS        20202
#define FFP_PROPERTY_READ_AHEAD_CAPACITY        20203
#define FFP_PROPERTY_TRAFFIC_BYTES              20204
#define FFP_PROPERTY_IO_CACHE_PHYSICAL_POS      20205  // 20205..20209: the IO cache record in order
#define FFP_PROPERTY_IO_CACHE_CACHED_AHEAD      20206
#define FFP_PROPERTY_IO_CACHE_WRITER_POS        20207
#define FFP_PROPERTY_IO_CACHE_CACHED_TOTAL      20208
#define FFP_PROPERTY_IO_CACHE_SOURCE_SIZE       20209
#define FFP_PROPERTY_SHARE_CACHE_MAP            20210  // set only: non-zero will share, 0 did share
#define FFP_PROPERTY_IMMEDIATE_RECONNECT        20211  // set only
#define FFP_PROPERTY_SEEK_LOAD_MS               20300  // first picture after the latest seek
#define FFP_PROPERTY_CURRENT_PLAY_TIME          20400

extern "C" {

/* Fills out from q: bytes and packets always; duration (ms, truncated) only
   when st is given and its time base has both parts > 0, else duration keeps
   its value. Nothing when q or out is NULL. Takes q's mutex (a leaf lock),
   so the caller must not hold it. */
void ffp_track_statistic_l(FFPlayer *ffp, AVStream *st, PacketQueue *q, TrackCacheStatistic *out);
/* The cache figures of the session's audio or video track into stat
   (decoder and read threads); nothing without a session. */
void ffp_audio_statistic_l(FFPlayer *ffp);
void ffp_video_statistic_l(FFPlayer *ffp);
/* Audio, then video (read thread). */
void ffp_statistic_l(FFPlayer *ffp);

/* Store "<module>, <codec>" (NULL as "") as the video, audio or subtitle
   codec info and log it at info level. Any engine thread; the texts are
   guarded by the codec-info lock (see ffp::codec_info_copy). */
void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec);
void ffp_set_audio_codec_info(FFPlayer *ffp, const char *module, const char *codec);
void ffp_set_subtitle_codec_info(FFPlayer *ffp, const char *module, const char *codec);

}  // extern "C"

namespace ffp {

// *out = a malloc'd copy of *info (NULL when there is none) taken under the
// lock the codec info setters hold, so a text replaced on an engine thread
// is never read while it is freed. 0, or FFP_ERR_FAILED when out is NULL.
int codec_info_copy(char *const *info, char **out);

}  // namespace ffp

#endif
