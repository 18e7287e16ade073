/*
 * Least bodies of the session's threads and of the modules around them,
 * until those are built (see ff_pending_decode.h):
 *
 * - audio_decode_thread, video_decode_thread, subtitle_decode_thread: take
 *   packets out of their queue until it is aborted, so the read thread's
 *   throttle and end-of-playback checks see real consumers. An empty packet
 *   (the read thread's drain request) marks the decoder finished at that
 *   serial, as a real decoder does once it has drained. While the session is
 *   paused they take nothing, as a decoder with a full frame ring would not.
 *   The decoder threads' work replaces them.
 * - ffp_video_thread: returns at once; the decoder threads' work replaces it.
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

// Poll step of a placeholder decoder while the session is paused.
constexpr uint32_t kPausedPollMs = 10;

int drain_queue(FFPlayer *ffp, StreamDecoder *d)
{
    PlaybackSession *is = ffp->is;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return 0;
    int serial = 0;
    // Each turn ends on a packet, or on the queue's abort.
    while (!d->queue->abort_requested) {
        if (is->paused && !is->abort_requested) {
            SDL_Delay(kPausedPollMs);
            continue;
        }
        if (ffp_packet_queue_get_or_buffering(ffp, d->queue, pkt, &serial, &d->finished) < 0)
            break;
        if (ffp_is_flush_packet(pkt)) {
            d->finished = 0;
        } else if (!pkt->data && !pkt->size) {
            d->finished = serial;
            if (d->empty_queue_cond)
                SDL_CondSignal(d->empty_queue_cond);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
}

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

extern "C" int audio_decode_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    return drain_queue(ffp, &ffp->is->audio_decoder);
}

extern "C" int video_decode_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    return drain_queue(ffp, &ffp->is->video_decoder);
}

extern "C" int subtitle_decode_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    return drain_queue(ffp, &ffp->is->subtitle_decoder);
}

extern "C" int ffp_video_thread(FFPlayer *ffp)
{
    return 0;
}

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

extern "C" int ffp_accurate_seek_video(FFPlayer *ffp, double pts)
{
    return 0;
}

extern "C" void ffp_audio_statistic_l(FFPlayer *ffp)
{
    ffp_statistic_l(ffp);
}

extern "C" void ffp_video_statistic_l(FFPlayer *ffp)
{
    ffp_statistic_l(ffp);
}
