// The exported libavutil wrappers and the profiler stubs.

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include "libavutil/mem.h"
}

#include "io/zuq_av.h"
#include "io/zuq_prof.h"
#include "kxtest.h"

namespace {

// Runs the exported dictionary, tree, FIFO, string and memory wrappers through short sequences
// whose results are known in advance. Each container is built, queried and released in turn, and
// the FIFO checks depend on order because every step starts from the bytes the last one left.
// Where a wrapper takes the address of a pointer to free it, the test also expects that pointer to
// be null afterwards.
TEST(ZuqAv, DictionaryTreeAndFifoBehaveAsTheFrameworkOnes)
{
    AVDictionary *d = nullptr;
    ASSERT_EQ(zuq_av_dict_set(&d, "a", "1", 0), 0);
    ASSERT_EQ(zuq_av_dict_set_int(&d, "b", -42, 0), 0);
    AVDictionary *copy = nullptr;
    ASSERT_EQ(zuq_av_dict_copy(&copy, d, 0), 0);
    AVDictionaryEntry *e = zuq_av_dict_get(copy, "b", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "-42");
    EXPECT_EQ(zuq_av_dict_count(copy), 2);
    // The copy holds its own entries, so each dictionary needs its own free.
    zuq_av_dict_free(&copy);
    zuq_av_dict_free(&d);
    EXPECT_EQ(copy, nullptr);

    // A tree of three ints, found and enumerated in order.
    static int keys[] = {30, 10, 20};
    auto cmp = [](const void *a, const void *b) { return *static_cast<const int *>(a) - *static_cast<const int *>(b); };
    AVTreeNode *root = nullptr;
    for (int &k : keys) {
        AVTreeNode *node = zuq_av_tree_node_alloc();
        ASSERT_NE(node, nullptr);
        // The tree keeps the address of k, not its value, so the array must outlive it.
        zuq_av_tree_insert(&root, &k, cmp, &node);
        EXPECT_EQ(node, nullptr) << "the tree took the node";
    }
    int probe = 20;
    // The match is the stored element, 20 at index 2, not the probe.
    EXPECT_EQ(zuq_av_tree_find(root, &probe, cmp, nullptr), &keys[2]);
    std::string order;
    zuq_av_tree_enumerate(root, &order, nullptr, [](void *opaque, void *elem) {
        *static_cast<std::string *>(opaque) += std::to_string(*static_cast<int *>(elem)) + ",";
        return 0;
    });
    EXPECT_EQ(order, "10,20,30,");
    zuq_av_tree_destroy(root);

    AVFifoBuffer *f = zuq_av_fifo_alloc(16);
    ASSERT_NE(f, nullptr);
    char in[] = "abcdefghij";
    EXPECT_EQ(zuq_av_fifo_generic_write(f, in, 10, nullptr), 10);
    EXPECT_EQ(zuq_av_fifo_size(f), 10);
    EXPECT_EQ(zuq_av_fifo_space(f), 6);
    char out[4] = {};
    // Peeking consumes nothing: offset 2 gives "cde" while all ten bytes stay queued.
    zuq_av_fifo_generic_peek_at(f, out, 2, 3, nullptr);
    EXPECT_EQ(std::string(out, 3), "cde");
    // Dropping "abcd" makes the next read start at "e".
    zuq_av_fifo_drain(f, 4);
    zuq_av_fifo_generic_read(f, out, 3, nullptr);
    EXPECT_EQ(std::string(out, 3), "efg");
    EXPECT_EQ(zuq_av_fifo_grow(f, 16), 0);
    // Three bytes remain, so 16 more need 19; growing doubles the 16-byte buffer to 32, leaving 29
    // free.
    EXPECT_EQ(zuq_av_fifo_space(f), 29);
    zuq_av_fifo_reset(f);
    EXPECT_EQ(zuq_av_fifo_size(f), 0);
    zuq_av_fifo_freep(&f);
    EXPECT_EQ(f, nullptr);

    const char *rest = nullptr;
    EXPECT_EQ(zuq_av_strstart("async:http://x", "async:", &rest), 1);
    EXPECT_STREQ(rest, "http://x");
    EXPECT_EQ(zuq_av_strstart("http://x", "async:", &rest), 0);
    char *mem = static_cast<char *>(av_malloc(8));
    zuq_av_freep(&mem);
    EXPECT_EQ(mem, nullptr);
}

TEST(ZuqProf, TheStubsOnlyLog)
{
    // Must exist before the stubs run, or their lines would not be captured.
    kxtest::LogCapture log;
    monstartup("libkxplayer.so");
    moncleanup();
    EXPECT_EQ(log.count(ZUQ_PROF_LOG_TAG, "fake-monstartup libkxplayer.so"), 1u);
    EXPECT_EQ(log.count(ZUQ_PROF_LOG_TAG, "fake-momcleanup"), 1u);
    for (const auto &line : log.lines())
        if (line.tag == ZUQ_PROF_LOG_TAG) {
            EXPECT_EQ(line.prio, ANDROID_LOG_DEBUG);
        }
}

}  // namespace
