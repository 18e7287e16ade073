/*
 * The metadata tree: one root per player with the container's keys, and one
 * child per stream with that stream's keys. The binding turns it into the
 * host's key-value bundle.
 *
 * Every node has its own mutex, but only the root's is used: the read thread
 * fills the tree and the binding reads it, each holding the root's mutex
 * (zuqmeta_lock / zuqmeta_unlock) for the whole walk. Functions ending in _l
 * expect that lock held; the others take no lock.
 *
 * Values are kept as text; integers are stored in decimal. Every function
 * accepts a NULL node (and a NULL key) and then does nothing or answers
 * "nothing there".
 */
#ifndef KX_ENGINE_FF_META_H
#define KX_ENGINE_FF_META_H

#include <stddef.h>
#include <stdint.h>

struct AVDictionary;
struct AVFormatContext;
struct SDL_Mutex;

/* Slots given to a node's child array at its first child; the array doubles
   whenever it is full. */
#define ZUQMETA_FIRST_CHILDREN_CAPACITY 13

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MediaMeta {
    /* Immutable after zuqmeta_create; destroyed with the node. */
    struct SDL_Mutex *mutex;

    /* Guarded by the root's mutex. */
    struct AVDictionary *dict;    // the node's keys and values
    size_t children_count;        // children in use
    size_t children_capacity;     // slots of children
    struct MediaMeta **children;  // owned; freed with the node
} MediaMeta;

/* A zeroed node with its own mutex; NULL when either allocation fails. */
MediaMeta *zuqmeta_create(void);
/* Drops the node's keys; its children stay. */
void zuqmeta_reset(MediaMeta *meta);
/* Frees the keys, every child (recursively), the child array, the mutex and
   the node. The _p form also clears the caller's pointer. */
void zuqmeta_destroy(MediaMeta *meta);
void zuqmeta_destroy_p(MediaMeta **meta);

void zuqmeta_lock(MediaMeta *meta);
void zuqmeta_unlock(MediaMeta *meta);

/* Appends child (the node takes ownership). Nothing when either is NULL;
   when the array cannot grow nothing is appended and the caller keeps
   child. */
void zuqmeta_append_child_l(MediaMeta *meta, MediaMeta *child);

void zuqmeta_set_int64_l(MediaMeta *meta, const char *name, int64_t value);
void zuqmeta_set_string_l(MediaMeta *meta, const char *name, const char *value);

/* The stored text (owned by the node, valid until the key changes), or NULL
   when the node or key is missing. */
const char *zuqmeta_get_string_l(MediaMeta *meta, const char *name);
/* The stored text as an integer, or dflt when the key is missing. */
int64_t zuqmeta_get_int64_l(MediaMeta *meta, const char *name, int64_t dflt);

size_t zuqmeta_get_children_count_l(MediaMeta *meta);
/* The child at index, or NULL when index is not below the count. */
MediaMeta *zuqmeta_get_child_l(MediaMeta *meta, size_t index);

/* Drops meta's children (an earlier fill's streams), then puts the
   container's keys ("format", "duration_us", "start_us", "bitrate") into
   meta and appends one child per stream that has codec parameters, in
   stream order. Other root keys stay. Nothing for a NULL meta or ic. */
void zuqmeta_set_avformat_context_l(MediaMeta *meta, struct AVFormatContext *ic);

#ifdef __cplusplus
}
#endif

#endif
