// The metadata tree: nodes and their accessors on missing input, the growth
// of the child array, and the keys filled from generated files opened by the
// framework.

#include <gtest/gtest.h>

extern "C" {
#include "libavformat/avformat.h"
}

#include <memory>
#include <string>

#include "engine/ff_meta.h"
#include "engine/ff_player.h"
#include "kxtest.h"

namespace {

// The deleter frees a node together with its children, so a MetaPtr may hold a root only. A node
// that has been appended to a parent must stay a raw pointer, or it would be destroyed twice. An
// ASSERT that leaves a test early still frees the tree.
struct MetaFree {
    void operator()(MediaMeta *meta) const { zuqmeta_destroy(meta); }
};
using MetaPtr = std::unique_ptr<MediaMeta, MetaFree>;

// avformat_close_input takes the address of the pointer and sets it to null; here that is the
// deleter's own copy, which is gone right after.
struct InputClose {
    void operator()(AVFormatContext *ic) const { avformat_close_input(&ic); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

// Gives a null pointer after recording a failure when the file does not open, so callers must
// check the result before using it.
InputPtr open_input(const std::string &name)
{
    AVFormatContext *ic = nullptr;
    const std::string path = kxtest::media(name);
    // On failure avformat_open_input has already freed the context, so there is nothing to close
    // on this path.
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return nullptr;
    }
    // Ownership is taken before the probe, so the context is closed whatever the probe answers. A
    // failed probe is recorded but still returns the input.
    InputPtr input(ic);
    EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0) << path;
    return input;
}

// A tree filled from ic the way the read thread fills it: under its lock.
MetaPtr tree_of(AVFormatContext *ic)
{
    MetaPtr meta(zuqmeta_create());
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_NE(meta, nullptr);
    zuqmeta_lock(meta.get());
    zuqmeta_set_avformat_context_l(meta.get(), ic);
    zuqmeta_unlock(meta.get());
    return meta;
}

TEST(MediaMeta, CreateGivesAnEmptyNodeWithItsOwnMutex)
{
    MetaPtr meta(zuqmeta_create());
    ASSERT_NE(meta, nullptr);
    EXPECT_NE(meta->mutex, nullptr);
    EXPECT_EQ(meta->dict, nullptr);
    EXPECT_EQ(meta->children, nullptr);
    EXPECT_EQ(meta->children_count, 0u);
    EXPECT_EQ(meta->children_capacity, 0u);
    // Taking and releasing the lock shows that the mutex works, which a non-null pointer alone
    // does not.
    zuqmeta_lock(meta.get());
    zuqmeta_unlock(meta.get());
}

// Every entry point on a NULL node, a NULL key or a missing key: nothing
// happens and the getters answer "nothing there".
TEST(MediaMeta, MissingNodesAndKeysAreHarmless)
{
    zuqmeta_reset(nullptr);
    zuqmeta_destroy(nullptr);
    zuqmeta_destroy_p(nullptr);
    // Two different inputs for destroy_p: above, no pointer variable at all; here, a variable that
    // holds no node.
    MediaMeta *none = nullptr;
    zuqmeta_destroy_p(&none);
    zuqmeta_lock(nullptr);
    zuqmeta_unlock(nullptr);
    zuqmeta_set_int64_l(nullptr, "n", 1);
    zuqmeta_set_string_l(nullptr, "s", "x");
    zuqmeta_set_avformat_context_l(nullptr, nullptr);
    EXPECT_EQ(ffp_get_meta_l(nullptr), nullptr);

    MetaPtr empty(zuqmeta_create());
    MetaPtr filled(zuqmeta_create());
    ASSERT_TRUE(empty && filled);
    // These three calls have to come before the first valid set below: only while nothing has been
    // stored can a null dict prove that they added no entry.
    zuqmeta_set_int64_l(filled.get(), nullptr, 1);
    zuqmeta_set_string_l(filled.get(), nullptr, "x");
    zuqmeta_set_avformat_context_l(filled.get(), nullptr);
    EXPECT_EQ(filled->dict, nullptr) << "a NULL key or context puts nothing";
    zuqmeta_set_string_l(filled.get(), "title", "tone");
    zuqmeta_set_int64_l(filled.get(), "n", 42);
    zuqmeta_set_int64_l(filled.get(), "neg", -5);
    zuqmeta_set_int64_l(filled.get(), "big", INT64_MAX);

    // Each row reads one key both ways, as text and as a number. The default of 7 differs from
    // every number the filled node can give (42, -5, INT64_MAX, 0), so a 7 can only be the
    // default.
    struct GetCase {
        MediaMeta *meta;
        const char *name;
        const char *text;  // expected text; nullptr: none
        int64_t number;    // expected with a default of 7
    };
    const GetCase cases[] = {
        {nullptr, "n", nullptr, 7},          {empty.get(), "n", nullptr, 7},
        {filled.get(), nullptr, nullptr, 7}, {filled.get(), "missing", nullptr, 7},
        {filled.get(), "n", "42", 42},       {filled.get(), "neg", "-5", -5},
        {filled.get(), "big", "9223372036854775807", INT64_MAX},
        {filled.get(), "title", "tone", 0},  // text that is no number reads 0
    };
    for (const auto &c : cases) {
        // The key is null in one row, so a printable text stands in for it in the trace.
        SCOPED_TRACE(testing::Message() << "key " << (c.name ? c.name : "(null)"));
        // Numbers set with set_int64 are expected back as decimal text too: 42 reads as "42" here
        // and as 42 through the int64 getter below.
        const char *text = zuqmeta_get_string_l(c.meta, c.name);
        if (c.text)
            EXPECT_STREQ(text, c.text);
        else
            EXPECT_EQ(text, nullptr);
        EXPECT_EQ(zuqmeta_get_int64_l(c.meta, c.name, 7), c.number);
    }

    // A null node and a node without children must answer alike. The cast gives both list elements
    // one type; with a bare nullptr the loop's list would have no common type to deduce.
    for (MediaMeta *meta : {static_cast<MediaMeta *>(nullptr), empty.get()}) {
        EXPECT_EQ(zuqmeta_get_children_count_l(meta), 0u);
        EXPECT_EQ(zuqmeta_get_child_l(meta, 0), nullptr);
    }
    zuqmeta_append_child_l(nullptr, nullptr);
    // A null child must not take a slot, which the count below would show as 1.
    zuqmeta_append_child_l(empty.get(), nullptr);
    EXPECT_EQ(zuqmeta_get_children_count_l(empty.get()), 0u);
}

TEST(MediaMeta, ResetDropsTheKeysAndKeepsTheChildren)
{
    MetaPtr meta(zuqmeta_create());
    ASSERT_NE(meta, nullptr);
    zuqmeta_set_string_l(meta.get(), "format", "x");
    // Held raw because the append hands the child to its parent, which destroys it.
    MediaMeta *child = zuqmeta_create();
    ASSERT_NE(child, nullptr);
    zuqmeta_append_child_l(meta.get(), child);
    zuqmeta_set_string_l(meta.get(), "format", "y");
    EXPECT_STREQ(zuqmeta_get_string_l(meta.get(), "format"), "y") << "a set replaces";

    zuqmeta_reset(meta.get());
    EXPECT_EQ(zuqmeta_get_string_l(meta.get(), "format"), nullptr);
    EXPECT_EQ(zuqmeta_get_children_count_l(meta.get()), 1u);
    // The same pointer comes back, so the parent keeps the node itself and not a copy.
    EXPECT_EQ(zuqmeta_get_child_l(meta.get(), 0), child);

    // The smart pointer has to let go first; otherwise it would destroy the node a second time at
    // the end of the test.
    MediaMeta *raw = meta.release();
    zuqmeta_destroy_p(&raw);  // the child goes with it (ASan checks)
    EXPECT_EQ(raw, nullptr);
}

// The array starts at 13 slots with the first child and doubles when full.
TEST(MediaMeta, ChildArrayGrowsFromThirteenByDoubling)
{
    MetaPtr meta(zuqmeta_create());
    ASSERT_NE(meta, nullptr);
    // Thirty children pass both growth steps: the 14th takes the capacity from 13 to 26 and the
    // 27th from 26 to 52.
    const size_t children = 30;
    for (size_t i = 0; i < children; i++) {
        MediaMeta *child = zuqmeta_create();
        ASSERT_NE(child, nullptr);
        zuqmeta_set_int64_l(child, "index", int64_t(i));
        zuqmeta_append_child_l(meta.get(), child);
        const size_t count = i + 1;
        // Growth comes with the append that finds the array full, not with the one that fills it:
        // 13 children still give 13, and 26 still give 26.
        const size_t capacity = count <= 13 ? 13 : count <= 26 ? 26 : 52;
        EXPECT_EQ(meta->children_capacity, capacity) << "after " << count;
        EXPECT_EQ(zuqmeta_get_children_count_l(meta.get()), count);
    }
    // Read back after all the growth, to show that moving the array kept every child and its
    // order. The default of -1 is no valid index, so a lost child cannot pass for a right one.
    for (size_t i = 0; i < children; i++)
        EXPECT_EQ(zuqmeta_get_int64_l(zuqmeta_get_child_l(meta.get(), i), "index", -1), int64_t(i));
    // Index 30 lies inside the 52 allocated slots but past the 30 children: the bound is the
    // count, not the capacity.
    EXPECT_EQ(zuqmeta_get_child_l(meta.get(), children), nullptr);
}

TEST(MediaMeta, EveryPlayerHasARoot)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    EXPECT_NE(ffp_get_meta_l(ffp), nullptr);
    ffp_destroy_p(&ffp);
}

// Expected text that only has to be there.
const char *const kPresent = "<present>";

// One expected key of one node. Rows of the same file must stay together, because the test reopens
// a file whenever the name changes from one row to the next. kPresent is recognised by its
// address, so a row must use that constant and not a copy of its text.
struct KeyCase {
    const char *file;
    int child;  // -1: the root
    const char *key;
    const char *value;  // nullptr: absent; kPresent: any value
};

// Some values can be worked out: the PCM bitrate is 48000 samples x 2 channels x 16 bits =
// 1536000, and the layouts are FFmpeg channel masks, 3 being front left (1) plus front right (2),
// and 4 front centre alone. Absent keys are listed as well, so that audio keys do not turn up on
// video or subtitle streams, nor the reverse.
const KeyCase kKeyCases[] = {
    {"meta_pcm_s16le_stereo_1s.mkv", -1, "format", "matroska,webm"},
    {"meta_pcm_s16le_stereo_1s.mkv", -1, "duration_us", "1000000"},
    {"meta_pcm_s16le_stereo_1s.mkv", -1, "start_us", "0"},
    {"meta_pcm_s16le_stereo_1s.mkv", -1, "bitrate", kPresent},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "type", "audio"},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "codec_name", "pcm_s16le"},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "bitrate", "1536000"},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "sample_rate", "48000"},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "channel_layout", "3"},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "codec_profile_id", nullptr},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "codec_profile", nullptr},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "width", nullptr},
    {"meta_pcm_s16le_stereo_1s.mkv", 0, "language", nullptr},

    {"meta_h264_high_1s.mp4", -1, "format", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"meta_h264_high_1s.mp4", -1, "duration_us", "1000000"},
    {"meta_h264_high_1s.mp4", 0, "type", "video"},
    {"meta_h264_high_1s.mp4", 0, "codec_name", "h264"},
    {"meta_h264_high_1s.mp4", 0, "codec_profile_id", "100"},
    {"meta_h264_high_1s.mp4", 0, "codec_profile", "High"},
    {"meta_h264_high_1s.mp4", 0, "codec_long_name", kPresent},
    {"meta_h264_high_1s.mp4", 0, "codec_level", "30"},
    {"meta_h264_high_1s.mp4", 0, "codec_pixel_format", "yuv420p"},
    {"meta_h264_high_1s.mp4", 0, "bitrate", kPresent},
    {"meta_h264_high_1s.mp4", 0, "width", "160"},
    {"meta_h264_high_1s.mp4", 0, "height", "120"},
    {"meta_h264_high_1s.mp4", 0, "sar_num", "1"},
    {"meta_h264_high_1s.mp4", 0, "sar_den", "1"},
    {"meta_h264_high_1s.mp4", 0, "fps_num", "25"},
    {"meta_h264_high_1s.mp4", 0, "fps_den", "1"},
    {"meta_h264_high_1s.mp4", 0, "tbr_num", "25"},
    {"meta_h264_high_1s.mp4", 0, "tbr_den", "1"},
    {"meta_h264_high_1s.mp4", 0, "sample_rate", nullptr},
    {"meta_h264_high_1s.mp4", 0, "channel_layout", nullptr},

    // An audio codec with a profile has no fixed sample size: the stream's
    // own bit rate, and its sample format is not named as a pixel format.
    {"h264_aac_10s.mp4", 1, "type", "audio"},
    {"h264_aac_10s.mp4", 1, "codec_profile", "LC"},
    {"h264_aac_10s.mp4", 1, "bitrate", kPresent},
    {"h264_aac_10s.mp4", 1, "channel_layout", "4"},
    {"h264_aac_10s.mp4", 1, "codec_pixel_format", nullptr},

    {"meta_srt_fra.mkv", 0, "type", "timedtext"},
    {"meta_srt_fra.mkv", 0, "codec_name", "subrip"},
    {"meta_srt_fra.mkv", 0, "language", "fra"},
    {"meta_srt_fra.mkv", 0, "codec_profile_id", nullptr},
    {"meta_srt_fra.mkv", 0, "width", nullptr},
    {"meta_srt_fra.mkv", 0, "sample_rate", nullptr},
};

TEST(MediaMeta, KeysFromGeneratedFiles)
{
    // The file now loaded; it, the input and the tree carry over from row to row, so each run of
    // rows opens its file once.
    std::string opened;
    InputPtr input;
    MetaPtr meta;
    for (const auto &c : kKeyCases) {
        SCOPED_TRACE(testing::Message() << c.file << " child " << c.child << " key " << c.key);
        if (opened != c.file) {
            // The old tree goes before the container it was filled from, which the next assignment
            // closes.
            meta.reset();
            input = open_input(c.file);
            ASSERT_NE(input, nullptr);
            meta = tree_of(input.get());
            opened = c.file;
        }
        // The node and the value are still used after the unlock. That holds because no other
        // thread touches this tree.
        zuqmeta_lock(meta.get());
        MediaMeta *node = c.child < 0 ? meta.get() : zuqmeta_get_child_l(meta.get(), size_t(c.child));
        const char *value = zuqmeta_get_string_l(node, c.key);
        zuqmeta_unlock(meta.get());
        // Needed although the lookup above accepts a null node: it would answer null, and a row
        // that expects an absent key would then pass for a child that does not exist.
        ASSERT_NE(node, nullptr);
        // The message is built only when the check fails, so a null value is never streamed.
        if (!c.value)
            EXPECT_EQ(value, nullptr) << "holds " << value;
        else if (c.value == kPresent)
            EXPECT_NE(value, nullptr);
        else
            EXPECT_STREQ(value, c.value);
    }
}

// One child per stream, in order; fourteen streams take the array past its
// first thirteen slots.
TEST(MediaMeta, OneChildPerStream)
{
    struct CountCase {
        const char *file;
        size_t children;
        size_t capacity;
        const char *type;  // of every child
    };
    const CountCase cases[] = {
        {"meta_pcm_s16le_stereo_1s.mkv", 1, 13, "audio"},
        {"meta_srt_fra.mkv", 1, 13, "timedtext"},
        {"meta_pcm_14_tracks_1s.mkv", 14, 26, "audio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        InputPtr input = open_input(c.file);
        ASSERT_NE(input, nullptr);
        // Checked before the tree is built, so a media file with the wrong number of streams is
        // not mistaken for a fault in the fill.
        ASSERT_EQ(input->nb_streams, c.children);
        MetaPtr meta = tree_of(input.get());
        zuqmeta_lock(meta.get());
        EXPECT_EQ(zuqmeta_get_children_count_l(meta.get()), c.children);
        EXPECT_EQ(meta->children_capacity, c.capacity);
        for (size_t i = 0; i < c.children; i++)
            EXPECT_STREQ(zuqmeta_get_string_l(zuqmeta_get_child_l(meta.get(), i), "type"), c.type)
                << "child " << i;
        // For the 14 tracks this index is within the 26 slots, so the null must come from the
        // count.
        EXPECT_EQ(zuqmeta_get_child_l(meta.get(), c.children), nullptr);
        zuqmeta_unlock(meta.get());
    }
}

// A fill replaces the children of an earlier fill (a reset keeps them):
// after a reset and one or more fills there is one child per stream of the
// last container, never stale ones before them.
TEST(MediaMeta, FillAgainReplacesTheChildren)
{
    // The rows cover an equal, a smaller and a repeated refill. If old children stayed, the counts
    // would be 14 + 14 = 28, 14 + 1 = 15 and 1 + 3 = 4 instead of 14, 1 and 1. In the last two
    // rows the type also changes, so a stale first child would show there as well.
    struct RefillCase {
        const char *first;
        const char *second;
        int fills_of_second;
        size_t children;
        const char *type;  // of every child
    };
    const RefillCase cases[] = {
        {"meta_pcm_14_tracks_1s.mkv", "meta_pcm_14_tracks_1s.mkv", 1, 14, "audio"},
        {"meta_pcm_14_tracks_1s.mkv", "meta_srt_fra.mkv", 1, 1, "timedtext"},
        {"meta_srt_fra.mkv", "meta_pcm_s16le_stereo_1s.mkv", 3, 1, "audio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        InputPtr first = open_input(c.first);
        InputPtr second = open_input(c.second);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        MetaPtr meta = tree_of(first.get());
        zuqmeta_lock(meta.get());
        zuqmeta_reset(meta.get());
        // No reset between the fills: each one has to drop the children of the one before it by
        // itself.
        for (int i = 0; i < c.fills_of_second; i++)
            zuqmeta_set_avformat_context_l(meta.get(), second.get());
        ASSERT_EQ(zuqmeta_get_children_count_l(meta.get()), c.children);
        for (size_t i = 0; i < c.children; i++)
            EXPECT_STREQ(zuqmeta_get_string_l(zuqmeta_get_child_l(meta.get(), i), "type"), c.type)
                << "child " << i;
        zuqmeta_unlock(meta.get());
    }
}

// Each rate needs both of its parts: a video whose real base frame rate is
// unknown keeps its average frame rate and has no tbr keys.
TEST(MediaMeta, UnknownRealFrameRateLeavesOutTbr)
{
    InputPtr input = open_input("meta_h264_high_1s.mp4");
    ASSERT_NE(input, nullptr);
    // Overwritten after open_input, whose probe may set this rate, and before tree_of reads it; at
    // any other point the change would be lost or come too late.
    input->streams[0]->r_frame_rate = AVRational{0, 0};
    MetaPtr meta = tree_of(input.get());
    MediaMeta *video = zuqmeta_get_child_l(meta.get(), 0);
    // Without this check a missing child would satisfy the two null expectations on the tbr keys
    // below.
    ASSERT_NE(video, nullptr);
    EXPECT_STREQ(zuqmeta_get_string_l(video, "fps_num"), "25");
    EXPECT_EQ(zuqmeta_get_string_l(video, "tbr_num"), nullptr);
    EXPECT_EQ(zuqmeta_get_string_l(video, "tbr_den"), nullptr);
}

}  // namespace
