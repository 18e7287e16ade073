/*
 * Buffering control (see ff_buffering.h).
 *
 * Lock order: play_mutex (taken here by ffp_toggle_buffering) -> the message
 * queue's mutex. ffp_check_buffering_l takes no lock of its own and must be
 * called without play_mutex held, because ending a phase takes it.
 */
#include "engine/ff_buffering.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/mathematics.h"
}

#include <algorithm>

#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_session.h"
#include "engine/ff_transport.h"

namespace {

// The fill level is cached * 1005 / (mark * 10): a level of 100 is reached at
// about 99.5 % of the mark, so rounding never keeps a phase alive.
constexpr int64_t kPercentNumerator = 1005;
constexpr int64_t kPercentDenominator = 10;
// Packets each open queue must hold before a reached level ends a phase.
constexpr int kMinQueuedPackets = 2;

bool valid_time_base(const AVStream *st)
{
    return st && st->time_base.num > 0 && st->time_base.den > 0;
}

// Cached ms of an open stream with a valid time base, else -1.
int64_t cached_ms(const PlaybackSession *is, const std::atomic<int> &index, const AVStream *st,
                  const TrackCacheStatistic &cache)
{
    if (index.load() < 0 || !valid_time_base(st))
        return -1;
    return cache.duration.load(std::memory_order_relaxed);
}

bool holds_enough(const std::atomic<int> &index, const PacketQueue &q)
{
    return index.load() < 0 || q.abort_requested.load() || q.packet_count.load() >= kMinQueuedPackets;
}

// A reached level ends a phase only once the indicator queue holds a
// packet and every open queue two.
bool queues_hold_enough(const PlaybackSession *is)
{
    const PacketQueue *indicator = is->buffer_indicator.load();
    return indicator && indicator->packet_count.load() > 0 && holds_enough(is->audio_stream, is->audio_packets) &&
           holds_enough(is->video_stream, is->video_packets);
}

// The fill level against the current marks: each percentage is -1 when it
// cannot be computed; cached is the ms that count (-1 when none do).
struct FillLevel {
    int64_t cached = -1;
    int64_t time_percent = -1;
    int64_t size_percent = -1;

    bool reached() const { return time_percent >= 0 ? time_percent >= 100 : size_percent >= 100; }
    int64_t percent() const
    {
        if (time_percent >= 0 && size_percent >= 0)
            return std::min(time_percent, size_percent);
        return time_percent >= 0 ? time_percent : size_percent;
    }
};

FillLevel fill_level(FFPlayer *ffp)
{
    PlaybackSession *is = ffp->is;
    const BufferingControl *dcc = &ffp->dcc;
    const int64_t hwm_ms = dcc->current_high_water_mark_ms;
    const int64_t hwm_bytes = dcc->high_water_mark_in_bytes;
    FillLevel level;
    if (hwm_ms > 0) {
        const int64_t audio_ms = cached_ms(is, is->audio_stream, is->audio_st, ffp->stat.audio_cache);
        const int64_t video_ms = cached_ms(is, is->video_stream, is->video_st, ffp->stat.video_cache);
        if (audio_ms > 0 && video_ms > 0)
            level.cached = std::min(audio_ms, video_ms);
        else if (audio_ms > 0)
            level.cached = audio_ms;
        else if (video_ms > 0)
            level.cached = video_ms;
        if (level.cached > 0)
            level.time_percent = av_rescale(level.cached, kPercentNumerator, hwm_ms * kPercentDenominator);
    }
    if (hwm_bytes > 0) {
        const int64_t bytes = static_cast<int64_t>(is->audio_packets.byte_size.load()) +
                              is->video_packets.byte_size.load();
        level.size_percent = av_rescale(bytes, kPercentNumerator, hwm_bytes * kPercentDenominator);
    }
    return level;
}

}  // namespace

namespace ffp {

void choose_buffer_indicator(PlaybackSession *is)
{
    if (!is)
        return;
    PacketQueue *chosen = nullptr;
    if (is->audio_stream.load() >= 0)
        chosen = &is->audio_packets;
    else if (is->video_stream.load() >= 0)
        chosen = &is->video_packets;
    // The new queue is marked before the old one is cleared: a decoder that
    // runs dry meanwhile may start a phase, never miss one.
    if (chosen)
        chosen->is_buffer_indicator.store(1);
    for (PacketQueue *q : {&is->audio_packets, &is->video_packets}) {
        if (q != chosen)
            q->is_buffer_indicator.store(0);
    }
    is->buffer_indicator.store(chosen);
}

bool buffering_phase_may_end(FFPlayer *ffp)
{
    return ffp && ffp->is && fill_level(ffp).reached() && queues_hold_enough(ffp->is);
}

}  // namespace ffp

extern "C" void ffp_toggle_buffering_l(FFPlayer *ffp, int start)
{
    if (!ffp || !ffp->is || !ffp->packet_buffering)
        return;
    PlaybackSession *is = ffp->is;
    if (start) {
        if (is->buffering_on)
            return;
        av_log(ffp, AV_LOG_DEBUG, "ffp_toggle_buffering_l: start\n");
        is->buffering_on = 1;
        stream_update_pause_l(ffp);
        if (is->seek_requested) {
            is->buffering_for_seek = 1;
            ffp_post_msg_args(ffp, FFP_MSG_BUFFERING_START, 1, 0);
        } else {
            ffp_post_msg_args(ffp, FFP_MSG_BUFFERING_START, 0, 0);
        }
    } else {
        if (!is->buffering_on)
            return;
        av_log(ffp, AV_LOG_DEBUG, "ffp_toggle_buffering_l: end\n");
        is->buffering_on = 0;
        stream_update_pause_l(ffp);
        if (is->buffering_for_seek) {
            is->buffering_for_seek = 0;
            ffp_post_msg_args(ffp, FFP_MSG_BUFFERING_END, 1, 0);
        } else {
            ffp_post_msg_args(ffp, FFP_MSG_BUFFERING_END, 0, 0);
        }
    }
}

extern "C" void ffp_toggle_buffering(FFPlayer *ffp, int start)
{
    if (!ffp || !ffp->is || !ffp->is->play_mutex)
        return;
    ffp::SdlLock lock(ffp->is->play_mutex);
    ffp_toggle_buffering_l(ffp, start);
}

extern "C" void ffp_check_buffering_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return;
    PlaybackSession *is = ffp->is;
    BufferingControl *dcc = &ffp->dcc;

    const int64_t play_time = is->ic ? is->ic->current_play_time : 0;
    av_log(ffp, AV_LOG_INFO, "trq, ffp_check_buffering_l, current_play_time: %lld\n",
           static_cast<long long>(play_time));
    ffp->stat.current_play_time.store(play_time, std::memory_order_relaxed);

    const FillLevel level = fill_level(ffp);
    int64_t position = -1;
    if (level.cached > 0) {
        position = ffp_get_current_position_l(ffp) + level.cached;
        ffp->playable_duration_ms = position;
    }
    const int64_t percent = level.percent();
    const bool reached = level.reached();

    if (percent != 0)
        ffp_post_msg_args(ffp, FFP_MSG_BUFFERING_PROGRESS, static_cast<int>(position),
                          static_cast<int>(std::min<int64_t>(percent, INT32_MAX)));

    // A level reached while a queue still lacks its packets ends nothing,
    // and the mark stays: raised there, a phase would wait for the next
    // mark (1 s instead of 100 ms after a seek) whenever a check came
    // before the decoders' pace let the packets pile up.
    if (!reached || !queues_hold_enough(is))
        return;
    if (dcc->current_high_water_mark_ms < dcc->next_high_water_mark_ms)
        dcc->current_high_water_mark_ms = dcc->next_high_water_mark_ms;
    else
        dcc->current_high_water_mark_ms = dcc->current_high_water_mark_ms * 2;
    dcc->current_high_water_mark_ms = std::min(dcc->current_high_water_mark_ms, dcc->last_high_water_mark_ms);
    ffp_toggle_buffering(ffp, 0);
}
