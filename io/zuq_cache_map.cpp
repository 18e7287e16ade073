/*
 * The cache map file: what it describes ("data_file_dev:",
 * "data_file_ino:", "data_file_generation:": the data file and its write
 * generation when the map was saved), then for every tree, in ascending
 * file number, its record
 * ("tree_index:", "tree_physical_init_pos:", "tree_physical_size:",
 * "tree_file_size:", "tree_source_sha256:", "tree-info-flush"), then each
 * of its entries in ascending logical position ("entry_logical_pos:",
 * "entry_physical_pos:", "entry_size:", "entry-info-flush"), one
 * "key:value" per line. Readers ignore lines they do not know, so the
 * data file and source lines are invisible to a reader without them.
 *
 * The write generation is a random value kept in a file beside the data
 * file (its path + ".gen"). Whoever holds the data file's lock moves it on,
 * and syncs it, before changing bytes that a map may describe: before
 * emptying the file, and before writing below the end of what a map saved
 * in the current generation (or, for a generation taken over from a map,
 * below the data file's end) covers. Appends past that leave every map of
 * the generation true. A map whose data file or generation is not the
 * current one describes bytes that may be gone, and is discarded.
 */
#define _FILE_OFFSET_BITS 64

#include "io/zuq_cache_map.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "libavutil/random_seed.h"
#include "libavutil/sha.h"
}

#include "io/zuq_av.h"

namespace {

constexpr int kLineSize = 1024;
constexpr int kSourceDigits = ZUQIO_SOURCE_ID_SIZE - 1;
constexpr int kGenerationDigits = ZUQIO_GENERATION_SIZE - 1;
constexpr const char *kGenerationSuffix = ".gen";

int free_entry(void *opaque, void *elem)
{
    free(elem);
    return 0;
}

// The value after a key: the run of decimal digits (no sign; none reads as
// 0). false when the digits do not fit in an int64.
bool value_of(const char *text, int64_t *out)
{
    *out = 0;
    if (!isdigit(static_cast<unsigned char>(*text)))
        return true;
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *out = v;
    return true;
}

// The same for a value of 64 bits without a sign.
bool unsigned_of(const char *text, uint64_t *out)
{
    *out = 0;
    if (!isdigit(static_cast<unsigned char>(*text)))
        return true;
    errno = 0;
    unsigned long long v = strtoull(text, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *out = v;
    return true;
}

// Whether text is that many hex digits, then the line's end.
bool is_hex(const char *text, int digits)
{
    for (int i = 0; i < digits; i++)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return text[digits] == '\0' || text[digits] == '\n' || text[digits] == '\r';
}

// Opens path (no link followed, and without blocking: a FIFO or device there
// must not hang the caller, who holds the application mutex) when it is a
// regular file: the descriptor, or -1.
int open_regular(const char *path, int flags, mode_t mode = 0)
{
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The data file's generation file.
bool generation_path(const ZuqIOApplicationContext *app, char *out, size_t size)
{
    int n = snprintf(out, size, "%s%s", app->cache_file_path, kGenerationSuffix);
    return app->cache_file_path[0] && n > 0 && size_t(n) < size;
}

// The generation stored beside the data file: 0, or -1 when there is none.
int read_generation(const ZuqIOApplicationContext *app, char *out)
{
    char path[ZUQIO_PATH_SIZE + 8];
    out[0] = '\0';
    if (!generation_path(app, path, sizeof(path)))
        return -1;
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0)
        return -1;
    // The digits and a line feed, nothing more.
    char line[ZUQIO_GENERATION_SIZE + 1];
    ssize_t n = read(fd, line, sizeof(line));
    close(fd);
    if (n != kGenerationDigits + 1 || line[kGenerationDigits] != '\n' || !is_hex(line, kGenerationDigits))
        return -1;
    memcpy(out, line, size_t(kGenerationDigits));
    out[kGenerationDigits] = '\0';
    return 0;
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

struct Range {
    int64_t start, end;
};

struct CheckState {
    const ZuqCacheTreeInfo *tree;
    int64_t last_end;               // logical end of the previous entry
    std::vector<Range> *physical;
    const char *fault;
};

int check_entry(void *opaque, void *elem)
{
    auto *s = static_cast<CheckState *>(opaque);
    auto *e = static_cast<ZuqCacheEntry *>(elem);
    if (s->fault)
        return 0;
    if (e->logical_pos < s->last_end)
        s->fault = "overlapping entries";
    else if (s->tree->file_size > 0 && e->logical_pos + e->size > s->tree->file_size)
        s->fault = "an entry past the source's end";
    s->last_end = e->logical_pos + e->size;
    s->physical->push_back({e->physical_pos, e->physical_pos + e->size});
    return 0;
}

struct TreeCheck {
    std::vector<Range> physical;
    int64_t end = 0;                // past every range of the data file in use
    int64_t sizes = 0;              // the trees' sizes together
    const char *fault = nullptr;
};

int check_tree(void *parm, int64_t key, void *value)
{
    auto *all = static_cast<TreeCheck *>(parm);
    auto *tree = static_cast<ZuqCacheTreeInfo *>(value);
    if (all->fault || !tree)
        return 0;
    CheckState s{tree, INT64_MIN, &all->physical, nullptr};
    zuq_av_tree_enumerate(tree->root, &s, nullptr, check_entry);
    all->fault = s.fault;
    if (tree->physical_init_pos > INT64_MAX - tree->physical_size || all->sizes > INT64_MAX - tree->physical_size)
        all->fault = "a tree past the largest offset";
    else
        all->end = std::max(all->end, tree->physical_init_pos + tree->physical_size);
    all->sizes += tree->physical_size;
    return 0;
}

// Whether the trees parsed into app hold together; sets *end past every
// range they use.
const char *check_trees_l(ZuqIOApplicationContext *app, int64_t *end)
{
    TreeCheck all;
    try {
        zuq_map_traversal_handle(app->cache_info_map, &all, check_tree);
    } catch (...) {
        return "no memory to check it";
    }
    if (all.fault)
        return all.fault;
    std::sort(all.physical.begin(), all.physical.end(),
              [](const Range &a, const Range &b) { return a.start < b.start; });
    for (size_t i = 0; i < all.physical.size(); i++) {
        if (i > 0 && all.physical[i].start < all.physical[i - 1].end)
            return "entries sharing bytes of the data file";
        all.end = std::max(all.end, all.physical[i].end);
    }
    *end = std::max(all.end, all.sizes);
    return nullptr;
}

// What the map says of its data file.
struct ClaimLines {
    ZuqCacheFileClaim claim{};
    bool dev = false, ino = false;
    bool complete() const { return dev && ino && claim.generation[0]; }
};

struct Figures {
    int file_number = 0;
    int64_t init_pos = 0, physical_size = 0, file_size = 0;
    char source_id[ZUQIO_SOURCE_ID_SIZE] = "";
    int64_t logical = 0, physical = 0, size = 0;
};

// One line of the map; a fault of the map as text, or NULL.
const char *parse_line_l(ZuqIOApplicationContext *app, const char *line, ClaimLines *claim, Figures *f,
                         ZuqCacheTreeInfo **tree)
{
    const char *v;
    int64_t value = 0;
    if (zuq_av_strstart(line, "data_file_dev:", &v)) {
        if (!unsigned_of(v, &claim->claim.dev))
            return "a number out of range";
        claim->dev = true;
    } else if (zuq_av_strstart(line, "data_file_ino:", &v)) {
        if (!unsigned_of(v, &claim->claim.ino))
            return "a number out of range";
        claim->ino = true;
    } else if (zuq_av_strstart(line, "data_file_generation:", &v)) {
        if (!is_hex(v, kGenerationDigits))
            return "a malformed write generation";
        memcpy(claim->claim.generation, v, size_t(kGenerationDigits));
        claim->claim.generation[kGenerationDigits] = '\0';
    } else if (zuq_av_strstart(line, "tree_index:", &v)) {
        if (!value_of(v, &value) || value > INT_MAX)
            return "a file number out of range";
        f->file_number = int(value);
    } else if (zuq_av_strstart(line, "tree_physical_init_pos:", &v)) {
        if (!value_of(v, &f->init_pos))
            return "a number out of range";
    } else if (zuq_av_strstart(line, "tree_physical_size:", &v)) {
        if (!value_of(v, &f->physical_size))
            return "a number out of range";
    } else if (zuq_av_strstart(line, "tree_file_size:", &v)) {
        if (!value_of(v, &f->file_size))
            return "a number out of range";
    } else if (zuq_av_strstart(line, "tree_source_sha256:", &v)) {
        if (is_hex(v, kSourceDigits)) {
            memcpy(f->source_id, v, kSourceDigits);
            f->source_id[kSourceDigits] = '\0';
        }
    } else if (zuq_av_strstart(line, "tree-info-flush", nullptr)) {
        ZuqCacheTreeInfo *made = zuqio_cache_tree_alloc(f->init_pos, f->source_id);
        if (!made)
            return "no memory";
        made->physical_size = f->physical_size;
        made->file_size = f->file_size;
        // A tree stored twice under one number: the later one stands.
        zuqio_cache_tree_free(static_cast<ZuqCacheTreeInfo *>(zuq_map_get(app->cache_info_map, f->file_number)));
        if (!zuq_map_put(app->cache_info_map, f->file_number, made)) {
            zuq_map_remove(app->cache_info_map, f->file_number);
            zuqio_cache_tree_free(made);
            *tree = nullptr;
            return "no memory";
        }
        *tree = made;
        Figures fresh;
        *f = fresh;
    } else if (zuq_av_strstart(line, "entry_logical_pos:", &v)) {
        if (!value_of(v, &f->logical))
            return "a number out of range";
    } else if (zuq_av_strstart(line, "entry_physical_pos:", &v)) {
        if (!value_of(v, &f->physical))
            return "a number out of range";
    } else if (zuq_av_strstart(line, "entry_size:", &v)) {
        if (!value_of(v, &f->size))
            return "a number out of range";
    } else if (zuq_av_strstart(line, "entry-info-flush", nullptr)) {
        ZuqCacheEntry e{f->logical, f->physical, f->size};
        // Each entry states its own figures.
        f->logical = f->physical = f->size = 0;
        if (!*tree)
            return nullptr;
        if (e.size <= 0)
            return "an empty entry";
        if (e.logical_pos > INT64_MAX - e.size || e.physical_pos > INT64_MAX - e.size)
            return "an entry past the largest offset";
        auto *entry = static_cast<ZuqCacheEntry *>(malloc(sizeof(ZuqCacheEntry)));
        AVTreeNode *node = zuq_av_tree_node_alloc();
        if (!entry || !node) {
            free(entry);
            zuq_av_freep(&node);
            return "no memory";
        }
        *entry = e;
        zuq_av_tree_insert(&(*tree)->root, entry, zuqio_cache_entry_compare, &node);
        if (node) {  // not consumed: the position was there (a success may return key)
            free(entry);
            zuq_av_freep(&node);
            return "an entry given twice";
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int zuqio_cache_entry_compare(const void *a, const void *b)
{
    int64_t x = static_cast<const ZuqCacheEntry *>(a)->logical_pos;
    int64_t y = static_cast<const ZuqCacheEntry *>(b)->logical_pos;
    return x < y ? -1 : x > y ? 1 : 0;
}

extern "C" ZuqCacheTreeInfo *zuqio_cache_tree_alloc(int64_t physical_init_pos, const char *source_id)
{
    auto *tree = static_cast<ZuqCacheTreeInfo *>(calloc(1, sizeof(ZuqCacheTreeInfo)));
    if (!tree)
        return nullptr;
    tree->physical_init_pos = physical_init_pos;
    if (source_id)
        snprintf(tree->source_id, sizeof(tree->source_id), "%s", source_id);
    return tree;
}

extern "C" void zuqio_cache_tree_free(ZuqCacheTreeInfo *tree)
{
    if (!tree)
        return;
    zuq_av_tree_enumerate(tree->root, nullptr, nullptr, free_entry);
    zuq_av_tree_destroy(tree->root);
    free(tree);
}

extern "C" int zuqio_cache_source_id(const char *url, char *out)
{
    out[0] = '\0';
    struct AVSHA *sha = av_sha_alloc();
    if (!sha || !url) {
        av_free(sha);
        return -1;
    }
    uint8_t digest[32];
    av_sha_init(sha, 256);
    av_sha_update(sha, reinterpret_cast<const uint8_t *>(url), strlen(url));
    av_sha_final(sha, digest);
    av_free(sha);
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

extern "C" void zuqio_cache_tree_write(FILE *file, int64_t file_number, const ZuqCacheTreeInfo *tree)
{
    if (!file || !tree || file_number < 0)
        return;
    write_line(file, "tree_index", file_number);
    write_line(file, "tree_physical_init_pos", tree->physical_init_pos);
    write_line(file, "tree_physical_size", tree->physical_size);
    write_line(file, "tree_file_size", tree->file_size);
    if (tree->source_id[0])
        fprintf(file, "tree_source_sha256:%s\n", tree->source_id);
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

extern "C" void zuqio_cache_map_write_l(ZuqIOApplicationContext *app, FILE *file, const ZuqCacheFileClaim *claim)
{
    if (!app || !file)
        return;
    if (claim && claim->generation[0])
        fprintf(file, "data_file_dev:%" PRIu64 "\ndata_file_ino:%" PRIu64 "\ndata_file_generation:%s\n", claim->dev,
                claim->ino, claim->generation);
    WriteState state{file};
    zuq_map_traversal_handle(app->cache_info_map, &state, write_tree);
}

extern "C" void zuqio_cache_trees_free_l(ZuqIOApplicationContext *app)
{
    if (!app)
        return;
    zuq_map_traversal_handle(app->cache_info_map, nullptr, free_tree);
    zuq_map_clear(app->cache_info_map);
    app->tree_generation++;
}

extern "C" int zuqio_cache_file_new_generation_l(ZuqIOApplicationContext *app)
{
    char path[ZUQIO_PATH_SIZE + 8];
    if (!app || !generation_path(app, path, sizeof(path)))
        return -1;
    char line[ZUQIO_GENERATION_SIZE + 1];
    for (int i = 0; i < 4; i++)
        snprintf(line + 8 * i, 9, "%08" PRIx32, av_get_random_seed());
    line[kGenerationDigits] = '\n';
    const ssize_t len = kGenerationDigits + 1;
    // Written in place and synced before the data file changes: a crash
    // leaves the old generation only while the data file is still as every
    // map of it says (a torn line reads as no generation at all). A file
    // made here that a crash loses leaves no generation either.
    int fd = open_regular(path, O_WRONLY | O_CREAT, 0600);
    bool ok = fd >= 0 && pwrite(fd, line, size_t(len), 0) == len && ftruncate(fd, off_t(len)) == 0 && fsync(fd) == 0;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (!ok) {
        av_log(nullptr, AV_LOG_ERROR, "zuqio cache data file's generation %s cannot be written: %s\n", path,
               strerror(errno));
        return -1;
    }
    memcpy(app->file_generation, line, size_t(kGenerationDigits));
    app->file_generation[kGenerationDigits] = '\0';
    app->file_generation_covers = 0;
    return 0;
}

extern "C" int zuqio_cache_map_guard_l(ZuqIOApplicationContext *app, int64_t pos)
{
    if (!app || pos >= app->file_generation_covers)
        return 0;
    return zuqio_cache_file_new_generation_l(app);
}

extern "C" const char *zuqio_cache_file_claim_fault_l(ZuqIOApplicationContext *app)
{
    const ZuqCacheFileClaim &claim = app->parsed_claim;
    struct stat st;
    char now[ZUQIO_GENERATION_SIZE];
    if (app->fd < 0 || fstat(app->fd, &st))
        return "the data file cannot be examined";
    if (uint64_t(st.st_dev) != claim.dev || uint64_t(st.st_ino) != claim.ino)
        return "it describes another data file";
    if (read_generation(app, now) || strcmp(now, claim.generation))
        return "the data file was written since it was saved";
    if (int64_t(st.st_size) < app->last_physical_pos)
        return "the data file is shorter than it says";
    memcpy(app->file_generation, now, sizeof(now));
    // Maps of this generation saved later than this one may describe
    // anything up to the data file's end.
    app->file_generation_covers = int64_t(st.st_size);
    return nullptr;
}

extern "C" int zuqio_cache_map_save_l(ZuqIOApplicationContext *app, const char *path)
{
    if (!app || !path || !path[0])
        return -1;
    // Without the data file's lock this manager's trees may describe bytes
    // another cache is rewriting: only the lock's holder saves.
    int probe = -1;
    if (app->fd < 0 && app->cache_file_path[0]) {
        probe = open_regular(app->cache_file_path, O_RDONLY);
        if (probe >= 0 && flock(probe, LOCK_EX | LOCK_NB)) {
            av_log(nullptr, AV_LOG_WARNING, "zuqio cache map not saved: another cache holds the data file\n");
            close(probe);
            return -1;
        }
    }
    // The map may only name bytes that are on disk, of the data file as it
    // is now; with no data file open the trees are the parsed map's, and so
    // is what they claim.
    ZuqCacheFileClaim claim = app->parsed_claim;
    if (app->fd >= 0) {
        struct stat st;
        fsync(app->fd);
        claim = ZuqCacheFileClaim{};
        if (!fstat(app->fd, &st)) {
            claim.dev = uint64_t(st.st_dev);
            claim.ino = uint64_t(st.st_ino);
            memcpy(claim.generation, app->file_generation, sizeof(claim.generation));
        }
    }

    std::string tmp;
    try {
        tmp = std::string(path) + ".tmp";
    } catch (...) {
        if (probe >= 0)
            close(probe);
        return -1;
    }
    int ret = -1;
    int fd = open_regular(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file) {
        zuqio_cache_map_write_l(app, file, &claim);
        bool ok = fflush(file) == 0 && !ferror(file) && fsync(fd) == 0;
        ok = fclose(file) == 0 && ok;
        if (ok && rename(tmp.c_str(), path) == 0) {
            std::string dir(path);
            size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
            int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                fsync(dfd);
                close(dfd);
            }
            ret = 0;
        } else {
            unlink(tmp.c_str());
        }
    } else if (fd >= 0) {
        close(fd);
        unlink(tmp.c_str());
    }
    if (ret)
        av_log(nullptr, AV_LOG_ERROR, "zuqio cache map %s not saved: %s\n", path, strerror(errno));
    else if (app->fd >= 0)
        app->file_generation_covers = std::max(app->file_generation_covers, app->last_physical_pos);
    if (probe >= 0)
        close(probe);
    return ret;
}

extern "C" void zuqio_cache_map_parse(ZuqIOApplicationContext *app, const char *path)
{
    if (!app || !path || !app->cache_info_map)
        return;
    int fd = open_regular(path, O_RDONLY);
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        return;
    }

    const int64_t start = app->last_physical_pos;
    ZuqCacheTreeInfo *tree = nullptr;
    ClaimLines claim;
    Figures figures;
    const char *fault = nullptr;
    char line[kLineSize];
    while (!fault && fgets(line, sizeof(line), file)) {
        size_t len = strlen(line);
        if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
            // No line of a map is this long: the line is dropped whole, its
            // tail included, rather than read as lines of its own.
            int ch;
            while ((ch = fgetc(file)) != EOF && ch != '\n') {
            }
            av_log(nullptr, AV_LOG_WARNING, "cache config info: a line of more than %d characters ignored\n",
                   kLineSize - 1);
            continue;
        }
        av_log(nullptr, AV_LOG_INFO, "cache config info: %s\n", line);
        fault = parse_line_l(app, line, &claim, &figures, &tree);
    }
    fclose(file);

    int64_t end = 0;
    if (!fault)
        fault = check_trees_l(app, &end);
    if (!fault && zuq_map_size(app->cache_info_map) > 0 && !claim.complete())
        fault = "it does not say which data file it describes";
    if (fault) {
        av_log(nullptr, AV_LOG_WARNING, "cache map %s discarded: %s\n", path, fault);
        zuqio_cache_trees_free_l(app);
        app->last_physical_pos = start;
        return;
    }
    // New appends go past every kept byte, whatever the trees' sizes say.
    app->last_physical_pos = std::max(start, end);
    if (zuq_map_size(app->cache_info_map) > 0)
        app->parsed_claim = claim.claim;
}
