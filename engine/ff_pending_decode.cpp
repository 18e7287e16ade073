/*
 * Least bodies of the session's threads and of the modules around them,
 * until those are built (see ff_pending_decode.h):
 *
 * - read_thread, video_refresh_thread: end at once. The read thread of the
 *   read-thread work replaces the first, the video path's refresh loop the
 *   second.
 * - ffp_video_thread: returns at once; the decoder threads' work replaces it.
 * - stream_close: joins the two threads, closes a container if one was
 *   opened and frees the session; the stream open and close work replaces it
 *   with the full close of streams and decoders.
 * - zuq_soundtouch_create/destroy: no processor; the SoundTouch adapter
 *   replaces them.
 * - ffp_set_video_codec_info: complete already; moves to the properties
 *   module with its audio and subtitle siblings.
 */
#include "engine/ff_pending_decode.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/avstring.h"
#include "libavutil/mem.h"
}

#include "engine/ff_pending.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ff_transport.h"
#include "platform/sdl_thread.h"

extern "C" int read_thread(void *arg)
{
    return 0;
}

extern "C" int video_refresh_thread(void *arg)
{
    return 0;
}

extern "C" int ffp_video_thread(FFPlayer *ffp)
{
    return 0;
}

extern "C" void *zuq_soundtouch_create(void)
{
    return nullptr;
}

extern "C" void zuq_soundtouch_destroy(void *handle)
{
}

extern "C" void stream_close(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return;
    PlaybackSession *is = ffp->is;
    is->abort_requested = 1;
    ffp_packet_queue_abort(&is->video_packets);
    ffp_packet_queue_abort(&is->audio_packets);
    ffp_packet_queue_abort(&is->subtitle_packets);
    SDL_WaitThread(is->read_tid, nullptr);
    is->read_tid = nullptr;
    SDL_WaitThread(is->video_refresh_tid, nullptr);
    is->video_refresh_tid = nullptr;
    avformat_close_input(&is->ic);
    zuq_soundtouch_destroy(is->soundtouch_handle);
    is->soundtouch_handle = nullptr;
    ffp::session_destroy(is);
    ffp->is = nullptr;
}

extern "C" void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (!ffp)
        return;
    av_freep(&ffp->video_codec_info);
    ffp->video_codec_info = av_asprintf("%s, %s", module ? module : "", codec ? codec : "");
    av_log(ffp, AV_LOG_INFO, "VideoCodec: %s\n", ffp->video_codec_info ? ffp->video_codec_info : "");
}
