/*
 * The MediaCodec node's running side: the output loop on "ff_video_dec"
 * with its input thread "amediacodec_input_thread", the single-thread loop
 * of "mediacodec-sync", and the flush slot.
 *
 * Every codec output buffer leaves the node exactly once: inside a frame
 * whose overlay takes its proxy (and renders or drops it later), or given
 * back unrendered here when no overlay took it, when it is dropped early,
 * when the loop ends, or when reordering finds it a duplicate. Held-back
 * outputs are forgotten when the codec is flushed or replaced, as their
 * buffers then belong to no one.
 *
 * Every wait is bounded (output dequeue 100 ms, 30 ms in single-thread
 * mode; codec-lock wait 100 ms; first-output wait in 100 ms steps), so
 * both threads see a stop or a seek promptly.
 *
 * The end of a stream goes into the codec as an input flagged end of stream
 * (a codec keeps its last pictures until it knows that no more input
 * comes). Once the codec gives that end out, the pictures reordering still
 * holds follow, the decoder is finished at its serial by the end rule of
 * every decoder (ffp::decoder_reached_end), and an accurate seek that
 * dropped every picture up to there shows the latest one, as the software
 * loop does. Packets of a serial whose end went in are dropped, as the
 * codec takes no input after its end until a flush. In single-thread mode
 * the one thread must keep dequeuing until that end is out, so it does not
 * wait for a packet meanwhile (its output dequeue paces it). Some hardware
 * decoders never give the end back: once no output came for
 * kEndOfStreamWaitMs while none of the codec's pictures was on display, the
 * stream ends without it.
 *
 * A codec that fails is heard: when a call throws (the input dequeue, write
 * or queue, the output dequeue), or a reconfiguration fails again on the
 * next Surface, the node stops the session's playback where it is, posts
 * FFP_MSG_ERROR and both sides end, in either mode. A picture frozen while
 * the sound plays on to a completion would be a failure reported as
 * success.
 */
#include <math.h>

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavutil/dict.h"
#include "libavutil/mem.h"
}

#include "android/amc_codec_data.h"
#include "android/amc_node_internal.h"
#include "android/binding_log.h"
#include "engine/ff_decoder.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_session.h"
#include "engine/ff_transport.h"
#include "engine/ff_video.h"
#include "platform-android/jni_env.h"
#include "platform-android/vout_android_window.h"
#include "platform/sdl_timer.h"
#include "platform/sdl_vout.h"

using amc::opaque_of;

namespace {

constexpr int64_t kOutputTimeoutUs = 100000;
constexpr int64_t kSyncOutputTimeoutUs = 30000;
constexpr int64_t kInputTimeoutUs = 100000;
constexpr int64_t kSyncInputTimeoutUs = 30000;
constexpr uint32_t kCodecWaitMs = 100;
constexpr uint32_t kFirstOutputWaitMs = 100;
constexpr uint32_t kUnexpectedIndexPauseMs = 1000;
constexpr uint32_t kBrokenWaitMs = 100;
// How long the output side waits for the end of the stream from a codec
// that gives nothing more while it has every output buffer back: decoders
// give out their last pictures within a few frame times once they know of
// the end, and some never give the end itself.
constexpr uint64_t kEndOfStreamWaitMs = 1000;
// A reconfiguration that fails waits for the next Surface; when that one
// fails too the codec cannot be configured and the node gives up.
constexpr int kReconfigureAttempts = 2;
constexpr uint32_t kEnvRetryMs = 10;
constexpr AVRational kMicroseconds = {1, 1000000};

// What the output side needs of the stream.
struct StreamTiming {
    AVRational tb;
    double frame_duration;  // seconds, 0 when unknown
};

bool queue_aborted(const MediaCodecNodeOpaque *o)
{
    return o->decoder->queue->abort_requested.load() != 0;
}

// A bounded pause of either side (nothing signals the condition).
void pause_side(MediaCodecNodeOpaque *o, uint32_t ms)
{
    SDL_LockMutex(o->input_wait_mutex);
    SDL_CondWaitTimeout(o->input_wait_cond, o->input_wait_mutex, ms);
    SDL_UnlockMutex(o->input_wait_mutex);
}

// The node cannot go on: the host hears of it once (MEDIA_ERROR), unless a
// stop ended the run, and both sides end. The session's playback stops
// first, where it is, as at the end of an input that failed: the sound
// pauses and the clocks hold, so the position stays where playback failed
// rather than running on with no picture to come.
void give_up(MediaCodecNodeOpaque *o, int code, const char *func)
{
    FFPlayer *ffp = o->ffp;
    PlaybackSession *is = ffp->is;
    if (queue_aborted(o) || is->abort_requested.load() || o->failed.exchange(true))
        return;
    BINDING_LOGE("%s: MediaCodec failed (%d): the video decoder stops\n", func, code);
    {
        ffp::SdlLock lock(is->play_mutex);
        stream_pause_requested_l(ffp);
    }
    ffp_post_msg_args(ffp, FFP_MSG_ERROR, code, 0);
}

StreamTiming stream_timing(FFPlayer *ffp)
{
    PlaybackSession *is = ffp->is;
    AVStream *st = is->video_st.load();
    StreamTiming t = {st->time_base, 0};
    const AVRational rate = av_guess_frame_rate(is->ic, st, nullptr);
    if (rate.num && rate.den)
        t.frame_duration = av_q2d(AVRational{rate.den, rate.num});
    return t;
}

void release_frame_proxy(MediaCodecNodeOpaque *o, AVFrame *frame)
{
    if (!frame->opaque)
        return;
    SDL_AMediaCodecBufferProxy *proxy = static_cast<SDL_AMediaCodecBufferProxy *>(frame->opaque);
    frame->opaque = nullptr;
    SDL_VoutAndroid_releaseBufferProxyP(o->vout, &proxy, false);
}

// Gives output buffer index of codec serial back unrendered, unless it is a
// fake frame (no buffer) or belongs to a codec generation that is gone.
void give_back(MediaCodecNodeOpaque *o, int serial, int index, const SDL_AMediaCodecBufferInfo &info)
{
    if (!(info.flags & FAKE_FRAME_FLAG) && SDL_AMediaCodec_isSameSerial(o->acodec, serial))
        SDL_AMediaCodec_releaseOutputBuffer(o->acodec, size_t(index), false);
}

// A frame of format 10001 for output buffer index of codec serial: false
// when no proxy could be had, and the buffer went back to the codec.
bool fill_frame(MediaCodecNodeOpaque *o, AVFrame *frame, int serial, int index, const SDL_AMediaCodecBufferInfo &info,
                AVRational tb)
{
    SDL_AMediaCodecBufferProxy *proxy = SDL_VoutAndroid_obtainBufferProxy(o->vout, serial, index, &info);
    if (!proxy) {
        give_back(o, serial, index, info);
        return false;
    }
    frame->opaque = proxy;
    frame->width = o->frame_width;
    frame->height = o->frame_height;
    frame->format = SDL_FRAME_FORMAT_MEDIACODEC;
    frame->sample_aspect_ratio = o->frame_sar;
    const int64_t pts = av_rescale_q(info.presentation_time_us, kMicroseconds, tb);
    frame->pts = pts < 0 ? AV_NOPTS_VALUE : pts;
    return true;
}

double delayed_pts(const SDL_AMediaCodecBufferInfo &info, AVRational tb)
{
    const int64_t pts = av_rescale_q(info.presentation_time_us, kMicroseconds, tb);
    return pts < 0 ? NAN : double(pts) * av_q2d(tb);
}

// Largest pts first.
void sort_delayed(MediaCodecNodeOpaque *o)
{
    MediaCodecBufferedOutput *d = o->delayed_outputs;
    for (int i = 0; i < o->delayed_count; i++)
        for (int j = i + 1; j < o->delayed_count; j++)
            if (d[j].pts > d[i].pts) {
                MediaCodecBufferedOutput t = d[i];
                d[i] = d[j];
                d[j] = t;
            }
}

// Reordering with output_delay held-back buffers: true when frame was
// filled (from the new buffer or a held one). codec_mutex held.
bool reorder_output_l(MediaCodecNodeOpaque *o, AVFrame *frame, int index, const SDL_AMediaCodecBufferInfo &info,
                      AVRational tb)
{
    const int serial = SDL_AMediaCodec_getSerial(o->acodec);
    const double p = delayed_pts(info, tb);
    MediaCodecBufferedOutput *d = o->delayed_outputs;
    if (o->delayed_count < o->output_delay) {
        d[o->delayed_count++] = MediaCodecBufferedOutput{index, serial, info, p};
        sort_delayed(o);
        return false;
    }
    if (d[o->delayed_count - 1].pts > p)
        return fill_frame(o, frame, serial, index, info, tb);
    for (int j = o->delayed_count - 1; j >= 0; j--) {
        if (p > d[j].pts) {
            const MediaCodecBufferedOutput out = d[j];
            d[j] = MediaCodecBufferedOutput{index, serial, info, p};
            sort_delayed(o);
            return fill_frame(o, frame, out.codec_serial, out.buffer_index, out.info, tb);
        }
    }
    // A duplicate (or untimed) picture: never shown.
    give_back(o, serial, index, info);
    return false;
}

void log_output_format(MediaCodecNodeOpaque *o)
{
    SDL_AMediaFormat_deleteP(&o->output_format);
    o->output_format = SDL_AMediaCodec_getOutputFormat(o->acodec);
    if (!o->output_format)
        return;
    const char *keys[] = {"width", "height", "color-format", "stride", "slice-height",
                          "crop-left", "crop-top", "crop-right", "crop-bottom"};
    int32_t v[9] = {0};
    for (int i = 0; i < 9; i++)
        SDL_AMediaFormat_getInt32(o->output_format, keys[i], &v[i]);
    BINDING_LOGI("AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED\n    width-height: (%d x %d)\n    color-format: (%s: 0x%x)\n"
                 "    stride:       (%d)\n    slice-height: (%d)\n    crop:         (%d, %d, %d, %d)\n",
                 v[0], v[1], SDL_AMediaCodec_getColorFormatName(v[2]), v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

// A buffer index from the codec into a frame (directly or by reordering).
bool take_output_l(MediaCodecNodeOpaque *o, AVFrame *frame, int index, const SDL_AMediaCodecBufferInfo &info,
                   AVRational tb)
{
    o->ffp->stat.decode_fps.store(SDL_SpeedSamplerAdd(&o->decode_rate_meter, 0, "vdps[MediaCodec]"),
                                  std::memory_order_relaxed);
    if (o->output_delay > 0)
        return reorder_output_l(o, frame, index, info, tb);
    return fill_frame(o, frame, SDL_AMediaCodec_getSerial(o->acodec), index, info, tb);
}

// A picture the accurate seek just dropped (frame, under serial) is kept in
// place of the one held, as the software loop keeps its own: a codec gives
// its pictures in presentation order, so at the end of the stream the one
// held is the stream's last. Any other picture lets the one held go,
// unrendered. The frame is emptied when it is kept.
void keep_seek_dropped(MediaCodecNodeOpaque *o, AVFrame *frame, int serial, bool dropped)
{
    AVFrame *held = o->seek_dropped;
    if (!held)
        return;
    release_frame_proxy(o, held);
    av_frame_unref(held);
    if (dropped) {
        av_frame_move_ref(held, frame);
        o->seek_dropped_serial = serial;
    }
}

// The early drop and ffp_queue_picture for one filled frame, under the
// packet serial its buffer was dequeued under; a buffer no overlay took
// goes back to the codec unrendered, one the accurate seek dropped may be
// kept for the end of the stream. The frame is emptied. The result is
// ffp_queue_picture's (0 for a dropped frame).
int deliver_frame(MediaCodecNodeOpaque *o, AVFrame *frame, const StreamTiming &t, int serial)
{
    FFPlayer *ffp = o->ffp;
    PlaybackSession *is = ffp->is;
    const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : double(frame->pts) * av_q2d(t.tb);
    int ret = 0;
    if (!ffp::video_early_drop(ffp, pts, ffp::master_clock(is)))
        ret = ffp_queue_picture(ffp, frame, pts, t.frame_duration, frame->pkt_pos, serial);
    keep_seek_dropped(o, frame, serial, ret == 1);
    // Dropped here, early or for want of an overlay: the proxy is still the
    // frame's.
    release_frame_proxy(o, frame);
    av_frame_unref(frame);
    return ret;
}

// The decoder is finished at serial, unless a flush came since (it
// publishes the new serial under codec_mutex in threaded mode).
void finish_stream(MediaCodecNodeOpaque *o, bool threaded, int serial)
{
    if (threaded)
        SDL_LockMutex(o->codec_mutex);
    if (serial == o->decoder->packet_serial)
        ffp::decoder_reached_end(o->ffp, o->decoder);
    if (threaded)
        SDL_UnlockMutex(o->codec_mutex);
}

// The oldest picture reordering still holds into frame (smallest pts;
// they are kept largest first): false when none is left. codec_mutex held.
bool take_delayed_l(MediaCodecNodeOpaque *o, AVFrame *frame, AVRational tb)
{
    while (o->delayed_count > 0) {
        const MediaCodecBufferedOutput e = o->delayed_outputs[--o->delayed_count];
        if (fill_frame(o, frame, e.codec_serial, e.buffer_index, e.info, tb))
            return true;
    }
    return false;
}

// The codec gave out the end of the stream of serial: what reordering still
// holds goes out, the decoder is finished there, and then, when an
// accurate seek dropped every picture up to the end (so it is no longer
// pending), the latest of them is shown: the screen ends on the stream's
// last picture, not on one from before the seek.
void end_of_stream(MediaCodecNodeOpaque *o, AVFrame *frame, const StreamTiming &t, int serial, bool threaded)
{
    for (;;) {
        if (threaded)
            SDL_LockMutex(o->codec_mutex);
        const bool got = serial == o->decoder->packet_serial && take_delayed_l(o, frame, t.tb);
        if (threaded)
            SDL_UnlockMutex(o->codec_mutex);
        if (!got)
            break;
        deliver_frame(o, frame, t, serial);
    }
    finish_stream(o, threaded, serial);
    // Not after a flush: a picture of the old position must not meet the
    // accurate seek that the flush may have armed.
    AVFrame *held = o->seek_dropped;
    if (held && held->opaque && o->seek_dropped_serial == serial && serial == o->decoder->packet_serial) {
        av_frame_move_ref(frame, held);
        deliver_frame(o, frame, t, serial);
    }
}

// The first dequeue since the codec started is done: the input side may
// feed. Under codec_mutex, so that a restart cannot come in between and
// lose its own first dequeue.
void end_first_output_l(MediaCodecNodeOpaque *o)
{
    SDL_LockMutex(o->first_output_mutex);
    o->first_output_pending = false;
    SDL_CondSignal(o->first_output_cond);
    SDL_UnlockMutex(o->first_output_mutex);
}

// An output buffer into frame, unless it only marks the end of the stream
// (no picture in it): true with a picture. *end tells whether the codec has
// given out everything of the stream with it.
bool take_output_or_end_l(MediaCodecNodeOpaque *o, AVFrame *frame, int index, const SDL_AMediaCodecBufferInfo &info,
                          AVRational tb, bool *end)
{
    o->end_waiting = false;
    *end = (info.flags & SDL_AMEDIACODEC_BUFFER_FLAG_END_OF_STREAM) != 0;
    if (*end && info.size <= 0) {
        give_back(o, SDL_AMediaCodec_getSerial(o->acodec), index, info);
        return false;
    }
    return take_output_l(o, frame, index, info, tb);
}

// An output dequeue of packet serial came back without a buffer: true once
// the codec, which took the end of that serial, has given nothing for
// kEndOfStreamWaitMs while none of its pictures was on display (so it was
// not waiting for a buffer back); the stream then ends without its end.
// Every output buffer ends the wait (take_output_or_end_l).
bool end_overdue(MediaCodecNodeOpaque *o, int serial, const char *func)
{
    const int end = o->input_end_serial;
    if (end == 0 || end != serial || o->decoder->finished == serial ||
        ffp_frame_queue_nb_remaining(&o->ffp->is->picture_frames) > 0) {
        o->end_waiting = false;
        return false;
    }
    const uint64_t now = SDL_GetTickHR();
    if (!o->end_waiting) {
        o->end_waiting = true;
        o->end_wait_start_ms = now;
        return false;
    }
    if (now - o->end_wait_start_ms < kEndOfStreamWaitMs)
        return false;
    o->end_waiting = false;
    BINDING_LOGW("%s: no end of stream from the codec in %u ms with none of its pictures on display: the stream "
                 "ends without it\n", func, unsigned(kEndOfStreamWaitMs));
    return true;
}

// One output dequeue of the threaded mode: 0 (frame filled or not), -1 once
// the video queue is aborted, the codec's negative code when it failed.
// *serial is the packet serial the frame (or the end) belongs to: read
// under codec_mutex, as a flush publishes the new one under it. *end: the
// codec gave out the end of that serial, or its end is overdue.
int drain_output_buffer_l(MediaCodecNodeOpaque *o, AVFrame *frame, bool *got_frame, bool *end, int *serial,
                          AVRational tb)
{
    *got_frame = false;
    *end = false;
    if (o->flush_pending || o->reconfigure_pending)
        SDL_CondWaitTimeout(o->codec_cond, o->codec_mutex, kCodecWaitMs);
    if (o->flush_pending || o->reconfigure_pending)
        return queue_aborted(o) ? -1 : 0;
    if (o->broken || !o->acodec) {
        // No usable codec: wait for a Surface that configures one.
        SDL_UnlockMutex(o->codec_mutex);
        pause_side(o, kBrokenWaitMs);
        SDL_LockMutex(o->codec_mutex);
        return queue_aborted(o) ? -1 : 0;
    }
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s:create: SetupThreadEnv failed\n", "drain_output_buffer_l");
        return 0;
    }
    SDL_AMediaCodecBufferInfo info = {};
    const bool first = o->first_output_pending;
    *serial = o->decoder->packet_serial;
    const ssize_t index = SDL_AMediaCodecFake_dequeueOutputBuffer(o->acodec, &info, first ? 0 : kOutputTimeoutUs);
    if (first)
        end_first_output_l(o);
    if (index == SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT) {
        // The codec threw: it gives no more output.
        BINDING_LOGE("%s: SDL_AMediaCodec_dequeueOutputBuffer failed\n", "drain_output_buffer_l");
        return queue_aborted(o) ? -1 : int(index);
    }
    if (index == SDL_AMEDIACODEC_INFO_OUTPUT_BUFFERS_CHANGED) {
        BINDING_LOGI("AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED\n");
    } else if (index == SDL_AMEDIACODEC_INFO_OUTPUT_FORMAT_CHANGED) {
        BINDING_LOGI("AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED\n");
        log_output_format(o);
    } else if (index == SDL_AMEDIACODEC_INFO_TRY_AGAIN_LATER) {
        *end = end_overdue(o, *serial, "drain_output_buffer_l");
    } else if (index < 0) {
        SDL_UnlockMutex(o->codec_mutex);
        pause_side(o, kUnexpectedIndexPauseMs);
        SDL_LockMutex(o->codec_mutex);
        *end = end_overdue(o, *serial, "drain_output_buffer_l");
    } else {
        *got_frame = take_output_or_end_l(o, frame, int(index), info, tb, end);
    }
    return queue_aborted(o) ? -1 : 0;
}

// The flush a flush packet or the flush slot asks for; the codec is
// flushed only when input went in since the last one. serial (the new
// packet serial) is published after the flush and, in threaded mode, under
// codec_mutex: an output dequeued before the flush keeps the old serial and
// is dropped as stale, one dequeued after it has the new.
void flush_codec(MediaCodecNodeOpaque *o, bool threaded, int serial)
{
    StreamDecoder *d = o->decoder;
    o->flush_pending = true;
    if (threaded)
        SDL_LockMutex(o->codec_mutex);
    if (!o->broken && o->acodec && SDL_AMediaCodec_isStarted(o->acodec) && o->queued_input_count > 0) {
        SDL_VoutAndroid_invalidateAllBuffers(o->vout);
        SDL_AMediaCodec_flush(o->acodec);
        o->queued_input_count = 0;
    }
    amc::drop_delayed_outputs_l(o);
    o->input_end_serial = 0;
    d->finished = 0;
    d->next_pts = d->start_pts;
    d->next_pts_tb = d->start_pts_tb;
    d->packet_serial = serial;
    o->flush_pending = false;
    if (threaded) {
        SDL_CondSignal(o->codec_cond);
        SDL_UnlockMutex(o->codec_mutex);
    }
}

// The temporary software decode of a packet with new H.264 extradata: a
// size change of both dimensions makes the codec parameters new and asks
// for a reconfiguration. 0, or a negative error.
int probe_resolution_change(MediaCodecNodeOpaque *o, AVPacket *pkt)
{
    size_t side_size = 0;
    const uint8_t *side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &side_size);
    if (!side || side_size <= 6)
        return 0;
    const AVCodec *codec = avcodec_find_decoder(o->codecpar->codec_id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(ctx, o->codecpar);
    if (ret >= 0) {
        av_freep(&ctx->extradata);
        ctx->extradata_size = 0;
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(side_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            ret = AVERROR(ENOMEM);
        } else {
            memcpy(ctx->extradata, side, side_size);
            ctx->extradata_size = int(side_size);
        }
    }
    if (ret >= 0) {
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "threads", "1", 0);
        ret = avcodec_open2(ctx, codec, &opts);
        av_dict_free(&opts);
    }
    if (ret >= 0) {
        // The size is known once the packet was sent; whether a frame is
        // out yet does not matter.
        ret = avcodec_send_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN))
            ret = 0;
    }
    if (ret >= 0 && ctx->width != o->codecpar->width && ctx->height != o->codecpar->height) {
        BINDING_LOGW("AV_PKT_DATA_NEW_EXTRADATA: %d x %d\n", ctx->width, ctx->height);
        ret = avcodec_parameters_from_context(o->codecpar, ctx);
        if (ret >= 0) {
            o->format_needs_rebuild = true;
            ffpipeline_lock_surface(o->pipeline);
            ffpipeline_set_surface_need_reconfigure_l(o->pipeline, true);
            ffpipeline_unlock_surface(o->pipeline);
        }
    }
    avcodec_free_context(&ctx);
    return ret < 0 ? ret : 0;
}

// Takes the next packet of the current serial into pending_packet: 1 with
// one, 0 when the pass ends without, negative to end the input side. The
// packet is probed and put in start-code form before it counts as
// pending, so a pass that ends early never leaves it to be fed as it came;
// in single-thread mode a packet that cannot be made ready is dropped.
int take_packet(MediaCodecNodeOpaque *o, bool threaded)
{
    FFPlayer *ffp = o->ffp;
    StreamDecoder *d = o->decoder;
    PacketQueue *q = d->queue;
    AVPacket *pkt = d->work_packet;
    for (;;) {
        if (q->packet_count == 0 && d->empty_queue_cond)
            SDL_CondSignal(d->empty_queue_cond);
        int serial = d->packet_serial;
        // Once the end went in, this side has nothing to wait for: an empty
        // queue starts no buffering, and what comes of that serial still is
        // dropped (a second end after a read error included).
        int finished = o->input_end_serial;
        // In single-thread mode this thread's output dequeues bring that
        // end out: until it is out, an empty queue ends the pass rather than
        // waiting for a packet that may never come (a flush still comes
        // through).
        const bool end_awaited = !threaded && finished != 0 && finished == d->packet_serial &&
                                 d->finished != d->packet_serial;
        const int got = end_awaited ? ffp_packet_queue_get(q, pkt, 0, &serial)
                                    : ffp_packet_queue_get_or_buffering(ffp, q, pkt, &serial, &finished);
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        const bool flush = ffp_is_flush_packet(pkt) != 0;
        if (flush || o->flush_pending)
            flush_codec(o, threaded, serial);
        else
            d->packet_serial = serial;
        const bool ended = o->input_end_serial != 0 && d->packet_serial == o->input_end_serial;
        if (flush || q->serial != d->packet_serial || ended) {
            av_packet_unref(pkt);
            continue;
        }
        break;
    }

    const AVCodecID id = o->codecpar->codec_id;
    int ret = 0;
    if (ffp->mediacodec_handle_resolution_change && id == AV_CODEC_ID_H264)
        ret = probe_resolution_change(o, pkt);
    if (ret >= 0 && (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) &&
        (o->nal_length_size == 3 || o->nal_length_size == 4) && pkt->size > 0) {
        // The packet's buffer may be shared with another reader.
        ret = av_packet_make_writable(pkt);
        if (ret >= 0)
            amc_convert_to_start_codes(pkt->data, size_t(pkt->size), o->nal_length_size);
    }
    if (ret < 0) {
        av_packet_unref(pkt);
        return threaded ? ret : 0;
    }
    av_packet_unref(d->pending_packet);
    av_packet_move_ref(d->pending_packet, pkt);
    d->packet_pending = 1;
    return 1;
}

bool same_surface(JNIEnv *env, jobject a, jobject b)
{
    return a == b || (a && b && env->IsSameObject(a, b));
}

// A Surface change (or a size change) since the last pass: 1 when the pass
// goes on to feed, 0 when it ends here, negative to end the input side. A
// failed reconfiguration leaves the node without a usable codec and the
// packet pending until the next Surface change tries again; when that fails
// too, the node gives up.
int apply_surface_change(JNIEnv *env, MediaCodecNodeOpaque *o, bool threaded, const char *func)
{
    FFPipeline *pipeline = o->pipeline;
    ffpipeline_lock_surface(pipeline);
    const bool changed = ffpipeline_is_surface_need_reconfigure_l(pipeline);
    if (!changed) {
        ffpipeline_unlock_surface(pipeline);
        return 1;
    }
    if (!threaded && queue_aborted(o)) {
        ffpipeline_unlock_surface(pipeline);
        return 0;
    }
    ffpipeline_set_surface_need_reconfigure_l(pipeline, false);
    jobject surface = ffpipeline_get_surface_as_global_ref_l(env, pipeline);
    ffpipeline_unlock_surface(pipeline);

    if (!o->format_needs_rebuild && same_surface(env, surface, o->surface_ref)) {
        BINDING_LOGI("%s: same surface, reuse previous surface\n", func);
        SDL_JNI_DeleteGlobalRefP(env, &surface);
        return 1;
    }
    if (o->format_needs_rebuild) {
        BINDING_LOGI("%s: recreate aformat\n", func);
        const int ret = amc::recreate_format_l(env, o);
        if (ret < 0) {
            BINDING_LOGE("amc: recreate_format_l failed\n");
            SDL_JNI_DeleteGlobalRefP(env, &surface);
            return threaded ? ret : 0;
        }
        o->format_needs_rebuild = false;
    }
    int ret;
    if (threaded) {
        o->reconfigure_pending = true;
        SDL_LockMutex(o->codec_mutex);
        ret = amc::reconfigure_codec_l(env, o, surface);
        o->broken = ret < 0;
        o->reconfigure_pending = false;
        SDL_CondSignal(o->codec_cond);
        SDL_UnlockMutex(o->codec_mutex);
    } else {
        ret = amc::reconfigure_codec_l(env, o, surface);
        o->broken = ret < 0;
    }
    SDL_JNI_DeleteGlobalRefP(env, &surface);
    if (ret < 0) {
        // Nothing calls the codec until a Surface change configures one.
        BINDING_LOGE("%s: reconfigure_codec failed\n", func);
        return ++o->reconfigure_failures >= kReconfigureAttempts ? ret : 0;
    }
    o->reconfigure_failures = 0;
    o->queued_input_count = 0;
    if (!threaded)
        return o->flush_pending ? 0 : 1;
    // The output side ends its wait with its first dequeue, or by ending.
    SDL_LockMutex(o->first_output_mutex);
    while (!queue_aborted(o) && !o->abort && !o->reconfigure_pending && !o->flush_pending && o->first_output_pending)
        SDL_CondWaitTimeout(o->first_output_cond, o->first_output_mutex, kFirstOutputWaitMs);
    SDL_UnlockMutex(o->first_output_mutex);
    if (queue_aborted(o) || o->abort || o->reconfigure_pending || o->flush_pending)
        return 0;
    return 1;
}

// An input buffer of the codec into *index: 1 with one, 0 when none came
// in time, negative when the dequeue threw. A codec that takes no more
// input gives no more pictures: the node fails, heard as a failure.
int dequeue_input(MediaCodecNodeOpaque *o, bool threaded, const char *func, ssize_t *index)
{
    *index = SDL_AMediaCodec_dequeueInputBuffer(o->acodec, threaded ? kInputTimeoutUs : kSyncInputTimeoutUs);
    if (*index >= 0)
        return 1;
    if (SDL_AMediaCodec_isInputBuffersValid(o->acodec))
        return 0;  // no buffer in time
    BINDING_LOGE("%s: SDL_AMediaCodec_dequeueInputBuffer failed\n", func);
    return SDL_AMEDIA_ERROR_UNKNOWN;
}

// Queues input buffer index with size bytes at time (us) and flags: 0, or
// negative when the codec threw.
int queue_input(MediaCodecNodeOpaque *o, ssize_t index, ssize_t size, int64_t time, uint32_t flags, const char *func)
{
    if (SDL_AMediaCodec_queueInputBuffer(o->acodec, size_t(index), 0, size_t(size), uint64_t(time), flags) != 0) {
        BINDING_LOGE("%s: SDL_AMediaCodec_getInputBuffer failed\n", func);
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    o->queued_input_count++;
    return 0;
}

// An empty packet: the end of the stream of this serial. It goes into the
// codec as an input flagged end of stream, and the output side finishes
// the decoder once the codec gives that end out. Without a usable codec
// nothing more comes out: the decoder is finished at once. 0 to go on
// (the packet stays pending while no input buffer comes), negative when
// the node must give up.
int feed_end_of_stream(MediaCodecNodeOpaque *o, bool threaded, const char *func)
{
    StreamDecoder *d = o->decoder;
    if (!o->broken && o->acodec) {
        ssize_t index = -1;
        int ret = dequeue_input(o, threaded, func, &index);
        if (ret <= 0)
            return ret;  // no input buffer in time: the end stays pending
        ret = queue_input(o, index, 0, 0, SDL_AMEDIACODEC_BUFFER_FLAG_END_OF_STREAM, func);
        if (ret < 0)
            return ret;
    } else {
        finish_stream(o, threaded, d->packet_serial);
    }
    AVPacket *work = d->pending_packet;
    work->pts = work->dts = AV_NOPTS_VALUE;
    d->packet_pending = 0;
    o->input_end_serial = d->packet_serial.load();
    return 0;
}

// One pass of the input side: 0 to go on, negative when the node must give
// up (in either mode; a stop also ends the threaded input side with -1).
int feed_input_buffer(JNIEnv *env, MediaCodecNodeOpaque *o, bool threaded)
{
    const char *func = threaded ? "feed_input_buffer" : "feed_input_buffer2";
    StreamDecoder *d = o->decoder;
    PacketQueue *q = d->queue;
    if (queue_aborted(o))
        return 0;
    if (!d->packet_pending || q->serial != d->packet_serial) {
        const int ret = take_packet(o, threaded);
        if (ret <= 0)
            return ret;
    }
    AVPacket *work = d->pending_packet;
    if (!work->data || work->size <= 0)
        return feed_end_of_stream(o, threaded, func);
    int ret = apply_surface_change(env, o, threaded, func);
    if (ret <= 0)
        return ret;
    if (o->broken || !o->acodec) {
        // No usable codec: the packet waits for a Surface that makes one.
        pause_side(o, kBrokenWaitMs);
        return 0;
    }

    ssize_t index = -1;
    ret = dequeue_input(o, threaded, func, &index);
    if (ret <= 0)
        return ret;
    const ssize_t size = SDL_AMediaCodec_writeInputData(o->acodec, size_t(index), work->data, size_t(work->size));
    if (size <= 0) {
        BINDING_LOGE("%s: SDL_AMediaCodec_getInputBuffer failed\n", func);
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    const AVRational tb = o->ffp->is->video_st.load()->time_base;
    int64_t time = work->pts != AV_NOPTS_VALUE ? work->pts : work->dts;
    time = time == AV_NOPTS_VALUE || time < 0 ? 0 : av_rescale_q(time, tb, kMicroseconds);
    ret = queue_input(o, index, size, time, 0, func);
    if (ret < 0)
        return ret;
    // What is left of a packet larger than the buffer goes next, untimed.
    work->pts = work->dts = AV_NOPTS_VALUE;
    work->data += size;
    work->size -= int(size);
    if (work->size <= 0)
        d->packet_pending = 0;
    return 0;
}

int enqueue_thread_func(void *arg)
{
    MediaCodecNodeOpaque *o = opaque_of(static_cast<FFPipenode *>(arg));
    JNIEnv *env = nullptr;
    int ret = 0;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s: SetupThreadEnv failed\n", __func__);
        ret = -1;
    }
    while (ret == 0 && !queue_aborted(o) && !o->abort)
        ret = feed_input_buffer(env, o, true);
    if (ret < 0)
        give_up(o, ret, __func__);
    if (o->acodec)
        SDL_AMediaCodecFake_abort(o->acodec);
    BINDING_LOGI("MediaCodec: %s: exit: %d", __func__, ret);
    return ret;
}

// The end of both loops (the input thread has ended): the codec stops and
// the node lets it go. Returns ret, logged with the loop's name.
int finish_run(MediaCodecNodeOpaque *o, AVFrame **frame, const char *func, int ret)
{
    av_frame_free(frame);
    if (o->seek_dropped) {
        release_frame_proxy(o, o->seek_dropped);
        av_frame_free(&o->seek_dropped);
    }
    o->abort = true;
    free(o->delayed_outputs);
    o->delayed_outputs = nullptr;
    o->output_delay = 0;
    o->delayed_count = 0;
    if (o->acodec) {
        SDL_AMediaCodecFake_abort(o->acodec);
        SDL_VoutAndroid_invalidateAllBuffers(o->vout);
        SDL_LockMutex(o->codec_mutex);  // waits for a holder to finish
        SDL_UnlockMutex(o->codec_mutex);
        if (SDL_AMediaCodec_isStarted(o->acodec))
            SDL_AMediaCodec_stop(o->acodec);
        SDL_AMediaCodec_decreaseReferenceP(&o->acodec);
    }
    BINDING_LOGI("MediaCodec: %s: exit: %d", func, ret);
    return ret;
}

// The single-thread mode's output dequeues: 0 to go on, -2 once the queue
// is aborted, the codec's negative code when it failed; with a picture,
// ffp_queue_picture's result. The end of the stream is handled here too.
int drain_output_buffer2_l(MediaCodecNodeOpaque *o, AVFrame *frame, const StreamTiming &t)
{
    for (;;) {
        JNIEnv *env = nullptr;
        if (SDL_JNI_SetupThreadEnv(&env) != 0) {
            BINDING_LOGE("%s:create: SetupThreadEnv failed\n", __func__);
            if (queue_aborted(o))
                return -2;
            SDL_Delay(kEnvRetryMs);
            continue;
        }
        SDL_AMediaCodecBufferInfo info = {};
        const ssize_t index = SDL_AMediaCodecFake_dequeueOutputBuffer(o->acodec, &info, kSyncOutputTimeoutUs);
        o->first_output_pending = false;
        if (index == SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT) {
            BINDING_LOGE("%s: SDL_AMediaCodec_dequeueOutputBuffer failed\n", __func__);
            return queue_aborted(o) ? -2 : int(index);
        }
        if (index == SDL_AMEDIACODEC_INFO_OUTPUT_BUFFERS_CHANGED || index == SDL_AMEDIACODEC_INFO_OUTPUT_FORMAT_CHANGED) {
            if (index == SDL_AMEDIACODEC_INFO_OUTPUT_BUFFERS_CHANGED) {
                BINDING_LOGD("AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED\n");
            } else {
                BINDING_LOGD("AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED\n");
                log_output_format(o);
            }
            if (queue_aborted(o))
                return -2;
            continue;
        }
        const int serial = o->decoder->packet_serial;
        if (index < 0) {
            if (queue_aborted(o))
                return -2;
            if (end_overdue(o, serial, __func__))
                end_of_stream(o, frame, t, serial, false);
            return 0;
        }
        bool end = false;
        int ret = 0;
        if (take_output_or_end_l(o, frame, int(index), info, t.tb, &end)) {
            if (queue_aborted(o)) {
                release_frame_proxy(o, frame);
                av_frame_unref(frame);
                return -2;
            }
            ret = deliver_frame(o, frame, t, serial);
        }
        if (end)
            end_of_stream(o, frame, t, serial, false);
        return ret;
    }
}

// The start of both loops: 1 to run with the codec, 0 without one (the
// caller decodes in software), -1 when the thread cannot reach Java.
int begin_run(MediaCodecNodeOpaque *o, const char *func, JNIEnv **env)
{
    if (!o->acodec)
        return 0;
    if (SDL_JNI_SetupThreadEnv(env) != 0) {
        BINDING_LOGE("%s: SetupThreadEnv failed\n", func);
        return -1;
    }
    // Without it no dropped picture is kept for the end of a stream.
    if (!o->seek_dropped)
        o->seek_dropped = av_frame_alloc();
    return 1;
}

}  // namespace

namespace amc {

int func_run_sync(FFPipenode *node)
{
    MediaCodecNodeOpaque *o = opaque_of(node);
    FFPlayer *ffp = o->ffp;
    const StreamTiming t = stream_timing(ffp);
    JNIEnv *env = nullptr;
    const int run = begin_run(o, __func__, &env);
    if (run <= 0)
        return run == 0 ? ffp_video_thread(ffp) : -1;
    int ret = 0;
    AVFrame *frame = av_frame_alloc();
    if (frame) {
        o->input_thread = SDL_CreateThreadEx(&o->input_thread_storage, enqueue_thread_func, node,
                                             "amediacodec_input_thread");
        if (!o->input_thread) {
            BINDING_LOGE("%s: SDL_CreateThreadEx failed\n", __func__);
            ret = -1;
        }
    }
    while (frame && o->input_thread && !queue_aborted(o) && !o->failed) {
        bool got = false;
        bool end = false;
        int serial = 0;
        SDL_LockMutex(o->codec_mutex);
        ret = drain_output_buffer_l(o, frame, &got, &end, &serial, t.tb);
        SDL_UnlockMutex(o->codec_mutex);
        if (ret != 0) {
            if (got) {
                release_frame_proxy(o, frame);
                av_frame_unref(frame);
            }
            if (ret != -1)
                give_up(o, ret, __func__);
            break;
        }
        if (got)
            deliver_frame(o, frame, t, serial);
        if (end)
            end_of_stream(o, frame, t, serial, true);
    }
    if (o->failed && ret == 0)
        ret = -1;  // the input side gave up
    o->abort = true;
    if (o->input_thread) {
        SDL_WaitThread(o->input_thread, nullptr);
        o->input_thread = nullptr;
    }
    return finish_run(o, &frame, __func__, ret);
}

int func_run_sync_loop(FFPipenode *node)
{
    MediaCodecNodeOpaque *o = opaque_of(node);
    FFPlayer *ffp = o->ffp;
    const StreamTiming t = stream_timing(ffp);
    JNIEnv *env = nullptr;
    const int run = begin_run(o, __func__, &env);
    if (run <= 0)
        return run == 0 ? ffp_video_thread(ffp) : -1;
    int ret = 0;
    AVFrame *frame = av_frame_alloc();
    while (frame && !queue_aborted(o)) {
        // Without a usable codec only the input side runs: it waits for a
        // Surface that configures one.
        if (!o->broken && o->acodec) {
            ret = drain_output_buffer2_l(o, frame, t);
            if (ret == SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT)
                break;
        }
        if (queue_aborted(o))
            break;
        ret = feed_input_buffer(env, o, false);
        if (ret < 0)
            break;
    }
    if (ret < 0)
        give_up(o, ret, __func__);
    return finish_run(o, &frame, __func__, ret);
}

int func_flush(FFPipenode *node)
{
    MediaCodecNodeOpaque *o = opaque_of(node);
    if (!o)
        return -1;
    o->flush_pending = true;
    return 0;
}

}  // namespace amc
