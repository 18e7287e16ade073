// libFuzzer target for the cache map parser (bench/fuzz_cache_map.sh runs
// it). Whatever the text, the parse must not crash or leak, and what it
// keeps must hold together: entries of a tree never overlap, no two entries
// share data file bytes, and the write position lies past every entry.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

extern "C" {
#include "libavutil/log.h"
}

#include "io/zuq_av.h"
#include "io/zuq_cache_map.h"

namespace {

struct Seen {
    std::vector<std::pair<int64_t, int64_t>> physical;
    int64_t end = 0;
};

int check_tree(void *parm, int64_t key, void *value)
{
    auto *seen = static_cast<Seen *>(parm);
    int64_t last_end = INT64_MIN;
    auto *tree = static_cast<ZuqCacheTreeInfo *>(value);
    struct Walk {
        Seen *seen;
        int64_t *last_end;
    } walk{seen, &last_end};
    zuq_av_tree_enumerate(tree->root, &walk, nullptr, [](void *o, void *elem) {
        auto *w = static_cast<Walk *>(o);
        auto *e = static_cast<ZuqCacheEntry *>(elem);
        if (e->size <= 0 || e->logical_pos < *w->last_end)
            abort();
        *w->last_end = e->logical_pos + e->size;
        w->seen->physical.push_back({e->physical_pos, e->physical_pos + e->size});
        w->seen->end = std::max(w->seen->end, e->physical_pos + e->size);
        return 0;
    });
    return 0;
}

// The parser reads a file: one per process, made under TMPDIR on the first
// input and removed at exit.
char map_path[4096];

void remove_map_file() { unlink(map_path); }

bool make_map_file()
{
    const char *dir = getenv("TMPDIR");
    snprintf(map_path, sizeof(map_path), "%s/fuzz_cache_map.XXXXXX", dir && *dir ? dir : P_tmpdir);
    const int fd = mkstemp(map_path);
    if (fd < 0) {
        perror(map_path);
        return false;
    }
    close(fd);
    atexit(remove_map_file);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool made = make_map_file();
    if (!made)
        abort();
    FILE *f = fopen(map_path, "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    av_log_set_level(AV_LOG_QUIET);
    auto *app = static_cast<ZuqIOApplicationContext *>(calloc(1, sizeof(ZuqIOApplicationContext)));
    app->cache_info_map = zuq_map_create();
    zuqio_cache_map_parse(app, map_path);

    Seen seen;
    zuq_map_traversal_handle(app->cache_info_map, &seen, check_tree);
    std::sort(seen.physical.begin(), seen.physical.end());
    for (size_t i = 1; i < seen.physical.size(); i++)
        if (seen.physical[i].first < seen.physical[i - 1].second)
            abort();
    if (app->last_physical_pos < seen.end)
        abort();

    zuqio_cache_trees_free_l(app);
    zuq_map_destroy(app->cache_info_map);
    free(app);
    return 0;
}
