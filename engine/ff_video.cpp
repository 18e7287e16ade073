/*
 * The video path: queue_picture (video decoder thread) puts decoded
 * pictures into picture_frames, each in its slot's overlay; the refresh
 * thread "ff_vout" times them by the master clock and shows them.
 *
 * Locks: picture_frames' mutex around the overlay's allocated flag and the
 * setting of video_clk; the session's play_mutex around the end of a single
 * step (then the message queue's mutex, a leaf); the overlay's own lock
 * around its fill. No two of them are held at once except play_mutex ->
 * message queue.
 *
 * Timing: frame_timer is the time (seconds of the relative clock) at which
 * the picture on screen was due. The next picture is due at frame_timer +
 * the target delay, the nominal duration of the picture on screen corrected
 * towards the master clock, both divided by the master clock's speed (the
 * playback rate: at 2 a picture of 40 ms is shown for 20 ms, and the sync
 * thresholds stay what a viewer sees). The video clock runs at that speed
 * too, so the two clocks stay comparable between settings. A timer that
 * fell more than the upper sync threshold behind is moved to now, so a
 * stall is not made up by a burst.
 */
#include "engine/ff_video.h"

#include <math.h>
#include <string.h>

#include <algorithm>

extern "C" {
#include "libavutil/mem.h"
#include "libavutil/time.h"
}

#include "engine/ff_audio.h"
#include "engine/ff_decoder.h"
#include "engine/ff_log.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_session.h"
#include "engine/ff_transport.h"
#include "platform/sdl_timer.h"
#include "platform/sdl_vout.h"

namespace {

// External clock speed control on real-time inputs: packet counts that make
// it slow down (at or below, either queue) or speed up (above, every open
// queue), its limits and its change per refresh turn.
constexpr int kExternalClockMinPackets = 2;
constexpr int kExternalClockMaxPackets = 10;
constexpr double kExternalClockSpeedMin = 0.900;
constexpr double kExternalClockSpeedMax = 1.010;
constexpr double kExternalClockSpeedStep = 0.001;

// Poll step of the render wait before the player is started.
constexpr uint32_t kRenderWaitPollMs = 20;

constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr double kMillisecondsPerSecond = 1000.0;

const char kVfpsLabel[] = "vfps[ffplay]";

bool utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends bytes to a bounded text; remembers the first byte that did not
// fit, so that the cut can move back to a character boundary.
class BoundedWriter {
public:
    BoundedWriter(char *dst, size_t dst_size) : dst_(dst), cap_(dst_size ? dst_size - 1 : 0) {}

    bool put(char c)
    {
        if (len_ >= cap_) {
            if (!cut_) {
                cut_ = true;
                first_left_ = c;
            }
            return false;
        }
        dst_[len_++] = c;
        return true;
    }

    // NUL-terminates; a cut inside a multi-byte character drops the part of
    // it that fitted. Returns the length.
    size_t finish(bool drop_trailing_line_feed)
    {
        if (!dst_)
            return 0;
        if (cut_ && utf8_continuation(first_left_)) {
            while (len_ > 0 && utf8_continuation(dst_[len_ - 1]))
                len_--;
            if (len_ > 0 && static_cast<unsigned char>(dst_[len_ - 1]) >= 0xC0)
                len_--;
        }
        if (drop_trailing_line_feed && len_ > 0 && dst_[len_ - 1] == '\n')
            len_--;
        dst_[len_] = '\0';
        return len_;
    }

private:
    char *dst_;
    size_t cap_;
    size_t len_ = 0;
    bool cut_ = false;
    char first_left_ = 0;
};

// Fields before the text of an ASS event, with and without the "Dialogue:"
// prefix (the decoders write the second form, with a read order in front).
constexpr char kDialoguePrefix[] = "Dialogue:";
constexpr int kDialogueFields = 9;
constexpr int kEventFields = 8;

void post_subtitle_text(FFPlayer *ffp, const char *text, size_t block_size)
{
    char *block = static_cast<char *>(av_mallocz(block_size));
    if (!block)
        return;
    ffp::bounded_text(text, block, block_size);
    ffp_post_msg_obj(ffp, FFP_MSG_SUBTITLE_TEXT, 0, 0, block, av_free);
}

// The text a subtitle shows: its first rectangle's plain text, else the
// text of its ASS event, else "".
void post_subtitle(FFPlayer *ffp, const AVSubtitle &sub)
{
    char *block = static_cast<char *>(av_mallocz(FFP_SUBTITLE_TEXT_BLOCK));
    if (!block)
        return;
    const AVSubtitleRect *rect = sub.rects ? sub.rects[0] : nullptr;
    if (rect && rect->text && rect->text[0])
        ffp::bounded_text(rect->text, block, FFP_SUBTITLE_TEXT_BLOCK);
    else if (rect && rect->ass)
        ffp::ass_event_text(rect->ass, block, FFP_SUBTITLE_TEXT_BLOCK);
    ffp_post_msg_obj(ffp, FFP_MSG_SUBTITLE_TEXT, 0, 0, block, av_free);
}

void post_subtitle_clear(FFPlayer *ffp)
{
    post_subtitle_text(ffp, "", 1);
}

// Speeds the external clock up while the queues fill and slows it down
// while they run dry (real-time inputs with the external clock as master).
void check_external_clock_speed(PlaybackSession *is)
{
    const bool has_video = is->video_stream >= 0;
    const bool has_audio = is->audio_stream >= 0;
    const int video_packets = is->video_packets.packet_count;
    const int audio_packets = is->audio_packets.packet_count;
    const double speed = is->external_clk.speed;
    double wanted = speed;
    if ((has_video && video_packets <= kExternalClockMinPackets) ||
        (has_audio && audio_packets <= kExternalClockMinPackets)) {
        wanted = std::max(kExternalClockSpeedMin, speed - kExternalClockSpeedStep);
    } else if ((!has_video || video_packets > kExternalClockMaxPackets) &&
               (!has_audio || audio_packets > kExternalClockMaxPackets)) {
        wanted = std::min(kExternalClockSpeedMax, speed + kExternalClockSpeedStep);
    } else if (speed != 1.0) {
        // One step towards 1.0, landing on it rather than passing it.
        wanted = fabs(1.0 - speed) <= kExternalClockSpeedStep ? 1.0
                 : speed < 1.0                                 ? speed + kExternalClockSpeedStep
                                                               : speed - kExternalClockSpeedStep;
    }
    if (wanted != speed)
        ffp::clock_set_speed(&is->external_clk, wanted);
}

// Delay (seconds of the relative clock) before the picture after the one
// on screen, also kept in the statistics (properties 10004 and 10005).
// Stream seconds pass at the master clock's speed (the playback rate when
// the sound plays it).
double target_delay(FFPlayer *ffp, PlaybackSession *is, double duration, double speed)
{
    // No difference to correct when video is the master.
    const double diff = ffp::master_sync_type(is) != FFP_SYNC_VIDEO_MASTER
                            ? ffp::clock_get(&is->video_clk) - ffp::master_clock(is)
                            : 0;
    const double delay = ffp::video_target_delay(duration, diff, speed);
    ffp->stat.av_delay.store(static_cast<float>(delay), std::memory_order_relaxed);
    ffp->stat.av_diff.store(static_cast<float>(diff), std::memory_order_relaxed);
    return delay;
}

// The speed of the master clock: the audio clock's runs at the playback
// rate that the sound plays at; the others run at 1 (the external clock's
// small corrections for live sources are left out).
double master_speed(const PlaybackSession *is)
{
    return ffp::master_sync_type(is) == FFP_SYNC_AUDIO_MASTER ? is->audio_clk.speed.load() : 1.0;
}

// A late picture dropped at display time counts like an early drop of the
// decoder, so the drop rate covers both.
void count_late_drop(FFPlayer *ffp, PlaybackSession *is)
{
    is->late_drop_count++;
    const int dropped = ffp->stat.drop_frame_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const int decoded = ffp->stat.decode_frame_count.load(std::memory_order_relaxed);
    if (decoded > 0)
        ffp->stat.drop_frame_rate.store(static_cast<float>(dropped) / decoded, std::memory_order_relaxed);
}

bool late_drop_allowed(const FFPlayer *ffp, const PlaybackSession *is)
{
    return ffp->framedrop > 0 || (ffp->framedrop && ffp::master_sync_type(is) != FFP_SYNC_VIDEO_MASTER);
}

// Retires the subtitles whose time is over: of an old serial, past their
// end, or overtaken by the next one's start. A shown one is cleared with an
// empty text.
void retire_subtitles(FFPlayer *ffp, PlaybackSession *is)
{
    FrameQueue *subs = &is->subtitle_frames;
    const double video_pts = is->video_clk.pts;
    while (ffp_frame_queue_nb_remaining(subs) > 0) {
        QueuedFrame *sp = ffp_frame_queue_peek(subs);
        QueuedFrame *sp2 = ffp_frame_queue_nb_remaining(subs) > 1 ? ffp_frame_queue_peek_next(subs) : nullptr;
        const bool stale = sp->serial != is->subtitle_packets.serial;
        const bool ended = video_pts > sp->pts + sp->subtitle.end_display_time / kMillisecondsPerSecond;
        const bool overtaken = sp2 && video_pts > sp2->pts + sp2->subtitle.start_display_time / kMillisecondsPerSecond;
        if (!stale && !ended && !overtaken)
            break;
        if (sp->uploaded)
            post_subtitle_clear(ffp);
        ffp_frame_queue_next(subs);
    }
}

// One turn of the refresh thread; lowers *remaining_time to when the next
// picture is due.
void video_refresh(FFPlayer *ffp, double *remaining_time)
{
    PlaybackSession *is = ffp->is;
    FrameQueue *pictq = &is->picture_frames;

    if (!is->paused && ffp::master_sync_type(is) == FFP_SYNC_EXTERNAL_CLOCK && is->is_realtime)
        check_external_clock_speed(is);

    if (is->video_stream >= 0) {
        if (const int64_t shift_us = is->frame_timer_shift_us.exchange(0))
            is->frame_timer += shift_us / 1000000.0;
        for (;;) {
            if (ffp_frame_queue_nb_remaining(pictq) == 0)
                break;
            QueuedFrame *lastvp = ffp_frame_queue_peek_last(pictq);
            QueuedFrame *vp = ffp_frame_queue_peek(pictq);
            if (vp->serial != is->video_packets.serial) {
                ffp_frame_queue_next(pictq);
                continue;
            }
            if (lastvp->serial != vp->serial)
                is->frame_timer = ffp::clock_now();
            if (is->paused)
                break;

            const double last_duration = ffp::frame_nominal_duration(lastvp, vp, is->max_frame_duration);
            const double speed = master_speed(is);
            const double delay = target_delay(ffp, is, last_duration, speed);

            const double time = ffp::clock_now();
            if (isnan(is->frame_timer) || time < is->frame_timer)
                is->frame_timer = time;
            if (time < is->frame_timer + delay) {
                *remaining_time = std::min(*remaining_time, is->frame_timer + delay - time);
                break;
            }
            is->frame_timer += delay;
            if (delay > 0 && time - is->frame_timer > FFP_AV_SYNC_THRESHOLD_MAX_S)
                is->frame_timer = time;

            {
                ffp::SdlLock lock(pictq->mutex);
                if (!isnan(vp->pts)) {
                    ffp::clock_set(&is->video_clk, vp->pts, vp->serial);
                    is->video_clk.speed = speed;
                    ffp::clock_sync_to_slave(&is->external_clk, &is->video_clk);
                }
            }

            if (ffp_frame_queue_nb_remaining(pictq) > 1) {
                QueuedFrame *nextvp = ffp_frame_queue_peek_next(pictq);
                const double duration = ffp::frame_nominal_duration(vp, nextvp, is->max_frame_duration);
                if (!is->step_frame && late_drop_allowed(ffp, is) && time > is->frame_timer + duration / speed) {
                    count_late_drop(ffp, is);
                    ffp_frame_queue_next(pictq);
                    continue;
                }
            }

            if (is->subtitle_stream >= 0)
                retire_subtitles(ffp, is);

            ffp_frame_queue_next(pictq);
            is->force_refresh = 1;

            ffp::SdlLock lock(is->play_mutex);
            if (is->step_frame) {
                is->step_frame = 0;
                if (!is->paused)
                    stream_update_pause_l(ffp);
            }
            break;
        }
    }

    if (!ffp->display_disable && is->force_refresh && is->display_mode == 0 && pictq->read_index_shown)
        display_current_picture(ffp);
    is->force_refresh = 0;
}

// Posts the text of the first subtitle once its time has come, once.
void show_due_subtitle(FFPlayer *ffp, PlaybackSession *is, const QueuedFrame *vp)
{
    FrameQueue *subs = &is->subtitle_frames;
    if (ffp_frame_queue_nb_remaining(subs) <= 0)
        return;
    QueuedFrame *sp = ffp_frame_queue_peek(subs);
    if (sp->uploaded || vp->pts < sp->pts + sp->subtitle.start_display_time / kMillisecondsPerSecond)
        return;
    if (sp->subtitle.num_rects > 0)
        post_subtitle(ffp, sp->subtitle);
    sp->uploaded = 1;
}

// Holds the first picture until the player is started, when asked to.
void render_wait(FFPlayer *ffp, PlaybackSession *is)
{
    if (!ffp->render_wait_start || ffp->start_on_prepared || !is->pause_requested)
        return;
    if (!ffp->first_video_frame_rendered) {
        ffp->first_video_frame_rendered = 1;
        ffp_post_msg(ffp, FFP_MSG_VIDEO_RENDERING_START);
    }
    while (is->pause_requested && !is->abort_requested)
        SDL_Delay(kRenderWaitPollMs);
}

// The first picture of the serial a seek started ends the seek's load: its
// duration and the seek-render message, once per seek.
void finish_seek_load(FFPlayer *ffp, PlaybackSession *is, int serial)
{
    if (__atomic_load_n(&is->video_seek_load_serial, __ATOMIC_ACQUIRE) != serial)
        return;
    const int armed = __atomic_exchange_n(&is->video_seek_load_serial, -1, __ATOMIC_ACQ_REL);
    if (armed != serial)
        return;
    const int64_t load_ms = (av_gettime_relative() - is->seek_load_start_time) / 1000;
    ffp->stat.latest_seek_load_duration.store(load_ms, std::memory_order_relaxed);
    ffp_post_msg_args(ffp, FFP_MSG_VIDEO_SEEK_RENDERING_START,
                      ffp->av_sync_type == FFP_SYNC_VIDEO_MASTER ? 1 : 0, 0);
}

// Makes the slot's overlay for pictures of its size and format; on failure
// the slot is left without one.
void alloc_picture(FFPlayer *ffp, PlaybackSession *is, QueuedFrame *vp)
{
    SDL_VoutFreeYUVOverlay(vp->overlay);
    vp->overlay = nullptr;
    SDL_VoutSetOverlayFormat(ffp->vout, ffp->overlay_format);
    vp->overlay = SDL_Vout_CreateOverlay(vp->width, vp->height, vp->format, ffp->vout);
    if (!vp->overlay || (!vp->overlay->is_private && vp->overlay->pitches[0] < vp->width)) {
        av_log(nullptr, AV_LOG_FATAL,
               "Error: the video system does not support an image\n"
               "size of %dx%d pixels. Try using -lowres or -vf \"scale=w:h\"\n"
               "to reduce the image size.\n",
               vp->width, vp->height);
        SDL_VoutFreeYUVOverlay(vp->overlay);
        vp->overlay = nullptr;
    }
    ffp::SdlLock lock(is->picture_frames.mutex);
    vp->allocated = 1;
    SDL_CondSignal(is->picture_frames.cond);
}

// While paused no refresh turn runs. Pictures from before a seek are
// dropped all the same (as a turn would), so that the decoder has slots for
// the pictures of the new position while the seek still buffers.
void drop_stale_pictures(PlaybackSession *is)
{
    FrameQueue *pictq = &is->picture_frames;
    while (ffp_frame_queue_nb_remaining(pictq) > 0 &&
           ffp_frame_queue_peek(pictq)->serial != is->video_packets.serial)
        ffp_frame_queue_next(pictq);
}

// Sleeps seconds, unless a wake came since the last sleep or comes
// meanwhile (a picture queued, the clocks resumed, the abort). The
// condition counts whole ms; the part below one ms is slept plainly.
void sleep_between_turns(PlaybackSession *is, double seconds, int *seen_wakes)
{
    const int64_t deadline = av_gettime_relative() + static_cast<int64_t>(seconds * kMicrosecondsPerSecond);
    {
        ffp::SdlLock lock(is->refresh_mutex);
        const uint32_t ms = static_cast<uint32_t>(seconds * kMillisecondsPerSecond);
        if (is->refresh_wakes == *seen_wakes && !is->abort_requested && ms > 0)
            SDL_CondWaitTimeout(is->refresh_cond, lock.mutex(), ms);
        const bool woken = is->refresh_wakes != *seen_wakes || is->abort_requested;
        *seen_wakes = is->refresh_wakes;
        if (woken)
            return;
    }
    const int64_t left = deadline - av_gettime_relative();
    if (left > 0)
        av_usleep(static_cast<unsigned>(left));
}

}  // namespace

namespace ffp {

double frame_nominal_duration(const QueuedFrame *vp, const QueuedFrame *next, double max_frame_duration)
{
    if (vp->serial != next->serial)
        return 0.0;
    const double duration = next->pts - vp->pts;
    if (isnan(duration) || duration <= 0 || duration > max_frame_duration)
        return vp->duration;
    return duration;
}

double video_target_delay(double delay, double diff, double speed)
{
    const double sync_threshold = std::max(FFP_AV_SYNC_THRESHOLD_MIN_S, std::min(FFP_AV_SYNC_THRESHOLD_MAX_S, delay));
    delay /= speed;
    if (isnan(diff) || fabs(diff) >= FFP_CLOCK_NOSYNC_THRESHOLD)
        return delay;
    diff /= speed;
    if (diff <= -sync_threshold)
        return std::max(0.0, delay + diff);
    if (diff >= sync_threshold && delay > FFP_AV_SYNC_FRAMEDUP_THRESHOLD_S)
        return delay + diff;
    if (diff >= sync_threshold)
        return 2 * delay;
    return delay;
}

size_t bounded_text(const char *text, char *dst, size_t dst_size)
{
    if (!dst || !dst_size)
        return 0;
    BoundedWriter out(dst, dst_size);
    for (const char *p = text; p && *p; p++)
        if (!out.put(*p))
            break;
    return out.finish(false);
}

size_t ass_event_text(const char *ass, char *dst, size_t dst_size)
{
    if (!dst || !dst_size)
        return 0;
    dst[0] = '\0';
    if (!ass)
        return 0;
    const char *p = ass;
    int fields = kEventFields;
    if (!strncmp(p, kDialoguePrefix, sizeof(kDialoguePrefix) - 1)) {
        p += sizeof(kDialoguePrefix) - 1;
        fields = kDialogueFields;
    }
    for (int i = 0; i < fields; i++) {
        p = strchr(p, ',');
        if (!p)
            return 0;
        p++;
    }
    BoundedWriter out(dst, dst_size);
    while (*p) {
        const bool line_break = p[0] == '\\' && p[1] == 'N';
        if (!out.put(line_break ? '\n' : *p))
            break;
        p += line_break ? 2 : 1;
    }
    return out.finish(true);
}

}  // namespace ffp

extern "C" int video_refresh_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    PlaybackSession *is = ffp->is;
    double remaining_time = 0.0;
    int seen_wakes = 0;
    // Each turn sleeps at most the refresh period; a wake or the abort ends
    // the sleep.
    while (!is->abort_requested) {
        if (remaining_time > 0.0)
            sleep_between_turns(is, remaining_time, &seen_wakes);
        remaining_time = FFP_REFRESH_PERIOD_S;
        if (is->display_mode != -1 && (!is->paused || is->force_refresh))
            video_refresh(ffp, &remaining_time);
        else if (is->video_stream >= 0)
            drop_stale_pictures(is);
    }
    return 0;
}

extern "C" void display_current_picture(FFPlayer *ffp)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    if (!is || is->video_stream < 0)
        return;
    QueuedFrame *vp = ffp_frame_queue_peek_last(&is->picture_frames);
    if (!vp || !vp->overlay)
        return;
    if (is->subtitle_stream >= 0)
        show_due_subtitle(ffp, is, vp);
    render_wait(ffp, is);
    SDL_VoutDisplayYUVOverlay(ffp->vout, vp->overlay);
    ffp->stat.output_fps.store(SDL_SpeedSamplerAdd(&ffp->vfps_sampler, 0, kVfpsLabel), std::memory_order_relaxed);
    if (!ffp->first_video_frame_rendered) {
        ffp->first_video_frame_rendered = 1;
        ffp_post_msg(ffp, FFP_MSG_VIDEO_RENDERING_START);
    }
    finish_seek_load(ffp, is, vp->serial);
}

extern "C" int queue_picture(FFPlayer *ffp, AVFrame *src_frame, double pts, double duration, int64_t pos, int serial)
{
    PlaybackSession *is = ffp->is;
    if (ffp->enable_accurate_seek && is->video_accurate_seek_pending && !is->seek_requested) {
        if (ffp_accurate_seek_video(ffp, pts) == 1)
            return 1;
    }

    // A picture from before a seek does not wait for a slot: the refresh
    // thread would drop it, and the decoder goes on with the new position.
    int stale = 0;
    QueuedFrame *vp = ffp_frame_queue_peek_writable_serial(&is->picture_frames, serial, &stale);
    if (!vp)
        return stale ? 0 : -1;
    vp->sar = src_frame->sample_aspect_ratio;

    if (!vp->overlay || !vp->allocated || vp->width != src_frame->width || vp->height != src_frame->height ||
        vp->format != src_frame->format) {
        if (vp->width != src_frame->width || vp->height != src_frame->height)
            ffp_post_msg_args(ffp, FFP_MSG_VIDEO_SIZE_CHANGED, src_frame->width, src_frame->height);
        vp->allocated = 0;
        vp->width = src_frame->width;
        vp->height = src_frame->height;
        vp->format = src_frame->format;
        alloc_picture(ffp, is, vp);
        if (is->video_packets.abort_requested)
            return -1;
    }
    // No overlay for this picture: skipped, the next one tries again.
    if (!vp->overlay)
        return 0;

    SDL_VoutLockYUVOverlay(vp->overlay);
    const int filled = SDL_VoutFillFrameYUVOverlay(vp->overlay, src_frame);
    SDL_VoutUnlockYUVOverlay(vp->overlay);
    if (filled < 0) {
        // The overlay keeps what it held; this picture is not shown and
        // decoding goes on.
        av_log(nullptr, AV_LOG_FATAL, "Cannot initialize the conversion context\n");
        return 0;
    }

    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    vp->overlay->sar_num = vp->sar.num;
    vp->overlay->sar_den = vp->sar.den;
    ffp_frame_queue_push(&is->picture_frames);
    ffp::wake_refresh_thread(is);

    StreamDecoder *d = &is->video_decoder;
    if (!d->first_frame_decoded) {
        ALOGD("Video: first frame decoded\n");
        ffp_post_msg(ffp, FFP_MSG_VIDEO_DECODED_START);
        d->first_frame_decoded_time = static_cast<int64_t>(SDL_GetTickHR());
        d->first_frame_pts = pts;
        d->first_frame_serial = serial;
        d->first_frame_decoded = 1;
        ffp_audio_hold_ended(ffp);
    }
    return 0;
}

extern "C" int ffp_queue_picture(FFPlayer *ffp, AVFrame *src_frame, double pts, double duration, int64_t pos,
                                 int serial)
{
    return queue_picture(ffp, src_frame, pts, duration, pos, serial);
}
