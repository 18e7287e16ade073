/*
 * Stand-in bodies for engine and IO functions that are not built yet. Each is
 * the least that keeps a player consistent, and each goes when its module is
 * built:
 *
 * - Properties, stream selection, snapshots: defaults, nothing stored; a
 *   snapshot picture cannot be saved.
 * - IO manager: none is ever made, so creation fails and release only
 *   clears the pointer.
 * - Module registration: the player's protocols are not there to register.
 *
 * The transport, the pipeline and stream close live in their own files
 * (ff_prepare.cpp, ff_transport.cpp, ff_pipeline.cpp, ff_pending_decode.cpp).
 */
extern "C" {
#include "libavutil/mem.h"
}

#include "engine/ff_error.h"
#include "engine/ff_pending.h"
#include "engine/ff_player.h"

/* Properties, stream selection, snapshots, metadata. */

extern "C" float ffp_get_property_float(FFPlayer *ffp, int id, float dflt) { return dflt; }
extern "C" void ffp_set_property_float(FFPlayer *ffp, int id, float value) {}
extern "C" int64_t ffp_get_property_int64(FFPlayer *ffp, int id, int64_t dflt) { return dflt; }
extern "C" void ffp_set_property_int64(FFPlayer *ffp, int id, int64_t value) {}
extern "C" int ffp_set_stream_selected(FFPlayer *ffp, int stream, int selected) { return FFP_ERR_FAILED; }
extern "C" void ffp_set_frame_at_time(FFPlayer *ffp, const char *path, int64_t start_ms, int64_t end_ms,
                                      int num, int definition) {}
extern "C" int convert_image(FFPlayer *ffp, AVFrame *frame, int64_t pts_ms, int width, int height)
{
    return FFP_ERR_FAILED;
}

extern "C" MediaMeta *ffp_get_meta_l(FFPlayer *ffp)
{
    return ffp ? ffp->meta : nullptr;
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
