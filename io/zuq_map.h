/*
 * An ordered map from signed 64-bit keys to untyped pointers, for the IO
 * manager's URL contexts and cache trees. The map never owns or frees the
 * values it stores, and has no lock: its users serialise access.
 */
#ifndef KX_IO_ZUQ_MAP_H
#define KX_IO_ZUQ_MAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZuqMap ZuqMap;

/* Called once per element in ascending key order; the result is ignored.
   It must not add or remove elements. */
typedef int (*ZuqMapTraversalFunc)(void *parm, int64_t key, void *value);

/* A new empty map, or NULL without memory. */
ZuqMap *zuq_map_create(void);
/* Inserts the pair or replaces the value of key: the map; NULL for a NULL
   map or when the memory for a new element is not there. */
ZuqMap *zuq_map_put(ZuqMap *map, int64_t key, void *value);
/* The value of key; NULL when absent or for a NULL map. */
void *zuq_map_get(ZuqMap *map, int64_t key);
/* Removes key when present: 0 either way, -1 for a NULL map. */
int zuq_map_remove(ZuqMap *map, int64_t key);
/* Elements held; 0 for NULL. */
int zuq_map_size(ZuqMap *map);
/* -1 (no limit) for a map, 0 for NULL. */
int zuq_map_max_size(ZuqMap *map);
/* The value at position index in ascending key order (a negative index
   gives the first); NULL for a NULL or empty map or index >= size. */
void *zuq_map_index_get(ZuqMap *map, int index);
/* fn(parm, key, value) per element in ascending key order. */
void zuq_map_traversal_handle(ZuqMap *map, void *parm, ZuqMapTraversalFunc fn);
/* The smallest key; -1 for a NULL or empty map (also a valid key: check the
   size first). */
int64_t zuq_map_get_min_key(ZuqMap *map);
/* Removes every element, leaving the values alone. */
void zuq_map_clear(ZuqMap *map);
/* Removes every element and frees the map, leaving the values alone. */
void zuq_map_destroy(ZuqMap *map);

#ifdef __cplusplus
}
#endif

#endif
