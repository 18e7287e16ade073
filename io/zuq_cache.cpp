/*
 * The IO manager's inner protocol "zuqiocache" ("cache:"): keeps the bytes
 * of its inner URL in the manager's data file, so that ranges fetched once
 * are read from storage, also by a later player through the cache map.
 *
 * Modes, fixed at open: pass-through (no data file, a source of unknown
 * size, or a failure of the data file: every call goes to the inner
 * context), synchronous ("cache_file_forwards_capacity" 0: each read is
 * served from the data file when cached, else fetched and appended), and
 * read-ahead (a writer task on the manager's pool fetches ahead of the
 * reader into the data file; reads are served from the data file only).
 * An instance may fall to pass-through at any time and never leaves it.
 *
 * A cache never serves a byte it does not hold: the data file is one
 * descriptor of the application's, locked against any other cache (a
 * manager without the lock passes through), read and written only with
 * pread and pwrite at explicit offsets; a tree is reused only for the same
 * inner URL and size; a parsed map only when the data file and its write
 * generation are the ones it was saved with, and the generation moves on
 * before any write into bytes a saved map may name (zuq_cache_map.cpp); a
 * fetch that a recreation of the data file overtook is dropped; and an
 * instance looks its tree up again whenever the trees were freed or
 * replaced (the application's tree_generation).
 *
 * A range is asked for once: a read that jumps ahead of the connection that
 * is fetching leaves that connection where it stands and takes a second one
 * to the target, so that when reads come back (a demuxer that fetched an
 * index at the end of the file returning to the media data), the bytes the
 * first one has on their way serve them instead of a new request for the
 * same range. Reads never wait for a connection to get to a target ahead.
 * A connection that stood may have been ended by the server meanwhile: when
 * it fails after reads came back to it, the other asks for the bytes anew.
 *
 * Lock order: the instance's mutex, then the application's mutex. The
 * instance's fields are the caller's in pass-through and synchronous mode;
 * in read-ahead mode those marked "under mutex" are shared with the writer
 * task. Trees, last_physical_pos, cached_total and the descriptor are under
 * the application's mutex.
 */
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

extern "C" {
#include "libavformat/avio.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
}

#include "io/zuq_av.h"
#include "io/zuq_cache_map.h"
#include "io/zuq_io.h"
#include "io/zuq_io_internal.h"

namespace {

constexpr int64_t kDefaultCapacity = 536870912;     // 512 MiB
constexpr int64_t kDeferredOpenMin = 204800;        // bytes cached before an open may wait
constexpr int kFetchSize = 4096;                    // the writer's piece
constexpr int kUrlMax = 4095;                       // characters of a kept inner URL
constexpr int kFileUnusable = -100;                 // the data file is given up
constexpr int kFileErrorsMax = 3;                   // consecutive failures before a recreation
constexpr int kRecreateMax = 3;                     // recreations before the file is deleted
constexpr int kInsertFailuresMax = 3;               // failed entry inserts before pass-through
constexpr long kRetryWaitNs = 10 * 1000 * 1000;     // before an inner read that said EAGAIN again
constexpr int kConnections = 2;                     // the one fetching, and one for a jump ahead

// One connection to the source: an inner context of the inner URL. The
// first is opened at open (or at the deferred open), the second at the
// first jump ahead. The IO user's: the writer task's in read-ahead mode
// while it runs, else the caller's (pause, resume and close look at the
// second only when no writer runs).
struct Connection {
    ZuqURLContext *url;             // allocated at open (the second may go for good), freed at close
    int64_t pos;                    // where its next read starts; -1 unknown
    int opened;                     // url_open2 succeeded
    int parked;                     // left by a jump where reads may come back to
    int resumed;                    // taken up where it stood: its reply is older than a jump
};

struct CacheContext {
    // Immutable after open.
    ZuqIOApplicationContext *application;
    ZuqThreadPool *threadpool;
    ZuqURLContext *owner;           // the context whose private record this is
    int64_t max_capacity;
    int64_t forwards_capacity;      // > 0: read-ahead mode
    int read_ahead;
    int only_read_file;
    int cur_file_no;
    int initialized;                // the mutex and conditions exist
    char source_id[ZUQIO_SOURCE_ID_SIZE];

    // The inner URL's open, kept for the deferred open and for the second
    // connection (copies, freed by close). Deferred open: the first
    // connection is opened when uncached data is first needed.
    int open_pending;
    AVDictionary *inner_options;
    char *inner_url;
    int inner_flags;

    // The IO user's (see Connection): conns[cur] is the one reads use.
    Connection conns[kConnections];
    int cur;

    pthread_mutex_t mutex;
    pthread_cond_t reader_wakeup;   // readers and seekers
    pthread_cond_t task_wakeup;     // the writer task
    pthread_cond_t task_done;       // those waiting for the writer to end

    // Under mutex in read-ahead mode.
    int file_closed;                // pass-through from now on
    int64_t source_size;
    int64_t read_pos;               // the reader's logical position
    int64_t writer_pos;             // next position the writer fetches
    int64_t physical_pos;           // data file position last used
    int64_t eof_pos;                // where the inner context last ended; -1 none
    int eof;                        // the writer has stopped fetching
    int writer_error;
    int inner_read_error;
    int file_read_error;
    int file_error_count;
    int recreate_count;
    int insert_failures;
    int seek_requested, seek_done;
    int64_t seek_target, seek_result;
    int task_running;
    ZuqCacheTreeInfo *tree;         // valid while tree_gen is the application's
    uint64_t tree_gen;
    uint64_t writer_trees;          // the trees the writer's position was taken in

    // Set by pause and close and when the caller's interrupt fires; read
    // without a lock by the inner context's interrupt callback.
    std::atomic<int> abort_requested;
};

struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    pthread_mutex_t *m_;
};

CacheContext *context_of(ZuqURLContext *h)
{
    auto *c = h ? static_cast<CacheContext *>(h->priv_data) : nullptr;
    return c && c->initialized ? c : nullptr;
}

bool interrupted(CacheContext *c)
{
    if (c->abort_requested.load())
        return true;
    if (zuqio_url_interrupted(c->owner)) {
        c->abort_requested.store(1);
        return true;
    }
    return false;
}

// The inner context's interrupt: a pause or close ends its blocking IO at
// once, as does the caller's own interrupt.
int inner_interrupt(void *opaque)
{
    auto *c = static_cast<CacheContext *>(opaque);
    return c->abort_requested.load() || zuqio_url_interrupted(c->owner);
}

// The instance's mutex in read-ahead mode unless the caller holds it
// (held); in the other modes one thread has the instance.
struct MaybeLock {
    MaybeLock(CacheContext *c, bool held) : m_(c->read_ahead && !held ? &c->mutex : nullptr)
    {
        if (m_)
            pthread_mutex_lock(m_);
    }
    ~MaybeLock()
    {
        if (m_)
            pthread_mutex_unlock(m_);
    }
    MaybeLock(const MaybeLock &) = delete;
    MaybeLock &operator=(const MaybeLock &) = delete;
    pthread_mutex_t *m_;
};

// Sends event 4099 (outside the locks when the caller holds none).
void send_statistic(CacheContext *c, bool held)
{
    ZuqIOApplicationContext *app = c->application;
    ZuqIOCacheStatistic rec;
    {
        MaybeLock lock(c, held);
        rec.physical_pos = c->physical_pos;
        rec.cached_ahead = c->writer_pos - c->read_pos;
        rec.writer_pos = c->writer_pos;
        rec.source_size = c->source_size;
    }
    {
        Lock lock(&app->mutex);
        rec.cached_total = app->cached_total;
    }
    zuqio_application_on_cache_statistic(app, &rec);
}

void add_cached_total(CacheContext *c, int n)
{
    Lock lock(&c->application->mutex);
    c->application->cached_total += n;
}

/* The data file. */

// Whether path still names the file fd refers to.
bool names_file(const char *path, int fd)
{
    struct stat a, b;
    return !lstat(path, &a) && !fstat(fd, &b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the locked data file: its write generation moves on first, so
// that no map of its old bytes is trusted after any crash. 0, or -1.
int empty_data_file_l(ZuqIOApplicationContext *app, int fd)
{
    return zuqio_cache_file_new_generation_l(app) || ftruncate(fd, 0) ? -1 : 0;
}

// Opens the data file at path, locked for this manager alone: the
// descriptor, or -1. empty: it is emptied (see empty_data_file_l).
int open_data_file_l(ZuqIOApplicationContext *app, bool empty)
{
    int fd = open(app->cache_file_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        av_log(nullptr, AV_LOG_WARNING, "zuqio cache data file cannot be opened: %s\n", strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
        av_log(nullptr, AV_LOG_WARNING, "zuqio cache data file is not a regular file\n");
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB)) {
        av_log(nullptr, AV_LOG_WARNING, "zuqio cache data file is in use by another cache, passing through\n");
        close(fd);
        return -1;
    }
    if (empty && empty_data_file_l(app, fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Drops every tree and rewinds the data file's use; every instance looks
// its tree up again.
void drop_trees_l(CacheContext *c)
{
    ZuqIOApplicationContext *app = c->application;
    zuqio_cache_trees_free_l(app);
    app->last_physical_pos = 0;
    c->physical_pos = 0;
    c->tree = nullptr;
}

// This instance's tree: looked up again when the trees changed; a tree of
// another source under our number is not ours.
ZuqCacheTreeInfo *tree_l(CacheContext *c)
{
    ZuqIOApplicationContext *app = c->application;
    if (c->tree_gen != app->tree_generation) {
        auto *t = static_cast<ZuqCacheTreeInfo *>(zuq_map_get(app->cache_info_map, c->cur_file_no));
        c->tree = t && !strcmp(t->source_id, c->source_id) ? t : nullptr;
        c->tree_gen = app->tree_generation;
    }
    return c->tree;
}

// A fresh tree for this instance under its number, replacing what is there.
ZuqCacheTreeInfo *new_tree_l(CacheContext *c)
{
    ZuqIOApplicationContext *app = c->application;
    ZuqCacheTreeInfo *t = zuqio_cache_tree_alloc(app->last_physical_pos, c->source_id);
    if (!t)
        return nullptr;
    auto *old = static_cast<ZuqCacheTreeInfo *>(zuq_map_get(app->cache_info_map, c->cur_file_no));
    if (!zuq_map_put(app->cache_info_map, c->cur_file_no, t)) {
        zuqio_cache_tree_free(t);
        return nullptr;
    }
    zuqio_cache_tree_free(old);
    app->tree_generation++;
    if (c->source_size > 0)
        t->file_size = c->source_size;
    c->tree = t;
    c->tree_gen = app->tree_generation;
    return t;
}

// The tree this instance writes to: its own, or a fresh one when its
// number has none (another instance's flush dropped it; what it held is
// gone, caching goes on). A tree of another source under the number stays
// that source's: NULL.
ZuqCacheTreeInfo *writable_tree_l(CacheContext *c)
{
    ZuqCacheTreeInfo *t = tree_l(c);
    if (!t && !zuq_map_get(c->application->cache_info_map, c->cur_file_no))
        t = new_tree_l(c);
    return t;
}

// The entry covering pos (NULL: none), and where the next entry after pos
// starts (INT64_MAX: none).
ZuqCacheEntry *find_l(ZuqCacheTreeInfo *tree, int64_t pos, int64_t *next_start)
{
    *next_start = INT64_MAX;
    if (!tree)
        return nullptr;
    ZuqCacheEntry key{pos, 0, 0};
    void *next[2] = {nullptr, nullptr};
    auto *e = static_cast<ZuqCacheEntry *>(zuq_av_tree_find(tree->root, &key, zuqio_cache_entry_compare, next));
    if (next[1])
        *next_start = static_cast<ZuqCacheEntry *>(next[1])->logical_pos;
    if (!e)
        e = static_cast<ZuqCacheEntry *>(next[0]);
    return e && e->logical_pos <= pos && pos - e->logical_pos < e->size ? e : nullptr;
}

// Reads up to size cached bytes at read_pos: the count, 0 when nothing is
// cached there, or a negative result when the data file failed (a short
// read inside an entry included).
int read_cached_l(CacheContext *c, unsigned char *buf, int size)
{
    ZuqIOApplicationContext *app = c->application;
    int64_t next;
    ZuqCacheEntry *e = c->file_closed || app->fd < 0 ? nullptr : find_l(tree_l(c), c->read_pos, &next);
    if (!e)
        return 0;
    int64_t offset = c->read_pos - e->logical_pos;
    int want = int(std::min<int64_t>(size, e->size - offset));
    ssize_t r = pread(app->fd, buf, size_t(want), e->physical_pos + offset);
    if (r != want) {
        c->file_read_error = r < 0 ? AVERROR(errno) : AVERROR(EIO);
        return c->file_read_error;
    }
    c->file_read_error = 0;
    c->physical_pos = e->physical_pos + offset + want;
    return want;
}

// Puts the data file at path anew, empty: 0, or -1 (no descriptor left).
int recreate_file_l(CacheContext *c)
{
    ZuqIOApplicationContext *app = c->application;
    drop_trees_l(c);
    // The old descriptor goes first: it holds the lock, also when the path
    // still names the same file.
    if (app->fd >= 0)
        close(app->fd);
    int fd = open_data_file_l(app, true);
    app->fd = fd;
    if (fd < 0)
        return -1;
    return new_tree_l(c) ? 0 : -1;
}

// The data file goes for good: unlinked while the path still names it.
void remove_file_l(CacheContext *c)
{
    ZuqIOApplicationContext *app = c->application;
    drop_trees_l(c);
    if (app->fd >= 0) {
        if (names_file(app->cache_file_path, app->fd))
            unlink(app->cache_file_path);
        close(app->fd);
        app->fd = -1;
    }
}

// After a failed data file read or write (file_error_count counted):
// nothing until more than kFileErrorsMax in a row; then the file is made
// anew, and after more than kRecreateMax recreations deleted. 0 when the
// instance goes on caching, kFileUnusable when it passes through from now
// on. While the host shares the map no data is dropped: the instance passes
// through instead.
int file_error_l(CacheContext *c)
{
    av_log(nullptr, AV_LOG_WARNING, "zuqio_cache_file_error\n");
    if (c->file_error_count <= kFileErrorsMax)
        return 0;
    ZuqIOApplicationContext *app = c->application;
    c->recreate_count++;
    c->file_error_count = 0;
    c->writer_pos = c->read_pos;
    c->eof = 0;
    if (app->shared) {
        c->file_closed = 1;
        return kFileUnusable;
    }
    if (c->recreate_count > kRecreateMax) {
        remove_file_l(c);
        c->file_closed = 1;
        av_log(nullptr, AV_LOG_WARNING, "zuqio_cache_file_error will remove file\n");
        return kFileUnusable;
    }
    if (recreate_file_l(c)) {
        av_log(nullptr, AV_LOG_WARNING, "zuqio_cache_file_error will cache_file_close\n");
        c->file_closed = 1;
        return kFileUnusable;
    }
    return 0;
}

// The data file would pass max_capacity: every tree is dropped and writing
// starts again at offset 0, this instance keeping an empty tree. 0, or
// kFileUnusable while the host shares the map.
int flush_l(CacheContext *c)
{
    av_log(nullptr, AV_LOG_WARNING, "zuqio_cache_file_overrang will flush file\n");
    ZuqIOApplicationContext *app = c->application;
    if (app->shared)
        return kFileUnusable;
    drop_trees_l(c);
    c->eof = 0;
    c->writer_pos = c->read_pos;
    return new_tree_l(c) ? 0 : kFileUnusable;
}

// A new entry, or the one before extended when contiguous in both ranges.
int record_l(CacheContext *c, ZuqCacheTreeInfo *tree, int64_t logical, int64_t physical, int n)
{
    ZuqCacheEntry key{logical, 0, 0};
    void *around[2] = {nullptr, nullptr};
    auto *prev = static_cast<ZuqCacheEntry *>(zuq_av_tree_find(tree->root, &key, zuqio_cache_entry_compare, around));
    if (!prev)
        prev = static_cast<ZuqCacheEntry *>(around[0]);
    if (prev && prev->logical_pos + prev->size == logical && prev->physical_pos + prev->size == physical) {
        prev->size += n;
        c->insert_failures = 0;
        return 0;
    }
    auto *entry = static_cast<ZuqCacheEntry *>(malloc(sizeof(ZuqCacheEntry)));
    AVTreeNode *node = zuq_av_tree_node_alloc();
    if (!entry || !node) {
        free(entry);
        zuq_av_freep(&node);
        return AVERROR(ENOMEM);
    }
    *entry = {logical, physical, n};
    zuq_av_tree_insert(&tree->root, entry, zuqio_cache_entry_compare, &node);
    if (node) {  // not consumed: the position was there (a success may return key)
        av_log(nullptr, AV_LOG_ERROR, c->read_ahead ? "av_tree_insert failed\n" : "sync_add_entry av_tree_insert failed\n");
        free(entry);
        zuq_av_freep(&node);
        // Ranges that can never be recorded are not worth writing.
        if (++c->insert_failures > kInsertFailuresMax)
            c->file_closed = 1;
        return -1;
    }
    c->insert_failures = 0;
    return 0;
}

// Appends n fetched bytes of logical position logical to the data file:
// the bytes written; 0 when a flush dropped them (read-ahead: fetch them
// again at the writer's new position); a negative result when they were
// not written (kFileUnusable: the instance passes through now).
int append_l(CacheContext *c, int64_t logical, const unsigned char *buf, int n)
{
    ZuqIOApplicationContext *app = c->application;
    ZuqCacheTreeInfo *tree = c->file_closed || app->fd < 0 ? nullptr : writable_tree_l(c);
    if (!tree)
        return -1;
    if (n > c->max_capacity)
        return -1;
    if (app->last_physical_pos > c->max_capacity - n) {
        if (flush_l(c)) {
            c->file_closed = 1;
            return kFileUnusable;
        }
        if (c->read_ahead)
            return 0;
        tree = c->tree;
    }
    int64_t pos = app->last_physical_pos;
    if (zuqio_cache_map_guard_l(app, pos)) {
        // What a saved map names cannot be told apart from new bytes.
        c->file_closed = 1;
        return kFileUnusable;
    }
    ssize_t w = pwrite(app->fd, buf, size_t(n), pos);
    if (w != n) {
        // A short write leaves bytes no entry names: they are never read.
        if (w > 0)
            app->last_physical_pos += w;
        c->file_error_count++;
        int r = file_error_l(c);
        return r ? r : -1;
    }
    c->file_error_count = 0;
    app->last_physical_pos += n;
    c->physical_pos = pos + n;
    tree->physical_size += n;
    int r = record_l(c, tree, logical, pos, n);
    return r < 0 ? r : n;
}

/* The inner contexts. */

int64_t url_seek(ZuqURLContext *u, int64_t pos, int whence)
{
    return u->prot->url_seek ? u->prot->url_seek(u, pos, whence) : AVERROR(ENOSYS);
}

// A read of the connection in use; AVERROR(EAGAIN) is waited out (bounded
// by the interrupt).
int inner_read(CacheContext *c, unsigned char *buf, int size)
{
    ZuqURLContext *u = c->conns[c->cur].url;
    if (!u->prot->url_read)
        return AVERROR(ENOSYS);
    for (;;) {
        int r = u->prot->url_read(u, buf, size);
        if (r != AVERROR(EAGAIN))
            return r;
        if (interrupted(c))
            return AVERROR_EXIT;
        struct timespec ts = {0, kRetryWaitNs};
        nanosleep(&ts, nullptr);
    }
}

// Opens the first connection and learns the source's size; held: the
// caller holds the instance's mutex.
int inner_open(CacheContext *c, const char *url, int flags, AVDictionary **options, bool held)
{
    ZuqURLContext *in = c->conns[0].url;
    int ret = in->prot->url_open2 ? in->prot->url_open2(in, url, flags, options) : -1;
    if (ret)
        return ret;
    c->conns[0].opened = 1;
    c->conns[0].pos = 0;
    int64_t size = url_seek(in, 0, AVSEEK_SIZE);
    if (size < 0) {
        int64_t cur = url_seek(in, 0, SEEK_CUR);
        int64_t end = cur >= 0 ? url_seek(in, -1, SEEK_END) : -1;
        if (end >= 0 && url_seek(in, cur, SEEK_SET) >= 0)
            size = end + 1;
    }
    MaybeLock own(c, held);
    c->source_size = size;
    {
        Lock lock(&c->application->mutex);
        ZuqCacheTreeInfo *tree = c->file_closed ? nullptr : tree_l(c);
        if (size < 0) {
            // An end that is not known cannot be cached against.
            av_log(nullptr, AV_LOG_INFO, "zuqio cache: source size unknown, passing through\n");
            c->file_closed = 1;
        } else if (tree && tree->file_size > 0 && tree->file_size != size) {
            // Another source under the same URL: nothing cached is its own.
            tree = new_tree_l(c);
        }
        if (tree && size >= 0)
            tree->file_size = size;
    }
    return 0;
}

int deferred_open(CacheContext *c, bool held)
{
    if (!c->open_pending)
        return 0;
    c->open_pending = 0;
    int ret = inner_open(c, c->inner_url, c->inner_flags, &c->inner_options, held);
    if (!ret)
        send_statistic(c, held);
    return ret;
}

// Moves connection k to pos (a request of its own): 0, or the failure (its
// position is unknown then).
int move_connection(Connection *k, int64_t pos)
{
    int64_t r = url_seek(k->url, pos, SEEK_SET);
    k->pos = r < 0 ? -1 : pos;
    k->resumed = 0;
    return r < 0 ? int(r) : 0;
}

// Closes the second connection and frees its context; again: a fresh
// context stands ready for the next jump to open (else one connection does
// from now on).
void close_second(CacheContext *c, bool again)
{
    Connection *k = &c->conns[1];
    if (k->url->prot->url_close)
        k->url->prot->url_close(k->url);
    zuqio_free_url(&k->url);
    *k = Connection{nullptr, -1, 0, 0, 0};
    if (again && !zuqio_alloc_url_under(&k->url, c->inner_url, c->owner))
        k->url->interrupt_callback = {inner_interrupt, c};
}

// Opens the second connection at pos, asking the source for the bytes from
// there ("offset") rather than from the start and then again from pos: 0,
// or the failure. A source that cannot do it (one that ignores ranges fails
// such an open) is not asked again: the instance goes on with one
// connection; after an interrupt a later jump tries again.
int open_second(CacheContext *c, int64_t pos)
{
    Connection *k = &c->conns[1];
    AVDictionary *opts = nullptr;
    int ret = AVERROR(ENOMEM);
    if (zuq_av_dict_copy(&opts, c->inner_options, 0) >= 0 && zuq_av_dict_set_int(&opts, "offset", pos, 0) >= 0)
        ret = k->url->prot->url_open2 ? k->url->prot->url_open2(k->url, c->inner_url, c->inner_flags, &opts) : -1;
    zuq_av_dict_free(&opts);
    if (!ret) {
        k->opened = 1;
        ret = move_connection(k, pos);
        if (!ret)
            return 0;
    }
    if (!interrupted(c)) {
        char err[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(ret, err, sizeof(err));
        av_log(nullptr, AV_LOG_WARNING, "zuqio cache: no second connection at %lld (%s), one connection from now on\n",
               (long long)pos, err);
    }
    close_second(c, interrupted(c));
    return ret;
}

// Whether a jump takes the other connection o (held as for inner_open):
// while caching, unless o is parked itself, short of what is cached.
bool jump_takes_other(CacheContext *c, const Connection *o, bool held)
{
    MaybeLock own(c, held);
    if (c->file_closed)
        return false;
    if (!(o->opened && o->parked && o->pos >= 0))
        return true;
    Lock lock(&c->application->mutex);
    int64_t next;
    return find_l(tree_l(c), o->pos, &next) != nullptr;
}

// Readies a connection for the next inner read at pos (held as for
// inner_open). The one in use when it stands there, or the other when that
// one does. Otherwise, while caching, a jump: the one in use, when it is
// somewhere, is parked where it stands (what it has on its way serves the
// reads that come back there), and the other goes to pos, opened now when
// it never was. Only when the other is parked itself, still short of what
// is cached, does the one in use move (as with one connection: a seek that
// probes here and there moves the probe, not what it left).
int connection_at(CacheContext *c, int64_t pos, bool held)
{
    int ret = deferred_open(c, held);
    if (ret)
        return ret;
    Connection *k = &c->conns[c->cur], *o = &c->conns[1 - c->cur];
    if (k->pos == pos)
        return 0;
    if (o->opened && o->pos == pos) {
        o->parked = 0;
        o->resumed = 1;
        c->cur = 1 - c->cur;
        return 0;
    }
    if (!c->only_read_file && o->url && k->pos >= 0 && jump_takes_other(c, o, held)) {
        ret = o->opened ? move_connection(o, pos) : open_second(c, pos);
        if (!ret) {
            k->parked = 1;
            o->parked = 0;
            c->cur = 1 - c->cur;
            return 0;
        }
        if (o->url)
            return ret;     // as a failed seek: the next read tries again
    }
    return move_connection(k, pos);
}

// An inner read at pos, a connection readied there first (held as for
// inner_open). A connection taken up where it stood may have been ended by
// the server meanwhile (servers close connections that sit idle, and one
// that stood may have sat for minutes): when it fails, the other asks for
// the bytes from pos, as one connection would have, and reads go on there.
// The one that failed is closed when it is the second (the next jump opens
// it again); the first stays, its position unknown (pause, resume and close
// speak to it; its next move is a request of its own).
int read_at(CacheContext *c, int64_t pos, unsigned char *buf, int size, bool held)
{
    int ret = connection_at(c, pos, held);
    if (ret)
        return ret;
    int r = inner_read(c, buf, size);
    Connection *k = &c->conns[c->cur], *o = &c->conns[1 - c->cur];
    if (r >= 0 || r == AVERROR_EXIT || !k->resumed || !o->opened || interrupted(c))
        return r;
    char err[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(r, err, sizeof(err));
    av_log(nullptr, AV_LOG_WARNING, "zuqio cache: the connection that stood failed at %lld (%s), asking again\n",
           (long long)pos, err);
    k->pos = -1;
    k->resumed = 0;
    c->cur = 1 - c->cur;
    if (k == &c->conns[1])
        close_second(c, true);
    ret = move_connection(o, pos);
    return ret ? ret : inner_read(c, buf, size);
}

// Reads from the inner context at read_pos; held as for inner_open.
int direct_read(CacheContext *c, unsigned char *buf, int size, bool held)
{
    int r = read_at(c, c->read_pos, buf, size, held);
    Connection *k = &c->conns[c->cur];
    if (r <= 0) {
        c->inner_read_error = r;
        k->pos = -1;
        return r == 0 ? AVERROR_EOF : r;
    }
    add_cached_total(c, r);
    c->inner_read_error = 0;
    k->pos += r;
    return r;
}

/* Synchronous and pass-through reads. */

int sync_read(CacheContext *c, unsigned char *buf, int size)
{
    ZuqIOApplicationContext *app = c->application;
    int count = 0;
    int64_t limit = INT64_MAX;
    if (!c->file_closed) {
        Lock lock(&app->mutex);
        count = read_cached_l(c, buf, size);
        if (count < 0) {
            av_log(nullptr, AV_LOG_ERROR, "%s cache file is bad, will try recreate\n", "zuqio_cache_sync_read");
            c->file_error_count = kFileErrorsMax + 1;
            file_error_l(c);
            count = 0;
        }
        if (count == 0 && !c->file_closed)
            find_l(tree_l(c), c->read_pos, &limit);
    }
    if (count == 0) {
        if (!c->file_closed && c->read_pos >= c->source_size)
            return AVERROR_EOF;
        int want = int(std::min<int64_t>(size, limit - c->read_pos));
        count = direct_read(c, buf, want, false);
        if (count < 0)
            return count;
        if (!c->file_closed && !c->only_read_file) {
            Lock lock(&app->mutex);
            append_l(c, c->read_pos, buf, count);
        }
    }
    c->read_pos += count;
    send_statistic(c, false);
    return count;
}

/* Read-ahead. */

// Whether the writer is ahead of the reader by more than it may be, or has
// stopped: then it waits. Its position stands only while the trees it was
// taken in do: after a flush or a recreation of the data file (this
// instance's, or another's while this one was paused) what lay ahead of
// the reader may be gone, and the writer starts again from the reader.
// Both mutexes held.
bool writer_waits_l(CacheContext *c)
{
    if (c->writer_trees != c->application->tree_generation) {
        c->writer_trees = c->application->tree_generation;
        c->writer_pos = c->read_pos;
        c->eof = 0;
    }
    return c->writer_pos - c->read_pos > c->forwards_capacity || c->eof;
}

// One fetch of the writer task: the bytes written, 0 (nothing written, go
// on), or negative (kFileUnusable: leave). The inner read runs without the
// locks; the trees may meanwhile change (a reader that gave the data file
// up and started it anew): what the read brought then belongs to a file
// that is gone, and is dropped.
int fetch_once(CacheContext *c, unsigned char *buf)
{
    ZuqIOApplicationContext *app = c->application;
    int64_t at, next = INT64_MAX;
    {
        Lock lock(&c->mutex);
        Lock app_lock(&app->mutex);
        ZuqCacheTreeInfo *tree = writable_tree_l(c);
        if (!tree) {
            // Our number went to another source: nothing more can be cached.
            c->file_closed = 1;
            return kFileUnusable;
        }
        c->writer_pos = std::max(c->writer_pos, c->read_pos);
        while (ZuqCacheEntry *e = find_l(tree, c->writer_pos, &next))
            c->writer_pos = e->logical_pos + e->size;
        at = c->writer_pos;
        c->writer_trees = app->tree_generation;
        if ((c->eof_pos >= 0 && c->eof_pos == at) || at >= c->source_size) {
            c->eof = 1;
            return 0;
        }
    }
    int n = read_at(c, at, buf, int(std::min<int64_t>(kFetchSize, next - at)), false);

    Lock lock(&c->mutex);
    Connection *k = &c->conns[c->cur];
    k->pos = n > 0 ? k->pos + n : -1;
    if (n > 0)
        add_cached_total(c, n);
    Lock app_lock(&app->mutex);
    if (app->tree_generation != c->writer_trees)
        return 0;
    if (n <= 0) {
        if (n == 0)
            c->eof_pos = at;
        c->writer_error = n;
        c->eof = 1;
        return n;
    }
    int w = append_l(c, at, buf, n);
    if (w > 0) {
        c->writer_pos = at + w;
        pthread_cond_signal(&c->reader_wakeup);
    } else if (w == kFileUnusable || c->file_closed) {
        return kFileUnusable;
    }
    return std::max(w, 0);
}

void writer_task(void *argument, int flags)
{
    auto *c = static_cast<CacheContext *>(argument);
    unsigned char buf[kFetchSize];
    for (;;) {
        {
            Lock lock(&c->mutex);
            if (c->file_closed)
                break;
            if (interrupted(c)) {
                c->eof = 1;
                c->writer_error = AVERROR_EXIT;
                break;
            }
            if (c->seek_requested) {
                c->read_pos = c->writer_pos = c->seek_result = c->seek_target;
                c->eof = 0;
                c->writer_error = 0;
                c->seek_done = 1;
                c->seek_requested = 0;
                pthread_cond_broadcast(&c->reader_wakeup);
            }
            bool wait;
            {
                Lock app_lock(&c->application->mutex);
                wait = writer_waits_l(c);
            }
            if (wait) {
                pthread_cond_broadcast(&c->reader_wakeup);
                pthread_cond_wait(&c->task_wakeup, &c->mutex);
                continue;
            }
        }
        int r = fetch_once(c, buf);
        if (r == kFileUnusable)
            break;
        send_statistic(c, false);
    }
    Lock lock(&c->mutex);
    c->task_running = 0;
    pthread_cond_broadcast(&c->reader_wakeup);
    pthread_cond_broadcast(&c->task_done);
}

int start_writer(CacheContext *c)
{
    c->task_running = 1;
    int ret = zuq_threadpool_add(c->threadpool, writer_task, c, 0);
    if (ret) {
        c->task_running = 0;
        pthread_cond_broadcast(&c->task_done);
    }
    return ret;
}

// Raises abort and waits until the writer task has left.
void stop_writer(CacheContext *c)
{
    Lock lock(&c->mutex);
    c->abort_requested.store(1);
    pthread_cond_broadcast(&c->task_wakeup);
    while (c->task_running)
        pthread_cond_wait(&c->task_done, &c->mutex);
}

int read_ahead_read(CacheContext *c, unsigned char *buf, int size)
{
    ZuqIOApplicationContext *app = c->application;
    Lock lock(&c->mutex);
    int done = 0, result = 0;
    while (done < size) {
        if (interrupted(c)) {
            result = AVERROR_EXIT;
            break;
        }
        if (c->file_closed) {
            // The writer gave the data file up: once it has left, the inner
            // context is ours.
            pthread_cond_broadcast(&c->task_wakeup);
            while (c->task_running)
                pthread_cond_wait(&c->task_done, &c->mutex);
            int r = direct_read(c, buf + done, size - done, true);
            if (r > 0) {
                c->read_pos += r;
                done += r;
            }
            result = r;
            break;
        }
        int r;
        {
            Lock app_lock(&app->mutex);
            r = read_cached_l(c, buf + done, size - done);
            if (r < 0) {
                c->file_error_count++;
                file_error_l(c);
            }
        }
        if (r > 0) {
            c->file_error_count = 0;
            done += r;
            c->read_pos += r;
            continue;
        }
        if (r < 0)
            continue;   // bounded: the counter recreates or gives the file up
        if (c->eof) {
            result = c->writer_error ? c->writer_error : AVERROR_EOF;
            break;
        }
        if (!c->task_running) {
            result = c->writer_error ? c->writer_error : AVERROR_EXIT;
            break;
        }
        pthread_cond_signal(&c->task_wakeup);
        pthread_cond_wait(&c->reader_wakeup, &c->mutex);
    }
    if (!(done == size && (c->eof || c->writer_pos - c->read_pos > c->forwards_capacity)))
        pthread_cond_signal(&c->task_wakeup);
    return done > 0 ? done : result;
}

/* Protocol operations. */

int64_t option_int(AVDictionary *options, const char *key, int64_t dflt)
{
    AVDictionaryEntry *e = zuq_av_dict_get(options, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? strtoll(e->value, nullptr, 10) : dflt;
}

// Takes the data file and this source's tree (application mutex held). The
// trees of a parsed map are kept only when the map describes the data file
// as it is now; otherwise the data file starts empty.
void take_file_l(CacheContext *c)
{
    ZuqIOApplicationContext *app = c->application;
    if (app->fd < 0) {
        bool reuse = zuq_map_size(app->cache_info_map) > 0;
        if (reuse)
            av_log(nullptr, AV_LOG_INFO, "zuqio cache will use the data that already exists\n");
        app->fd = open_data_file_l(app, false);
        if (app->fd >= 0 && reuse) {
            const char *fault = zuqio_cache_file_claim_fault_l(app);
            if (!fault && app->last_physical_pos > c->max_capacity)
                fault = "it uses more than the capacity";
            if (fault) {
                struct stat st;
                av_log(nullptr, AV_LOG_WARNING,
                       "zuqio cache exist is error, will delete last_physical_pos = %lld, cur_exist_file_size = %lld\n",
                       (long long)app->last_physical_pos, fstat(app->fd, &st) ? -1LL : (long long)st.st_size);
                av_log(nullptr, AV_LOG_WARNING, "zuqio cache map discarded: %s\n", fault);
                drop_trees_l(c);
                reuse = false;
            }
        }
        if (app->fd >= 0 && !reuse) {
            app->last_physical_pos = 0;
            if (empty_data_file_l(app, app->fd)) {
                close(app->fd);
                app->fd = -1;
            }
        }
        // From here on a saved map claims the data file as it is.
        if (app->fd >= 0)
            app->parsed_claim = ZuqCacheFileClaim{};
    }
    if (app->fd < 0) {
        c->file_closed = 1;
        return;
    }
    c->physical_pos = app->last_physical_pos;
    c->tree_gen = app->tree_generation - 1;
    ZuqCacheTreeInfo *tree = tree_l(c);
    if (!tree && !(tree = new_tree_l(c))) {
        c->file_closed = 1;
        return;
    }
    if (tree->physical_size > kDeferredOpenMin && tree->file_size > 0) {
        c->source_size = tree->file_size;
        c->open_pending = 1;
    }
}

int cache_close(ZuqURLContext *h);

int cache_open(ZuqURLContext *h, const char *url, int flags, AVDictionary **options)
{
    if (!h || !h->priv_data)
        return AVERROR(ENOSYS);
    auto *c = new (h->priv_data) CacheContext();
    c->owner = h;
    c->application = h->application;
    for (Connection &k : c->conns)
        k.pos = -1;
    c->eof_pos = -1;
    c->source_size = -1;
    ZuqIOApplicationContext *app = c->application;
    if (!app)
        return -1;
    zuq_av_strstart(url, "cache:", &url);
    if (strlen(url) > size_t(kUrlMax) || !strncmp(url, "cache:", 6)) {
        av_log(nullptr, AV_LOG_ERROR, "zuqio cache: the inner URL is too long or a cache itself\n");
        return AVERROR(EINVAL);
    }

    AVDictionary *opts = options ? *options : nullptr;
    c->max_capacity = option_int(opts, "cache_max_capacity", kDefaultCapacity);
    if (c->max_capacity <= 0)
        c->max_capacity = kDefaultCapacity;
    c->forwards_capacity = std::max<int64_t>(0, option_int(opts, "cache_file_forwards_capacity", 0));
    c->file_closed = option_int(opts, "cache_file_close", 0) ? 1 : 0;
    c->cur_file_no = int(option_int(opts, "cur_file_no", 0));
    c->only_read_file = option_int(opts, "only_read_file", 0) ? 1 : 0;
    if (c->only_read_file)
        c->forwards_capacity = 0;
    if (zuqio_cache_source_id(url, c->source_id))
        return AVERROR(ENOMEM);

    if (pthread_mutex_init(&c->mutex, nullptr)) {
        av_log(nullptr, AV_LOG_ERROR, "pthread_mutex_init failed : %s\n", strerror(errno));
        return AVERROR(ENOMEM);
    }
    pthread_cond_t *conds[] = {&c->reader_wakeup, &c->task_wakeup, &c->task_done};
    for (int i = 0; i < 3; i++) {
        if (pthread_cond_init(conds[i], nullptr)) {
            av_log(nullptr, AV_LOG_ERROR, "pthread_cond_init failed : %s\n", strerror(errno));
            while (i-- > 0)
                pthread_cond_destroy(conds[i]);
            pthread_mutex_destroy(&c->mutex);
            return AVERROR(ENOMEM);
        }
    }
    c->initialized = 1;

    {
        Lock lock(&app->mutex);
        c->threadpool = app->threadpool;
        if (!c->threadpool || !app->cache_info_map)
            return -1;
        if (!app->cache_file_path[0])
            c->file_closed = 1;
        if (!c->file_closed)
            take_file_l(c);
    }

    if (zuqio_alloc_url_under(&c->conns[0].url, url, h))
        return -1;
    c->conns[0].url->interrupt_callback = {inner_interrupt, c};
    if (zuq_av_dict_copy(&c->inner_options, opts, 0) < 0 || !(c->inner_url = strdup(url)))
        return AVERROR(ENOMEM);
    c->inner_flags = flags;

    if (c->open_pending && c->source_size >= 1) {
        send_statistic(c, false);
    } else {
        c->open_pending = 0;
        int ret = inner_open(c, url, flags, options, false);
        if (ret)
            return ret;
        send_statistic(c, false);
    }
    // The second connection's context (without one, one connection does).
    // Java IO serves every context from the host's one object, whose
    // position a second context would move under the first: not there.
    if (!c->file_closed && !c->only_read_file && c->conns[0].url->prot != &zuqio_androidio_protocol &&
        !zuqio_alloc_url_under(&c->conns[1].url, url, h))
        c->conns[1].url->interrupt_callback = {inner_interrupt, c};

    c->read_ahead = !c->file_closed && c->forwards_capacity > 0;
    if (c->read_ahead) {
        int ret = start_writer(c);
        if (ret)
            return ret;
    }
    return 0;
}

int cache_read(ZuqURLContext *h, unsigned char *buf, int size)
{
    CacheContext *c = context_of(h);
    if (!c || !c->conns[0].url)
        return AVERROR(ENOSYS);
    if (size <= 0)
        return size;
    int r = c->read_ahead ? read_ahead_read(c, buf, size) : sync_read(c, buf, size);
    return r == 0 ? AVERROR_EOF : r;
}

int64_t cache_seek(ZuqURLContext *h, int64_t pos, int whence)
{
    CacheContext *c = context_of(h);
    if (!c || !c->conns[0].url)
        return AVERROR(ENOSYS);
    if (whence == AVSEEK_SIZE)
        return c->source_size;
    int64_t target;
    if (whence == SEEK_SET)
        target = pos;
    else if (whence == SEEK_CUR && !__builtin_add_overflow(c->read_pos, pos, &target))
        ;
    else
        return AVERROR(EINVAL);
    if (target < 0)
        return AVERROR(EINVAL);

    if (!c->read_ahead) {
        if (c->file_closed && !c->open_pending) {
            Connection *k = &c->conns[c->cur];
            int64_t r = url_seek(k->url, target, SEEK_SET);
            k->pos = r < 0 ? -1 : r;
            if (r >= 0)
                c->read_pos = r;
            return r;
        }
        c->read_pos = target;
        return target;
    }

    Lock lock(&c->mutex);
    if (c->file_closed || !c->task_running) {
        // No writer to hand the seek to: the next read moves the inner
        // context, or reports why there is no writer.
        c->read_pos = c->writer_pos = target;
        return target;
    }
    c->seek_target = target;
    c->seek_done = 0;
    c->seek_requested = 1;
    while (!c->seek_done) {
        if (interrupted(c))
            return AVERROR_EXIT;
        if (!c->task_running) {
            c->seek_requested = 0;
            c->read_pos = c->writer_pos = target;
            return target;
        }
        pthread_cond_signal(&c->task_wakeup);
        pthread_cond_wait(&c->reader_wakeup, &c->mutex);
    }
    return c->seek_result;
}

int cache_pause(ZuqURLContext *h)
{
    CacheContext *c = context_of(h);
    if (!c)
        return 0;
    ZuqURLContext *first = c->conns[0].url;
    int ret = first && first->prot->url_pause ? first->prot->url_pause(first) : 0;
    if (c->read_ahead)
        stop_writer(c);
    else
        c->abort_requested.store(1);
    // The second connection only once no writer may be opening it.
    Connection &second = c->conns[1];
    if (second.opened && second.url->prot->url_pause)
        second.url->prot->url_pause(second.url);
    return ret;
}

int cache_resume(ZuqURLContext *h)
{
    CacheContext *c = context_of(h);
    if (!c || !c->conns[0].url)
        return 0;
    if (!c->application->cache_file_path[0])
        c->file_closed = 1;
    for (int i = 0; i < kConnections; i++) {
        ZuqURLContext *u = c->conns[i].url;
        if ((i == 0 || c->conns[i].opened) && u->prot->url_resume) {
            int ret = u->prot->url_resume(u);
            if (ret)
                return ret;
        }
    }
    c->abort_requested.store(0);
    if (!c->read_ahead)
        return 0;
    Lock lock(&c->mutex);
    // The pause's AVERROR_EXIT is not the source's end.
    if (c->writer_error == AVERROR_EXIT) {
        c->writer_error = 0;
        c->eof = 0;
    }
    if (c->file_closed || c->task_running)
        return 0;
    return start_writer(c);
}

int cache_close(ZuqURLContext *h)
{
    auto *c = h ? static_cast<CacheContext *>(h->priv_data) : nullptr;
    if (!c)
        return AVERROR(ENOSYS);
    if (c->initialized) {
        if (c->read_ahead)
            stop_writer(c);
        c->abort_requested.store(1);
    }
    int ret = 0;
    for (int i = 0; i < kConnections; i++) {
        ZuqURLContext *u = c->conns[i].url;
        if (!u)
            continue;
        // The first one's result, as with one connection; the second is
        // closed only when it was opened.
        if ((i == 0 || c->conns[i].opened) && u->prot->url_close) {
            int r = u->prot->url_close(u);
            if (i == 0)
                ret = r;
        }
        zuqio_free_url(&c->conns[i].url);
    }
    zuq_av_dict_free(&c->inner_options);
    free(c->inner_url);
    c->inner_url = nullptr;
    if (c->initialized) {
        pthread_cond_destroy(&c->reader_wakeup);
        pthread_cond_destroy(&c->task_wakeup);
        pthread_cond_destroy(&c->task_done);
        pthread_mutex_destroy(&c->mutex);
        c->initialized = 0;
    }
    c->~CacheContext();
    return ret;
}

}  // namespace

extern "C" const ZuqURLProtocol zuqio_cache_protocol = {
    .name = "zuqiocache",
    .url_open2 = cache_open,
    .url_read = cache_read,
    .url_seek = cache_seek,
    .url_close = cache_close,
    .url_pause = cache_pause,
    .url_resume = cache_resume,
    .priv_data_size = sizeof(CacheContext),
    .reserved = 0,
};
