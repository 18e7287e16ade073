/*
 * Least bodies of the session's threads and of the modules around them,
 * until those are built (see ff_pending_decode.h):
 *
 * - ffp_set_video/audio/subtitle_codec_info: complete already; they move to
 *   the properties module.
 * - ffp_statistic_l: only the cache figures of the two tracks, which the
 *   buffering control needs; the properties module replaces it with the
 *   full refresh.
 */
#include "engine/ff_pending_decode.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/avstring.h"
#include "libavutil/mathematics.h"
#include "libavutil/mem.h"
}

#include <string.h>

#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "platform/sdl_timer.h"

namespace {

void set_codec_info(FFPlayer *ffp, char **info, const char *kind, const char *module, const char *codec)
{
    av_freep(info);
    *info = av_asprintf("%s, %s", module ? module : "", codec ? codec : "");
    av_log(ffp, AV_LOG_INFO, "%s: %s\n", kind, *info ? *info : "");
}

void track_statistic(const AVStream *st, const PacketQueue &q, TrackCacheStatistic &cache)
{
    if (!st || st->time_base.num <= 0 || st->time_base.den <= 0) {
        cache.duration.store(0, std::memory_order_relaxed);
    } else {
        cache.duration.store(av_rescale(q.duration.load(), 1000LL * st->time_base.num, st->time_base.den),
                             std::memory_order_relaxed);
    }
    cache.bytes.store(q.byte_size.load(), std::memory_order_relaxed);
    cache.packets.store(q.packet_count.load(), std::memory_order_relaxed);
}

}  // namespace

extern "C" void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->video_codec_info, "VideoCodec", module, codec);
}

extern "C" void ffp_set_audio_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->audio_codec_info, "AudioCodec", module, codec);
}

extern "C" void ffp_set_subtitle_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->subtitle_codec_info, "SubtitleCodec", module, codec);
}

extern "C" void ffp_statistic_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return;
    PlaybackSession *is = ffp->is;
    track_statistic(is->audio_stream >= 0 ? is->audio_st : nullptr, is->audio_packets, ffp->stat.audio_cache);
    track_statistic(is->video_stream >= 0 ? is->video_st : nullptr, is->video_packets, ffp->stat.video_cache);
}

extern "C" void ffp_audio_statistic_l(FFPlayer *ffp)
{
    ffp_statistic_l(ffp);
}

extern "C" void ffp_video_statistic_l(FFPlayer *ffp)
{
    ffp_statistic_l(ffp);
}
