/*
 * The IO manager: one per player, a map of inner contexts keyed by the
 * "zuqio" instance that opened each, of which one works at a time, and the
 * application context they share.
 *
 * The framework knows a manager only as the number in the option
 * "zuqiomanager", which option copies (a concat segment's, a nested open's)
 * may carry past the manager's life. So every manager that exists is in a
 * process-wide set, and the front protocol calls through a number only while
 * it is in there.
 *
 * Lock order: a cache instance's mutex, then the application mutex, then
 * the set's lock (a leaf).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>

extern "C" {
#include "libavformat/avio.h"
#include "libavutil/log.h"
#include "libavutil/mem.h"
}

#include "io/zuq_av.h"
#include "io/zuq_cache_map.h"
#include "io/zuq_io.h"
#include "io/zuq_io_internal.h"

namespace {

constexpr int kPoolThreads = 5;
constexpr int kPoolQueue = 5;

// The managers that exist now.
std::mutex &live_mutex()
{
    static std::mutex m;
    return m;
}

std::set<const ZuqIOManagerContext *> &live_set()
{
    static std::set<const ZuqIOManagerContext *> s;
    return s;
}

struct MutexLock {
    explicit MutexLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexLock() { pthread_mutex_unlock(m_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;
    pthread_mutex_t *m_;
};

ZuqURLContext *current_context(ZuqIOManagerContext *mgr)
{
    if (!mgr || !mgr->url_contexts)
        return nullptr;
    return static_cast<ZuqURLContext *>(zuq_map_get(mgr->url_contexts, mgr->current_key));
}

// Removes h from the manager and frees it; the application forgets its
// interrupt callback when it was h's.
void drop_context(ZuqIOManagerContext *mgr, int64_t key, ZuqURLContext *h)
{
    zuq_map_remove(mgr->url_contexts, key);
    if (mgr->application && mgr->application->interrupt_callback == &h->interrupt_callback)
        mgr->application->interrupt_callback = nullptr;
    zuqio_free_url(&h);
}

// The paths an open may give, checked before any is taken: a path too long
// for its field is refused (a cut path names another file, which the cache
// would truncate and delete), as is a map path that names the data file.
int take_paths(ZuqIOManagerContext *mgr, AVDictionary *options)
{
    ZuqIOApplicationContext *app = mgr->application;
    AVDictionaryEntry *file = zuq_av_dict_get(options, "cache_file_path", nullptr, AV_DICT_MATCH_CASE);
    AVDictionaryEntry *map = zuq_av_dict_get(options, "cache_map_path", nullptr, AV_DICT_MATCH_CASE);

    for (AVDictionaryEntry *e : {file, map}) {
        if (e && strlen(e->value) >= ZUQIO_PATH_SIZE) {
            av_log(nullptr, AV_LOG_ERROR, "zuqio_manager_io_open: %s of %zu characters, at most %d are taken\n",
                   e->key, strlen(e->value), ZUQIO_PATH_SIZE - 1);
            return -1;
        }
    }

    MutexLock lock(&app->mutex);
    const char *data_path = app->cache_file_path;
    bool take_file = false;
    if (file && strcmp(file->value, app->cache_file_path)) {
        // Cache instances hold the open data file by this path: it stays.
        if (app->fd >= 0)
            av_log(nullptr, AV_LOG_WARNING,
                   "zuqio_manager_io_open: cache_file_path is fixed once the data file is open; %s ignored\n",
                   file->value);
        else
            take_file = true, data_path = file->value;
    }
    if (map && map->value[0] && data_path[0]) {
        struct stat a, b;
        bool same = !strcmp(map->value, data_path) ||
                    (!stat(map->value, &a) && !stat(data_path, &b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
        if (same) {
            av_log(nullptr, AV_LOG_ERROR, "zuqio_manager_io_open: cache_map_path names the cache data file\n");
            return -1;
        }
    }

    if (take_file)
        snprintf(app->cache_file_path, sizeof(app->cache_file_path), "%s", file->value);
    if (map) {
        snprintf(mgr->cache_map_path, sizeof(mgr->cache_map_path), "%s", map->value);
        AVDictionaryEntry *e = zuq_av_dict_get(options, "auto_save_map", nullptr, AV_DICT_MATCH_CASE);
        if (e)
            mgr->auto_save_map = int(strtol(e->value, nullptr, 10));
        e = zuq_av_dict_get(options, "parse_cache_map", nullptr, AV_DICT_MATCH_CASE);
        // Only the first map counts: trees already known are newer than it,
        // and a data file this manager has opened is no longer what any
        // map on disk describes.
        if (e && strtol(e->value, nullptr, 10) && zuq_map_size(app->cache_info_map) == 0 && app->fd < 0)
            zuqio_cache_map_parse(app, mgr->cache_map_path);
    }
    return 0;
}

// Saves the map at cache_map_path: true when it stands on disk.
bool write_map_l(ZuqIOManagerContext *mgr)
{
    return zuqio_cache_map_save_l(mgr->application, mgr->cache_map_path) == 0;
}

// Every inner context still open is a "zuqio" instance that outlived its
// manager: abort it and close it, so that nothing works on what destroy
// frees next.
void close_left_open(ZuqIOManagerContext *mgr)
{
    while (zuq_map_size(mgr->url_contexts) > 0) {
        int64_t key = zuq_map_get_min_key(mgr->url_contexts);
        auto *h = static_cast<ZuqURLContext *>(zuq_map_get(mgr->url_contexts, key));
        av_log(nullptr, AV_LOG_WARNING, "zuqio_manager_destroy: closing a context left open (%s)\n",
               h && h->prot ? h->prot->name : "none");
        if (h && h->prot) {
            if (h->prot->url_pause)
                h->prot->url_pause(h);
            if (h->prot->url_close)
                h->prot->url_close(h);
        }
        if (h)
            drop_context(mgr, key, h);
        else
            zuq_map_remove(mgr->url_contexts, key);
    }
}

}  // namespace

/* Application context. */

extern "C" int zuqio_application_alloc(ZuqIOApplicationContext **out, void *opaque)
{
    if (!out)
        return -1;
    auto *h = static_cast<ZuqIOApplicationContext *>(calloc(1, sizeof(ZuqIOApplicationContext)));
    if (!h)
        return -1;
    if (pthread_mutex_init(&h->mutex, nullptr)) {
        free(h);
        return -1;
    }
    h->opaque = opaque;
    h->fd = -1;
    *out = h;
    return 0;
}

extern "C" int zuqio_application_open(ZuqIOApplicationContext **out, void *opaque)
{
    return zuqio_application_alloc(out, opaque);
}

extern "C" void zuqio_application_close(ZuqIOApplicationContext *h)
{
    if (!h)
        return;
    // The pool first: a task still running may use the trees and the file.
    if (h->threadpool)
        zuq_threadpool_destroy(h->threadpool, ZUQ_THREADPOOL_IMMEDIATE);
    h->threadpool = nullptr;
    {
        MutexLock lock(&h->mutex);
        zuqio_cache_trees_free_l(h);
        zuq_map_destroy(h->cache_info_map);
        h->cache_info_map = nullptr;
    }
    if (h->fd >= 0)
        close(h->fd);
    pthread_mutex_destroy(&h->mutex);
    free(h);
}

extern "C" void zuqio_application_closep(ZuqIOApplicationContext **ph)
{
    if (!ph)
        return;
    zuqio_application_close(*ph);
    *ph = nullptr;
}

extern "C" int zuqio_application_on_cache_statistic(ZuqIOApplicationContext *h, ZuqIOCacheStatistic *rec)
{
    if (!h || !h->event_callback)
        return 0;
    return h->event_callback(h, ZUQIO_EVENT_CACHE_STATISTIC, rec, int(sizeof(ZuqIOCacheStatistic)));
}

/* Contexts. */

extern "C" int zuqio_alloc_url(ZuqURLContext **out, const char *url)
{
    if (!out || !url)
        return -1;
    // Exact, case-sensitive prefixes.
    const ZuqURLProtocol *prot = nullptr;
    if (!strncmp(url, "cache:", 6))
        prot = &zuqio_cache_protocol;
    else if (!strncmp(url, "ffio:", 5))
        prot = &zuqio_ffio_protocol;
    else if (!strncmp(url, "httphook:", 9))
        prot = &zuqio_httphook_protocol;
    else if (!strncmp(url, "androidio:", 10))
        prot = &zuqio_androidio_protocol;
    else
        return -1;

    auto *h = static_cast<ZuqURLContext *>(calloc(1, sizeof(ZuqURLContext)));
    if (!h)
        return -1;
    h->prot = prot;
    h->priv_data = calloc(1, size_t(prot->priv_data_size > 0 ? prot->priv_data_size : 1));
    if (!h->priv_data) {
        free(h);
        return -1;
    }
    *out = h;
    return 0;
}

extern "C" void zuqio_free_url(ZuqURLContext **ph)
{
    if (!ph || !*ph)
        return;
    ZuqURLContext *h = *ph;
    free(h->priv_data);
    free(h->protocol_whitelist);
    free(h->protocol_blacklist);
    free(h);
    *ph = nullptr;
}

int zuqio_url_set_caller(ZuqURLContext *h, const AVIOInterruptCB *interrupt_callback, const char *whitelist,
                         const char *blacklist)
{
    if (interrupt_callback)
        h->interrupt_callback = *interrupt_callback;
    if (whitelist && !(h->protocol_whitelist = strdup(whitelist)))
        return -1;
    if (blacklist && !(h->protocol_blacklist = strdup(blacklist)))
        return -1;
    return 0;
}

extern "C" int zuqio_alloc_url_under(ZuqURLContext **out, const char *url, const ZuqURLContext *parent)
{
    ZuqURLContext *h = nullptr;
    if (!parent || zuqio_alloc_url(&h, url))
        return -1;
    h->application = parent->application;
    if (zuqio_url_set_caller(h, &parent->interrupt_callback, parent->protocol_whitelist,
                             parent->protocol_blacklist)) {
        zuqio_free_url(&h);
        return -1;
    }
    *out = h;
    return 0;
}

/* Manager. */

extern "C" int zuqio_manager_create(ZuqIOManagerContext **out, void *opaque)
{
    if (!out)
        return -1;
    auto *mgr = static_cast<ZuqIOManagerContext *>(calloc(1, sizeof(ZuqIOManagerContext)));
    if (!mgr)
        return -1;
    mgr->opaque = opaque;
    mgr->url_contexts = zuq_map_create();
    ZuqIOApplicationContext *app = nullptr;
    if (mgr->url_contexts && !zuqio_application_alloc(&app, opaque)) {
        mgr->application = app;
        app->threadpool = zuq_threadpool_create(kPoolThreads, kPoolQueue, 0);
        app->cache_info_map = zuq_map_create();
    }
    bool listed = false;
    if (app && app->threadpool && app->cache_info_map) {
        try {
            std::lock_guard<std::mutex> lock(live_mutex());
            listed = live_set().insert(mgr).second;
        } catch (...) {
            listed = false;
        }
    }
    if (!listed) {
        zuqio_application_closep(&mgr->application);
        zuq_map_destroy(mgr->url_contexts);
        free(mgr);
        return -1;
    }
    *out = mgr;
    return 0;
}

extern "C" int zuqio_manager_is_live(const ZuqIOManagerContext *mgr)
{
    if (!mgr)
        return 0;
    std::lock_guard<std::mutex> lock(live_mutex());
    return live_set().count(mgr) ? 1 : 0;
}

extern "C" void zuqio_manager_destroy(ZuqIOManagerContext *mgr)
{
    if (!mgr)
        return;
    {
        // From here on no option value reaches this manager.
        std::lock_guard<std::mutex> lock(live_mutex());
        live_set().erase(mgr);
    }
    close_left_open(mgr);

    ZuqIOApplicationContext *app = mgr->application;
    if (app) {
        // The workers go before the map is written and the trees freed:
        // a writer task may still be appending to them.
        if (app->threadpool)
            zuq_threadpool_destroy(app->threadpool, ZUQ_THREADPOOL_IMMEDIATE);
        app->threadpool = nullptr;
        if (mgr->auto_save_map && mgr->cache_map_path[0]) {
            MutexLock lock(&app->mutex);
            write_map_l(mgr);
        }
        zuqio_application_closep(&mgr->application);
    }
    zuq_map_destroy(mgr->url_contexts);
    free(mgr);
}

extern "C" void zuqio_manager_destroyp(ZuqIOManagerContext **pmgr)
{
    if (!pmgr)
        return;
    zuqio_manager_destroy(*pmgr);
    *pmgr = nullptr;
}

extern "C" int zuqio_manager_set_callback(ZuqIOManagerContext *mgr, ZuqIOEventCallback cb)
{
    if (!mgr || !mgr->application)
        return -1;
    mgr->application->event_callback = cb;
    return 0;
}

extern "C" void zuqio_manager_will_share_cache_map(ZuqIOManagerContext *mgr)
{
    av_log(nullptr, AV_LOG_INFO, "will share cache\n");
    if (!mgr || !mgr->application)
        return;
    ZuqIOApplicationContext *app = mgr->application;
    MutexLock lock(&app->mutex);
    if (!mgr->cache_map_path[0])
        return;
    if (!write_map_l(mgr))
        return;
    app->shared = 1;
}

extern "C" void zuqio_manager_did_share_cache_map(ZuqIOManagerContext *mgr)
{
    av_log(nullptr, AV_LOG_INFO, "did share cache\n");
    if (!mgr || !mgr->application)
        return;
    MutexLock lock(&mgr->application->mutex);
    mgr->application->shared = 0;
}

extern "C" void zuqio_manager_immediate_reconnect(ZuqIOManagerContext *mgr)
{
    av_log(nullptr, AV_LOG_INFO, "zuqio manager immediate reconnect\n");
    if (mgr && mgr->application)
        mgr->application->immediate_reconnect.store(1);
}

int zuqio_manager_io_open_from(ZuqIOManagerContext *mgr, const char *url, int flags, AVDictionary **options,
                               const AVIOInterruptCB *interrupt_callback, const char *whitelist,
                               const char *blacklist)
{
    if (!mgr || !mgr->application || !mgr->url_contexts || !url)
        return -1;
    ZuqIOApplicationContext *app = mgr->application;
    if (take_paths(mgr, options ? *options : nullptr))
        return -1;

    ZuqURLContext *h = nullptr;
    if (zuqio_alloc_url(&h, url))
        return -1;
    h->application = app;
    if (zuqio_url_set_caller(h, interrupt_callback, whitelist, blacklist)) {
        zuqio_free_url(&h);
        return -1;
    }

    // A context still stored under this key belongs to an instance whose
    // close never came: it goes, rather than leak.
    auto *stale = static_cast<ZuqURLContext *>(zuq_map_get(mgr->url_contexts, mgr->current_key));
    if (stale) {
        av_log(nullptr, AV_LOG_WARNING, "zuqio_manager_io_open: replacing a context left open\n");
        if (stale->prot && stale->prot->url_close)
            stale->prot->url_close(stale);
        drop_context(mgr, mgr->current_key, stale);
    }

    // One context works at a time.
    for (int i = 0, n = zuq_map_size(mgr->url_contexts); i < n; i++) {
        auto *other = static_cast<ZuqURLContext *>(zuq_map_index_get(mgr->url_contexts, i));
        if (!other || !other->prot)
            break;
        if (other->prot->url_pause)
            other->prot->url_pause(other);
        other->state = ZUQIO_STATE_PAUSED;
    }

    h->state = ZUQIO_STATE_ACTIVE;
    if (!zuq_map_put(mgr->url_contexts, mgr->current_key, h)) {
        zuqio_free_url(&h);
        return -1;
    }
    app->interrupt_callback = &h->interrupt_callback;
    int ret = h->prot->url_open2 ? h->prot->url_open2(h, url, flags, options) : -1;
    if (ret == 0)
        return 0;
    if (h->prot->url_close)
        h->prot->url_close(h);
    drop_context(mgr, mgr->current_key, h);
    return -1;
}

extern "C" int zuqio_manager_io_open(ZuqIOManagerContext *mgr, const char *url, int flags, AVDictionary **options)
{
    return zuqio_manager_io_open_from(mgr, url, flags, options, nullptr, nullptr, nullptr);
}

extern "C" int zuqio_manager_io_read(ZuqIOManagerContext *mgr, unsigned char *buf, int size)
{
    ZuqURLContext *h = current_context(mgr);
    if (!h || !h->prot || !h->prot->url_read)
        return -1;
    mgr->application->interrupt_callback = &h->interrupt_callback;
    if (h->state == ZUQIO_STATE_PAUSED) {
        int ret = h->prot->url_resume ? h->prot->url_resume(h) : 0;
        if (ret)
            return ret;
        h->state = ZUQIO_STATE_ACTIVE;
    }
    return h->prot->url_read(h, buf, size);
}

extern "C" int64_t zuqio_manager_io_seek(ZuqIOManagerContext *mgr, int64_t pos, int whence)
{
    ZuqURLContext *h = current_context(mgr);
    if (!h || !h->prot || !h->prot->url_seek)
        return -1;
    mgr->application->interrupt_callback = &h->interrupt_callback;
    if (h->state == ZUQIO_STATE_PAUSED) {
        int ret = h->prot->url_resume ? h->prot->url_resume(h) : 0;
        if (ret < 0)
            return ret;
        h->state = ZUQIO_STATE_ACTIVE;
    }
    return h->prot->url_seek(h, pos, whence & ~AVSEEK_FORCE);
}

extern "C" int zuqio_manager_io_close(ZuqIOManagerContext *mgr)
{
    ZuqURLContext *h = current_context(mgr);
    if (!h)
        return -1;
    int ret = h->prot && h->prot->url_close ? h->prot->url_close(h) : -1;
    drop_context(mgr, mgr->current_key, h);
    return ret;
}

int zuqio_url_interrupted(ZuqURLContext *h)
{
    return h && ff_check_interrupt(&h->interrupt_callback) ? 1 : 0;
}
