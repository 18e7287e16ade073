/*
 * The cache trees of the IO manager's data file and the cache map, the text
 * file they are saved in so that a later player reuses the data file.
 *
 * A tree per source file number maps logical ranges of the source onto
 * physical ranges of the data file. Every function here that touches
 * cache_info_map or a tree expects the application mutex held (_l).
 *
 * The map is only ever trusted as a whole: a map that does not describe a
 * consistent data file (overflowing numbers, empty or overlapping ranges,
 * ranges that share bytes of the data file), or that cannot be shown to
 * describe the data file as it is now (another file, or the same file
 * written since: its write generation moved on), is discarded with all its
 * trees, so that no byte is ever served from a range it does not hold.
 */
#ifndef KX_IO_ZUQ_CACHE_MAP_H
#define KX_IO_ZUQ_CACHE_MAP_H

#include <stdint.h>
#include <stdio.h>

#include "io/zuq_io.h"

extern "C" {

struct AVTreeNode;

/* Hex digits of a source identity (a SHA-256 of the inner URL), and the NUL. */
#define ZUQIO_SOURCE_ID_SIZE 65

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
    /* Which source the entries hold: the hex SHA-256 of the inner URL, ""
       when unknown (a tree from a map without it, which is never reused).
       The map keeps the digest, not the URL, so tokens in it stay off disk. */
    char source_id[ZUQIO_SOURCE_ID_SIZE];
} ZuqCacheTreeInfo;

/* -1, 0 or 1 by logical_pos. */
int zuqio_cache_entry_compare(const void *a, const void *b);
/* A new empty tree (calloc) with the given start and source (NULL: none). */
ZuqCacheTreeInfo *zuqio_cache_tree_alloc(int64_t physical_init_pos, const char *source_id);
/* Frees the entries, the tree nodes and the record; NULL does nothing. */
void zuqio_cache_tree_free(ZuqCacheTreeInfo *tree);
/* The identity of a source URL: hex SHA-256 into out (ZUQIO_SOURCE_ID_SIZE
   bytes); 0, or -1 without memory (out is then ""). */
int zuqio_cache_source_id(const char *url, char *out);

/* Reads the map at path into app's cache_info_map and sets last_physical_pos
   past every kept range; a file that cannot be opened without blocking, or
   is no regular file, adds nothing, and a map that does not hold together,
   or says nothing of its data file (one saved before maps did), adds nothing
   either (logged). What the map says of its data file goes to
   app->parsed_claim, to be checked once the data file is locked. The
   application mutex is held. */
void zuqio_cache_map_parse(ZuqIOApplicationContext *app, const char *path);
/* The map writers: one tree's record, one entry's record. */
void zuqio_cache_tree_write(FILE *file, int64_t file_number, const ZuqCacheTreeInfo *tree);
void zuqio_cache_entry_write(FILE *file, const ZuqCacheEntry *entry);
/* claim's lines, then every tree of app with a file number >= 0, in
   ascending order, each followed by its entries. */
void zuqio_cache_map_write_l(ZuqIOApplicationContext *app, FILE *file, const ZuqCacheFileClaim *claim);
/* Saves the map at path so that a crash at any moment leaves either the old
   map or the new one, each describing bytes that are on disk: the data file
   is synced, the map written to path + ".tmp" (0600, no link, nothing that
   blocks an open), synced and renamed over path, and the directory synced.
   The map claims the open data file and its write generation (without one,
   what the parsed map claimed). Refused (-1) when another cache holds the
   data file. 0 on success. */
int zuqio_cache_map_save_l(ZuqIOApplicationContext *app, const char *path);

/* The data file's write generation is kept beside it, at its path + ".gen";
   the caller holds the data file's lock. This moves it on, durably: 0, or
   -1 when it cannot be written (the data file must then not change). */
int zuqio_cache_file_new_generation_l(ZuqIOApplicationContext *app);
/* Before the cache writes into the data file at pos: when a map saved may
   describe bytes there, the generation moves on first. 0, or -1 when it
   could not (nothing may be written). */
int zuqio_cache_map_guard_l(ZuqIOApplicationContext *app, int64_t pos);
/* Whether the parsed map's claim is the open data file's: NULL when it is
   (its generation becomes the current one), else what differs. */
const char *zuqio_cache_file_claim_fault_l(ZuqIOApplicationContext *app);
/* Frees every tree and empties cache_info_map. */
void zuqio_cache_trees_free_l(ZuqIOApplicationContext *app);

}  // extern "C"

#endif
