/*
 * Decoder threads and the accurate seek (see ff_decoder.h).
 *
 * Lock order: a decoder thread takes its queues' and rings' mutexes only
 * inside their functions (leaf locks). accurate_seek_mutex is held around
 * the accurate-seek flags, around each signal of a side's condition and
 * while a side waits for the other on its condition (to keep the gap, or
 * when it is done); a message may be posted under it (the message queue's
 * mutex is a leaf lock). No other lock is held while it is taken.
 *
 * Accurate-seek state: the two pending flags and accurate_seek_start_time
 * change under accurate_seek_mutex (the read thread sets the flags after a
 * seek, each side clears its own); the positions each side reached, the
 * drop counts and seek_pos are polled outside it, so they are read and
 * written whole (atomics).
 *
 * Every wait here is bounded: the accurate-seek waits (on the waiting
 * side's condition, which the other side signals with each position it
 * reaches and when it is done) by "accurate-seek-timeout" and, in steps of
 * FFP_ACCURATE_SEEK_POLL_MS, by the session's abort and by an abort of
 * either stream's packet queue (a stream being closed must not wait for the
 * time-out); the queue and ring waits by the packet queue's abort.
 */
#include "engine/ff_decoder.h"

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/mathematics.h"
#include "libavutil/time.h"
}

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/ff_audio.h"
#include "engine/ff_cmdutils.h"
#include "engine/ff_log.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_pipeline.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_session.h"
#include "engine/ff_snapshot.h"
#include "engine/ff_soundtouch.h"
#include "engine/ff_video.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_timer.h"

namespace {

/* Decoding. */

const char *kEagainViolation = "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n";

// Seconds as whole units of scale per second (truncated), clamped so that
// the cast stays defined for any timestamp; 0 for NaN.
int64_t seconds_to(double seconds, double scale)
{
    constexpr double kLimit = 9.0e18;
    if (isnan(seconds))
        return 0;
    return static_cast<int64_t>(std::clamp(seconds * scale, -kLimit, kLimit));
}

// Microseconds to compare with the seek target: rounded, since a picture
// timed exactly at the target (8.28 s is 8.279999... as a double) must
// count as reached, not one frame early.
int64_t seconds_to_us(double seconds)
{
    return seconds_to(seconds + (seconds < 0 ? -0.5e-6 : 0.5e-6), 1000000.0);
}

// Milliseconds of a reported position (truncated).
int seconds_to_ms_int(double seconds)
{
    return static_cast<int>(std::clamp<int64_t>(seconds_to(seconds, 1000.0), INT32_MIN, INT32_MAX));
}

void receive_audio_pts(StreamDecoder *d, AVFrame *frame)
{
    if (frame->sample_rate <= 0)
        return;
    const AVRational tb = {1, frame->sample_rate};
    if (frame->pts != AV_NOPTS_VALUE) {
        if (d->avctx->pkt_timebase.num > 0 && d->avctx->pkt_timebase.den > 0)
            frame->pts = av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
    } else if (d->next_pts != AV_NOPTS_VALUE && d->next_pts_tb.num > 0 && d->next_pts_tb.den > 0) {
        frame->pts = av_rescale_q(d->next_pts, d->next_pts_tb, tb);
    }
    if (frame->pts != AV_NOPTS_VALUE) {
        d->next_pts = frame->pts + frame->nb_samples;
        d->next_pts_tb = tb;
    }
}

// Keeps pkt for the next pass of the packet phase.
void keep_pending(StreamDecoder *d, AVPacket *pkt)
{
    av_packet_unref(d->pending_packet);
    av_packet_move_ref(d->pending_packet, pkt);
    d->packet_pending = 1;
}

// The subtitle step of the packet phase: 0 a subtitle came, AVERROR(EAGAIN)
// more input needed, AVERROR_EOF drained.
int decode_subtitle_packet(StreamDecoder *d, AVPacket *pkt, AVSubtitle *sub)
{
    int got = 0;
    if (avcodec_decode_subtitle2(d->avctx, sub, &got, pkt) < 0)
        return AVERROR(EAGAIN);
    const bool drain = !pkt->data;
    // A subtitle out of an empty packet: the decoder holds more, so the
    // empty packet goes in again until nothing comes.
    if (got && drain)
        keep_pending(d, pkt);
    if (got)
        return 0;
    return drain ? AVERROR_EOF : AVERROR(EAGAIN);
}

/* Accurate seek. */

int64_t now_ms()
{
    return av_gettime_relative() / 1000;
}

int64_t seek_target(const PlaybackSession *is)
{
    return is->seek_pos.load(std::memory_order_relaxed);
}

// A time at or after the target ends a side however far past it lies:
// the frames that follow lie further still, so dropping brings the side
// no closer (frames decoded before the seek's flush never get here).
bool before_target(int64_t pos_us, int64_t target_us)
{
    return pos_us < target_us;
}

// One side of the accurate seek, as seen from that side.
struct SeekSide {
    std::atomic<int> *pending;
    std::atomic<int> *other_pending;
    SDL_Cond *wait_cond;                // this side waits on it
    SDL_Cond *wake_cond;                // wakes the other side
    PacketQueue *queue;
    PacketQueue *other_queue;
    std::atomic<int> *drop_count;
    std::atomic<int64_t> *position;     // us reached by this side
    std::atomic<int64_t> *other_position;
};

SeekSide audio_side(PlaybackSession *is)
{
    return {&is->audio_accurate_seek_pending, &is->video_accurate_seek_pending, is->audio_accurate_seek_cond,
            is->video_accurate_seek_cond,     &is->audio_packets,               &is->video_packets,
            &is->drop_aframe_count,           &is->accurate_seek_audio_pts,     &is->accurate_seek_video_pts};
}

SeekSide video_side(PlaybackSession *is)
{
    return {&is->video_accurate_seek_pending, &is->audio_accurate_seek_pending, is->video_accurate_seek_cond,
            is->audio_accurate_seek_cond,     &is->video_packets,               &is->audio_packets,
            &is->drop_vframe_count,           &is->accurate_seek_video_pts,     &is->accurate_seek_audio_pts};
}

bool seek_active(const FFPlayer *ffp, const PlaybackSession *is, const std::atomic<int> &pending)
{
    return ffp->enable_accurate_seek && pending && !is->seek_requested && is->accurate_seek_mutex &&
           is->audio_accurate_seek_cond && is->video_accurate_seek_cond;
}

// This side can go on no longer: the session or its stream is closing.
bool side_ended(const PlaybackSession *is, const SeekSide &s)
{
    return is->abort_requested || s.queue->abort_requested;
}

// Waiting for the other side makes sense only while it is at work.
bool other_at_work(const PlaybackSession *is, const SeekSide &s)
{
    return *s.other_pending && !side_ended(is, s) && !s.other_queue->abort_requested;
}

// The first drop of a seek starts its clock, whichever side drops first
// and whether or not the other side is still pending: a side that reached
// the target without a drop leaves the clock unset for the other.
void arm_start_time(PlaybackSession *is, int64_t now)
{
    ffp::SdlLock lock(is->accurate_seek_mutex);
    if (is->accurate_seek_start_time <= 0)
        is->accurate_seek_start_time = now;
}

bool timed_out(const FFPlayer *ffp, const PlaybackSession *is, int64_t now)
{
    return now - is->accurate_seek_start_time > ffp->accurate_seek_timeout;
}

// This side reached pos_us: the other side, which may wait for it to come
// closer, looks again at once. The store comes before the lock, and the
// other side reads the position under it, so no wake is lost.
void publish_position(PlaybackSession *is, const SeekSide &s, int64_t pos_us)
{
    *s.position = pos_us;
    ffp::SdlLock lock(is->accurate_seek_mutex);
    SDL_CondSignal(s.wake_cond);
}

// While the other side still drops, this side keeps within
// FFP_ACCURATE_SEEK_GAP_US of it: it waits on its condition, which the
// other side signals with each position it reaches (and at its end), in
// slices of FFP_ACCURATE_SEEK_POLL_MS; ends on the time-out. *now is the
// time of the last look.
void keep_gap(const FFPlayer *ffp, PlaybackSession *is, const SeekSide &s, int64_t pos_us, int64_t *now)
{
    ffp::SdlLock lock(is->accurate_seek_mutex);
    while (other_at_work(is, s)) {
        const int64_t other = *s.other_position;
        if (other - pos_us > -FFP_ACCURATE_SEEK_GAP_US && other < seek_target(is))
            break;
        SDL_CondWaitTimeout(s.wait_cond, lock.mutex(), FFP_ACCURATE_SEEK_POLL_MS);
        *now = now_ms();
        if (timed_out(ffp, is, *now))
            break;
    }
}

/*
 * This side is done with target (reached it, gave up, or its stream ended
 * short of it): it clears its flag and wakes the other side. When the other
 * side still works on the same target, this side waits for it (at most the
 * time-out) when it may, and the other side reports once it is done; else
 * this side is the last and posts the completion with pos_ms. true when a
 * new target came meanwhile: the side is pending again and drops the frame.
 * The seek's clock goes with its last side. accurate_seek_mutex held (lock).
 */
bool finish_side_l(FFPlayer *ffp, PlaybackSession *is, const SeekSide &s, int64_t target, int pos_ms,
                   const ffp::SdlLock &lock, bool may_wait)
{
    *s.drop_count = 0;
    *s.pending = 0;
    SDL_CondSignal(s.wake_cond);
    if (!other_at_work(is, s) || seek_target(is) != target) {
        ffp_post_msg_args(ffp, FFP_MSG_ACCURATE_SEEK_COMPLETE, pos_ms, 0);
    } else if (may_wait) {
        const int64_t deadline = now_ms() + ffp->accurate_seek_timeout;
        for (int64_t left = ffp->accurate_seek_timeout; left > 0 && other_at_work(is, s) && seek_target(is) == target;
             left = deadline - now_ms()) {
            SDL_CondWaitTimeout(s.wait_cond, lock.mutex(),
                                static_cast<uint32_t>(std::min<int64_t>(left, FFP_ACCURATE_SEEK_POLL_MS)));
        }
        // The other side's stream closed under it: nobody else will report.
        if (*s.other_pending && s.other_queue->abort_requested && !is->abort_requested)
            ffp_post_msg_args(ffp, FFP_MSG_ACCURATE_SEEK_COMPLETE, pos_ms, 0);
    }
    if (seek_target(is) != target && !side_ended(is, s)) {
        *s.pending = 1;
        return true;
    }
    if (!*s.other_pending)
        is->accurate_seek_start_time = 0;
    return false;
}

bool finish_side(FFPlayer *ffp, PlaybackSession *is, const SeekSide &s, int64_t target, int pos_ms)
{
    ffp::SdlLock lock(is->accurate_seek_mutex);
    return finish_side_l(ffp, is, s, target, pos_ms, lock, true);
}

// The decoder's stream ended at its packet serial (it is finished there).
bool stream_ended(const StreamDecoder *d, const PacketQueue *q)
{
    return d->finished != 0 && d->finished == q->serial;
}

/*
 * d reached the end of its stream and is finished at its packet serial. A
 * side of an accurate seek still dropping for that serial can come no
 * closer to the target: it is done with what it had (the last picture
 * stays, the sound goes on from the target) at once, without waiting for
 * the other side; when it is the last side it reports the target. The flag
 * and the end change together under accurate_seek_mutex.
 */
void reach_stream_end(FFPlayer *ffp, StreamDecoder *d)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    const bool audio = is && d == &is->audio_decoder;
    if (!is || (!audio && d != &is->video_decoder)) {
        d->finished = d->packet_serial.load();
        return;
    }
    const SeekSide s = audio ? audio_side(is) : video_side(is);
    if (!seek_active(ffp, is, *s.pending)) {
        d->finished = d->packet_serial.load();
        return;
    }
    ffp::SdlLock lock(is->accurate_seek_mutex);
    d->finished = d->packet_serial.load();
    if (!*s.pending || d->packet_serial != s.queue->serial)
        return;
    const int64_t target = seek_target(is);
    finish_side_l(ffp, is, s, target, static_cast<int>(std::clamp<int64_t>(target / 1000, INT32_MIN, INT32_MAX)), lock,
                  false);
}

/*
 * Non-reference pictures before an accurate seek's target: no later picture
 * is predicted from them and the seek drops them, so they need not be
 * decoded at all. Only for the video decoder while the seek runs on its
 * current serial, only for a packet timed before the target (its pts, and
 * its dts when it has one), and only once a packet at or after the target is
 * queued: a stream that may end short of the target shows the last picture
 * dropped, which must then be the stream's own last one.
 */
bool skip_before_target(FFPlayer *ffp, const StreamDecoder *d, const AVPacket *pkt)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    if (!is || d != &is->video_decoder || !seek_active(ffp, is, is->video_accurate_seek_pending) ||
        d->packet_serial != is->video_packets.serial || pkt->pts == AV_NOPTS_VALUE)
        return false;
    const AVRational tb = d->avctx->pkt_timebase;
    if (tb.num <= 0 || tb.den <= 0)
        return false;
    const auto us = [tb](int64_t t) { return seconds_to_us(t * av_q2d(tb)); };
    const int64_t target = seek_target(is);
    const int64_t latest = pkt->dts == AV_NOPTS_VALUE ? pkt->pts : std::max(pkt->pts, pkt->dts);
    if (!before_target(us(latest), target))
        return false;
    const int64_t queued = ffp::packet_queue_latest_pts(&is->video_packets, d->packet_serial);
    return queued != AV_NOPTS_VALUE && !before_target(us(queued), target);
}

// Raises skip_frame to non-reference for a packet before an accurate seek's
// target and gives the codec its own setting back for every other packet.
// A frame-threaded decoder takes the setting with the packet it is sent.
void apply_seek_skip(FFPlayer *ffp, StreamDecoder *d, const AVPacket *pkt)
{
    AVCodecContext *avctx = d->avctx;
    if (skip_before_target(ffp, d, pkt)) {
        if (!d->seek_skip_raised) {
            d->skip_frame_before_seek = avctx->skip_frame;
            d->seek_skip_raised = 1;
        }
        avctx->skip_frame = std::max(d->skip_frame_before_seek, AVDISCARD_NONREF);
    } else if (d->seek_skip_raised) {
        avctx->skip_frame = d->skip_frame_before_seek;
        d->seek_skip_raised = 0;
    }
}

/* Snapshots. */

// Rounded to the nearest ms, so that a frame timed on a target is not
// taken for one before it.
int64_t frame_time_ms(const AVFrame *frame, AVRational tb)
{
    return av_rescale_q(frame->pts, tb, AVRational{1, 1000});
}

}  // namespace

extern "C" int decode_next_frame(FFPlayer *ffp, StreamDecoder *d, AVFrame *frame, AVSubtitle *sub)
{
    if (!d || !d->queue || !d->avctx || (d->avctx->codec_type == AVMEDIA_TYPE_SUBTITLE ? !sub : !frame))
        return -1;
    AVCodecContext *avctx = d->avctx;
    PacketQueue *q = d->queue;
    AVPacket *pkt = d->work_packet;
    int ret = AVERROR(EAGAIN);
    // Each turn takes one packet from the queue (or ends on its abort), so
    // the loop is bounded by what the read thread puts.
    for (;;) {
        if (q->serial == d->packet_serial) {
            do {
                if (q->abort_requested)
                    return -1;
                switch (avctx->codec_type) {
                case AVMEDIA_TYPE_VIDEO:
                    ret = avcodec_receive_frame(avctx, frame);
                    if (ret >= 0) {
                        if (ffp)
                            ffp->stat.decode_fps.store(SDL_SpeedSamplerAdd(&ffp->vdps_sampler, 0, "vdps[avcodec]"),
                                                       std::memory_order_relaxed);
                        frame->pts = frame->best_effort_timestamp;
                    }
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    ret = avcodec_receive_frame(avctx, frame);
                    if (ret >= 0)
                        receive_audio_pts(d, frame);
                    break;
                default:
                    // Subtitles come out of the packet step below.
                    break;
                }
                if (ret == AVERROR_EOF) {
                    reach_stream_end(ffp, d);
                    avcodec_flush_buffers(avctx);
                    return 0;
                }
                if (ret >= 0)
                    return 1;
            } while (ret != AVERROR(EAGAIN) && avctx->codec_type != AVMEDIA_TYPE_SUBTITLE);
        }

        // A decoder finished at a serial decodes nothing more of it (the
        // get with buffering drops such packets itself, the plain get does
        // not); a flush packet always carries a newer serial.
        do {
            if (q->packet_count == 0 && d->empty_queue_cond)
                SDL_CondSignal(d->empty_queue_cond);
            if (d->packet_pending) {
                av_packet_unref(pkt);
                av_packet_move_ref(pkt, d->pending_packet);
                d->packet_pending = 0;
            } else {
                int serial = d->packet_serial;
                int finished = d->finished;
                if (ffp_packet_queue_get_or_buffering(ffp, q, pkt, &serial, &finished) < 0)
                    return -1;
                d->packet_serial = serial;
            }
        } while (q->serial != d->packet_serial || (d->finished != 0 && d->finished == d->packet_serial));

        if (ffp_is_flush_packet(pkt)) {
            avcodec_flush_buffers(avctx);
            d->finished = 0;
            d->next_pts = d->start_pts;
            d->next_pts_tb = d->start_pts_tb;
            ret = AVERROR(EAGAIN);
        } else if (avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            ret = decode_subtitle_packet(d, pkt, sub);
        } else {
            if (avctx->codec_type == AVMEDIA_TYPE_VIDEO)
                apply_seek_skip(ffp, d, pkt);
            if (avcodec_send_packet(avctx, pkt) == AVERROR(EAGAIN)) {
                av_log(avctx, AV_LOG_ERROR, "%s", kEagainViolation);
                keep_pending(d, pkt);
            }
        }
        av_packet_unref(pkt);
    }
}

extern "C" int audio_decode_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    PlaybackSession *is = ffp->is;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return FFP_ERR_SETUP;
    for (;;) {
        ffp_audio_statistic_l(ffp);
        const int got = decode_next_frame(ffp, &is->audio_decoder, frame, nullptr);
        if (got < 0)
            break;
        if (got == 0)
            continue;
        const double rate = frame->sample_rate;
        const double duration = rate > 0 ? frame->nb_samples / rate : 0;
        const double time = frame->pts == AV_NOPTS_VALUE || rate <= 0 ? NAN : frame->pts / rate;
        // A frame decoded before the seek's flush is not one of this seek
        // (the fill callback drops it as one of an older serial).
        const bool current = is->audio_decoder.packet_serial == is->audio_packets.serial;
        if (ffp->enable_accurate_seek && is->audio_accurate_seek_pending && !is->seek_requested && current &&
            ffp::accurate_seek_audio(ffp, time, duration)) {
            av_frame_unref(frame);
            continue;
        }
        // A frame from before a seek does not wait for a slot (the paused
        // output frees none): the fill callback would drop it.
        int stale = 0;
        QueuedFrame *slot =
            ffp_frame_queue_peek_writable_serial(&is->sample_frames, is->audio_decoder.packet_serial, &stale);
        if (!slot && stale) {
            av_frame_unref(frame);
            continue;
        }
        if (!slot)
            break;
        slot->pts = time;
        slot->pos = frame->pkt_pos;
        slot->serial = is->audio_decoder.packet_serial;
        slot->duration = duration;
        av_frame_move_ref(slot->frame, frame);
        ffp_frame_queue_push(&is->sample_frames);
    }
    av_frame_free(&frame);
    return 0;
}

extern "C" int subtitle_decode_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    PlaybackSession *is = ffp->is;
    StreamDecoder *d = &is->subtitle_decoder;
    for (;;) {
        QueuedFrame *slot = ffp_frame_queue_peek_writable(&is->subtitle_frames);
        if (!slot)
            break;
        const int got = decode_next_frame(ffp, d, nullptr, &slot->subtitle);
        if (got < 0)
            break;
        if (got == 0)
            continue;
        const AVSubtitle &sub = slot->subtitle;
        slot->pts = sub.pts != AV_NOPTS_VALUE ? sub.pts / 1000000.0 : 0;
        slot->serial = d->packet_serial;
        slot->width = d->avctx->width;
        slot->height = d->avctx->height;
        slot->uploaded = 0;
        ffp_frame_queue_push(&is->subtitle_frames);
    }
    return 0;
}

extern "C" int video_decode_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    return ffp->node_vdec ? ffpipenode_run_sync(ffp->node_vdec) : 0;
}

extern "C" int ffp_video_thread(FFPlayer *ffp)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    // The stream stays open while this thread runs: it is joined before the
    // stream closes.
    AVStream *video_st = is ? is->video_st.load() : nullptr;
    if (!video_st)
        return 0;
    AVFrame *frame = av_frame_alloc();
    const AVRational tb = video_st->time_base;
    const AVRational frame_rate = av_guess_frame_rate(is->ic, video_st, nullptr);
    const double duration = frame_rate.num && frame_rate.den ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
    ffp_post_msg_args(ffp, FFP_MSG_VIDEO_ROTATION_CHANGED, ffp_get_video_rotate_degrees(ffp), 0);
    if (!frame)
        return FFP_ERR_SETUP;

    const auto seconds = [tb](const AVFrame *f) { return f->pts == AV_NOPTS_VALUE ? NAN : f->pts * av_q2d(tb); };
    // The last picture the accurate seek dropped, with its serial: shown
    // when the stream ends short of the seek's target. (The read thread
    // may see the end a moment before it is queued; when the sound has
    // ended too, playback ends then and the screen keeps what it shows.)
    AVFrame *dropped = av_frame_alloc();
    int dropped_serial = -1;
    ffp::SnapshotCursor snapshot;
    for (;;) {
        ffp_video_statistic_l(ffp);
        const int got = decode_next_frame(ffp, &is->video_decoder, frame, nullptr);
        if (got < 0)
            break;
        if (got == 0) {
            const int serial = is->video_decoder.packet_serial;
            const bool show = dropped && dropped->buf[0] && dropped_serial == serial;
            if (show && queue_picture(ffp, dropped, seconds(dropped), duration, dropped->pkt_pos, serial) < 0)
                break;
            if (dropped)
                av_frame_unref(dropped);
            continue;
        }
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->ic, video_st, frame);
        const double pts = seconds(frame);
        if (ffp::video_early_drop(ffp, pts, ffp::master_clock(is))) {
            av_frame_unref(frame);
            continue;
        }
        if (ffp->get_frame_mode) {
            // Snapshot mode: no picture goes to the picture queue. Once the
            // request is over the rest of the stream is not decoded: the
            // side ends at this serial by the end rule of every decoder (a
            // pending accurate seek's video side is done with it), so its
            // packets are dropped unseen (decode_next_frame) and the session
            // completes without it (without sound, at the read thread's next
            // turn). A buffering phase begun for want of these packets has
            // nothing more to wait for. A seek decodes again, for a newer
            // request.
            if (ffp::snapshot_frame(ffp, &snapshot, frame, tb, convert_image) == ffp::FFP_SNAPSHOT_END) {
                avcodec_flush_buffers(is->video_decoder.avctx);
                reach_stream_end(ffp, &is->video_decoder);
                if (is->buffer_indicator.load() == &is->video_packets)
                    ffp_toggle_buffering(ffp, 0);
            }
            av_frame_unref(frame);
            continue;
        }
        const int serial = is->video_decoder.packet_serial;
        const int ret = queue_picture(ffp, frame, pts, duration, frame->pkt_pos, serial);
        if (dropped) {
            av_frame_unref(dropped);
            if (ret == 1) {
                av_frame_move_ref(dropped, frame);
                dropped_serial = serial;
            }
        }
        av_frame_unref(frame);
        if (ret < 0)
            break;
    }
    av_log(ffp, AV_LOG_INFO, "convert image convert_frame_count = %d\n", snapshot.saved);
    av_frame_free(&dropped);
    av_frame_free(&frame);
    return 0;
}

extern "C" int ffp_accurate_seek_video(FFPlayer *ffp, double pts)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    if (!is || !seek_active(ffp, is, is->video_accurate_seek_pending))
        return 0;
    // A picture decoded before the seek's flush (the decoder has not met
    // the flush packet yet) is not one of this seek: it must not end it.
    // The refresh thread drops it as one of an older serial.
    if (is->video_decoder.packet_serial != is->video_packets.serial)
        return 0;
    const SeekSide s = video_side(is);
    const int64_t target = seek_target(is);
    if (isnan(pts)) {
        const bool again = finish_side(ffp, is, s, target, 0);
        is->accurate_seek_video_pts = 0;
        return again ? 1 : 0;
    }
    const int64_t pts_us = seconds_to_us(pts);
    publish_position(is, s, pts_us);
    if (!before_target(pts_us, target)) {
        av_log(ffp, AV_LOG_INFO, "video accurate_seek is ok, is->drop_vframe_count =%d, is->seek_pos=%lld, pts=%lf\n",
               is->drop_vframe_count.load(), static_cast<long long>(target), pts);
        // The landing position stays for the audio side, which compares
        // its own with it while it still drops.
        return finish_side(ffp, is, s, target, seconds_to_ms_int(pts)) ? 1 : 0;
    }
    int64_t now = now_ms();
    if (is->drop_vframe_count == 0) {
        arm_start_time(is, now);
        av_log(ffp, AV_LOG_INFO, "video accurate_seek start, is->seek_pos=%lld, pts=%lf, is->accurate_seek_time = %lld\n",
               static_cast<long long>(target), pts, static_cast<long long>(is->accurate_seek_start_time.load()));
    }
    ++is->drop_vframe_count;
    keep_gap(ffp, is, s, pts_us, &now);
    now = now_ms();
    if (!timed_out(ffp, is, now))
        return 1;
    av_log(ffp, AV_LOG_WARNING, "video accurate_seek is error, is->drop_vframe_count=%d, now = %lld, pts = %lf\n",
           is->drop_vframe_count.load(), static_cast<long long>(now), pts);
    const bool again = finish_side(ffp, is, s, target, seconds_to_ms_int(pts));
    is->accurate_seek_video_pts = 0;
    return again ? 1 : 0;
}

extern "C" int ffp_get_video_rotate_degrees(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return 0;
    // get_rotation gives a finite angle, so the cast is defined.
    const int degrees = abs(static_cast<int>(static_cast<int64_t>(llround(fabs(get_rotation(ffp->is->video_st)))) % 360));
    switch (degrees) {
    case 0:
    case 90:
    case 180:
    case 270:
        return degrees;
    default:
        ALOGW("Unknown rotate degress: %d\n", degrees);
        return 0;
    }
}

namespace ffp {

void accurate_seek_arm(PlaybackSession *is)
{
    is->drop_aframe_count = 0;
    is->drop_vframe_count = 0;
    SdlLock lock(is->accurate_seek_mutex);
    // Each seek has its own time-out, whatever an earlier one left.
    is->accurate_seek_start_time = 0;
    if (is->video_stream >= 0)
        is->video_accurate_seek_pending = 1;
    if (is->audio_stream >= 0)
        is->audio_accurate_seek_pending = 1;
    SDL_CondSignal(is->audio_accurate_seek_cond);
    SDL_CondSignal(is->video_accurate_seek_cond);
}

void decoder_reached_end(FFPlayer *ffp, StreamDecoder *d)
{
    reach_stream_end(ffp, d);
}

int accurate_seek_audio(FFPlayer *ffp, double frame_time, double duration)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    if (!is || !seek_active(ffp, is, is->audio_accurate_seek_pending))
        return 0;
    const SeekSide s = audio_side(is);
    const int64_t target = seek_target(is);
    int64_t now = now_ms();
    const double audio_clock = frame_time + duration;
    bool failed = isnan(frame_time);
    if (!failed) {
        const int64_t clock_us = seconds_to_us(audio_clock);
        publish_position(is, s, clock_us);
        if (!before_target(clock_us, target)) {
            av_log(ffp, AV_LOG_INFO, "audio accurate_seek is ok, is->drop_aframe_count=%d, audio_clock = %lf\n",
                   is->drop_aframe_count.load(), audio_clock);
            return finish_side(ffp, is, s, target, seconds_to_ms_int(audio_clock)) ? 1 : 0;
        }
        if (is->drop_aframe_count == 0) {
            arm_start_time(is, now);
            av_log(ffp, AV_LOG_INFO,
                   "audio accurate_seek start, is->seek_pos=%lld, audio_clock=%lf, is->accurate_seek_start_time = %lld\n",
                   static_cast<long long>(target), audio_clock,
                   static_cast<long long>(is->accurate_seek_start_time.load()));
        }
        ++is->drop_aframe_count;
        keep_gap(ffp, is, s, clock_us, &now);
        // Video landed before where audio already is: dropping more audio
        // cannot bring the two together. A video stream that ended short of
        // the target landed nowhere: audio goes on to the target.
        if (!is->video_accurate_seek_pending && is->video_stream >= 0 &&
            !stream_ended(&is->video_decoder, &is->video_packets) && clock_us > is->accurate_seek_video_pts) {
            failed = true;
        } else {
            now = now_ms();
            if (!timed_out(ffp, is, now))
                return 1;
            failed = true;
        }
    }
    av_log(ffp, AV_LOG_INFO, "audio accurate_seek is error, is->drop_aframe_count=%d, now = %lld, audio_clock = %lf\n",
           is->drop_aframe_count.load(), static_cast<long long>(now), audio_clock);
    const int64_t last_us = is->accurate_seek_audio_pts;
    return finish_side(ffp, is, s, target, static_cast<int>(std::clamp<int64_t>(last_us / 1000, INT32_MIN, INT32_MAX)))
               ? 1
               : 0;
}

bool video_early_drop(FFPlayer *ffp, double pts, double master_clock)
{
    PlaybackSession *is = ffp->is;
    const int framedrop = ffp->framedrop;
    if (framedrop <= 0 && (framedrop == 0 || master_sync_type(is) == FFP_SYNC_VIDEO_MASTER))
        return false;
    const int decoded = ffp->stat.decode_frame_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const double diff = pts - master_clock;
    if (isnan(diff) || fabs(diff) >= FFP_CLOCK_NOSYNC_THRESHOLD || diff - is->last_filter_delay >= 0 ||
        is->video_decoder.packet_serial != is->video_clk.serial || is->video_packets.packet_count == 0)
        return false;
    is->early_drop_count++;
    if (++is->consecutive_early_drops > framedrop) {
        is->consecutive_early_drops = 0;
        return false;
    }
    const int dropped = ffp->stat.drop_frame_count.fetch_add(1, std::memory_order_relaxed) + 1;
    ffp->stat.drop_frame_rate.store(static_cast<float>(dropped) / static_cast<float>(decoded),
                                    std::memory_order_relaxed);
    return true;
}

int snapshot_frame(FFPlayer *ffp, SnapshotCursor *cursor, AVFrame *frame, AVRational tb, ConvertImageFunc convert)
{
    // Held through the save: the API thread never changes the request under
    // a picture in hand, and its next request replaces the rest.
    std::lock_guard<std::mutex> lock(ffp->img_info_mutex);
    FrameImageInfo *info = ffp->img_info;
    if (!info || info->count <= 0) {
        // The request this cursor served is over and none came since.
        const bool over = cursor->serial >= 0 && (!info || info->serial == cursor->serial);
        return over ? FFP_SNAPSHOT_END : FFP_SNAPSHOT_MORE;
    }
    if (cursor->serial != info->serial) {
        cursor->serial = info->serial;
        cursor->target_ms = info->start_ms;
    }
    if (frame->pts == AV_NOPTS_VALUE)
        return FFP_SNAPSHOT_MORE;
    const int64_t time_ms = frame_time_ms(frame, tb);
    if (time_ms < cursor->target_ms)
        return FFP_SNAPSHOT_MORE;

    const int to_save = info->count;
    int ret = 0;
    for (int attempt = 1; attempt <= FFP_SNAPSHOT_ATTEMPTS; attempt++) {
        ret = convert(ffp, frame, time_ms, frame->width, frame->height);
        if (ret == 0)
            break;
        av_log(ffp, AV_LOG_ERROR, "convert image error retry_convert_image = %d\n", attempt);
    }
    if (ret != 0) {
        av_log(ffp, AV_LOG_ERROR, "convert image abort ret = %d\n", ret);
        ffp_post_msg_args(ffp, FFP_MSG_FRAME_IMAGE_STATE, 0, ret);
        // The request is over: later frames are not tried again.
        info->count = 0;
        return FFP_SNAPSHOT_END;
    }
    // The encoder gave no packet, so nothing was saved: the target stays
    // and the next frame at or after it is tried.
    if (info->count == to_save)
        return FFP_SNAPSHOT_MORE;
    cursor->saved++;
    if (info->count <= 0) {
        av_log(ffp, AV_LOG_INFO, "convert image complete convert_frame_count = %d\n", cursor->saved);
        return FFP_SNAPSHOT_END;
    }
    // The step exists only between two pictures or more: with one picture
    // asked for (and one still to save) the target stays.
    if (info->num > 1)
        cursor->target_ms += (info->end_ms - info->start_ms) / (info->num - 1);
    return FFP_SNAPSHOT_MORE;
}

}  // namespace ffp
