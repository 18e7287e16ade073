/*
 * Stand-in bodies for engine and IO functions that are not built yet. Each is
 * the least that keeps a player consistent, and each goes when its module is
 * built:
 *
 * - Transport: no playback session is ever built. A prepare logs the
 *   versions and options, applies the player options and succeeds, and the
 *   player waits in state 2 until something posts FFP_MSG_PREPARED; calls
 *   that need a session answer FFP_ERR_NO_SESSION; stop aborts the message
 *   queue as it does without a session.
 * - Properties, stream selection, snapshots, rotation: defaults, nothing
 *   stored.
 * - Metadata tree, IO manager, pipeline: none is ever made, so creation
 *   fails and release only clears the pointer.
 * - Module registration: the player's protocols are not there to register.
 */
extern "C" {
#include "libavutil/mem.h"
}

#include "engine/ff_error.h"
#include "engine/ff_pending.h"
#include "engine/ff_player.h"

/* Transport. */

extern "C" int ffp_prepare_async_l(FFPlayer *ffp, const char *url)
{
    if (!ffp || !url)
        return FFP_ERR_FAILED;
    ffp_show_versions_and_options(ffp);
    ffp_apply_player_options(ffp);
    av_freep(&ffp->input_filename);
    ffp->input_filename = av_strdup(url);
    return 0;
}

extern "C" int ffp_start_l(FFPlayer *ffp) { return FFP_ERR_NO_SESSION; }
extern "C" int ffp_pause_l(FFPlayer *ffp) { return FFP_ERR_NO_SESSION; }
extern "C" int ffp_is_paused_l(FFPlayer *ffp) { return 1; }

extern "C" int ffp_stop_l(FFPlayer *ffp)
{
    if (ffp)
        ffp_msg_queue_abort(&ffp->msg_queue);
    return 0;
}

extern "C" int ffp_wait_stop_l(FFPlayer *ffp)
{
    if (ffp && ffp->is) {
        ffp_stop_l(ffp);
        stream_close(ffp);
    }
    return 0;
}

extern "C" int ffp_seek_to_l(FFPlayer *ffp, long msec) { return FFP_ERR_NO_SESSION; }
extern "C" int ffp_start_from_l(FFPlayer *ffp, long msec) { return FFP_ERR_NO_SESSION; }
extern "C" long ffp_get_current_position_l(FFPlayer *ffp) { return 0; }
extern "C" long ffp_get_duration_l(FFPlayer *ffp) { return 0; }

extern "C" long ffp_get_playable_duration_l(FFPlayer *ffp)
{
    return ffp ? static_cast<long>(ffp->playable_duration_ms) : 0;
}

extern "C" void ffp_set_loop(FFPlayer *ffp, int loop)
{
    if (ffp)
        ffp->loop = loop;
}

extern "C" int ffp_get_loop(FFPlayer *ffp)
{
    return ffp ? ffp->loop : 1;
}

extern "C" void stream_close(FFPlayer *ffp)
{
    if (ffp)
        ffp->is = nullptr;
}

/* Properties, stream selection, snapshots, rotation, metadata. */

extern "C" float ffp_get_property_float(FFPlayer *ffp, int id, float dflt) { return dflt; }
extern "C" void ffp_set_property_float(FFPlayer *ffp, int id, float value) {}
extern "C" int64_t ffp_get_property_int64(FFPlayer *ffp, int id, int64_t dflt) { return dflt; }
extern "C" void ffp_set_property_int64(FFPlayer *ffp, int id, int64_t value) {}
extern "C" int ffp_set_stream_selected(FFPlayer *ffp, int stream, int selected) { return FFP_ERR_FAILED; }
extern "C" void ffp_set_frame_at_time(FFPlayer *ffp, const char *path, int64_t start_ms, int64_t end_ms,
                                      int num, int definition) {}
extern "C" int ffp_get_video_rotate_degrees(FFPlayer *ffp) { return 0; }

extern "C" MediaMeta *ffp_get_meta_l(FFPlayer *ffp)
{
    return ffp ? ffp->meta : nullptr;
}

extern "C" MediaMeta *zuqmeta_create(void) { return nullptr; }
extern "C" void zuqmeta_reset(MediaMeta *meta) {}

extern "C" void zuqmeta_destroy_p(MediaMeta **meta)
{
    if (meta)
        *meta = nullptr;
}

/* IO manager and module registration. */

extern "C" void zuqav_register_all(void) {}

extern "C" int zuqio_manager_create(ZuqIOManagerContext **out, void *opaque) { return FFP_ERR_FAILED; }

extern "C" void zuqio_manager_destroyp(ZuqIOManagerContext **pmgr)
{
    if (pmgr)
        *pmgr = nullptr;
}

extern "C" int zuqio_manager_set_callback(ZuqIOManagerContext *mgr, ZuqIOEventCallback cb)
{
    return mgr ? 0 : FFP_ERR_FAILED;
}

// Reaches its FFPlayer through the IO application context's owner pointer
// and hands the figures to ffp_on_io_cache_statistic; without a manager no
// event can arrive.
extern "C" int ffp_on_zuqio_app_event(ZuqIOApplicationContext *h, int event, void *data, int size)
{
    return 0;
}

/* Pipeline. */

extern "C" void ffpipeline_free_p(FFPipeline **pipeline)
{
    if (pipeline)
        *pipeline = nullptr;
}

extern "C" void ffpipenode_free_p(FFPipenode **node)
{
    if (node)
        *node = nullptr;
}
