/*
 * Transport: start, pause, stop, seek, position and duration of the current
 * playback session.
 *
 * Lock order: the player mutex (held by every caller of an _l entry point)
 * -> the session's play_mutex -> the message queue's mutex. play_mutex
 * guards pause_requested, paused, step_frame, the clocks' paused flags and
 * auto_resume against the read thread's end-of-input pause and the
 * buffering toggle. abort_requested is an atomic that the session's threads
 * poll, so stop sets it before it takes any lock.
 */
#include <limits.h>
#include <math.h>

#include <algorithm>
#include <mutex>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/mathematics.h"
#include "libavutil/time.h"
}

#include "engine/ff_audio.h"
#include "engine/ff_buffering.h"
#include "engine/ff_decoder.h"
#include "engine/ff_error.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_session.h"
#include "engine/ff_soundtouch.h"
#include "engine/ff_stream.h"
#include "engine/ff_transport.h"
#include "engine/ff_video.h"
#include "platform/sdl_aout.h"

namespace {

// Bit of seek_flags that asks for a seek by bytes; transport seeks are
// always by time.
constexpr int kSeekByBytesFlag = AVSEEK_FLAG_BYTE;

// Sets a clock to its own current reading: a paused clock starts again from
// where it stood, a running one is unchanged.
void refresh_clock(PlaybackClock *c)
{
    ffp::clock_set(c, ffp::clock_get(c), c->serial);
}

// Microseconds the input's timeline starts after 0: positions the host sees
// and asks for count from there (0 for an input without a start time, or
// one that starts before 0).
int64_t start_offset_us(const AVFormatContext *ic)
{
    const int64_t start_time = ic ? ic->start_time : AV_NOPTS_VALUE;
    return start_time > 0 && start_time != AV_NOPTS_VALUE ? start_time : 0;
}

}  // namespace

extern "C" void stream_toggle_pause_l(FFPlayer *ffp, int pause_on)
{
    PlaybackSession *is = ffp->is;
    if (is->paused && !pause_on) {
        ffp::shift_frame_timer(is, ffp::clock_now() - is->video_clk.last_updated);
        refresh_clock(&is->video_clk);
        refresh_clock(&is->audio_clk);
    }
    refresh_clock(&is->external_clk);
    if (is->step_frame && (is->pause_requested || is->buffering_on)) {
        // Single step: the picture side follows, sound stays as it is.
        is->paused = pause_on;
        is->video_clk.paused = pause_on;
        is->external_clk.paused = pause_on;
    } else {
        is->paused = pause_on;
        is->audio_clk.paused = pause_on;
        is->video_clk.paused = pause_on;
        is->external_clk.paused = pause_on;
        SDL_AoutPauseAudio(ffp->aout, pause_on);
    }
    // The pictures waiting for the resume may be due now.
    if (!pause_on)
        ffp::wake_refresh_thread(is);
}

extern "C" void stream_update_pause_l(FFPlayer *ffp)
{
    PlaybackSession *is = ffp->is;
    if (const AVFormatContext *ic = ffp::input(is))
        ffp->stat.current_play_time.store(ic->current_play_time, std::memory_order_relaxed);
    const int pause_on = !is->step_frame && (is->pause_requested || is->buffering_on);
    stream_toggle_pause_l(ffp, pause_on);
}

extern "C" void stream_pause_requested_l(FFPlayer *ffp)
{
    PlaybackSession *is = ffp->is;
    is->pause_requested = 1;
    ffp->auto_resume = 0;
    stream_update_pause_l(ffp);
    is->step_frame = 0;
}

extern "C" int ffp_start_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return FFP_ERR_NO_SESSION;
    PlaybackSession *is = ffp->is;
    ffp::SdlLock lock(is->play_mutex);
    if (is->pause_requested) {
        refresh_clock(&is->video_clk);
        refresh_clock(&is->audio_clk);
    }
    is->pause_requested = 0;
    ffp->auto_resume = 1;
    stream_update_pause_l(ffp);
    is->step_frame = 0;
    is->position_at_end = 0;
    // The read thread may wait for the start (after prepared, or paused on
    // a live input).
    ffp::wake_read_thread(is);
    return FFP_OK;
}

extern "C" int ffp_pause_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return FFP_ERR_NO_SESSION;
    ffp::SdlLock lock(ffp->is->play_mutex);
    stream_pause_requested_l(ffp);
    return FFP_OK;
}

extern "C" int ffp_is_paused_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return 1;
    return ffp->is->paused;
}

extern "C" void stream_stop_session_l(FFPlayer *ffp)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    if (!is)
        return;
    is->abort_requested = 1;
    ffp::wake_read_thread(is);
    ffp::wake_refresh_thread(is);
    {
        ffp::SdlLock lock(is->play_mutex);
        stream_pause_requested_l(ffp);
    }
    // Both sides of an accurate seek may wait for each other: release them.
    if (ffp->enable_accurate_seek && is->accurate_seek_mutex && is->audio_accurate_seek_cond &&
        is->video_accurate_seek_cond) {
        ffp::SdlLock lock(is->accurate_seek_mutex);
        is->audio_accurate_seek_pending = 0;
        is->video_accurate_seek_pending = 0;
        SDL_CondSignal(is->audio_accurate_seek_cond);
        SDL_CondSignal(is->video_accurate_seek_cond);
    }
}

extern "C" int ffp_stop_l(FFPlayer *ffp)
{
    if (!ffp)
        return FFP_OK;
    if (!ffp->is) {
        ffp_msg_queue_abort(&ffp->msg_queue);
        return FFP_OK;
    }
    stream_stop_session_l(ffp);
    ffp_msg_queue_abort(&ffp->msg_queue);
    return FFP_OK;
}

extern "C" int ffp_wait_stop_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return FFP_OK;
    ffp_stop_l(ffp);
    stream_close(ffp);
    ffp->is = nullptr;
    return FFP_OK;
}

extern "C" int ffp_seek_to_l(FFPlayer *ffp, long msec)
{
    if (!ffp || !ffp->is)
        return FFP_ERR_NO_SESSION;
    PlaybackSession *is = ffp->is;
    // A position before the start is the start.
    msec = std::max(msec, 0L);
    int64_t seek_pos = av_rescale(msec, AV_TIME_BASE, 1000);
    const int64_t duration = av_rescale(ffp_get_duration_l(ffp), AV_TIME_BASE, 1000);

    const int64_t start_time = is->ic ? is->ic->start_time : AV_NOPTS_VALUE;
    const int64_t start_offset = start_offset_us(is->ic);
    if (duration > 0 && seek_pos >= duration && ffp->enable_accurate_seek) {
        // Nothing to land on past the end: playback completes at once, at
        // its end. The host still hears that its seek is done, with the
        // target as the read thread reports it (start time included).
        // The latest request wins: one still waiting for the read thread
        // would land the engine on its target after the completion, and
        // report it.
        ffp::seek_drop(is);
        {
            ffp::SdlLock lock(is->play_mutex);
            stream_pause_requested_l(ffp);
        }
        is->position_at_end = 1;
        const int64_t target_ms = av_rescale(seek_pos + start_offset, 1000, AV_TIME_BASE);
        ffp_post_msg_args(ffp, FFP_MSG_SEEK_COMPLETE, static_cast<int>(std::min<int64_t>(target_ms, INT_MAX)), 0);
        ffp_post_msg(ffp, FFP_MSG_COMPLETED);
        return FFP_OK;
    }
    seek_pos += start_offset;
    av_log(ffp, AV_LOG_DEBUG, "stream_seek pos:%lld(msec:%d) + start_time: %lld\n",
           static_cast<long long>(seek_pos), static_cast<int>(std::min<long>(msec, INT_MAX)),
           static_cast<long long>(start_time));
    av_log(ffp, AV_LOG_DEBUG, "stream_seek duration  %lld\n", static_cast<long long>(duration));

    // A user scrubbing asks for several positions while one seek runs: the
    // last one is where playback must end up.
    if (is->ic) {
        av_log(ffp, AV_LOG_DEBUG, "ffp_seek_to_l: set value for is->ic->seek_msec \n");
        av_log(ffp, AV_LOG_DEBUG, "ffp_seek_to_l to %ld\n", msec);
    }
    ffp::seek_request(is, seek_pos, static_cast<int>(std::min<long>(msec, INT_MAX)));
    ffp::wake_read_thread(is);
    return FFP_OK;
}

namespace ffp {

void seek_request(PlaybackSession *is, int64_t pos, int msec)
{
    is->position_at_end = 0;
    std::lock_guard<std::mutex> lock(is->seek_mutex);
    is->seek_pos = pos;
    is->seek_relative = 0;
    is->seek_flags &= ~kSeekByBytesFlag;
    is->seek_msec = msec;
    is->seek_serial++;
    // A running seek may be reading the field inside the framework.
    if (is->ic && !is->seek_running)
        is->ic->seek_msec = msec;
    is->seek_requested = 1;
}

void seek_request_loop(PlaybackSession *is)
{
    // To the first frame, where the host's seek to 0 goes too: an accurate
    // seek drops the frames far from its target, and every frame of an
    // input that starts late is far after 0.
    const int64_t start = start_offset_us(is->ic);
    std::lock_guard<std::mutex> lock(is->seek_mutex);
    if (is->seek_requested)
        return;
    is->seek_pos = start;
    is->seek_relative = 0;
    is->seek_flags &= ~kSeekByBytesFlag;
    is->seek_msec = 0;
    is->seek_serial++;
    is->seek_requested = 1;
}

bool seek_take(PlaybackSession *is, SeekTarget *taken)
{
    std::lock_guard<std::mutex> lock(is->seek_mutex);
    if (!is->seek_requested)
        return false;
    is->seek_running = 1;
    if (is->ic)
        is->ic->seek_msec = is->seek_msec;
    *taken = SeekTarget{is->seek_pos, is->seek_relative, is->seek_flags, is->seek_serial};
    return true;
}

void seek_drop(PlaybackSession *is)
{
    std::lock_guard<std::mutex> lock(is->seek_mutex);
    is->seek_serial++;
    is->seek_dropped_serial = is->seek_serial;
    // A running seek clears the flag itself when it is done.
    if (!is->seek_running)
        is->seek_requested = 0;
}

bool seek_done(PlaybackSession *is, const SeekTarget &taken)
{
    std::lock_guard<std::mutex> lock(is->seek_mutex);
    is->seek_running = 0;
    const bool dropped = is->seek_serial == is->seek_dropped_serial;
    if (is->seek_serial == taken.serial || dropped)
        is->seek_requested = 0;
    return !dropped;
}

bool seek_pending(const FFPlayer *ffp)
{
    return ffp && ffp->is && ffp->is->seek_requested.load();
}

}  // namespace ffp

extern "C" int ffp_start_from_l(FFPlayer *ffp, long msec)
{
    if (!ffp || !ffp->is)
        return FFP_ERR_NO_SESSION;
    ffp->auto_resume = 1;
    ffp_toggle_buffering(ffp, 1);
    ffp_seek_to_l(ffp, msec);
    return FFP_OK;
}

// The millisecond getters answer in a long, 32 bits on the 32-bit targets:
// a position past that (the wall-clock times of a time-shifted stream) is
// the farthest one a long holds, never a wrapped one.
static long to_long_ms(int64_t ms)
{
    return static_cast<long>(std::clamp<int64_t>(ms, LONG_MIN, LONG_MAX));
}

// The getters run on the host's threads, also while the read thread opens
// the input: they see it through ffp::input.
extern "C" long ffp_get_current_position_l(FFPlayer *ffp)
{
    const AVFormatContext *ic = ffp && ffp->is ? ffp::input(ffp->is) : nullptr;
    if (!ic)
        return 0;
    PlaybackSession *is = ffp->is;
    const int64_t start_diff = av_rescale(start_offset_us(ic), 1000, AV_TIME_BASE);

    const double clock = ffp_get_master_clock(is);
    int64_t pos;
    if (is->position_at_end)
        pos = av_rescale(is->ic->duration, 1000, AV_TIME_BASE) + start_diff;
    else if (isnan(clock))
        pos = av_rescale(is->seek_pos, 1000, AV_TIME_BASE);
    else
        pos = static_cast<int64_t>(clock * 1000);

    if (ffp->no_time_adjust)
        return to_long_ms(pos);
    if (pos < 0 || pos < start_diff)
        return 0;
    return to_long_ms(pos - start_diff);
}

extern "C" long ffp_get_duration_l(FFPlayer *ffp)
{
    const AVFormatContext *ic = ffp && ffp->is ? ffp::input(ffp->is) : nullptr;
    if (!ic)
        return 0;
    const int64_t duration = ic->duration;
    if (duration == AV_NOPTS_VALUE)
        return 0;
    const int64_t ms = av_rescale(duration, 1000, AV_TIME_BASE);
    return ms < 0 ? 0 : to_long_ms(ms);
}

extern "C" long ffp_get_playable_duration_l(FFPlayer *ffp)
{
    return ffp ? to_long_ms(ffp->playable_duration_ms) : 0;
}

// "loop" may change while the read thread reads it at each end of input.
extern "C" void ffp_set_loop(FFPlayer *ffp, int loop)
{
    if (ffp)
        __atomic_store_n(&ffp->loop, loop, __ATOMIC_RELAXED);
}

extern "C" int ffp_get_loop(FFPlayer *ffp)
{
    return ffp ? __atomic_load_n(&ffp->loop, __ATOMIC_RELAXED) : 1;
}
