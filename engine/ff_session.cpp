/*
 * The playback session's construction and teardown, its decoder records,
 * the master clock and the decoders' buffering get.
 *
 * Lock order (whole session, see ff_session.h): player mutex -> play_mutex
 * -> queue, ring and message-queue mutexes (leaves). Nothing here holds a
 * lock while calling out, except that ffp_toggle_buffering takes play_mutex
 * with no queue lock held.
 */
#include "engine/ff_session.h"

extern "C" {
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "libswresample/swresample.h"
#include "libswscale/swscale.h"
}

#include <math.h>

#include <algorithm>
#include <new>

#include "engine/ff_error.h"
#include "engine/ff_player.h"
#include "engine/ff_soundtouch.h"
#include "platform/sdl_stdinc.h"

namespace {

SDL_Mutex *make_mutex()
{
    SDL_Mutex *mutex = SDL_CreateMutex();
    if (!mutex)
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
    return mutex;
}

SDL_Cond *make_cond()
{
    SDL_Cond *cond = SDL_CreateCond();
    if (!cond)
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
    return cond;
}

}  // namespace

namespace ffp {

PlaybackSession *session_create(int pictq_size)
{
    void *memory = av_mallocz(sizeof(PlaybackSession));
    if (!memory)
        return nullptr;
    PlaybackSession *is = new (memory) PlaybackSession();

    const int picture_slots = std::min(pictq_size, FFP_PICTURE_QUEUE_MAX_SIZE);
    bool ok = ffp_packet_queue_init(&is->video_packets) == 0 &&
              ffp_packet_queue_init(&is->audio_packets) == 0 &&
              ffp_packet_queue_init(&is->subtitle_packets) == 0 &&
              ffp_frame_queue_init(&is->picture_frames, &is->video_packets, picture_slots, 1) == 0 &&
              ffp_frame_queue_init(&is->subtitle_frames, &is->subtitle_packets, FFP_SUBTITLE_QUEUE_SIZE, 0) == 0 &&
              ffp_frame_queue_init(&is->sample_frames, &is->audio_packets, FFP_SAMPLE_QUEUE_SIZE, 1) == 0;
    ok = ok && (is->continue_read_cond = make_cond()) != nullptr;
    ok = ok && (is->continue_read_mutex = make_mutex()) != nullptr;
    ok = ok && (is->refresh_cond = make_cond()) != nullptr;
    ok = ok && (is->refresh_mutex = make_mutex()) != nullptr;
    ok = ok && (is->play_mutex = make_mutex()) != nullptr;
    ok = ok && (is->accurate_seek_mutex = make_mutex()) != nullptr;
    if (!ok) {
        session_destroy(is);
        return nullptr;
    }
    // Without these two an accurate seek cannot couple its sides; the caller
    // turns accurate seeking off and plays on.
    is->video_accurate_seek_cond = make_cond();
    is->audio_accurate_seek_cond = make_cond();

    clock_init(&is->video_clk, &is->video_packets.serial);
    clock_init(&is->audio_clk, &is->audio_packets.serial);
    clock_init(&is->external_clk, nullptr);
    return is;
}

void session_destroy(PlaybackSession *is)
{
    if (!is)
        return;
    ffp_packet_queue_destroy(&is->video_packets);
    ffp_packet_queue_destroy(&is->audio_packets);
    ffp_packet_queue_destroy(&is->subtitle_packets);
    ffp_frame_queue_destroy(&is->picture_frames);
    ffp_frame_queue_destroy(&is->sample_frames);
    ffp_frame_queue_destroy(&is->subtitle_frames);
    SDL_DestroyCondP(&is->audio_accurate_seek_cond);
    SDL_DestroyCondP(&is->video_accurate_seek_cond);
    SDL_DestroyCondP(&is->continue_read_cond);
    SDL_DestroyMutexP(&is->continue_read_mutex);
    SDL_DestroyCondP(&is->refresh_cond);
    SDL_DestroyMutexP(&is->refresh_mutex);
    SDL_DestroyMutexP(&is->accurate_seek_mutex);
    SDL_DestroyMutexP(&is->play_mutex);
    sws_freeContext(is->picture_scaler);
    is->picture_scaler = nullptr;
    swr_free(&is->resampler);
    decoder_destroy(&is->audio_decoder);
    decoder_destroy(&is->video_decoder);
    decoder_destroy(&is->subtitle_decoder);
    av_freep(&is->audio_resample_buf);
    av_freep(&is->audio_tempo_buf);
    av_channel_layout_uninit(&is->audio_source_params.ch_layout);
    av_channel_layout_uninit(&is->audio_target_params.ch_layout);
    av_freep(&is->filename);
    // Also when a prepare gives up before any thread ran (abandon_session).
    if (is->soundtouch_handle) {
        zuq_soundtouch_destroy(is->soundtouch_handle);
        is->soundtouch_handle = nullptr;
    }
    is->~PlaybackSession();
    av_free(is);
}

void wake_read_thread(PlaybackSession *is)
{
    if (!is || !is->continue_read_mutex)
        return;
    SDL_LockMutex(is->continue_read_mutex);
    is->read_wakes++;
    is->wake_waits = is->read_waits_ended;
    SDL_CondSignal(is->continue_read_cond);
    SDL_UnlockMutex(is->continue_read_mutex);
}

void wake_refresh_thread(PlaybackSession *is)
{
    if (!is || !is->refresh_mutex)
        return;
    SDL_LockMutex(is->refresh_mutex);
    is->refresh_wakes++;
    SDL_CondSignal(is->refresh_cond);
    SDL_UnlockMutex(is->refresh_mutex);
}

int master_sync_type(const PlaybackSession *is)
{
    if (!is)
        return FFP_SYNC_EXTERNAL_CLOCK;
    // By the stream indexes (atomics): the refresh thread and the fill
    // callback ask while the read thread opens and closes streams.
    switch (is->av_sync_type) {
    case FFP_SYNC_VIDEO_MASTER:
        return is->video_stream >= 0 ? FFP_SYNC_VIDEO_MASTER : FFP_SYNC_AUDIO_MASTER;
    case FFP_SYNC_AUDIO_MASTER:
        return is->audio_stream >= 0 ? FFP_SYNC_AUDIO_MASTER : FFP_SYNC_EXTERNAL_CLOCK;
    default:
        return FFP_SYNC_EXTERNAL_CLOCK;
    }
}

double master_clock(const PlaybackSession *is)
{
    if (!is)
        return NAN;
    switch (master_sync_type(is)) {
    case FFP_SYNC_VIDEO_MASTER:
        return clock_get(&is->video_clk);
    case FFP_SYNC_AUDIO_MASTER:
        return clock_get(&is->audio_clk);
    default:
        return clock_get(&is->external_clk);
    }
}

int decoder_init(StreamDecoder *d, AVCodecContext *avctx, PacketQueue *queue, SDL_Cond *empty_queue_cond)
{
    if (!d)
        return FFP_ERR_FAILED;
    // Field by field: the fill callback may poll this decoder's atomics
    // while the read thread opens its stream.
    d->avctx = nullptr;
    d->queue = nullptr;
    d->empty_queue_cond = nullptr;
    d->packet_pending = 0;
    d->packet_serial = 0;
    d->finished = 0;
    d->decoder_tid = nullptr;
    d->decoder_thread_storage = {};
    d->decode_profiler = {};
    d->seek_skip_raised = 0;
    d->skip_frame_before_seek = AVDISCARD_DEFAULT;
    d->pending_packet = av_packet_alloc();
    d->work_packet = av_packet_alloc();
    if (!d->pending_packet || !d->work_packet) {
        av_packet_free(&d->pending_packet);
        av_packet_free(&d->work_packet);
        return FFP_ERR_SETUP;
    }
    d->avctx = avctx;
    d->queue = queue;
    d->empty_queue_cond = empty_queue_cond;
    d->start_pts = AV_NOPTS_VALUE;
    d->start_pts_tb = AVRational{0, 1};
    d->next_pts = AV_NOPTS_VALUE;
    d->next_pts_tb = AVRational{0, 1};
    d->first_frame_decoded_time = (int64_t)SDL_GetTickHR();
    d->first_frame_pts = NAN;
    d->first_frame_serial = 0;
    d->first_frame_decoded = 0;
    SDL_ProfilerReset(&d->decode_profiler, -1);
    return 0;
}

void decoder_destroy(StreamDecoder *d)
{
    if (!d)
        return;
    av_packet_free(&d->pending_packet);
    av_packet_free(&d->work_packet);
    d->packet_pending = 0;
    avcodec_free_context(&d->avctx);
}

}  // namespace ffp

extern "C" int ffp_get_master_sync_type(PlaybackSession *is)
{
    return ffp::master_sync_type(is);
}

extern "C" double ffp_get_master_clock(PlaybackSession *is)
{
    return ffp::master_clock(is);
}

extern "C" int ffp_packet_queue_get_or_buffering(FFPlayer *ffp, PacketQueue *q, AVPacket *pkt, int *serial,
                                                 int *finished)
{
    if (!ffp || !ffp->packet_buffering)
        return ffp_packet_queue_get(q, pkt, 1, serial) < 0 ? FFP_ERR_FAILED : 1;

    int local_serial = 0;
    int *packet_serial = serial ? serial : &local_serial;
    // Each turn either takes a packet or ends on an abort, so the loop is
    // bounded by what the read thread puts.
    for (;;) {
        int ret = ffp_packet_queue_get(q, pkt, 0, packet_serial);
        if (ret < 0)
            return FFP_ERR_FAILED;
        if (ret == 0) {
            // A decoder that already reached the end of its stream has
            // nothing to wait for: it must not stall playback.
            const bool decoder_finished = finished && *finished != 0;
            if (q->is_buffer_indicator && !decoder_finished)
                ffp_toggle_buffering(ffp, 1);
            if (ffp_packet_queue_get(q, pkt, 1, packet_serial) < 0)
                return FFP_ERR_FAILED;
        }
        if (finished && *packet_serial == *finished) {
            av_packet_unref(pkt);
            continue;
        }
        return 1;
    }
}
