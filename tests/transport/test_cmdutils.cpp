// Option and stream helpers over real framework objects: a container opened
// from a generated two-stream file, streams with display matrices.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/display.h"
#include "libavutil/mem.h"
}

#include "engine/ff_cmdutils.h"
#include "engine/ff_player.h"
#include "kxtest.h"

namespace {

using Dict = std::map<std::string, std::string>;

Dict to_map(const AVDictionary *d)
{
    Dict out;
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        out[e->key] = e->value;
    return out;
}

struct Input {
    AVFormatContext *ic = nullptr;
    explicit Input(const std::string &path)
    {
        if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) == 0)
            avformat_find_stream_info(ic, nullptr);
    }
    ~Input() { avformat_close_input(&ic); }
    AVStream *stream_of(AVMediaType type) const
    {
        for (unsigned i = 0; ic && i < ic->nb_streams; i++)
            if (ic->streams[i]->codecpar->codec_type == type)
                return ic->streams[i];
        return nullptr;
    }
};

TEST(FilterCodecOpts, TableOverTwoStreamFile)
{
    Input in(kxtest::media("h264_aac_10s.mp4"));
    ASSERT_NE(in.ic, nullptr);
    AVStream *video = in.stream_of(AVMEDIA_TYPE_VIDEO);
    AVStream *audio = in.stream_of(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);

    struct Case {
        const char *key;
        AVStream *st;
        Dict expected;
    };
    const Case cases[] = {
        {"threads:v", audio, {}},
        {"threads:v", video, {{"threads", "2"}}},
        {"threads:a", audio, {{"threads", "2"}}},
        {"vthreads", video, {{"threads", "2"}}},
        {"athreads", video, {}},
        {"athreads", audio, {{"threads", "2"}}},
        {"threads", audio, {{"threads", "2"}}},
        {"no_such_option", video, {}},
        {"is_avc", video, {{"is_avc", "2"}}},          // the H.264 decoder's private option
        {"is_avc", audio, {}},
        {"threads:0", video, {{"threads", "2"}}},       // by index: the video stream is 0
        {"threads:1", video, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, c.key, "2", 0);
        AVDictionary *got = filter_codec_opts(opts, c.st->codecpar->codec_id, in.ic, c.st, nullptr);
        EXPECT_EQ(to_map(got), c.expected);
        EXPECT_EQ(to_map(opts), (Dict{{c.key, "2"}})) << "the caller's dictionary changed";
        av_dict_free(&got);
        av_dict_free(&opts);
    }
}

TEST(FilterCodecOpts, InvalidSpecifierGivesNullWithoutExit)
{
    Input in(kxtest::media("h264_aac_10s.mp4"));
    ASSERT_NE(in.ic, nullptr);
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "threads", "2", 0);
    av_dict_set(&opts, "flags:#zz", "1", 0);
    EXPECT_EQ(filter_codec_opts(opts, in.ic->streams[0]->codecpar->codec_id, in.ic, in.ic->streams[0], nullptr),
              nullptr);
    EXPECT_EQ(filter_codec_opts(opts, 0, nullptr, nullptr, nullptr), nullptr);
    av_dict_free(&opts);
}

TEST(SetupFindStreamInfoOpts, OneDictionaryPerStream)
{
    Input in(kxtest::media("h264_aac_10s.mp4"));
    ASSERT_NE(in.ic, nullptr);
    AVDictionary *codec_opts = nullptr;
    av_dict_set(&codec_opts, "threads:v", "3", 0);
    AVDictionary **per_stream = setup_find_stream_info_opts(in.ic, codec_opts);
    ASSERT_NE(per_stream, nullptr);
    for (unsigned i = 0; i < in.ic->nb_streams; i++) {
        const bool is_video = in.ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const Dict expected = is_video ? Dict{{"threads", "3"}} : Dict{};
        EXPECT_EQ(to_map(per_stream[i]), expected) << i;
        av_dict_free(&per_stream[i]);
    }
    av_freep(&per_stream);
    av_dict_free(&codec_opts);

    AVFormatContext *empty = avformat_alloc_context();
    EXPECT_EQ(setup_find_stream_info_opts(empty, nullptr), nullptr);
    avformat_free_context(empty);
    EXPECT_EQ(setup_find_stream_info_opts(nullptr, nullptr), nullptr);
}

// Display matrices made by the framework, and hand-set "rotate" entries.
TEST(GetRotation, MatricesAndRotateEntries)
{
    struct Case {
        const char *rotate;      // metadata entry, or NULL
        double matrix_angle;     // clockwise turn given to av_display_rotation_set, NAN none
        double expected;
        bool odd;
    };
    const Case cases[] = {
        {nullptr, NAN, 0, false},
        {nullptr, 0, 0, false},
        {nullptr, 90, 90, false},       // a 90 degree clockwise turn
        {nullptr, -90, 270, false},
        {nullptr, 180, 180, false},
        {nullptr, 45, 45, true},
        {"90", NAN, 90, false},
        {"-90", NAN, 270, false},
        {"180", NAN, 180, false},
        {"0", 90, 90, false},           // "0" leaves the matrix in charge
        {"", 90, 90, false},
        {"90abc", NAN, 0, false},
        {"90abc", 270, 270, false},
        {"90", 180, 90, false},          // the entry wins over the matrix
        {"450", NAN, 90, false},
        {"-0.5", NAN, -0.5, false},      // just below 0 stays below 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rotate ? c.rotate : "(none)") + " / " + std::to_string(c.matrix_angle));
        AVFormatContext *ic = avformat_alloc_context();
        AVStream *st = avformat_new_stream(ic, nullptr);
        ASSERT_NE(st, nullptr);
        if (c.rotate)
            av_dict_set(&st->metadata, "rotate", c.rotate, 0);
        if (!isnan(c.matrix_angle)) {
            uint8_t *data = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
            ASSERT_NE(data, nullptr);
            av_display_rotation_set(reinterpret_cast<int32_t *>(data), c.matrix_angle);
        }
        ffp_global_init();
        kxtest::LogCapture log;
        const double theta = get_rotation(st);
        EXPECT_EQ(log.count("", "Odd rotation angle.") > 0, c.odd);
        EXPECT_NEAR(theta, c.expected, 0.01);
        EXPECT_GE(theta, -0.9);
        EXPECT_LT(theta, 359.1);
        avformat_free_context(ic);
    }
    EXPECT_EQ(get_rotation(nullptr), 0);
}

TEST(GrowArray, GrowsZeroesAndRefusesWithoutLosingTheArray)
{
    int size = 0;
    int *array = static_cast<int *>(grow_array(nullptr, sizeof(int), &size, 4));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(size, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(array[i], 0);
        array[i] = i + 1;
    }

    struct Case {
        const char *name;
        int elem_size;
        int new_size;
        bool null_size;
        bool gives_null;
        int size_after;
    };
    const Case cases[] = {
        {"smaller new size", sizeof(int), 2, false, false, 4},
        {"same size", sizeof(int), 4, false, false, 4},
        {"element size 0", 0, 8, false, true, 4},
        {"negative element size", -4, 8, false, true, 4},
        {"no size", sizeof(int), 8, true, true, 4},
        {"too big", sizeof(int), INT_MAX / 4, false, true, 4},
        {"allocation fails", 1024, 4096, false, true, 4},   // 4 MiB above the 1 MiB cap below
    };
    av_max_alloc(1 << 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *ret = grow_array(array, c.elem_size, c.null_size ? nullptr : &size, c.new_size);
        if (c.gives_null) {
            EXPECT_EQ(ret, nullptr);
        } else {
            EXPECT_EQ(ret, array);
        }
        EXPECT_EQ(size, c.size_after);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(array[i], i + 1) << "the old array must stay valid";
    }

    av_max_alloc(INT_MAX);
    int *grown = static_cast<int *>(grow_array(array, sizeof(int), &size, 10));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(size, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(grown[i], i < 4 ? i + 1 : 0);
    av_free(grown);
}

TEST(PrintError, FrameworkAndSystemTextsWithSecretsMasked)
{
    ffp_global_init();
    kxtest::LogCapture log;
    print_error("http://user:pass@host/x?token=abc", AVERROR(ENOENT));
    print_error("plain.mp4", AVERROR_INVALIDDATA);
    print_error("odd.mp4", -123456);
    EXPECT_EQ(log.count("", "pass"), 0u);
    EXPECT_EQ(log.count("", "abc"), 0u);
    EXPECT_EQ(log.count("", "No such file or directory"), 1u);
    EXPECT_EQ(log.count("", "plain.mp4: Invalid data found when processing input"), 1u);
    EXPECT_EQ(log.count("", "odd.mp4: "), 1u);
}

}  // namespace
