/*
 * The IO manager: a small IO layer of each player's own under the framework.
 * The framework reaches it through the protocol "zuqio" (zuq_ioprotocol.cpp):
 * "zuqio:" followed by an inner URL whose exact prefix picks an inner
 * protocol ("cache:", "ffio:", "httphook:", "androidio:"). The inner
 * protocols of one manager share one application context: the cache data
 * file and its map of trees, a thread pool, and the event callback.
 *
 * Several "zuqio" instances may be open at once (one per concat segment);
 * only one of them works at a time: an open pauses every other context, and
 * a paused one resumes at its next read or seek.
 *
 * Threads: the manager, its map of contexts and current_key belong to the
 * one framework thread that calls the "zuqio" protocol (the player's read
 * thread). The host calls will-share, did-share and immediate-reconnect on
 * its own threads. Lock order: a cache instance's mutex, then the
 * application mutex; every change to cache_info_map or to a tree, and every
 * walk over them, holds the application mutex.
 *
 * Results: every manager failure is -1; the inner protocols return the
 * framework's AVERROR codes.
 */
#ifndef KX_IO_ZUQ_IO_H
#define KX_IO_ZUQ_IO_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

extern "C" {
#include "libavformat/url.h"
#include "libavutil/dict.h"
}

#include "io/zuq_map.h"
#include "io/zuq_threadpool.h"

extern "C" {

struct ZuqURLContext;
struct ZuqIOApplicationContext;

/* Text fields of paths hold at most this many characters (and the NUL). */
#define ZUQIO_PATH_SIZE 512

/* Hex digits of a data file's write generation, and the NUL. */
#define ZUQIO_GENERATION_SIZE 33

/* What a cache map says of the data file it describes: the file (device
   and inode) and its write generation when the map was saved. */
typedef struct ZuqCacheFileClaim {
    uint64_t dev, ino;
    char generation[ZUQIO_GENERATION_SIZE];     /* "": no claim */
} ZuqCacheFileClaim;

/* Event 4099: a ZuqIOCacheStatistic of 40 bytes. */
#define ZUQIO_EVENT_CACHE_STATISTIC 4099

/* Context states. */
#define ZUQIO_STATE_NEW    0
#define ZUQIO_STATE_PAUSED 16
#define ZUQIO_STATE_ACTIVE 32

/* One constant record per inner protocol. Every slot is called by the thread
   that calls the manager, one call at a time per context; any may block on
   IO (and honours the context's interrupt callback). Missing slots are
   NULL. options are library dictionaries (zuq_av_dict_*). */
typedef struct ZuqURLProtocol {
    const char *name;
    /* url still carries the protocol's prefix. Failure: an AVERROR; the
       manager then calls url_close, which must undo whatever open made. */
    int (*url_open2)(ZuqURLContext *h, const char *url, int flags, AVDictionary **options);
    int (*url_read)(ZuqURLContext *h, unsigned char *buf, int size);
    int64_t (*url_seek)(ZuqURLContext *h, int64_t pos, int whence);
    /* Also after a failed open: frees everything the open made. */
    int (*url_close)(ZuqURLContext *h);
    /* Another context is opening: stop work at once (retry loops included). */
    int (*url_pause)(ZuqURLContext *h);
    /* Before the first read or seek after a pause. */
    int (*url_resume)(ZuqURLContext *h);
    int priv_data_size;
    int reserved;
} ZuqURLProtocol;

extern const ZuqURLProtocol zuqio_ffio_protocol;      /* "zuqffio", "ffio:" */
extern const ZuqURLProtocol zuqio_httphook_protocol;  /* "zuqiohttphook", "httphook:" */
extern const ZuqURLProtocol zuqio_cache_protocol;     /* "zuqiocache", "cache:" */
/* "zuqioandroidio", "androidio:": the host's Java IAndroidIO named by the
   option "androidio-inject-callback" (zuq_ioandroidio.cpp). */
extern const ZuqURLProtocol zuqio_androidio_protocol;

/* One inner connection (calloc; freed by zuqio_free_url). */
typedef struct ZuqURLContext {
    const ZuqURLProtocol *prot;
    ZuqIOApplicationContext *application;
    int state;                      /* ZUQIO_STATE_*: written by the manager */
    void *priv_data;                /* calloc of prot->priv_data_size */
    /* Taken from the "zuqio" instance that opened it (or the context that
       made it), immutable after: its own copy of the interrupt callback,
       which outlives no one, and the protocol lists every framework open
       under it must obey (NULL: no list). */
    AVIOInterruptCB interrupt_callback;
    char *protocol_whitelist;
    char *protocol_blacklist;
} ZuqURLContext;

/* The host's handler of IO events (statistics); runs on IO threads; its
   result is ignored. */
typedef int (*ZuqIOEventCallback)(ZuqIOApplicationContext *h, int event, void *data, int size);

/* Shared by all inner contexts of one manager (calloc; one per manager). */
typedef struct ZuqIOApplicationContext {
    /* Made by create, shut down by destroy. */
    ZuqThreadPool *threadpool;      /* 5 workers, 5 queued tasks */
    /* The calling context's interrupt callback: pointed at the current
       context's own copy before every manager call, cleared when that
       context closes. The manager's thread only. */
    const AVIOInterruptCB *interrupt_callback;
    /* The cache data file: fixed once the file has been opened. */
    char cache_file_path[ZUQIO_PATH_SIZE];
    int64_t last_physical_pos;      /* end of the used part of the data file; under mutex */
    ZuqMap *cache_info_map;         /* file number -> ZuqCacheTreeInfo*; under mutex */
    void *opaque;                   /* the owner's (the engine's FFPlayer) */
    int64_t cached_total;           /* bytes read through the cache */
    int fd;                         /* the data file, -1 while closed; under mutex. Held with an
                                       exclusive flock, so no other cache writes it; cache
                                       instances read and write it by offset only */
    pthread_mutex_t mutex;          /* see the lock order above */
    int shared;                     /* the host shares the map: keep the data; under mutex */
    std::atomic<int> immediate_reconnect;  /* host thread sets, the http hook clears */
    ZuqIOEventCallback event_callback;     /* set before the first open */

    /* What identifies the data file's contents (all under mutex). Every
       writer of the data file moves its write generation on, durably,
       before it changes bytes a saved map may describe (those below
       file_generation_covers); a map records the file and the generation it
       was saved in, and is trusted only while both are the data file's.
       file_generation is the open data file's (valid while fd >= 0);
       parsed_claim what the map the trees were read from says ("" in its
       generation when the trees came from no map). */
    char file_generation[ZUQIO_GENERATION_SIZE];
    int64_t file_generation_covers;
    ZuqCacheFileClaim parsed_claim;
    /* Bumped whenever trees are freed or replaced: a cache instance holding
       a tree pointer looks it up again when this moved. Under mutex. */
    uint64_t tree_generation;
} ZuqIOApplicationContext;

/* Event 4099's record: five little-endian int64 in this order. */
typedef struct ZuqIOCacheStatistic {
    int64_t physical_pos;           /* the data file position of the sender */
    int64_t cached_ahead;           /* writer position - reader position */
    int64_t writer_pos;             /* logical position of the cache writer */
    int64_t cached_total;           /* the application's cached_total */
    int64_t source_size;            /* negative when unknown */
} ZuqIOCacheStatistic;

/* One per player (calloc). All fields belong to the manager's thread,
   except that the host's calls read cache_map_path (written only by an
   open, which the host does not overlap with sharing calls). */
typedef struct ZuqIOManagerContext {
    ZuqIOApplicationContext *application;
    int auto_save_map;              /* write the map at destroy */
    int64_t current_key;            /* the "zuqio" instance making this call */
    ZuqMap *url_contexts;           /* current_key -> ZuqURLContext* */
    void *opaque;
    char cache_map_path[ZUQIO_PATH_SIZE];
} ZuqIOManagerContext;

/* 0, or -1 when anything cannot be made (nothing is left, *out untouched). */
int zuqio_manager_create(ZuqIOManagerContext **out, void *opaque);
/* Closes any context still open (logged), shuts the pool down, writes the
   map when auto_save_map is set, frees the trees and the manager. */
void zuqio_manager_destroy(ZuqIOManagerContext *mgr);
void zuqio_manager_destroyp(ZuqIOManagerContext **pmgr);
/* 0; -1 for a NULL manager. Call before the first open. */
int zuqio_manager_set_callback(ZuqIOManagerContext *mgr, ZuqIOEventCallback cb);
/* Host thread: write the map and mark it shared (the cache then keeps its
   data); clear the mark; ask the http hook to reconnect at once. */
void zuqio_manager_will_share_cache_map(ZuqIOManagerContext *mgr);
void zuqio_manager_did_share_cache_map(ZuqIOManagerContext *mgr);
void zuqio_manager_immediate_reconnect(ZuqIOManagerContext *mgr);

/* Whether mgr is a manager that exists now: the only check that stands
   between an option value and a call through it. */
int zuqio_manager_is_live(const ZuqIOManagerContext *mgr);

/* The operations of the "zuqio" instance current_key: 0 or -1 (open), the
   inner protocol's result or -1 when there is no such context. */
int zuqio_manager_io_open(ZuqIOManagerContext *mgr, const char *url, int flags, AVDictionary **options);
int zuqio_manager_io_read(ZuqIOManagerContext *mgr, unsigned char *buf, int size);
int64_t zuqio_manager_io_seek(ZuqIOManagerContext *mgr, int64_t pos, int whence);
int zuqio_manager_io_close(ZuqIOManagerContext *mgr);

/* A new context for url's inner protocol, by exact prefix: 0, or -1 for an
   unknown prefix or without memory. */
int zuqio_alloc_url(ZuqURLContext **out, const char *url);
/* A context for url that inherits parent's application, interrupt callback
   and protocol lists: 0 or -1. */
int zuqio_alloc_url_under(ZuqURLContext **out, const char *url, const ZuqURLContext *parent);
/* Frees the private record, the lists and the context; clears *ph. */
void zuqio_free_url(ZuqURLContext **ph);

int zuqio_application_alloc(ZuqIOApplicationContext **out, void *opaque);
int zuqio_application_open(ZuqIOApplicationContext **out, void *opaque);
void zuqio_application_close(ZuqIOApplicationContext *h);
void zuqio_application_closep(ZuqIOApplicationContext **ph);
/* Sends event 4099 with rec to the event callback: its result, 0 without. */
int zuqio_application_on_cache_statistic(ZuqIOApplicationContext *h, ZuqIOCacheStatistic *rec);

}  // extern "C"

#endif
