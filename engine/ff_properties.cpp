/*
 * Properties, track statistics, codec info and stream selection (see
 * ff_properties.h).
 *
 * Lock order: the player mutex (held by every caller of the property calls
 * and of ffp_set_stream_selected) -> a packet queue's mutex (leaf, taken by
 * the track statistic) or the codec-info lock (leaf). Stream selection
 * closes and opens streams through stream_component_close/open under the
 * session's select_mutex (the read thread's side of it is in ff_session.h);
 * they join and start decoder threads, none of which takes the player mutex
 * or select_mutex.
 */
#include "engine/ff_properties.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/avstring.h"
#include "libavutil/mathematics.h"
#include "libavutil/mem.h"
}

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "engine/ff_error.h"
#include "engine/ff_packet_queue.h"
#include "io/zuq_io.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ff_stream.h"

namespace {

// Audio is always decoded by the framework's software decoders.
constexpr int64_t kAudioDecoderSoftware = 1;
constexpr int64_t kMsPerSecond = 1000;

// Guards the three codec info texts of every player. The setters run on
// engine threads (stream open, decoder node creation) while the host may
// copy a text on the API thread; a leaf lock held only for a swap or a copy.
std::mutex g_codec_info_mutex;

void set_codec_info(FFPlayer *ffp, char **info, const char *format, const char *module, const char *codec)
{
    char *text = av_asprintf("%s, %s", module ? module : "", codec ? codec : "");
    char *old;
    {
        std::lock_guard<std::mutex> lock(g_codec_info_mutex);
        old = *info;
        *info = text;
    }
    av_free(old);
    av_log(ffp, AV_LOG_INFO, format, text ? text : "");
}

// The open stream index of a media type, or nullptr for a type that cannot
// be selected.
std::atomic<int> *current_index(PlaybackSession *is, AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO: return &is->video_stream;
    case AVMEDIA_TYPE_AUDIO: return &is->audio_stream;
    case AVMEDIA_TYPE_SUBTITLE: return &is->subtitle_stream;
    default: return nullptr;
    }
}

}  // namespace

namespace ffp {

int codec_info_copy(char *const *info, char **out)
{
    if (!out)
        return FFP_ERR_FAILED;
    std::lock_guard<std::mutex> lock(g_codec_info_mutex);
    *out = info && *info ? strdup(*info) : nullptr;
    return 0;
}

}  // namespace ffp

extern "C" void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->video_codec_info, "VideoCodec: %s\n", module, codec);
}

extern "C" void ffp_set_audio_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->audio_codec_info, "AudioCodec: %s\n", module, codec);
}

extern "C" void ffp_set_subtitle_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->subtitle_codec_info, "SubtitleCodec: %s\n", module, codec);
}

extern "C" void ffp_track_statistic_l(FFPlayer *ffp, AVStream *st, PacketQueue *q, TrackCacheStatistic *out)
{
    if (!q || !out)
        return;
    int64_t bytes;
    int64_t packets;
    int64_t duration;
    {
        // One snapshot: the three counters of the same queue content.
        if (q->mutex)
            SDL_LockMutex(q->mutex);
        bytes = q->byte_size.load();
        packets = q->packet_count.load();
        duration = q->duration.load();
        if (q->mutex)
            SDL_UnlockMutex(q->mutex);
    }
    out->bytes.store(bytes, std::memory_order_relaxed);
    out->packets.store(packets, std::memory_order_relaxed);
    if (st && st->time_base.num > 0 && st->time_base.den > 0)
        out->duration.store(av_rescale_rnd(duration, kMsPerSecond * st->time_base.num, st->time_base.den,
                                           AV_ROUND_ZERO),
                            std::memory_order_relaxed);
}

extern "C" void ffp_audio_statistic_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return;
    PlaybackSession *is = ffp->is;
    ffp_track_statistic_l(ffp, is->audio_st, &is->audio_packets, &ffp->stat.audio_cache);
}

extern "C" void ffp_video_statistic_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return;
    PlaybackSession *is = ffp->is;
    ffp_track_statistic_l(ffp, is->video_st, &is->video_packets, &ffp->stat.video_cache);
}

extern "C" void ffp_statistic_l(FFPlayer *ffp)
{
    ffp_audio_statistic_l(ffp);
    ffp_video_statistic_l(ffp);
}

extern "C" float ffp_get_property_float(FFPlayer *ffp, int id, float dflt)
{
    if (!ffp)
        return dflt;
    const PlaybackStatistics &stat = ffp->stat;
    switch (id) {
    case FFP_PROPERTY_DECODE_FPS: return stat.decode_fps.load(std::memory_order_relaxed);
    case FFP_PROPERTY_OUTPUT_FPS: return stat.output_fps.load(std::memory_order_relaxed);
    case FFP_PROPERTY_PLAYBACK_RATE: return ffp->playback_rate.load();
    case FFP_PROPERTY_AV_DELAY: return stat.av_delay.load(std::memory_order_relaxed);
    case FFP_PROPERTY_AV_DIFF: return stat.av_diff.load(std::memory_order_relaxed);
    case FFP_PROPERTY_PLAYBACK_VOLUME: return ffp->playback_volume.load();
    case FFP_PROPERTY_DROP_FRAME_RATE: return stat.drop_frame_rate.load(std::memory_order_relaxed);
    default: return dflt;
    }
}

extern "C" void ffp_set_property_float(FFPlayer *ffp, int id, float value)
{
    if (!ffp)
        return;
    switch (id) {
    case FFP_PROPERTY_PLAYBACK_RATE: ffp_set_playback_rate(ffp, value); break;
    case FFP_PROPERTY_PLAYBACK_VOLUME: ffp_set_playback_volume(ffp, value); break;
    default: break;
    }
}

extern "C" int64_t ffp_get_property_int64(FFPlayer *ffp, int id, int64_t dflt)
{
    if (id == FFP_PROPERTY_AUDIO_DECODER_KIND)
        return kAudioDecoderSoftware;
    if (!ffp)
        return dflt;
    PlaybackStatistics &stat = ffp->stat;
    constexpr auto relaxed = std::memory_order_relaxed;
    switch (id) {
    case FFP_PROPERTY_VIDEO_STREAM: return ffp->is ? ffp->is->video_stream.load() : dflt;
    case FFP_PROPERTY_AUDIO_STREAM: return ffp->is ? ffp->is->audio_stream.load() : dflt;
    case FFP_PROPERTY_SUBTITLE_STREAM: return ffp->is ? ffp->is->subtitle_stream.load() : dflt;
    case FFP_PROPERTY_VIDEO_DECODER_KIND: return stat.video_decoder_kind.load(relaxed);
    case FFP_PROPERTY_VIDEO_CACHED_MS: return stat.video_cache.duration.load(relaxed);
    case FFP_PROPERTY_AUDIO_CACHED_MS: return stat.audio_cache.duration.load(relaxed);
    case FFP_PROPERTY_VIDEO_CACHED_BYTES: return stat.video_cache.bytes.load(relaxed);
    case FFP_PROPERTY_AUDIO_CACHED_BYTES: return stat.audio_cache.bytes.load(relaxed);
    case FFP_PROPERTY_VIDEO_CACHED_PACKETS: return stat.video_cache.packets.load(relaxed);
    case FFP_PROPERTY_AUDIO_CACHED_PACKETS: return stat.audio_cache.packets.load(relaxed);
    case FFP_PROPERTY_BIT_RATE: return stat.bit_rate.load(relaxed);
    case FFP_PROPERTY_TCP_SPEED: return stat.tcp_read_speed();
    case FFP_PROPERTY_READ_AHEAD_BACKWARDS: return stat.buf_backwards.load(relaxed);
    case FFP_PROPERTY_READ_AHEAD_FORWARDS: return stat.buf_forwards.load(relaxed);
    case FFP_PROPERTY_READ_AHEAD_CAPACITY: return stat.buf_capacity.load(relaxed);
    case FFP_PROPERTY_TRAFFIC_BYTES: return stat.traffic_bytes.load(relaxed);
    case FFP_PROPERTY_IO_CACHE_PHYSICAL_POS: return stat.io_cache.physical_pos.load(relaxed);
    case FFP_PROPERTY_IO_CACHE_CACHED_AHEAD: return stat.io_cache.cached_ahead.load(relaxed);
    case FFP_PROPERTY_IO_CACHE_WRITER_POS: return stat.io_cache.writer_pos.load(relaxed);
    case FFP_PROPERTY_IO_CACHE_CACHED_TOTAL: return stat.io_cache.cached_total.load(relaxed);
    case FFP_PROPERTY_IO_CACHE_SOURCE_SIZE: return stat.io_cache.source_size.load(relaxed);
    case FFP_PROPERTY_SEEK_LOAD_MS: return stat.latest_seek_load_duration.load(relaxed);
    case FFP_PROPERTY_CURRENT_PLAY_TIME: return stat.current_play_time.load(relaxed);
    default: return dflt;
    }
}

extern "C" void ffp_set_property_int64(FFPlayer *ffp, int id, int64_t value)
{
    // The IO manager exists only once the host has given its IO handle (and
    // its creation succeeded); without one these properties do nothing.
    if (!ffp || !ffp->zuqio_manager)
        return;
    switch (id) {
    case FFP_PROPERTY_SHARE_CACHE_MAP:
        if (value)
            zuqio_manager_will_share_cache_map(ffp->zuqio_manager);
        else
            zuqio_manager_did_share_cache_map(ffp->zuqio_manager);
        break;
    case FFP_PROPERTY_IMMEDIATE_RECONNECT: zuqio_manager_immediate_reconnect(ffp->zuqio_manager); break;
    default: break;
    }
}

extern "C" MediaMeta *ffp_get_meta_l(FFPlayer *ffp)
{
    return ffp ? ffp->meta : nullptr;
}

/*
 * Selection runs on the API thread while "ff_read" reads. Until the read
 * thread has opened its own choice of streams (the session's prepared flag)
 * it owns the input and the stream indexes, so a selection then is refused.
 * Selecting the stream that is already open changes nothing: closing and
 * reopening it would only restart its decoder and output.
 */
extern "C" int ffp_set_stream_selected(FFPlayer *ffp, int stream, int selected)
{
    if (!ffp || !ffp->is)
        return FFP_ERR_FAILED;
    PlaybackSession *is = ffp->is;
    if (!is->prepared.load() || !is->ic) {
        av_log(ffp, AV_LOG_ERROR, "select stream %d: the session is not prepared\n", stream);
        return FFP_ERR_FAILED;
    }
    AVFormatContext *ic = is->ic;
    const int nb_streams = static_cast<int>(ic->nb_streams);
    if (stream < 0 || stream >= nb_streams) {
        av_log(ffp, AV_LOG_ERROR, "invalid stream index %d >= stream number (%d)\n", stream, nb_streams);
        return FFP_ERR_FAILED;
    }
    const AVMediaType type = ic->streams[stream]->codecpar->codec_type;
    std::atomic<int> *current = current_index(is, type);

    if (selected) {
        if (!current) {
            av_log(ffp, AV_LOG_ERROR, "select invalid stream %d of video type %d\n", stream, type);
            return FFP_ERR_FAILED;
        }
        const int open_index = current->load();
        if (open_index == stream)
            return 0;
        int ret;
        {
            std::lock_guard<std::mutex> select_lock(is->select_mutex);
            if (open_index >= 0)
                stream_component_close(ffp, open_index);
            ret = stream_component_open(ffp, stream);
        }
        // The read thread may pause on what the old choice left (end of
        // input, full queues): it looks again at once.
        ffp::wake_read_thread(is);
        return ret;
    }

    if (!current) {
        av_log(ffp, AV_LOG_ERROR, "select invalid stream %d of audio type %d\n", stream, type);
        return FFP_ERR_FAILED;
    }
    if (current->load() == stream) {
        {
            std::lock_guard<std::mutex> select_lock(is->select_mutex);
            stream_component_close(ffp, stream);
        }
        ffp::wake_read_thread(is);
    }
    return 0;
}
