/*
 * Checks the player's options against a second table written out by hand. An option is first
 * stored in the dictionary of its category and reaches its field only when the player options are
 * applied, which prepare does too. Most checks therefore create a fresh player, set, apply and
 * read the field back through its offset, and a byte comparison of the whole struct exposes a
 * write that lands elsewhere. The remaining tests cover refused values, the order of application,
 * the separate dictionaries and the keys reserved for the engine.
 */
#include <gtest/gtest.h>

extern "C" {
#include "libavutil/opt.h"
}

#include <limits.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ff_log.h"
#include "engine/ff_player.h"
#include "engine_support.h"
#include "kxtest.h"
#include "platform/sdl_fourcc.h"

namespace {

// Lets a test that returns early through an ASSERT still destroy its player. unique_ptr does not
// call the deleter for a null pointer, so a failed create is covered as well.
struct FfpDestroy {
    void operator()(FFPlayer *ffp) const { ffp_destroy(ffp); }
};
using FfpPtr = std::unique_ptr<FFPlayer, FfpDestroy>;

// Selects how the bytes at an entry's offset are read: 32-bit integer, 64-bit integer, double or
// char pointer.
enum Kind { INT, INT64, DOUBLE, STRING };

// The option table as this test expects it, written independently of the
// engine's: the field each option must write, with its width.
struct Entry {
    const char *name;
    size_t offset;
    // Bounds the bytes that may change when the option is applied; a write wider than the field
    // shows up as a change elsewhere.
    size_t size;
    Kind kind;
    // Doubles hold the integer bounds used here exactly, so one type serves the integer and the
    // floating-point options. String entries set default, min and max to 0.
    double dflt;
    double min;
    double max;
};

// Expands to two initialisers, so one macro call fills both offset and size of an Entry.
#define F(field) offsetof(FFPlayer, field), sizeof(FFPlayer::field)
// The same for a field inside the nested dcc struct, with the offset still counted from the start
// of FFPlayer.
#define D(field) offsetof(FFPlayer, dcc.field), sizeof(BufferingControl::field)

// Doubles as a marker: entries with this minimum take fixed test values and are left out of the
// range test.
const double kFullMin = INT_MIN;
const double kFullMax = INT_MAX;

// Each row gives name, offset and size, kind, default, minimum and maximum; max-fps, for example,
// defaults to 31 and accepts -1 to 121. The names mediacodec and mediacodec-avc write the same
// field, so a row does not always stand for a field of its own.
const Entry kEntries[] = {
    {"an", F(audio_disable), INT, 0, 0, 1},
    {"vn", F(video_disable), INT, 0, 0, 1},
    {"nodisp", F(display_disable), INT, 0, 0, 1},
    {"volume", F(startup_volume), INT, 100, 0, 100},
    {"fast", F(fast), INT, 0, 0, 1},
    {"loop", F(loop), INT, 1, kFullMin, kFullMax},
    {"infbuf", F(infinite_buffer), INT, 0, 0, 1},
    {"framedrop", F(framedrop), INT, 0, -1, 120},
    {"seek-at-start", F(seek_at_start), INT64, 0, 0, 2147483647.0},
    {"subtitle", F(subtitle), INT, 0, 0, 1},
    {"rdftspeed", F(rdftspeed_ms), INT, 0, 0, kFullMax},
    {"find_stream_info", F(find_stream_info), INT, 1, 0, 1},
    {"max-fps", F(max_fps), INT, 31, -1, 121},
    {"overlay-format", F(overlay_format), INT, (double)SDL_FCC_RV32, kFullMin, kFullMax},
    {"start-on-prepared", F(start_on_prepared), INT, 1, 0, 1},
    {"video-pictq-size", F(pictq_size), INT, 3, 3, 16},
    {"max-buffer-size", D(max_buffer_size), INT, 15728640, 0, 15728640},
    {"min-frames", D(min_frames), INT, 50000, 2, 50000},
    {"first-high-water-mark-ms", D(first_high_water_mark_ms), INT, 100, 100, 5000},
    {"next-high-water-mark-ms", D(next_high_water_mark_ms), INT, 1000, 100, 5000},
    {"last-high-water-mark-ms", D(last_high_water_mark_ms), INT, 5000, 100, 5000},
    {"packet-buffering", F(packet_buffering), INT, 1, 0, 1},
    {"sync-av-start", F(sync_av_start), INT, 1, 0, 1},
    {"iformat", F(iformat_name), STRING, 0, 0, 0},
    {"no-time-adjust", F(no_time_adjust), INT, 0, 0, 1},
    {"preset-5-1-center-mix-level", F(preset_5_1_center_mix_level), DOUBLE, 0.7071067811865476, -32, 32},
    {"enable-accurate-seek", F(enable_accurate_seek), INT, 0, 0, 1},
    {"accurate-seek-timeout", F(accurate_seek_timeout), INT, 5000, 0, 5000},
    {"skip-calc-frame-rate", F(skip_calc_frame_rate), INT, 0, 0, 1},
    {"get-frame-mode", F(get_frame_mode), INT, 0, 0, 1},
    {"async-init-decoder", F(async_init_decoder), INT, 0, 0, 1},
    {"video-mime-type", F(video_mime_type), STRING, 0, 0, 0},
    {"videotoolbox", F(videotoolbox), INT, 0, 0, 1},
    {"videotoolbox-max-frame-width", F(vtb_max_frame_width), INT, 0, 0, kFullMax},
    {"videotoolbox-async", F(vtb_async), INT, 0, 0, 1},
    {"videotoolbox-wait-async", F(vtb_wait_async), INT, 1, 0, 1},
    {"videotoolbox-handle-resolution-change", F(vtb_handle_resolution_change), INT, 0, 0, 1},
    {"mediacodec", F(mediacodec_avc), INT, 0, 0, 1},
    {"mediacodec-auto-rotate", F(mediacodec_auto_rotate), INT, 0, 0, 1},
    {"mediacodec-all-videos", F(mediacodec_all_videos), INT, 0, 0, 1},
    {"mediacodec-avc", F(mediacodec_avc), INT, 0, 0, 1},
    {"mediacodec-hevc", F(mediacodec_hevc), INT, 0, 0, 1},
    {"mediacodec-mpeg2", F(mediacodec_mpeg2), INT, 0, 0, 1},
    {"mediacodec-mpeg4", F(mediacodec_mpeg4), INT, 0, 0, 1},
    {"mediacodec-handle-resolution-change", F(mediacodec_handle_resolution_change), INT, 0, 0, 1},
    {"opensles", F(opensles), INT, 0, 0, 1},
    {"soundtouch", F(soundtouch), INT, 0, 0, 1},
    {"mediacodec-sync", F(mediacodec_sync), INT, 0, 0, 1},
    {"mediacodec-default-name", F(mediacodec_default_name), STRING, 0, 0, 0},
    {"zuqmeta-delay-init", F(zuqmeta_delay_init), INT, 0, 0, 1},
    {"render-wait-start", F(render_wait_start), INT, 0, 0, 1},
    {"stream-type", F(stream_type), INT, 0, 0, 3},
};

// A name that can be given as the value of overlay-format instead of a number. These names are
// entries of the engine's option list too, which is why they count towards its length.
struct Constant {
    const char *name;
    uint32_t fourcc;
};

const Constant kConstants[] = {
    {"fcc-_es2", SDL_FCC__GLES2}, {"fcc-i420", SDL_FCC_I420}, {"fcc-yv12", SDL_FCC_YV12},
    {"fcc-rv16", SDL_FCC_RV16},   {"fcc-rv24", SDL_FCC_RV24}, {"fcc-rv32", SDL_FCC_RV32},
};

using Bytes = std::vector<unsigned char>;

// A shallow copy of the struct's bytes, padding included. Pointers are compared by address, so a
// change in the memory behind an unchanged pointer does not show.
Bytes snapshot(const FFPlayer *ffp)
{
    const auto *p = reinterpret_cast<const unsigned char *>(ffp);
    return Bytes(p, p + sizeof(FFPlayer));
}

// Offsets outside [offset, offset + size) whose bytes differ; applying the
// dictionary also replaces player_opts itself.
std::vector<size_t> changed_elsewhere(const Bytes &before, const Bytes &after, const Entry &e)
{
    const size_t dict = offsetof(FFPlayer, player_opts);
    std::vector<size_t> out;
    // Both snapshots have sizeof(FFPlayer) bytes, so one index fits both.
    for (size_t i = 0; i < before.size(); i++) {
        if (before[i] == after[i])
            continue;
        // The range is half open: a 4-byte field at offset 100 excuses bytes 100 to 103, and a
        // change at 104 is reported.
        if (i >= e.offset && i < e.offset + e.size)
            continue;
        if (i >= dict && i < dict + sizeof(AVDictionary *))
            continue;
        out.push_back(i);
    }
    return out;
}

int64_t read_int(const FFPlayer *ffp, const Entry &e)
{
    const char *p = reinterpret_cast<const char *>(ffp) + e.offset;
    // Reading 8 bytes from a 32-bit field would mix in its neighbour, so the width follows the
    // kind. memcpy avoids reading the field through a pointer of the wrong type.
    if (e.kind == INT64) {
        int64_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    // Signed, so that a negative value survives the widening on return: a stored -9 comes back as
    // -9.
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

double read_double(const FFPlayer *ffp, const Entry &e)
{
    double v;
    memcpy(&v, reinterpret_cast<const char *>(ffp) + e.offset, sizeof(v));
    return v;
}

const char *read_string(const FFPlayer *ffp, const Entry &e)
{
    // Copies the pointer and not the characters; the player keeps the string, so the result must
    // be used before the option is applied again or the player is destroyed.
    const char *v;
    memcpy(&v, reinterpret_cast<const char *>(ffp) + e.offset, sizeof(v));
    return v;
}

std::string text(double v)
{
    char buf[64];
    // Whole numbers are printed without fraction or exponent, for instance 2147483648 as
    // "2147483648". Others get 17 significant digits, enough for a double to survive the trip
    // through text unchanged, such as 32.5 or 1.25.
    if (v == floor(v))
        snprintf(buf, sizeof(buf), "%lld", (long long)v);
    else
        snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// An in-range value other than the default (for the string pass) and one
// other than that (for the int pass).
double string_value(const Entry &e)
{
    // Within -32 to 32, different from the default, and exact in binary.
    if (e.kind == DOUBLE)
        return 1.25;
    if (e.min == kFullMin)
        return 7;
    // Takes the far end of the range unless the default is already there. fast (default 0, range 0
    // to 1) gives 1, while volume (default 100, range 0 to 100) gives 0.
    return e.dflt != e.max ? e.max : e.min;
}

int64_t int_value(const Entry &e)
{
    if (e.kind == DOUBLE)
        return 2;
    if (e.min == kFullMin)
        return -9;
    // Mirrors string_value so that the two never agree. Where that one took the maximum this takes
    // the minimum: 1 then 0 for fast. Where it took the minimum this takes one more: 0 then 1 for
    // volume, 100 then 101 for last-high-water-mark-ms. A string entry, with its zeros, ends up
    // with 1.
    return e.dflt != e.max ? (int64_t)e.min : (int64_t)e.min + 1;
}

FfpPtr make_player()
{
    return FfpPtr(ffp_create());
}

TEST(Options, TheTableHasEveryEntry)
{
    FfpPtr ffp = make_player();
    ASSERT_NE(ffp, nullptr);
    int n = 0;
    // The list ends with an entry whose name is null.
    for (const AVOption *o = ffp_context_class.option; o->name; o++)
        n++;
    // An option added to the engine but not to kEntries fails here; the loop below could not
    // notice it, since it looks up just the names this test knows.
    EXPECT_EQ(n, (int)(std::size(kEntries) + std::size(kConstants)));
    for (const Entry &e : kEntries) {
        // av_opt_find reads the class through the first member of the object, so this also depends
        // on av_class staying at the start of FFPlayer. Flags of 0 keep the search to the player
        // itself.
        const AVOption *o = av_opt_find(ffp.get(), e.name, nullptr, 0, 0);
        ASSERT_NE(o, nullptr) << e.name;
        EXPECT_EQ((size_t)o->offset, e.offset) << e.name;
        EXPECT_TRUE(o->flags & AV_OPT_FLAG_DECODING_PARAM) << e.name;
        EXPECT_NE(o->help, nullptr) << e.name;
    }
    EXPECT_STREQ(ffp_context_class.class_name, "FFPlayer");
    EXPECT_STREQ(ffp_context_class.item_name(ffp.get()), "FFPlayer");
    void *iter = nullptr;
    // There are no child classes or child objects, so an option lookup has nowhere else to go.
    EXPECT_EQ(ffp_context_class.child_class_iterate(&iter), nullptr);
    EXPECT_EQ(ffp_context_class.child_next(ffp.get(), nullptr), nullptr);
}

TEST(Options, DefaultsAfterCreate)
{
    FfpPtr ffp = make_player();
    ASSERT_NE(ffp, nullptr);
    for (const Entry &e : kEntries) {
        // Adds the option's name to a failure, which would otherwise show only the two values.
        SCOPED_TRACE(e.name);
        switch (e.kind) {
        case INT:
        case INT64: EXPECT_EQ(read_int(ffp.get(), e), (int64_t)e.dflt); break;
        case DOUBLE: EXPECT_DOUBLE_EQ(read_double(ffp.get(), e), e.dflt); break;
        // Not an empty string: an unset string option is a null pointer, which a reader of the
        // field has to expect.
        case STRING: EXPECT_EQ(read_string(ffp.get(), e), nullptr); break;
        }
    }
}

// These fields are outside kEntries, so the table tests would not notice a changed default.
TEST(Options, NonOptionFieldsStartAtTheirDefaults)
{
    FfpPtr ffp = make_player();
    ASSERT_NE(ffp, nullptr);
    EXPECT_EQ(ffp->av_class, &ffp_context_class);
    EXPECT_EQ(ffp->is, nullptr);
    EXPECT_EQ(ffp->seek_by_bytes, -1);
    EXPECT_EQ(ffp->start_time, AV_NOPTS_VALUE);
    EXPECT_EQ(ffp->play_duration, AV_NOPTS_VALUE);
    EXPECT_EQ(ffp->decoder_reorder_pts, -1);
    EXPECT_EQ(ffp->show_mode, -1);
    EXPECT_DOUBLE_EQ(ffp->rdftspeed, 0.02);
    EXPECT_EQ(ffp->autorotate, 1);
    EXPECT_EQ(ffp->sws_flags, 1);
    EXPECT_EQ(ffp->dcc.high_water_mark_in_bytes, 262144);
    // Equals the default of first-high-water-mark-ms, the first of the three marks.
    EXPECT_EQ(ffp->dcc.current_high_water_mark_ms, 100);
    EXPECT_FLOAT_EQ(ffp->playback_rate.load(), 1.0f);
    EXPECT_FLOAT_EQ(ffp->playback_volume.load(), 1.0f);
    EXPECT_EQ(ffp->playback_rate_changed.load(), 0);
    EXPECT_EQ(ffp->stat.tcp_read_sampler.sample_range, FFP_TCP_READ_SAMPLER_RANGE_MS);
    // The queue of a new player is aborted, so messages are refused until it is started.
    EXPECT_EQ(ffp->msg_queue.abort_requested, 1);
    EXPECT_NE(ffp->vf_mutex, nullptr);
    EXPECT_NE(ffp->af_mutex, nullptr);
}

TEST(Options, EachEntryWritesExactlyItsField)
{
    for (const Entry &e : kEntries) {
        SCOPED_TRACE(e.name);
        FfpPtr ffp = make_player();
        ASSERT_NE(ffp, nullptr);

        // By string, through the player dictionary.
        double v = string_value(e);
        std::string s = e.kind == STRING ? "by-string" : text(v);
        // Taken before the set, so the comparison spans both steps; the dictionary pointer that
        // they change is excused by changed_elsewhere.
        Bytes before = snapshot(ffp.get());
        ASSERT_EQ(ffp_set_option(ffp.get(), FFP_OPT_CATEGORY_PLAYER, e.name, s.c_str()), 0);
        ASSERT_EQ(ffp_apply_player_options(ffp.get()), 0);
        Bytes after = snapshot(ffp.get());
        EXPECT_EQ(changed_elsewhere(before, after, e), std::vector<size_t>{});
        switch (e.kind) {
        case INT:
        case INT64: EXPECT_EQ(read_int(ffp.get(), e), (int64_t)v); break;
        case DOUBLE: EXPECT_DOUBLE_EQ(read_double(ffp.get(), e), v); break;
        case STRING: EXPECT_STREQ(read_string(ffp.get(), e), "by-string"); break;
        }

        // By int.
        int64_t iv = int_value(e);
        // The second pass goes on with the same player, whose field now holds the string value. As
        // int_value differs from it, an apply that wrote nothing would be caught.
        before = after;
        ASSERT_EQ(ffp_set_option_int(ffp.get(), FFP_OPT_CATEGORY_PLAYER, e.name, iv), 0);
        ASSERT_EQ(ffp_apply_player_options(ffp.get()), 0);
        after = snapshot(ffp.get());
        EXPECT_EQ(changed_elsewhere(before, after, e), std::vector<size_t>{});
        switch (e.kind) {
        case INT:
        case INT64: EXPECT_EQ(read_int(ffp.get(), e), iv); break;
        case DOUBLE: EXPECT_DOUBLE_EQ(read_double(ffp.get(), e), (double)iv); break;
        // An integer given to a string option is stored as its decimal text, here "1".
        case STRING: EXPECT_STREQ(read_string(ffp.get(), e), std::to_string(iv).c_str()); break;
        }
    }
}

TEST(Options, OutOfRangeIsRefusedAndTheFieldKeepsItsValue)
{
    for (const Entry &e : kEntries) {
        // A string has no range, and the entries that span all of int are not tested for one.
        if (e.kind == STRING || e.min == kFullMin)
            continue;
        // Just outside on each side: -1 and 101 for volume, -32.5 and 32.5 for the centre mix
        // level.
        const double step = e.kind == DOUBLE ? 0.5 : 1;
        for (double bad : {e.min - step, e.max + step}) {
            SCOPED_TRACE(std::string(e.name) + " = " + text(bad));
            FfpPtr ffp = make_player();
            ASSERT_NE(ffp, nullptr);
            ffp_set_option(ffp.get(), FFP_OPT_CATEGORY_PLAYER, e.name, text(bad).c_str());
            // The set changes the dictionary pointer, so the snapshot has to come after it. From
            // here on the refused apply must leave all bytes alone, with none excused.
            Bytes before = snapshot(ffp.get());
            EXPECT_LT(ffp_apply_player_options(ffp.get()), 0);
            EXPECT_EQ(snapshot(ffp.get()), before);  // nothing written, the dictionary kept
        }
    }
}

TEST(Options, ApplyStopsAtTheFirstRefusedEntryAndKeepsUnknownOnes)
{
    FfpPtr ffp = make_player();
    ASSERT_NE(ffp, nullptr);
    // Entries are applied in the order they were set. "an" is written, 20 exceeds the maximum of
    // 16 for video-pictq-size and ends the pass, and max-fps is not reached and stays at 31. A
    // failed apply is therefore not rolled back.
    ffp_set_option_int(ffp.get(), FFP_OPT_CATEGORY_PLAYER, "an", 1);
    ffp_set_option_int(ffp.get(), FFP_OPT_CATEGORY_PLAYER, "video-pictq-size", 20);
    ffp_set_option_int(ffp.get(), FFP_OPT_CATEGORY_PLAYER, "max-fps", 50);
    EXPECT_LT(ffp_apply_player_options(ffp.get()), 0);
    EXPECT_EQ(ffp->audio_disable, 1);
    EXPECT_EQ(ffp->pictq_size, 3);
    EXPECT_EQ(ffp->max_fps, 31);

    FfpPtr other = make_player();
    ffp_set_option(other.get(), FFP_OPT_CATEGORY_PLAYER, "no-such-option", "1");
    ffp_set_option(other.get(), FFP_OPT_CATEGORY_PLAYER, "max-fps", "60");
    // An unknown name is no error. The recognised entry is taken out of the dictionary and the
    // unknown one stays, which leaves a count of 1.
    EXPECT_EQ(ffp_apply_player_options(other.get()), 0);
    EXPECT_EQ(other->max_fps, 60);
    ASSERT_NE(av_dict_get(other->player_opts, "no-such-option", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_count(other->player_opts), 1);
}

TEST(Options, SharedMediaCodecFieldTakesTheLastSetting)
{
    FfpPtr ffp = make_player();
    // Both names write mediacodec_avc, so the 0 applied second replaces the 1. In the opposite
    // order the field would end up as 1.
    ffp_set_option_int(ffp.get(), FFP_OPT_CATEGORY_PLAYER, "mediacodec", 1);
    ffp_set_option_int(ffp.get(), FFP_OPT_CATEGORY_PLAYER, "mediacodec-avc", 0);
    ASSERT_EQ(ffp_apply_player_options(ffp.get()), 0);
    EXPECT_EQ(ffp->mediacodec_avc, 0);
}

TEST(Options, OverlayFormatByNamedConstant)
{
    for (const Constant &c : kConstants) {
        FfpPtr ffp = make_player();
        // The default is already SDL_FCC_RV32, so without this the fcc-rv32 case would pass even
        // if nothing were written.
        ffp->overlay_format = 0;
        ffp_set_option(ffp.get(), FFP_OPT_CATEGORY_PLAYER, "overlay-format", c.name);
        ASSERT_EQ(ffp_apply_player_options(ffp.get()), 0) << c.name;
        EXPECT_EQ(ffp->overlay_format, c.fourcc) << c.name;
    }
}

TEST(Options, CategoriesFillTheirDictionaries)
{
    FfpPtr ffp = make_player();
    struct Case {
        int category;
        // A pointer to member, so that the loops can reach a category's dictionary on the player
        // at hand.
        AVDictionary *FFPlayer::*dict;
    } cases[] = {
        {FFP_OPT_CATEGORY_FORMAT, &FFPlayer::format_opts}, {FFP_OPT_CATEGORY_CODEC, &FFPlayer::codec_opts},
        {FFP_OPT_CATEGORY_SWS, &FFPlayer::sws_opts},       {FFP_OPT_CATEGORY_PLAYER, &FFPlayer::player_opts},
        {FFP_OPT_CATEGORY_SWR, &FFPlayer::swr_opts},
    };
    for (const Case &c : cases) {
        std::string key = "key" + std::to_string(c.category);
        EXPECT_EQ(ffp_set_option(ffp.get(), c.category, key.c_str(), "v"), 0);
        EXPECT_EQ(ffp_set_option_int(ffp.get(), c.category, (key + "i").c_str(), -5), 0);
        // Looks for the key in all five dictionaries: it has to be in its own and absent from the
        // other four.
        for (const Case &other : cases) {
            bool here = other.category == c.category;
            EXPECT_EQ(av_dict_get(ffp.get()->*other.dict, key.c_str(), nullptr, 0) != nullptr, here);
        }
        EXPECT_STREQ(av_dict_get(ffp.get()->*c.dict, (key + "i").c_str(), nullptr, 0)->value, "-5");
    }
    EXPECT_EQ(ffp->swr_preset_opts, nullptr);

    kxtest::LogCapture log;
    ffp_global_init();
    for (int category : {0, 6, -1}) {
        EXPECT_EQ(ffp_set_option(ffp.get(), category, "k", "v"), AVERROR(EINVAL));
        EXPECT_EQ(ffp_set_option_int(ffp.get(), category, "k", 1), AVERROR(EINVAL));
    }
    // One message from each of the two setters for category 6.
    EXPECT_EQ(log.count(FFP_LOG_TAG, "unknown option category 6"), 2u);
    // A null player is not reported as an error: the set does nothing and returns 0.
    EXPECT_EQ(ffp_set_option(nullptr, 1, "k", "v"), 0);
    ffp_set_option_int(nullptr, 1, "k", 1);
}

TEST(Options, EngineOnlyPointerKeysAreRefusedByThePublicSetters)
{
    ffp_global_init();
    enginetest::TestPlayer player;
    FFPlayer *ffp = player.ffp();
    // The mixed-case spellings matter because FFmpeg dictionaries ignore case by default, so such
    // a key would otherwise reach the same entry as the lower-case one.
    for (const char *key : {"zuqapplication", "zuqiomanager", "ZuqApplication", "ZUQIOMANAGER"}) {
        // Relies on the categories being consecutive numbers from FORMAT to SWR.
        for (int category = FFP_OPT_CATEGORY_FORMAT; category <= FFP_OPT_CATEGORY_SWR; category++) {
            SCOPED_TRACE(std::string(key) + " in " + std::to_string(category));
            // A new capture for each round, so the count of 4 below belongs to these four calls
            // alone.
            kxtest::LogCapture log;
            EXPECT_EQ(ffp_set_option(ffp, category, key, "123456"), AVERROR(EINVAL));
            EXPECT_EQ(ffp_set_option_int(ffp, category, key, 123456), AVERROR(EINVAL));
            EXPECT_EQ(zuqmp_set_option(player.mp(), category, key, "123456"), AVERROR(EINVAL));
            EXPECT_EQ(zuqmp_set_option_int(player.mp(), category, key, 123456), AVERROR(EINVAL));
            EXPECT_EQ(log.count(FFP_LOG_TAG, "is set by the engine only"), 4u);
        }
    }
    // Refused means not stored either; an error code alone would not show that.
    EXPECT_EQ(av_dict_count(ffp->format_opts), 0);

    // The binding's IO callback reference stays a public format option.
    EXPECT_EQ(zuqmp_set_option_int(player.mp(), FFP_OPT_CATEGORY_FORMAT, "androidio-inject-callback", 77), 0);
    EXPECT_STREQ(av_dict_get(ffp->format_opts, "androidio-inject-callback", nullptr, 0)->value, "77");

    // The engine's own path sets the pointers.
    int host_handle;
    zuqmp_set_inject_opaque(player.mp(), &host_handle);
    ASSERT_NE(ffp->app_ctx, nullptr);
    const AVDictionaryEntry *app = av_dict_get(ffp->format_opts, FFP_OPT_KEY_APPLICATION, nullptr, 0);
    ASSERT_NE(app, nullptr);
    // The dictionary holds text, so the pointer travels as a decimal number. Parsing it back must
    // give the address of the player's own app_ctx, not that of the host handle.
    EXPECT_EQ(strtoll(app->value, nullptr, 10), (long long)(intptr_t)ffp->app_ctx);
    zuqmp_set_zuqio_inject_opaque(player.mp(), &host_handle);
    const AVDictionaryEntry *io = av_dict_get(ffp->format_opts, FFP_OPT_KEY_IO_MANAGER, nullptr, 0);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(strtoll(io->value, nullptr, 10), (long long)(intptr_t)ffp->zuqio_manager);
}

TEST(Options, OptionsReachTheFieldsAtPrepare)
{
    enginetest::TestPlayer player;
    zuqmp_set_option_int(player.mp(), FFP_OPT_CATEGORY_PLAYER, "max-fps", 60);
    // Setting alone leaves the field at its default of 31; prepare applies the dictionary and
    // makes it 60.
    EXPECT_EQ(player.ffp()->max_fps, 31);
    player.prepare();
    EXPECT_EQ(player.ffp()->max_fps, 60);
    EXPECT_STREQ(player.ffp()->input_filename, "file:///nonexistent/test.mp4");
}

TEST(Options, LoopThroughThePlayer)
{
    enginetest::TestPlayer player;
    EXPECT_EQ(zuqmp_get_loop(player.mp()), 1);
    zuqmp_set_loop(player.mp(), 0);
    EXPECT_EQ(zuqmp_get_loop(player.mp()), 0);
    // With no player the loop count reads as the default of 1.
    EXPECT_EQ(ffp_get_loop(nullptr), 1);
}

}  // namespace
