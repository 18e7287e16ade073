/*
 * The cache trees of the IO manager's data file and the cache map, the text
 * file they are saved in so that a later player reuses the data file.
 *
 * A tree per source file number maps logical ranges of the source onto
 * physical ranges of the data file. Every function here that touches
 * cache_info_map or a tree expects the application mutex held (_l).
 */
#ifndef KX_IO_ZUQ_CACHE_MAP_H
#define KX_IO_ZUQ_CACHE_MAP_H

#include <stdint.h>
#include <stdio.h>

#include "io/zuq_io.h"

extern "C" {

struct AVTreeNode;

/* One cached range (malloc; freed with free). */
typedef struct ZuqCacheEntry {
    int64_t logical_pos;            /* offset in the source */
    int64_t physical_pos;           /* offset in the data file */
    int64_t size;                   /* bytes */
} ZuqCacheEntry;

/* The entries of one source (calloc), ordered by logical_pos, never
   overlapping. */
typedef struct ZuqCacheTreeInfo {
    struct AVTreeNode *root;
    void *reserved;
    int64_t physical_init_pos;      /* last_physical_pos when the tree was made */
    int64_t physical_size;          /* bytes of this source in the data file */
    int64_t file_size;              /* size of the source, when known */
} ZuqCacheTreeInfo;

/* -1, 0 or 1 by logical_pos. */
int zuqio_cache_entry_compare(const void *a, const void *b);
/* Frees the entries, the tree nodes and the record; NULL does nothing. */
void zuqio_cache_tree_free(ZuqCacheTreeInfo *tree);

/* Reads the map at path into app's cache_info_map, adding the trees' sizes
   to last_physical_pos; a file that cannot be opened adds nothing. The
   application mutex is held. */
void zuqio_cache_map_parse(ZuqIOApplicationContext *app, const char *path);
/* The map writers: one tree's record, one entry's record. */
void zuqio_cache_tree_write(FILE *file, int64_t file_number, const ZuqCacheTreeInfo *tree);
void zuqio_cache_entry_write(FILE *file, const ZuqCacheEntry *entry);
/* Every tree of app with a file number >= 0, in ascending order, each
   followed by its entries. */
void zuqio_cache_map_write_l(ZuqIOApplicationContext *app, FILE *file);
/* Frees every tree and empties cache_info_map. */
void zuqio_cache_trees_free_l(ZuqIOApplicationContext *app);

}  // extern "C"

#endif
