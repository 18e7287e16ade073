// The cache map file: its exact text, a round trip, crafted maps that must
// be discarded whole, maps cut at every byte, none of which may leave the
// data file's write position inside a kept range, and the data file's write
// generation that decides whether a map still describes it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/zuq_av.h"
#include "io/zuq_cache_map.h"
#include "io/zuq_io.h"
#include "kxtest.h"

namespace {

// Lets a unique_ptr own the context, so a test that leaves early through a failed ASSERT still
// closes it with zuqio_application_close.
struct AppFree {
    void operator()(ZuqIOApplicationContext *a) const { zuqio_application_close(a); }
};
using AppPtr = std::unique_ptr<ZuqIOApplicationContext, AppFree>;

// Yields an empty pointer when the context cannot be allocated, which SetUp turns into a fatal
// failure before a test body runs.
AppPtr make_app()
{
    ZuqIOApplicationContext *a = nullptr;
    if (zuqio_application_alloc(&a, nullptr))
        return nullptr;
    // The map has to be there before fill_two_trees puts trees into it or describe walks it.
    a->cache_info_map = zuq_map_create();
    return AppPtr(a);
}

// Hands one heap-allocated entry to the tree and does not free it. A failed ASSERT in here returns
// from this helper only, so the calling test runs on with the failure recorded.
void add_entry(ZuqCacheTreeInfo *tree, int64_t logical, int64_t physical, int64_t size)
{
    auto *e = static_cast<ZuqCacheEntry *>(malloc(sizeof(ZuqCacheEntry)));
    *e = {logical, physical, size};
    AVTreeNode *node = zuq_av_tree_node_alloc();
    // The spare node goes in by address, and the insert is expected to use it and set the pointer
    // to null. A pointer still set afterwards means the entry did not get a node of its own.
    zuq_av_tree_insert(&tree->root, e, zuqio_cache_entry_compare, &node);
    ASSERT_EQ(node, nullptr);
}

// Copies the entries by value, so the result stays usable after the tree is changed or closed.
std::vector<ZuqCacheEntry> entries_of(const ZuqCacheTreeInfo *tree)
{
    std::vector<ZuqCacheEntry> out;
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the opaque argument and is cast back inside.
    zuq_av_tree_enumerate(tree->root, &out, nullptr, [](void *o, void *elem) {
        static_cast<std::vector<ZuqCacheEntry> *>(o)->push_back(*static_cast<ZuqCacheEntry *>(elem));
        return 0;
    });
    return out;
}

// Every tree as text, for comparisons: "index:init,size,file,source[l/p/s ...]".
std::string describe(ZuqIOApplicationContext *app)
{
    // Tree 4 of fill_two_trees, for example, comes out as "4:300000,4096,8192,[4096/300000/4096 ]
    // ": there is nothing before the bracket because the tree has no source. The space after each
    // entry and each tree is part of the text, and the expected strings of the crafted cases have
    // to carry it too.
    std::ostringstream s;
    zuq_map_traversal_handle(app->cache_info_map, &s, [](void *o, int64_t key, void *value) {
        auto &out = *static_cast<std::ostringstream *>(o);
        auto *t = static_cast<ZuqCacheTreeInfo *>(value);
        out << key << ":" << t->physical_init_pos << "," << t->physical_size << "," << t->file_size << ","
            << t->source_id << "[";
        for (const ZuqCacheEntry &e : entries_of(t))
            out << e.logical_pos << "/" << e.physical_pos << "/" << e.size << " ";
        out << "] ";
        return 0;
    });
    return s.str();
}

std::string read_file(const std::string &p)
{
    // A file that cannot be opened gives an empty string, the same as an empty file, so callers
    // compare against text that is not empty.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &p, const std::string &text)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the file is complete before the next statement reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// What the maps of these tests say of their data file.
const char kGeneration[] = "0123456789abcdef0123456789abcdef";

// The lines naming the data file, each left out when empty.
std::string claim(const std::string &dev, const std::string &ino, const std::string &generation)
{
    // claim("2049", "131", "") gives just the dev and ino lines, which is how the crafted cases
    // drop one line at a time.
    return (dev.empty() ? "" : "data_file_dev:" + dev + "\n") + (ino.empty() ? "" : "data_file_ino:" + ino + "\n") +
           (generation.empty() ? "" : "data_file_generation:" + generation + "\n");
}
const std::string kClaim = claim("2049", "131", kGeneration);

// Two trees with three entries: tree 1 at the start of the data file, tree
// 4 after it, as a linear play of each leaves them, read from a map that
// claims kClaim's data file.
void fill_two_trees(ZuqIOApplicationContext *app, bool with_sources)
{
    // These figures have to match kClaim: the replacement test expects a saved map to begin with
    // kClaim's text, and the crafted cases expect the same generation.
    app->parsed_claim.dev = 2049;
    app->parsed_claim.ino = 131;
    snprintf(app->parsed_claim.generation, sizeof(app->parsed_claim.generation), "%s", kGeneration);
    // The temporary string lives only until the end of this statement, so its pointer is good for
    // the call and no longer.
    ZuqCacheTreeInfo *a = zuqio_cache_tree_alloc(0, with_sources ? std::string(64, 'a').c_str() : nullptr);
    a->physical_size = 300000;
    a->file_size = 1000000;
    // The two entries touch in the data file (0 to 200000, then 200000 to 300000) but leave a hole
    // in the source from 200000 to 500000. Logical and physical figures therefore differ, and a
    // mix-up of the two would show.
    add_entry(a, 0, 0, 200000);
    add_entry(a, 500000, 200000, 100000);
    ZuqCacheTreeInfo *b = zuqio_cache_tree_alloc(300000, nullptr);
    b->physical_size = 4096;
    b->file_size = 8192;
    // This entry starts where tree 1 ends and runs to 300000 + 4096 = 304096, the data file length
    // that the generation test uses.
    add_entry(b, 4096, 300000, 4096);
    zuq_map_put(app->cache_info_map, 1, a);
    zuq_map_put(app->cache_info_map, 4, b);
}

// Gives each test a scratch directory named after it and an application with an empty map. The
// usual path is to fill app_, save it to a file, read the text back and parse it into a second
// application, then compare the two through describe. Tests may also hand parse a text of their
// own, so the writer and the reader can be checked apart.
class CacheMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kxtest::scratch_dir(std::string("cache_map_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        app_ = make_app();
        ASSERT_TRUE(app_);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Parses text as a map into a fresh application.
    AppPtr parse(const std::string &text)
    {
        // Each call overwrites the same in.map, so a loop of cases never sees text left by the
        // case before.
        write_file(path("in.map"), text);
        AppPtr app = make_app();
        // The return value is not looked at: whether a map was kept or discarded is judged by what
        // the application holds afterwards.
        zuqio_cache_map_parse(app.get(), path("in.map").c_str());
        return app;
    }

    std::string dir_;
    AppPtr app_;
};

TEST_F(CacheMap, TwoTreesAndThreeEntriesAreWrittenAsTheGoldenFileAndReadBack)
{
    fill_two_trees(app_.get(), false);
    ASSERT_EQ(zuqio_cache_map_save_l(app_.get(), path("cache.map").c_str()), 0);
    const std::string text = read_file(path("cache.map"));
    // Comparing with a stored text catches a change of line names or order that the parser would
    // still read back without complaint.
    EXPECT_EQ(text, read_file(std::string(KX_SOURCE_DIR) + "/tests/io/golden/cache_map_two_trees.txt"));
    struct stat st;
    ASSERT_EQ(stat(path("cache.map").c_str(), &st), 0);
    // The mask leaves the permission bits: only the owner may read or write the map.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((path("cache.map") + ".tmp").c_str(), &st), 0) << "the temporary file was renamed";

    AppPtr back = parse(text);
    EXPECT_EQ(describe(back.get()), describe(app_.get()));
    // fill_two_trees never sets this field on app_, so it is checked against numbers and not
    // against app_. Here the sum of the sizes and the end of the highest entry are both 304096; a
    // crafted case further down tells the two apart.
    EXPECT_EQ(back->last_physical_pos, 300000 + 4096) << "the sum of the two tree sizes";
    EXPECT_EQ(back->parsed_claim.dev, 2049u);
    EXPECT_EQ(back->parsed_claim.ino, 131u);
    EXPECT_STREQ(back->parsed_claim.generation, kGeneration);
}

TEST_F(CacheMap, SourceIdentitiesTravelWithTheirTrees)
{
    fill_two_trees(app_.get(), true);
    ASSERT_EQ(zuqio_cache_map_save_l(app_.get(), path("cache.map").c_str()), 0);
    const std::string text = read_file(path("cache.map"));
    // The identity has to be the last line before its tree's flush line, so that it belongs to the
    // tree being closed.
    EXPECT_NE(text.find("tree_source_sha256:" + std::string(64, 'a') + "\ntree-info-flush\n"), std::string::npos);
    AppPtr back = parse(text);
    EXPECT_EQ(describe(back.get()), describe(app_.get()));

    char id[ZUQIO_SOURCE_ID_SIZE], other[ZUQIO_SOURCE_ID_SIZE];
    ASSERT_EQ(zuqio_cache_source_id("ffio:http://127.0.0.1/a.ts", id), 0);
    // The query counts towards the identity: the same path with another token is another source.
    ASSERT_EQ(zuqio_cache_source_id("ffio:http://127.0.0.1/a.ts?token=2", other), 0);
    EXPECT_EQ(strlen(id), 64u);
    EXPECT_STRNE(id, other);
    // A malformed identity reads as none: the tree is kept but never reused.
    std::string bad = text;
    // The replacement is 64 characters long too, so the length is right and only the "z", which is
    // no hexadecimal digit, makes the identity malformed.
    bad.replace(bad.find(std::string(64, 'a')), 64, std::string(63, 'a') + "z");
    AppPtr none = parse(bad);
    auto *t = static_cast<ZuqCacheTreeInfo *>(zuq_map_get(none->cache_info_map, 1));
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->source_id, "");
}

// The index is text so that cases can pass "-3" or "4294967296"; the other figures stay ordinary
// numbers. No source line is written.
std::string tree(const std::string &index, int64_t init, int64_t size, int64_t file)
{
    std::ostringstream s;
    s << "tree_index:" << index << "\ntree_physical_init_pos:" << init << "\ntree_physical_size:" << size
      << "\ntree_file_size:" << file << "\ntree-info-flush\n";
    return s.str();
}

// All three figures are text, so a case can write a number that fits no integer type, such as one
// of 30 digits.
std::string entry(const std::string &logical, const std::string &physical, const std::string &size)
{
    return "entry_logical_pos:" + logical + "\nentry_physical_pos:" + physical + "\nentry_size:" + size +
           "\nentry-info-flush\n";
}

TEST_F(CacheMap, CraftedMapsAreKeptOnlyWhenTheyHoldTogether)
{
    // The base of most cases: tree 0 has 1000 bytes in the data file, from a source of 5000.
    const std::string t0 = kClaim + tree("0", 0, 1000, 5000);
    struct Case {
        const char *name;
        std::string text;
        std::string trees;          // describe() of what stands; "" when discarded
        // In the kept cases this is the larger of the summed tree sizes and the highest entry end.
        // "plain" gives 1000 from its size, while an entry at 700 of 100 bytes in a tree of size
        // 10 gives 800.
        int64_t last_physical_pos;
    };
    // A reader that took the line in pieces of 1023 characters would see "entry_size:5" as a line
    // of its own. The case that uses it has already given size 100, and expects 100 to stand.
    const std::string overlong = std::string(1023, '#') + "entry_size:5\n";
    // Refusals by number: 4500 + 1000 passes the source's 5000; 9223372036854775800 + 10 passes
    // the largest signed 64-bit value; tree 1's entry starts at 999, inside tree 0's bytes 0 to
    // 1000. In the reset case the second entry has no size line; a 10 carried over from the first
    // would make it valid, so the refusal shows that it was not. A file size of 0 sets no bound: 0
    // + 100 is kept under it.
    const Case cases[] = {
        {"plain", t0 + entry("0", "0", "1000"), "0:0,1000,5000,[0/0/1000 ] ", 1000},
        {"negative index reads as 0", kClaim + tree("-3", 0, 1000, 5000) + entry("0", "0", "1000"),
         "0:0,1000,5000,[0/0/1000 ] ", 1000},
        {"the data file's lines after the trees", tree("0", 0, 1000, 5000) + entry("0", "0", "1000") + kClaim,
         "0:0,1000,5000,[0/0/1000 ] ", 1000},
        {"no data file lines (a map saved before them)", tree("0", 0, 1000, 5000) + entry("0", "0", "1000"), "",
         0},
        {"no write generation", claim("2049", "131", "") + tree("0", 0, 1000, 5000) + entry("0", "0", "1000"), "",
         0},
        {"no inode", claim("2049", "", kGeneration) + tree("0", 0, 1000, 5000) + entry("0", "0", "1000"), "", 0},
        {"a write generation of 31 digits",
         claim("2049", "131", std::string(kGeneration).substr(1)) + tree("0", 0, 1000, 5000) + entry("0", "0", "1000"),
         "", 0},
        {"an inode past 64 bits",
         claim("2049", "18446744073709551616", kGeneration) + tree("0", 0, 1000, 5000) + entry("0", "0", "1000"), "",
         0},
        {"CRLF", kClaim + "tree_index:2\r\ntree_physical_init_pos:0\r\ntree_physical_size:10\r\ntree_file_size:10\r\n"
                 "tree-info-flush\r\nentry_logical_pos:0\r\nentry_physical_pos:0\r\nentry_size:10\r\n"
                 "entry-info-flush\r\n",
         "2:0,10,10,[0/0/10 ] ", 10},
        {"duplicate entry", t0 + entry("0", "0", "500") + entry("0", "500", "500"), "", 0},
        {"overlapping entries", t0 + entry("0", "0", "600") + entry("500", "600", "400"), "", 0},
        {"zero size", t0 + entry("0", "0", "0"), "", 0},
        {"30-digit number", t0 + entry("0", "0", "123456789012345678901234567890"), "", 0},
        {"file number past 32 bits", kClaim + tree("4294967296", 0, 10, 10) + entry("0", "0", "10"), "", 0},
        {"logical end overflows", kClaim + tree("0", 0, 10, 0) + entry("9223372036854775800", "0", "10"), "", 0},
        {"entry past the source's end", t0 + entry("4500", "0", "1000"), "", 0},
        {"entries sharing data file bytes", t0 + entry("0", "0", "1000") + tree("1", 1000, 10, 10) +
                                                entry("0", "999", "10"),
         "", 0},
        {"entry lines without a flush give way to the next entry's", t0 + "entry_logical_pos:0\nentry_size:7\n" +
                                                                      entry("100", "0", "50"),
         "0:0,1000,5000,[100/0/50 ] ", 1000},
        {"figures are reset per entry",
         t0 + entry("0", "0", "10") + "entry_logical_pos:20\nentry_physical_pos:10\nentry-info-flush\n", "", 0},
        {"entries before any tree are ignored", kClaim + entry("0", "0", "10") + t0, "0:0,1000,5000,[] ", 1000},
        {"a tree given twice: the later stands", t0 + entry("0", "0", "1000") + tree("0", 0, 20, 20) +
                                                     entry("0", "0", "20"),
         "0:0,20,20,[0/0/20 ] ", 20},
        {"write position past the highest entry", kClaim + tree("0", 0, 10, 0) + entry("0", "700", "100"),
         "0:0,10,0,[0/700/100 ] ", 800},
        {"an overlong line is dropped with its tail", t0 + "entry_logical_pos:0\nentry_physical_pos:0\n"
                                                             "entry_size:100\n" + overlong + "entry-info-flush\n",
         "0:0,1000,5000,[0/0/100 ] ", 1000},
        {"unknown lines are ignored", "# a comment\n" + t0 + "entry_checksum:7\n" + entry("0", "0", "1000"),
         "0:0,1000,5000,[0/0/1000 ] ", 1000},
    };
    // A discarded map must leave nothing behind: no trees, a write position of 0 and no
    // generation. The last check therefore expects an empty generation wherever the expected trees
    // are empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppPtr app = parse(c.text);
        EXPECT_EQ(describe(app.get()), c.trees);
        EXPECT_EQ(app->last_physical_pos, c.last_physical_pos);
        EXPECT_STREQ(app->parsed_claim.generation, c.trees.empty() ? "" : kGeneration);
    }
}

// However a map is cut (a crash while an old writer wrote it in place), what
// is kept is a subset of it, and new appends go past every kept range.
TEST_F(CacheMap, AMapCutAtAnyByteNeverPutsTheWritePositionInsideAKeptEntry)
{
    fill_two_trees(app_.get(), true);
    ASSERT_EQ(zuqio_cache_map_save_l(app_.get(), path("cache.map").c_str()), 0);
    const std::string text = read_file(path("cache.map"));
    const std::string whole = describe(app_.get());
    size_t kept_some = 0;
    // The bound is inclusive, so the run starts with an empty file and ends with the whole map.
    for (size_t cut = 0; cut <= text.size(); cut++) {
        SCOPED_TRACE(cut);
        AppPtr app = parse(text.substr(0, cut));
        // Starting from 0 means an application that kept nothing still has to report a write
        // position that is not negative.
        int64_t highest = 0;
        zuq_map_traversal_handle(app->cache_info_map, &highest, [](void *o, int64_t, void *value) {
            for (const ZuqCacheEntry &e : entries_of(static_cast<ZuqCacheTreeInfo *>(value)))
                *static_cast<int64_t *>(o) = std::max(*static_cast<int64_t *>(o), e.physical_pos + e.size);
            return 0;
        });
        EXPECT_GE(app->last_physical_pos, highest);
        // Every kept entry is one of the map's own.
        zuq_map_traversal_handle(app->cache_info_map, const_cast<std::string *>(&whole), [](void *o, int64_t, void *value) {
            const std::string &w = *static_cast<std::string *>(o);
            for (const ZuqCacheEntry &e : entries_of(static_cast<ZuqCacheTreeInfo *>(value))) {
                // Built in describe's format with its closing space, so a number shortened by the
                // cut is caught: "500000/200000/10000 " does not occur in "500000/200000/100000 ".
                std::string one = std::to_string(e.logical_pos) + "/" + std::to_string(e.physical_pos) + "/" +
                                  std::to_string(e.size) + " ";
                EXPECT_NE(w.find(one), std::string::npos) << one;
            }
            return 0;
        });
        kept_some += zuq_map_size(app->cache_info_map) > 0;
    }
    // Without this the loop would also pass for a parser that discards every map, cut or whole.
    EXPECT_GT(kept_some, 0u);
}

TEST_F(CacheMap, SavingReplacesTheMapWholeAndNeverFollowsALink)
{
    fill_two_trees(app_.get(), false);
    const std::string map = path("cache.map");
    write_file(map, "old\n");
    ASSERT_EQ(zuqio_cache_map_save_l(app_.get(), map.c_str()), 0);
    // rfind with position 0 can match only at the start, so this asks whether the file begins with
    // the text. The old content must be gone and not merely followed by the new.
    EXPECT_EQ(read_file(map).rfind(kClaim + "tree_index:1\n", 0), 0u);

    // A link planted at the temporary name is not written through.
    const std::string target = path("victim");
    write_file(target, "keep");
    // The save builds its text at this name before renaming it, so the link sits exactly where the
    // writer opens its file. It has to fail with -1, leaving both the link's target and the
    // earlier map as they were.
    ASSERT_EQ(symlink(target.c_str(), (map + ".tmp").c_str()), 0);
    EXPECT_EQ(zuqio_cache_map_save_l(app_.get(), map.c_str()), -1);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(read_file(map).rfind(kClaim + "tree_index:1\n", 0), 0u) << "the old map stands";
}

// The write generation beside the data file: a map claims the generation
// it was saved in, appends past what it names leave it true, a write below
// moves the generation on first (durably, in its own file), and a map of an
// older generation or of another data file is refused.
TEST_F(CacheMap, AMapStandsOnlyWhileItsDataFileAndWriteGenerationDo)
{
    // Gives a context its data file. An existing file is opened without being emptied or replaced,
    // so it keeps the inode that a saved claim names.
    auto open_data = [&](ZuqIOApplicationContext *app, const std::string &name) {
        snprintf(app->cache_file_path, sizeof(app->cache_file_path), "%s", path(name).c_str());
        app->fd = open(app->cache_file_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(app->fd, 0);
        // 304096 is the end of tree 4's entry, so everything the maps name lies within the file.
        // On a file that already has this length the call changes nothing.
        ASSERT_EQ(ftruncate(app->fd, 304096), 0);
    };
    open_data(app_.get(), "cache.dat");
    ASSERT_EQ(zuqio_cache_file_new_generation_l(app_.get()), 0);
    // Copied out, because later calls write another value into the context's own array.
    const std::string first = app_->file_generation;
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(read_file(path("cache.dat.gen")), first + "\n");
    struct stat st;
    ASSERT_EQ(stat(path("cache.dat.gen").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fill_two_trees(app_.get(), true);
    // fill_two_trees has just planted the made-up claim of 2049 and 131. With it cleared, the map
    // must name the open file's real device and inode, which the check below takes from fstat.
    app_->parsed_claim = ZuqCacheFileClaim{};
    app_->last_physical_pos = 304096;
    ASSERT_EQ(zuqio_cache_map_save_l(app_.get(), path("first.map").c_str()), 0);
    ASSERT_EQ(fstat(app_->fd, &st), 0);
    EXPECT_EQ(read_file(path("first.map")).rfind(claim(std::to_string(uint64_t(st.st_dev)),
                                                      std::to_string(uint64_t(st.st_ino)), first),
                                                0),
              0u);
    // The save records how far the saved map reaches; the guard calls below measure write offsets
    // against this.
    EXPECT_EQ(app_->file_generation_covers, 304096);

    // Whether a new manager on the data file takes the map: the fault, or "".
    auto taken = [&](const std::string &map, const std::string &data) -> std::string {
        // Each question gets a fresh context, which parses the map first and opens the data file
        // second, so that the claim is there to compare when the fault is asked for.
        AppPtr app = make_app();
        zuqio_cache_map_parse(app.get(), path(map).c_str());
        // The map must have parsed into something; otherwise a refusal could come from a discarded
        // map and not from its claim.
        EXPECT_GT(zuq_map_size(app->cache_info_map), 0);
        open_data(app.get(), data);
        const char *fault = zuqio_cache_file_claim_fault_l(app.get());
        if (!fault) {
            EXPECT_EQ(app->file_generation, std::string(app->parsed_claim.generation));
            EXPECT_EQ(app->file_generation_covers, 304096) << "up to the data file's end";
        }
        return fault ? fault : "";
    };
    EXPECT_EQ(taken("first.map", "cache.dat"), "");
    // The offset equals the covered end, so the write touches no byte that the map names and the
    // generation may stay.
    EXPECT_EQ(zuqio_cache_map_guard_l(app_.get(), 304096), 0);
    EXPECT_EQ(app_->file_generation, first) << "an append past the saved bytes";
    EXPECT_EQ(taken("first.map", "cache.dat"), "");

    // Offset 0 lies below the covered 304096, so the generation changes before such a write, and
    // first.map, still carrying the old one, stops matching.
    EXPECT_EQ(zuqio_cache_map_guard_l(app_.get(), 0), 0);
    const std::string second = app_->file_generation;
    EXPECT_NE(second, first) << "a write below the saved bytes";
    EXPECT_EQ(read_file(path("cache.dat.gen")), second + "\n");
    EXPECT_EQ(app_->file_generation_covers, 0);
    // The covered end is now 0, so an offset of 0 is no longer below it and repeated writes do not
    // change the generation again.
    EXPECT_EQ(zuqio_cache_map_guard_l(app_.get(), 0), 0);
    EXPECT_EQ(app_->file_generation, second) << "no map of the new generation yet";
    EXPECT_EQ(taken("first.map", "cache.dat"), "the data file was written since it was saved");

    ASSERT_EQ(zuqio_cache_map_save_l(app_.get(), path("second.map").c_str()), 0);
    EXPECT_EQ(taken("second.map", "cache.dat"), "");
    // The copy has the same bytes and the same generation, so only the file's own identity can
    // tell it apart.
    write_file(path("other.dat"), read_file(path("cache.dat")));
    write_file(path("other.dat.gen"), second + "\n");
    EXPECT_EQ(taken("second.map", "other.dat"), "it describes another data file");
    // A generation that cannot be read back counts as a mismatch, so the map is refused and not
    // given the benefit of the doubt.
    unlink(path("cache.dat.gen").c_str());
    EXPECT_EQ(taken("second.map", "cache.dat"), "the data file was written since it was saved");

    // A generation file that is no regular file is neither read nor
    // written, and nothing blocks on it: nothing may then be written below
    // what a map names.
    ASSERT_EQ(mkfifo(path("cache.dat.gen").c_str(), 0600), 0);
    EXPECT_EQ(taken("second.map", "cache.dat"), "the data file was written since it was saved");
    // Set by hand so that offset 0 falls below a covered end once more. The guard then needs a new
    // generation, cannot store it, and must return -1 with the one in memory unchanged.
    app_->file_generation_covers = 100;
    EXPECT_EQ(zuqio_cache_map_guard_l(app_.get(), 0), -1);
    EXPECT_EQ(app_->file_generation, second);
    close(app_->fd);
    // Reset so that the context does not go on holding the number of a closed descriptor.
    app_->fd = -1;
}

}  // namespace
