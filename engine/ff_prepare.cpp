/*
 * Prepare: builds a playback session for a URL and starts its threads.
 *
 * Runs on the player API thread with the player mutex held. The engine's
 * threads never take the player mutex, so joining them here (when an old
 * session is closed first) cannot deadlock.
 *
 * Order of building: the audio output (kept across sessions), the session
 * with its queues, rings, conditions, clocks and mutexes, then "ff_vout" and
 * "ff_read". Any failure up to the threads tears the half-built session down
 * again (threads joined, everything freed, ffp->is NULL): a failed prepare
 * leaves nothing running.
 */
#include <string.h>

#include <algorithm>
#include <mutex>

extern "C" {
#include "libavformat/avio.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
}

#include "engine/ff_audio.h"
#include "engine/ff_decoder.h"
#include "engine/ff_error.h"
#include "engine/ff_pipeline.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_read_thread.h"
#include "engine/ff_session.h"
#include "engine/ff_soundtouch.h"
#include "engine/ff_stream.h"
#include "engine/ff_transport.h"
#include "engine/ff_video.h"
#include "platform/sdl_aout.h"
#include "platform/sdl_stdinc.h"
#include "platform/sdl_thread.h"

namespace {

// A URL longer than this (with its terminating NUL) goes through the long-URL
// protocol, whose name alone fits every buffer of the framework.
constexpr size_t kMaxDirectUrlSize = 1024;

// Full output volume of the audio mix, for a player volume of 100.
constexpr int kMaxAudioVolume = 128;

const char *sdl_error_text()
{
    const char *text = SDL_GetError();
    return text ? text : "out of memory";
}

bool wants_early_video_decoder(const FFPlayer *ffp)
{
    const bool any_mediacodec = ffp->mediacodec_all_videos || ffp->mediacodec_avc ||
                                ffp->mediacodec_hevc || ffp->mediacodec_mpeg2 || ffp->mediacodec_mpeg4;
    return ffp->async_init_decoder && !ffp->video_disable && ffp->video_mime_type &&
           ffp->video_mime_type[0] && ffp->mediacodec_default_name &&
           ffp->mediacodec_default_name[0] && any_mediacodec;
}

// Tears down what build_session made so far; the read thread is never
// running here.
void abandon_session(FFPlayer *ffp, PlaybackSession *is)
{
    is->abort_requested = 1;
    is->decoder_init_done = 1;
    if (is->video_refresh_tid) {
        SDL_WaitThread(is->video_refresh_tid, nullptr);
        is->video_refresh_tid = nullptr;
    }
    ffp::session_destroy(is);
    ffp->is = nullptr;
}

void set_startup_volume(FFPlayer *ffp, PlaybackSession *is)
{
    if (ffp->startup_volume < 0)
        av_log(ffp, AV_LOG_WARNING, "-volume=%d < 0, setting to 0\n", ffp->startup_volume);
    if (ffp->startup_volume > 100)
        av_log(ffp, AV_LOG_WARNING, "-volume=%d > 100, setting to 100\n", ffp->startup_volume);
    const int volume = std::clamp(ffp->startup_volume, 0, 100);
    is->audio_volume = volume * kMaxAudioVolume / 100;
    is->muted = 0;
}

// Steps 6 to 9 of a prepare. FFP_OK with ffp->is set and both threads
// running, or FFP_ERR_NOMEM with nothing left.
int build_session(FFPlayer *ffp, const char *url)
{
    // Queues, rings, clocks, conditions and mutexes at their initial values.
    PlaybackSession *is = ffp::session_create(std::clamp(ffp->pictq_size, 1, FFP_PICTURE_QUEUE_MAX_SIZE));
    if (!is)
        return FFP_ERR_NOMEM;
    is->filename = av_strdup(url);
    if (!is->filename) {
        ffp::session_destroy(is);
        return FFP_ERR_NOMEM;
    }
    is->iformat = nullptr;
    is->display_left = 0;
    is->display_top = 0;
    if (ffp->soundtouch)
        is->soundtouch_handle = zuq_soundtouch_create();
    // Accurate seek is an extra: without its conditions playback goes on
    // with plain seeks.
    if (!is->video_accurate_seek_cond || !is->audio_accurate_seek_cond)
        ffp->enable_accurate_seek = 0;
    set_startup_volume(ffp, is);
    is->av_sync_type = ffp->av_sync_type;

    ffp->is = is;
    is->pause_requested = ffp->start_on_prepared ? 0 : 1;

    is->video_refresh_tid = SDL_CreateThreadEx(&is->video_refresh_thread_storage, video_refresh_thread,
                                               ffp, "ff_vout");
    if (!is->video_refresh_tid) {
        av_log(ffp, AV_LOG_FATAL, "SDL_CreateThread(): %s\n", sdl_error_text());
        abandon_session(ffp, is);
        return FFP_ERR_NOMEM;
    }
    is->decoder_init_done = 0;
    is->read_tid = SDL_CreateThreadEx(&is->read_thread_storage, read_thread, ffp, "ff_read");
    if (!is->read_tid) {
        av_log(ffp, AV_LOG_FATAL, "SDL_CreateThread(): %s\n", sdl_error_text());
        abandon_session(ffp, is);
        return FFP_ERR_NOMEM;
    }
    return FFP_OK;
}

// Ends the session of an earlier prepare that stop left aborted but
// allocated. The player API closes it itself before it restarts the message
// queue, so that nothing the old threads post lands in the new queue; this
// is for callers of the engine alone. Unlike ffp_wait_stop_l it leaves the
// message queue as it is.
void close_previous_session(FFPlayer *ffp)
{
    if (!ffp->is)
        return;
    av_log(ffp, AV_LOG_INFO, "ffp_prepare_async_l: closing the previous session\n");
    stream_stop_session_l(ffp);
    stream_close(ffp);
    ffp->is = nullptr;
}

}  // namespace

extern "C" int ffp_prepare_async_l(FFPlayer *ffp, const char *file_name)
{
    if (!ffp || !file_name)
        return FFP_ERR_FAILED;
    close_previous_session(ffp);
    if (ffp->zuqio_manager_renew)
        ffp_renew_zuqio_manager_l(ffp);
    // Run state of the session before: the new one has not prepared yet.
    ffp->prepared = 0;

    // The read thread takes RTMP's "timeout" out of its own copy of the
    // options: the host's stay as it set them for the next prepare.
    const char *url = file_name;
    if (strlen(url) + 1 > kMaxDirectUrlSize) {
        av_log(ffp, AV_LOG_ERROR, "%s too long url\n", __func__);
        if (avio_find_protocol_name(FFP_LONG_URL)) {
            std::lock_guard<std::mutex> lock(ffp->opts_mutex);
            av_dict_set(&ffp->format_opts, FFP_LONG_URL_OPTION, url, 0);
            url = FFP_LONG_URL;
        }
    }

    ffp_show_versions_and_options(ffp);
    ffp_apply_player_options(ffp);

    if (!ffp->aout) {
        ffp->aout = ffpipeline_open_audio_output(ffp->pipeline, ffp);
        if (!ffp->aout)
            return FFP_ERR_FAILED;
    }

    if (build_session(ffp, url) < 0) {
        av_log(nullptr, AV_LOG_WARNING, "ffp_prepare_async_l: stream_open failed OOM");
        return FFP_ERR_NOMEM;
    }
    PlaybackSession *is = ffp->is;

    if (wants_early_video_decoder(ffp)) {
        ffpipenode_free_p(&ffp->node_vdec);
        if (ffp::decoder_init(&is->video_decoder, nullptr, &is->video_packets, is->continue_read_cond) == 0)
            ffp->node_vdec = ffpipeline_init_video_decoder(ffp->pipeline, ffp);
    }
    is->decoder_init_done = 1;

    av_freep(&ffp->input_filename);
    ffp->input_filename = av_strdup(url);
    return FFP_OK;
}
