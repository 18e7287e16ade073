/*
 * The cache map file: for every tree, in ascending file number, its record
 * ("tree_index:", "tree_physical_init_pos:", "tree_physical_size:",
 * "tree_file_size:", "tree-info-flush"), then each of its entries in
 * ascending logical position ("entry_logical_pos:", "entry_physical_pos:",
 * "entry_size:", "entry-info-flush"), one "key:value" per line.
 */
#include "io/zuq_cache_map.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "libavutil/log.h"
}

#include "io/zuq_av.h"

namespace {

constexpr int kLineSize = 1024;

int free_entry(void *opaque, void *elem)
{
    free(elem);
    return 0;
}

// The value after a key: the run of decimal digits (no sign); 0 when there
// is none.
int64_t value_of(const char *text)
{
    if (!isdigit(static_cast<unsigned char>(*text)))
        return 0;
    return strtoll(text, nullptr, 10);
}

void write_line(FILE *file, const char *key, int64_t value)
{
    char line[kLineSize];
    int n = snprintf(line, sizeof(line), "%s:%" PRId64 "\n", key, value);
    if (n > 0)
        fwrite(line, 1, size_t(n), file);
}

struct WriteState {
    FILE *file;
};

int write_entry(void *opaque, void *elem)
{
    zuqio_cache_entry_write(static_cast<WriteState *>(opaque)->file, static_cast<ZuqCacheEntry *>(elem));
    return 0;
}

int write_tree(void *parm, int64_t key, void *value)
{
    auto *state = static_cast<WriteState *>(parm);
    auto *tree = static_cast<ZuqCacheTreeInfo *>(value);
    if (key < 0 || !tree)
        return 0;
    zuqio_cache_tree_write(state->file, key, tree);
    zuq_av_tree_enumerate(tree->root, state, nullptr, write_entry);
    return 0;
}

int free_tree(void *parm, int64_t key, void *value)
{
    zuqio_cache_tree_free(static_cast<ZuqCacheTreeInfo *>(value));
    return 0;
}

}  // namespace

extern "C" int zuqio_cache_entry_compare(const void *a, const void *b)
{
    int64_t x = static_cast<const ZuqCacheEntry *>(a)->logical_pos;
    int64_t y = static_cast<const ZuqCacheEntry *>(b)->logical_pos;
    return x < y ? -1 : x > y ? 1 : 0;
}

extern "C" void zuqio_cache_tree_free(ZuqCacheTreeInfo *tree)
{
    if (!tree)
        return;
    zuq_av_tree_enumerate(tree->root, nullptr, nullptr, free_entry);
    zuq_av_tree_destroy(tree->root);
    free(tree);
}

extern "C" void zuqio_cache_tree_write(FILE *file, int64_t file_number, const ZuqCacheTreeInfo *tree)
{
    if (!file || !tree || file_number < 0)
        return;
    write_line(file, "tree_index", file_number);
    write_line(file, "tree_physical_init_pos", tree->physical_init_pos);
    write_line(file, "tree_physical_size", tree->physical_size);
    write_line(file, "tree_file_size", tree->file_size);
    fputs("tree-info-flush\n", file);
}

extern "C" void zuqio_cache_entry_write(FILE *file, const ZuqCacheEntry *entry)
{
    if (!file || !entry)
        return;
    write_line(file, "entry_logical_pos", entry->logical_pos);
    write_line(file, "entry_physical_pos", entry->physical_pos);
    write_line(file, "entry_size", entry->size);
    fputs("entry-info-flush\n", file);
}

extern "C" void zuqio_cache_map_write_l(ZuqIOApplicationContext *app, FILE *file)
{
    if (!app || !file)
        return;
    WriteState state{file};
    zuq_map_traversal_handle(app->cache_info_map, &state, write_tree);
}

extern "C" void zuqio_cache_trees_free_l(ZuqIOApplicationContext *app)
{
    if (!app)
        return;
    zuq_map_traversal_handle(app->cache_info_map, nullptr, free_tree);
    zuq_map_clear(app->cache_info_map);
}

extern "C" void zuqio_cache_map_parse(ZuqIOApplicationContext *app, const char *path)
{
    if (!app || !path || !app->cache_info_map)
        return;
    FILE *file = fopen(path, "r");
    if (!file)
        return;

    ZuqCacheTreeInfo *tree = nullptr;
    int file_number = 0;
    int64_t init_pos = 0, physical_size = 0, file_size = 0;
    int64_t logical = 0, physical = 0, size = 0;
    char line[kLineSize];
    while (fgets(line, sizeof(line), file)) {
        av_log(nullptr, AV_LOG_INFO, "cache config info: %s\n", line);
        const char *v;
        if (zuq_av_strstart(line, "tree_index:", &v)) {
            file_number = int(value_of(v));
        } else if (zuq_av_strstart(line, "tree_physical_init_pos:", &v)) {
            init_pos = value_of(v);
        } else if (zuq_av_strstart(line, "tree_physical_size:", &v)) {
            physical_size = value_of(v);
            app->last_physical_pos += physical_size;
        } else if (zuq_av_strstart(line, "tree_file_size:", &v)) {
            file_size = value_of(v);
        } else if (zuq_av_strstart(line, "tree-info-flush", nullptr)) {
            auto *made = static_cast<ZuqCacheTreeInfo *>(calloc(1, sizeof(ZuqCacheTreeInfo)));
            if (!made)
                break;
            made->physical_init_pos = init_pos;
            made->physical_size = physical_size;
            made->file_size = file_size;
            // A tree stored twice under one number: the later one stands.
            zuqio_cache_tree_free(static_cast<ZuqCacheTreeInfo *>(zuq_map_get(app->cache_info_map, file_number)));
            if (!zuq_map_put(app->cache_info_map, file_number, made)) {
                zuq_map_remove(app->cache_info_map, file_number);
                free(made);
                break;
            }
            tree = made;
            file_number = 0;
            init_pos = physical_size = file_size = 0;
        } else if (zuq_av_strstart(line, "entry_logical_pos:", &v)) {
            logical = value_of(v);
        } else if (zuq_av_strstart(line, "entry_physical_pos:", &v)) {
            physical = value_of(v);
        } else if (zuq_av_strstart(line, "entry_size:", &v)) {
            size = value_of(v);
        } else if (zuq_av_strstart(line, "entry-info-flush", nullptr) && tree) {
            auto *entry = static_cast<ZuqCacheEntry *>(malloc(sizeof(ZuqCacheEntry)));
            AVTreeNode *node = zuq_av_tree_node_alloc();
            if (!entry || !node) {
                free(entry);
                zuq_av_freep(&node);
                break;
            }
            *entry = {logical, physical, size};
            void *found = zuq_av_tree_insert(&tree->root, entry, zuqio_cache_entry_compare, &node);
            if (found || node) {
                // Already in the tree: the rest of the file is not trusted.
                free(entry);
                zuq_av_freep(&node);
                break;
            }
        }
    }
    fclose(file);
}
