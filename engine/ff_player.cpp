/*
 * FFPlayer: creation, reset and destruction, the host's handles, and the
 * small setters for overlay format, codec info, rate and volume.
 */
#include "engine/ff_player.h"

extern "C" {
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libswscale/swscale.h"
}

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <new>
#include <type_traits>

#include "engine/ff_error.h"
#include "engine/ff_log.h"
#include "engine/ff_meta.h"
#include "io/zuq_io.h"
#include "engine/ff_pipeline.h"
#include "engine/ff_properties.h"
#include "engine/ff_snapshot.h"
#include "engine/ff_stream.h"
#include "engine/zuqplayer.h"
#include "platform/sdl_aout.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout.h"

// The option table addresses fields by offsetof.
static_assert(std::is_standard_layout<FFPlayer>::value, "FFPlayer must keep a standard layout");

namespace {

constexpr double kDefaultRdftSpeedSeconds = 0.02;
constexpr int kDefaultHighWaterMarkBytes = 256 * 1024;
constexpr int kDefaultMinFrames = 50000;
constexpr int kDefaultMaxBufferBytes = 15 * 1024 * 1024;
constexpr int kDefaultFirstHighWaterMarkMs = 100;
constexpr int kDefaultNextHighWaterMarkMs = 1000;
constexpr int kDefaultLastHighWaterMarkMs = 5000;

void reset_buffering_control(BufferingControl *dcc)
{
    dcc->min_frames = kDefaultMinFrames;
    dcc->max_buffer_size = kDefaultMaxBufferBytes;
    dcc->high_water_mark_in_bytes = kDefaultHighWaterMarkBytes;
    dcc->first_high_water_mark_ms = kDefaultFirstHighWaterMarkMs;
    dcc->next_high_water_mark_ms = kDefaultNextHighWaterMarkMs;
    dcc->last_high_water_mark_ms = kDefaultLastHighWaterMarkMs;
    dcc->current_high_water_mark_ms = kDefaultFirstHighWaterMarkMs;
}

// Back to the state of a new player: options, texts and dictionaries freed,
// run state at its defaults, the event context and IO manager closed, queued
// messages dropped. The outputs, pipeline and node must be freed (or handed
// on) by the caller first; here they are only forgotten.
void reset(FFPlayer *ffp)
{
    av_opt_free(ffp);
    av_dict_free(&ffp->format_opts);
    av_dict_free(&ffp->codec_opts);
    av_dict_free(&ffp->sws_opts);
    av_dict_free(&ffp->player_opts);
    av_dict_free(&ffp->swr_opts);
    av_dict_free(&ffp->swr_preset_opts);
    av_freep(&ffp->input_filename);

    ffp->subtitle_disable = 0;
    for (char *&spec : ffp->wanted_stream_spec)
        av_freep(&spec);
    ffp->seek_by_bytes = -1;
    ffp->show_status = 0;
    ffp->av_sync_type = 0;
    ffp->start_time = AV_NOPTS_VALUE;
    ffp->play_duration = AV_NOPTS_VALUE;
    ffp->genpts = 0;
    ffp->lowres = 0;
    ffp->decoder_reorder_pts = -1;
    ffp->autoexit = 0;
    ffp->show_mode = -1;
    av_freep(&ffp->audio_codec_name);
    av_freep(&ffp->subtitle_codec_name);
    av_freep(&ffp->video_codec_name);
    ffp->rdftspeed = kDefaultRdftSpeedSeconds;
    ffp->autorotate = 1;
    ffp->sws_flags = SWS_FAST_BILINEAR;
    ffp->audio_callback_time = 0;

    ffp->aout = nullptr;
    ffp->vout = nullptr;
    ffp->pipeline = nullptr;
    ffp->node_vdec = nullptr;
    ffp->sar_num = 0;
    ffp->sar_den = 0;
    av_freep(&ffp->video_codec_info);
    av_freep(&ffp->audio_codec_info);
    av_freep(&ffp->subtitle_codec_info);

    ffp->last_error = 0;
    ffp->prepared = 0;
    ffp->auto_resume = 0;
    ffp->error = 0;
    ffp->error_count = 0;
    ffp->first_video_frame_rendered = 0;
    ffp->first_audio_frame_rendered = 0;
    ffp->playable_duration_ms = 0;
    ffp->vf_changed = 0;
    ffp->af_changed = 0;

    zuqmeta_reset(ffp->meta);
    SDL_SpeedSamplerReset(&ffp->vfps_sampler);
    SDL_SpeedSamplerReset(&ffp->vdps_sampler);
    ffp->playback_rate.store(1.0f);
    ffp->playback_rate_changed.store(0);
    ffp->playback_volume.store(1.0f);
    ffp->playback_volume_changed.store(0);

    av_application_closep(&ffp->app_ctx);
    zuqio_manager_destroyp(&ffp->zuqio_manager);
    ffp->zuqio_manager_renew = 0;
    ffp_msg_queue_flush(&ffp->msg_queue);
    ffp->inject_opaque = nullptr;
    ffp->zuqio_inject_opaque = nullptr;
    ffp->stat.reset();
    reset_buffering_control(&ffp->dcc);
}

// Frees the record and what ffp_create made directly; everything else is
// gone already.
void free_record(FFPlayer *ffp)
{
    SDL_DestroyMutexP(&ffp->af_mutex);
    SDL_DestroyMutexP(&ffp->vf_mutex);
    ffp_msg_queue_destroy(&ffp->msg_queue);
    ffp->~FFPlayer();
    av_free(ffp);
}

// The private path for the two pointer-carrying format options, which the
// public setters refuse.
void set_engine_format_pointer(FFPlayer *ffp, const char *key, const void *pointer)
{
    std::lock_guard<std::mutex> lock(ffp->opts_mutex);
    av_dict_set_int(&ffp->format_opts, key, static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer)), 0);
}

void post(FFPlayer *ffp, int what, int param1, int param2, void *obj, PlayerMessageFreeFunc free_l)
{
    PlayerMessage msg = {};
    msg.what = what;
    msg.param1 = param1;
    msg.param2 = param2;
    msg.obj = obj;
    msg.free_l = free_l;
    if (ffp) {
        ffp_msg_queue_put(&ffp->msg_queue, &msg);
    } else {
        ffp_msg_release_obj(&msg);
    }
}

}  // namespace

void PlaybackStatistics::reset()
{
    video_decoder_kind = 0;
    output_fps = 0;
    decode_fps = 0;
    av_delay = 0;
    av_diff = 0;
    bit_rate = 0;
    for (TrackCacheStatistic *track : {&video_cache, &audio_cache}) {
        track->duration = 0;
        track->bytes = 0;
        track->packets = 0;
    }
    buf_backwards = 0;
    buf_forwards = 0;
    buf_capacity = 0;
    {
        std::lock_guard<std::mutex> lock(tcp_read_mutex);
        SDL_SpeedSampler2Reset(&tcp_read_sampler, FFP_TCP_READ_SAMPLER_RANGE_MS);
    }
    latest_seek_load_duration = 0;
    traffic_bytes = 0;
    io_cache.physical_pos = 0;
    io_cache.cached_ahead = 0;
    io_cache.writer_pos = 0;
    io_cache.cached_total = 0;
    io_cache.source_size = 0;
    drop_frame_count = 0;
    decode_frame_count = 0;
    drop_frame_rate = 0;
    current_play_time = 0;
}

void PlaybackStatistics::add_tcp_read(int bytes)
{
    std::lock_guard<std::mutex> lock(tcp_read_mutex);
    SDL_SpeedSampler2Add(&tcp_read_sampler, bytes);
}

int64_t PlaybackStatistics::tcp_read_speed()
{
    std::lock_guard<std::mutex> lock(tcp_read_mutex);
    return SDL_SpeedSampler2GetSpeed(&tcp_read_sampler);
}

extern "C" FFPlayer *ffp_create(void)
{
    av_log(nullptr, AV_LOG_INFO, "av_version_info: %s\n", av_version_info());
    av_log(nullptr, AV_LOG_INFO, "zuq_version_info: %s\n", zuqmp_version());

    void *memory = av_mallocz(sizeof(FFPlayer));
    if (!memory)
        return nullptr;
    FFPlayer *ffp = new (memory) FFPlayer();
    ffp->av_class = &ffp_context_class;

    // Without its locks a player would run unguarded: refuse to make one.
    bool locks_ok = ffp_msg_queue_init(&ffp->msg_queue) == 0;
    if (locks_ok)
        locks_ok = (ffp->vf_mutex = SDL_CreateMutex()) != nullptr;
    if (locks_ok)
        locks_ok = (ffp->af_mutex = SDL_CreateMutex()) != nullptr;
    if (!locks_ok) {
        av_log(nullptr, AV_LOG_ERROR, "ffp_create: cannot make the player's locks\n");
        free_record(ffp);
        return nullptr;
    }

    reset(ffp);
    ffp->meta = zuqmeta_create();
    av_opt_set_defaults(ffp);
    return ffp;
}

extern "C" void ffp_destroy(FFPlayer *ffp)
{
    if (!ffp)
        return;
    if (ffp->is) {
        av_log(ffp, AV_LOG_WARNING, "ffp_destroy_ffplayer: force stream_close()\n");
        stream_close(ffp);
        ffp->is = nullptr;
    }
    // A request made without a session since the last one closed.
    ffp_snapshot_release(ffp);
    SDL_VoutFreeP(&ffp->vout);
    SDL_AoutFreeP(&ffp->aout);
    ffpipenode_free_p(&ffp->node_vdec);
    ffpipeline_free_p(&ffp->pipeline);
    zuqmeta_destroy_p(&ffp->meta);
    reset(ffp);
    free_record(ffp);
}

extern "C" void ffp_destroy_p(FFPlayer **pffp)
{
    if (!pffp)
        return;
    ffp_destroy(*pffp);
    *pffp = nullptr;
}

extern "C" void *ffp_set_inject_opaque(FFPlayer *ffp, void *opaque)
{
    if (!ffp)
        return nullptr;
    void *previous = ffp->inject_opaque.exchange(opaque);

    // One context per player: connections opened with it, and option copies
    // made for nested opens, keep its address for as long as they live.
    // Only the opaque changes; the handler reads it per event.
    if (!ffp->app_ctx) {
        av_application_open(&ffp->app_ctx, ffp);
        // The callback goes in before the context is handed to the framework.
        if (ffp->app_ctx)
            ffp->app_ctx->event_callback = ffp_on_app_event;
    }
    set_engine_format_pointer(ffp, FFP_OPT_KEY_APPLICATION, ffp->app_ctx);
    return previous;
}

extern "C" void *ffp_set_zuqio_inject_opaque(FFPlayer *ffp, void *opaque)
{
    if (!ffp)
        return nullptr;
    void *previous = ffp->zuqio_inject_opaque;
    ffp->zuqio_inject_opaque = opaque;

    // The session's read thread may be inside the manager right now, and
    // its format options name it: the manager stays until that session has
    // closed, and the next prepare makes the new one.
    if (ffp->is) {
        av_log(ffp, AV_LOG_INFO, "ffp_set_zuqio_inject_opaque: IO manager renewed at the next prepare\n");
        ffp->zuqio_manager_renew = 1;
        return previous;
    }
    ffp_renew_zuqio_manager_l(ffp);
    return previous;
}

extern "C" void ffp_renew_zuqio_manager_l(FFPlayer *ffp)
{
    ffp->zuqio_manager_renew = 0;
    zuqio_manager_destroyp(&ffp->zuqio_manager);
    if (zuqio_manager_create(&ffp->zuqio_manager, ffp) == 0 && ffp->zuqio_manager)
        zuqio_manager_set_callback(ffp->zuqio_manager, ffp_on_zuqio_app_event);
    set_engine_format_pointer(ffp, FFP_OPT_KEY_IO_MANAGER, ffp->zuqio_manager);
}

extern "C" void ffp_set_overlay_format(FFPlayer *ffp, uint32_t fourcc)
{
    if (!ffp)
        return;
    switch (fourcc) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12:
    case SDL_FCC_RV32:
    case SDL_FCC__GLES2:
    case SDL_FCC_RV24:
    case SDL_FCC_RV16:
        ffp->overlay_format = fourcc;
        break;
    default:
        av_log(ffp, AV_LOG_ERROR, "ffp_set_overlay_format: unknown chroma fourcc: %d\n", (int)fourcc);
        break;
    }
}

extern "C" int ffp_get_video_codec_info(FFPlayer *ffp, char **out)
{
    return ffp ? ffp::codec_info_copy(&ffp->video_codec_info, out) : FFP_ERR_FAILED;
}

extern "C" int ffp_get_audio_codec_info(FFPlayer *ffp, char **out)
{
    return ffp ? ffp::codec_info_copy(&ffp->audio_codec_info, out) : FFP_ERR_FAILED;
}

extern "C" void ffp_set_playback_rate(FFPlayer *ffp, float rate)
{
    if (!ffp)
        return;
    // A rate that is no finite speed never reaches the outputs (one turns it
    // into an integer sample rate).
    if (!std::isfinite(rate) || rate <= 0) {
        av_log(ffp, AV_LOG_ERROR, "Playback rate: %f refused\n", rate);
        return;
    }
    av_log(ffp, AV_LOG_INFO, "Playback rate: %f\n", rate);
    ffp->playback_rate.store(rate);
    ffp->playback_rate_changed.store(1);  // the audio thread reads the flag, then the rate
}

extern "C" void ffp_set_playback_volume(FFPlayer *ffp, float volume)
{
    if (!ffp)
        return;
    ffp->playback_volume.store(volume);
    ffp->playback_volume_changed.store(1);
}

extern "C" void ffp_post_msg(FFPlayer *ffp, int what)
{
    post(ffp, what, 0, 0, nullptr, nullptr);
}

extern "C" void ffp_post_msg_value(FFPlayer *ffp, int what, int param2)
{
    post(ffp, what, 0, param2, nullptr, nullptr);
}

extern "C" void ffp_post_msg_args(FFPlayer *ffp, int what, int param1, int param2)
{
    post(ffp, what, param1, param2, nullptr, nullptr);
}

extern "C" void ffp_post_msg_obj(FFPlayer *ffp, int what, int param1, int param2, void *obj,
                                 PlayerMessageFreeFunc free_l)
{
    post(ffp, what, param1, param2, obj, free_l);
}
