/*
 * Functions of modules that the engine calls but that are not built yet:
 * module registration and the IO manager. Their bodies (in
 * ff_pending.cpp) are the least that keeps a player consistent; each
 * module's own header and source replace the declaration and the body here
 * when it is built.
 */
#ifndef KX_ENGINE_FF_PENDING_H
#define KX_ENGINE_FF_PENDING_H

#include <stddef.h>
#include <stdint.h>

struct FFPlayer;
struct ZuqIOManagerContext;
struct ZuqIOApplicationContext;

extern "C" {

/* IO manager. The callback runs on IO threads; its result is ignored. */
typedef int (*ZuqIOEventCallback)(ZuqIOApplicationContext *h, int event, void *data, int size);
int zuqio_manager_create(ZuqIOManagerContext **out, void *opaque);
void zuqio_manager_destroyp(ZuqIOManagerContext **pmgr);
int zuqio_manager_set_callback(ZuqIOManagerContext *mgr, ZuqIOEventCallback cb);
/* Cache-map sharing (will: write the map out and mark it shared; did: clear
   the mark) and an immediate reconnect of the http hook. */
void zuqio_manager_will_share_cache_map(ZuqIOManagerContext *mgr);
void zuqio_manager_did_share_cache_map(ZuqIOManagerContext *mgr);
void zuqio_manager_immediate_reconnect(ZuqIOManagerContext *mgr);
/* The engine's handler of IO manager events (cache statistics). */
int ffp_on_zuqio_app_event(ZuqIOApplicationContext *h, int event, void *data, int size);


}  // extern "C"

#endif
