/*
 * Stand-in bodies for engine and IO functions that are not built yet. Each is
 * the least that keeps a player consistent, and each goes when its module is
 * built:
 *
 * - IO manager: none is ever made, so creation fails and release only
 *   clears the pointer; its cache-map and reconnect calls do nothing.
 *
 * The transport, the pipeline and stream close live in their own files
 * (ff_prepare.cpp, ff_transport.cpp, ff_pipeline.cpp, ff_stream.cpp).
 */
extern "C" {
#include "libavutil/mem.h"
}

#include "engine/ff_error.h"
#include "engine/ff_pending.h"
#include "engine/ff_player.h"

/* IO manager and module registration. */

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

extern "C" void zuqio_manager_will_share_cache_map(ZuqIOManagerContext *mgr) {}
extern "C" void zuqio_manager_did_share_cache_map(ZuqIOManagerContext *mgr) {}
extern "C" void zuqio_manager_immediate_reconnect(ZuqIOManagerContext *mgr) {}

// Reaches its FFPlayer through the IO application context's owner pointer
// and hands the figures to ffp_on_io_cache_statistic; without a manager no
// event can arrive.
extern "C" int ffp_on_zuqio_app_event(ZuqIOApplicationContext *h, int event, void *data, int size)
{
    return 0;
}
