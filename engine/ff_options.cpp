/*
 * The player option table and option setting by category.
 *
 * Every player option is one entry below: name, field, type, default, range
 * and help. The framework's option functions work directly on FFPlayer
 * through its class: av_opt_set_defaults gives every field its default at
 * creation, av_opt_set_dict applies the player dictionary at prepare. Nothing
 * else reads player options.
 */
#include <limits.h>
#include <string.h>
#include <strings.h>

#include <mutex>

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/mathematics.h"
#include "libavutil/opt.h"
#include "libavutil/version.h"
#include "libswresample/swresample.h"
#include "libswscale/swscale.h"
}

#include "engine/ff_log.h"
#include "engine/ff_player.h"
#include "engine/zuqplayer.h"
#include "platform/sdl_fourcc.h"

namespace {

// Turns a field name, nested ones such as dcc.min_frames included, into its byte distance from the
// start of FFPlayer. The option functions add that distance to the object pointer and write there
// directly, so the object passed to them must be an FFPlayer, and an entry's OPTION_ macro must
// match the C type of its field.
#define OPTION_OFFSET(x) offsetof(FFPlayer, x)
// Supplies the type, default, minimum, maximum and flags of an AVOption in that order, so an entry
// writes its name, help and offset before it and, if needed, its unit after it. The field must be
// an int. A set outside the range is refused, not clamped: "max-fps" takes -1 to 121, so 200 gives
// an error and leaves the field alone.
#define OPTION_INT(default__, min__, max__) \
    AV_OPT_TYPE_INT, { .i64 = default__ }, min__, max__, AV_OPT_FLAG_DECODING_PARAM
// The field must be a 64-bit integer, because eight bytes are written at the offset whatever range
// the entry allows.
#define OPTION_INT64(default__, min__, max__) \
    AV_OPT_TYPE_INT64, { .i64 = default__ }, min__, max__, AV_OPT_FLAG_DECODING_PARAM
// The default goes in the dbl member of the union; put in i64 it would be read back as a different
// number.
#define OPTION_DOUBLE(default__, min__, max__) \
    AV_OPT_TYPE_DOUBLE, { .dbl = default__ }, min__, max__, AV_OPT_FLAG_DECODING_PARAM
// The field must be a char pointer that the option functions own: a set frees the old string and
// stores a duplicate of the new one, so pointing it at a literal or at shared memory would break
// the next set. The two zeros fill the range slots, which have no use for text.
#define OPTION_STR(default__) \
    AV_OPT_TYPE_STRING, { .str = default__ }, 0, 0, AV_OPT_FLAG_DECODING_PARAM
// Names a value and stores nothing, which is why its entries give 0 as offset. It works through
// the unit string shared with a real option: setting "overlay-format" to "fcc-i420" looks the name
// up among the constants of that unit and stores SDL_FCC_I420 in overlay_format.
#define OPTION_CONST(default__) \
    AV_OPT_TYPE_CONST, { .i64 = default__ }, 0, 0, AV_OPT_FLAG_DECODING_PARAM

// Some fields are set by two options, or are read by nothing in this system
// ("rdftspeed", the VideoToolbox and "stream-type" entries): they are kept so
// that hosts setting them are not refused.
const AVOption ffp_context_options[] = {
    { "an", "disable audio", OPTION_OFFSET(audio_disable), OPTION_INT(0, 0, 1) },
    { "vn", "disable video", OPTION_OFFSET(video_disable), OPTION_INT(0, 0, 1) },
    { "nodisp", "disable graphical display", OPTION_OFFSET(display_disable), OPTION_INT(0, 0, 1) },
    { "volume", "set startup volume 0=min 100=max", OPTION_OFFSET(startup_volume), OPTION_INT(100, 0, 100) },
    { "fast", "non spec compliant optimizations", OPTION_OFFSET(fast), OPTION_INT(0, 0, 1) },
    { "loop", "set number of times the playback shall be looped", OPTION_OFFSET(loop),
      OPTION_INT(1, INT_MIN, INT_MAX) },
    { "infbuf", "don't limit the input buffer size (useful with realtime streams)",
      OPTION_OFFSET(infinite_buffer), OPTION_INT(0, 0, 1) },
    { "framedrop", "drop frames when cpu is too slow", OPTION_OFFSET(framedrop), OPTION_INT(0, -1, 120) },
    { "seek-at-start", "set offset of player should be seeked", OPTION_OFFSET(seek_at_start),
      OPTION_INT64(0, 0, INT_MAX) },
    { "subtitle", "decode subtitle stream", OPTION_OFFSET(subtitle), OPTION_INT(0, 0, 1) },
    { "rdftspeed", "rdft speed, in msecs", OPTION_OFFSET(rdftspeed_ms), OPTION_INT(0, 0, INT_MAX) },
    { "find_stream_info", "read and decode the streams to fill missing information with heuristics",
      OPTION_OFFSET(find_stream_info), OPTION_INT(1, 0, 1) },
    { "max-fps", "drop frames in video whose fps is greater than max-fps", OPTION_OFFSET(max_fps),
      OPTION_INT(31, -1, 121) },

    { "overlay-format", "fourcc of overlay format", OPTION_OFFSET(overlay_format),
      OPTION_INT(SDL_FCC_RV32, INT_MIN, INT_MAX), "overlay-format" },
    { "fcc-_es2", "", 0, OPTION_CONST(SDL_FCC__GLES2), "overlay-format" },
    { "fcc-i420", "", 0, OPTION_CONST(SDL_FCC_I420), "overlay-format" },
    { "fcc-yv12", "", 0, OPTION_CONST(SDL_FCC_YV12), "overlay-format" },
    { "fcc-rv16", "", 0, OPTION_CONST(SDL_FCC_RV16), "overlay-format" },
    { "fcc-rv24", "", 0, OPTION_CONST(SDL_FCC_RV24), "overlay-format" },
    { "fcc-rv32", "", 0, OPTION_CONST(SDL_FCC_RV32), "overlay-format" },

    { "start-on-prepared", "automatically start playing on prepared", OPTION_OFFSET(start_on_prepared),
      OPTION_INT(1, 0, 1) },
    { "video-pictq-size", "max picture queue frame count", OPTION_OFFSET(pictq_size), OPTION_INT(3, 3, 16) },
    { "max-buffer-size", "max buffer size should be pre-read", OPTION_OFFSET(dcc.max_buffer_size),
      OPTION_INT(15728640, 0, 15728640) },
    { "min-frames", "minimal frames to stop pre-reading", OPTION_OFFSET(dcc.min_frames),
      OPTION_INT(50000, 2, 50000) },
    { "first-high-water-mark-ms", "first chance to wakeup read_thread",
      OPTION_OFFSET(dcc.first_high_water_mark_ms), OPTION_INT(100, 100, 5000) },
    { "next-high-water-mark-ms", "second chance to wakeup read_thread",
      OPTION_OFFSET(dcc.next_high_water_mark_ms), OPTION_INT(1000, 100, 5000) },
    { "last-high-water-mark-ms", "last chance to wakeup read_thread",
      OPTION_OFFSET(dcc.last_high_water_mark_ms), OPTION_INT(5000, 100, 5000) },
    { "packet-buffering", "pause output until enough packets have been read after stalling",
      OPTION_OFFSET(packet_buffering), OPTION_INT(1, 0, 1) },
    { "sync-av-start", "synchronise a/v start time", OPTION_OFFSET(sync_av_start), OPTION_INT(1, 0, 1) },
    { "iformat", "force format", OPTION_OFFSET(iformat_name), OPTION_STR(nullptr) },
    { "no-time-adjust", "return player's real time from the media stream instead of the adjusted time",
      OPTION_OFFSET(no_time_adjust), OPTION_INT(0, 0, 1) },
    { "preset-5-1-center-mix-level", "preset center-mix-level for 5.1 channel",
      OPTION_OFFSET(preset_5_1_center_mix_level), OPTION_DOUBLE(M_SQRT1_2, -32, 32) },
    { "enable-accurate-seek", "enable accurate seek", OPTION_OFFSET(enable_accurate_seek),
      OPTION_INT(0, 0, 1) },
    { "accurate-seek-timeout", "accurate seek timeout", OPTION_OFFSET(accurate_seek_timeout),
      OPTION_INT(5000, 0, 5000) },
    { "skip-calc-frame-rate", "don't calculate real frame rate", OPTION_OFFSET(skip_calc_frame_rate),
      OPTION_INT(0, 0, 1) },
    { "get-frame-mode", "warning, this option only for get frame", OPTION_OFFSET(get_frame_mode),
      OPTION_INT(0, 0, 1) },
    { "async-init-decoder", "async create decoder", OPTION_OFFSET(async_init_decoder), OPTION_INT(0, 0, 1) },
    { "video-mime-type", "default video mime type", OPTION_OFFSET(video_mime_type), OPTION_STR(nullptr) },

    { "videotoolbox", "VideoToolbox: enable", OPTION_OFFSET(videotoolbox), OPTION_INT(0, 0, 1) },
    { "videotoolbox-max-frame-width", "VideoToolbox: max width of output frame",
      OPTION_OFFSET(vtb_max_frame_width), OPTION_INT(0, 0, INT_MAX) },
    { "videotoolbox-async", "VideoToolbox: use kVTDecodeFrame_EnableAsynchronousDecompression()",
      OPTION_OFFSET(vtb_async), OPTION_INT(0, 0, 1) },
    { "videotoolbox-wait-async", "VideoToolbox: call VTDecompressionSessionWaitForAsynchronousFrames()",
      OPTION_OFFSET(vtb_wait_async), OPTION_INT(1, 0, 1) },
    { "videotoolbox-handle-resolution-change", "VideoToolbox: handle resolution change automatically",
      OPTION_OFFSET(vtb_handle_resolution_change), OPTION_INT(0, 0, 1) },

    { "mediacodec", "MediaCodec: enable H264 (deprecated by 'mediacodec-avc')",
      OPTION_OFFSET(mediacodec_avc), OPTION_INT(0, 0, 1) },
    { "mediacodec-auto-rotate", "MediaCodec: auto rotate frame depending on meta",
      OPTION_OFFSET(mediacodec_auto_rotate), OPTION_INT(0, 0, 1) },
    { "mediacodec-all-videos", "MediaCodec: enable all videos", OPTION_OFFSET(mediacodec_all_videos),
      OPTION_INT(0, 0, 1) },
    { "mediacodec-avc", "MediaCodec: enable H264", OPTION_OFFSET(mediacodec_avc), OPTION_INT(0, 0, 1) },
    { "mediacodec-hevc", "MediaCodec: enable HEVC", OPTION_OFFSET(mediacodec_hevc), OPTION_INT(0, 0, 1) },
    { "mediacodec-mpeg2", "MediaCodec: enable MPEG2VIDEO", OPTION_OFFSET(mediacodec_mpeg2),
      OPTION_INT(0, 0, 1) },
    { "mediacodec-mpeg4", "MediaCodec: enable MPEG4", OPTION_OFFSET(mediacodec_mpeg4), OPTION_INT(0, 0, 1) },
    { "mediacodec-handle-resolution-change", "MediaCodec: handle resolution change automatically",
      OPTION_OFFSET(mediacodec_handle_resolution_change), OPTION_INT(0, 0, 1) },
    { "opensles", "OpenSL ES: enable", OPTION_OFFSET(opensles), OPTION_INT(0, 0, 1) },
    { "soundtouch", "SoundTouch: enable", OPTION_OFFSET(soundtouch), OPTION_INT(0, 0, 1) },
    { "mediacodec-sync", "mediacodec: use msg_queue for synchronise", OPTION_OFFSET(mediacodec_sync),
      OPTION_INT(0, 0, 1) },
    { "mediacodec-default-name", "mediacodec default name", OPTION_OFFSET(mediacodec_default_name),
      OPTION_STR(nullptr) },
    { "zuqmeta-delay-init", "zuqmeta delay init", OPTION_OFFSET(zuqmeta_delay_init), OPTION_INT(0, 0, 1) },
    { "render-wait-start", "render wait start", OPTION_OFFSET(render_wait_start), OPTION_INT(0, 0, 1) },
    { "stream-type", "set stream type", OPTION_OFFSET(stream_type), OPTION_INT(0, 0, 3) },
    { nullptr },
};

// av_log calls this for the prefix of each line logged with a player as context, so every player
// shows the same name and differs only by the address printed beside it.
const char *ffp_context_to_name(void *ptr)
{
    return "FFPlayer";
}

// NULL ends the walk over child objects at once, so an option search that includes children still
// sees only the table above. Codec, format and scaler options travel in their own dictionaries
// instead.
void *ffp_context_child_next(void *obj, void *prev)
{
    return nullptr;
}

// The counterpart of ffp_context_child_next for searches that have a class but no object; NULL
// again means there are no children.
const AVClass *ffp_context_child_class_iterate(void **iter)
{
    return nullptr;
}

// Returns the address of the dictionary pointer, not the pointer, because av_dict_set allocates
// the dictionary on the first entry and has to write the new pointer back into the player. Only an
// address is computed, so callers may do this before taking opts_mutex. ffp must not be NULL.
AVDictionary **dictionary_of(FFPlayer *ffp, int category)
{
    switch (category) {
    case FFP_OPT_CATEGORY_FORMAT: return &ffp->format_opts;
    case FFP_OPT_CATEGORY_CODEC:  return &ffp->codec_opts;
    case FFP_OPT_CATEGORY_SWS:    return &ffp->sws_opts;
    case FFP_OPT_CATEGORY_PLAYER: return &ffp->player_opts;
    case FFP_OPT_CATEGORY_SWR:    return &ffp->swr_opts;
    default:                      return nullptr;
    }
}

// The two pointer-carrying keys are refused in every category and in any
// case: the dictionaries match keys without case, so "ZuqApplication" would
// replace the engine's entry.
bool is_reserved_key(const char *name)
{
    // The NULL test comes first because strcasecmp cannot take a NULL string; a NULL name counts
    // as not reserved.
    return name && (strcasecmp(name, FFP_OPT_KEY_APPLICATION) == 0 ||
                    strcasecmp(name, FFP_OPT_KEY_IO_MANAGER) == 0);
}

// Where a public setter may store name; NULL after logging why not.
AVDictionary **public_dictionary(FFPlayer *ffp, int category, const char *name, const char *caller)
{
    // The category is checked before the name, so a reserved key in an unknown category is
    // reported as a bad category. Both refusals look the same to the setters, which return
    // AVERROR(EINVAL) for either; only the log tells them apart.
    AVDictionary **dict = dictionary_of(ffp, category);
    if (!dict) {
        av_log(ffp, AV_LOG_ERROR, "unknown option category %d\n", category);
        return nullptr;
    }
    if (is_reserved_key(name)) {
        av_log(ffp, AV_LOG_ERROR, "%s: option \"%s\" is set by the engine only\n", caller, name);
        return nullptr;
    }
    return dict;
}

void show_version(FFPlayer *ffp, const char *name, unsigned version)
{
    // The libraries pack major, minor and micro into one integer, with eight bits each for the
    // lower two. For example 0x3B2564 prints as 59.37.100.
    av_log(ffp, AV_LOG_INFO, "%-*s: %u.%u.%u\n", 13, name, version >> 16, (version >> 8) & 0xff,
           version & 0xff);
}

void show_dict(FFPlayer *ffp, const char *label, AVDictionary *dict)
{
    // Each lookup resumes after the entry passed as t, so it starts as NULL and the dictionary
    // must not change during the loop; the caller holds opts_mutex for that. A dictionary that was
    // never set is NULL and prints nothing.
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(dict, "", t, AV_DICT_IGNORE_SUFFIX))) {
        // The log line prints the string returned here, not t->value, so keep any new output of
        // option values behind the same call. The named local keeps the text alive until av_log
        // has used it.
        std::string value = ffp::mask_option_value(t->key, t->value);
        av_log(ffp, AV_LOG_INFO, "%-*s: %-*s = %s\n", 12, label, 28, t->key, value.c_str());
    }
}

}  // namespace

// The explicit extern matters: a const object at namespace scope would otherwise be local to this
// translation unit in C++. The option functions find this class through the AVClass pointer that
// must be the first member of the object they are given.
extern "C" const AVClass ffp_context_class = {
    .class_name = "FFPlayer",
    .item_name = ffp_context_to_name,
    .option = ffp_context_options,
    .version = LIBAVUTIL_VERSION_INT,
    .child_next = ffp_context_child_next,
    .child_class_iterate = ffp_context_child_class_iterate,
};

// Only stores text: names and ranges are not checked until the dictionary is applied, so a 0 here
// does not mean that the option exists. A later set of the same key replaces the earlier one, and
// a NULL value removes the entry. A NULL player is a no-op that reports success.
extern "C" int ffp_set_option(FFPlayer *ffp, int category, const char *name, const char *value)
{
    if (!ffp)
        return 0;
    AVDictionary **dict = public_dictionary(ffp, category, name, "ffp_set_option");
    if (!dict)
        return AVERROR(EINVAL);
    // Guards the dictionary pointer as well as its entries, since av_dict_set may reallocate or
    // free the dictionary while another thread copies, applies or prints it.
    std::lock_guard<std::mutex> lock(ffp->opts_mutex);
    return av_dict_set(dict, name, value, 0);
}

extern "C" int ffp_set_option_int(FFPlayer *ffp, int category, const char *name, int64_t value)
{
    if (!ffp)
        return 0;
    AVDictionary **dict = public_dictionary(ffp, category, name, "ffp_set_option_int");
    if (!dict)
        return AVERROR(EINVAL);
    std::lock_guard<std::mutex> lock(ffp->opts_mutex);
    // The number is stored as decimal text, so 48 becomes "48" and shares its key with
    // ffp_set_option; whichever call comes last wins.
    return av_dict_set_int(dict, name, value, 0);
}

extern "C" int ffp_copy_options(FFPlayer *ffp, int category, AVDictionary **copy)
{
    // Uses dictionary_of directly, so reserved keys are copied along with the rest and an unknown
    // category fails without a log line. Unlike the setters, a NULL player is an error here.
    AVDictionary **dict = ffp ? dictionary_of(ffp, category) : nullptr;
    if (!dict || !copy)
        return AVERROR(EINVAL);
    std::lock_guard<std::mutex> lock(ffp->opts_mutex);
    // Entries are duplicated into *copy, replacing equal keys already there. The caller owns the
    // result and must free it, and may pass it to calls that consume entries without changing the
    // player's own dictionary.
    return av_dict_copy(copy, *dict, 0);
}

extern "C" int ffp_apply_player_options(FFPlayer *ffp)
{
    if (!ffp)
        return AVERROR(EINVAL);
    std::lock_guard<std::mutex> lock(ffp->opts_mutex);
    // On success the entries that matched an option are consumed and player_opts keeps only the
    // unknown ones, which are not an error. On a bad value, such as "framedrop" set to 200 when
    // its maximum is 120, it returns the error with the dictionary unchanged, but options handled
    // before that one have already been written to their fields.
    return av_opt_set_dict(ffp, &ffp->player_opts);
}

extern "C" void ffp_show_versions_and_options(FFPlayer *ffp)
{
    if (!ffp)
        return;
    av_log(ffp, AV_LOG_INFO, "===== versions =====\n");
    av_log(ffp, AV_LOG_INFO, "%-*s: %s\n", 13, "zuqplayer", zuqmp_version());
    av_log(ffp, AV_LOG_INFO, "%-*s: %s\n", 13, "FFmpeg", av_version_info());
    show_version(ffp, "libavutil", avutil_version());
    show_version(ffp, "libavcodec", avcodec_version());
    show_version(ffp, "libavformat", avformat_version());
    show_version(ffp, "libswscale", swscale_version());
    show_version(ffp, "libswresample", swresample_version());
    av_log(ffp, AV_LOG_INFO, "===== options =====\n");
    // Held to the end of the function so that the five listings show one consistent state. The
    // mutex is not recursive, so nothing reached from the logging below may call back into the
    // option functions of this player.
    std::lock_guard<std::mutex> lock(ffp->opts_mutex);
    // Once the player options have been applied, this lists only the entries that matched no
    // option, plus any set since.
    show_dict(ffp, "player-opts", ffp->player_opts);
    show_dict(ffp, "format-opts", ffp->format_opts);
    show_dict(ffp, "codec-opts ", ffp->codec_opts);
    show_dict(ffp, "sws-opts   ", ffp->sws_opts);
    show_dict(ffp, "swr-opts   ", ffp->swr_opts);
    av_log(ffp, AV_LOG_INFO, "===================\n");
}
