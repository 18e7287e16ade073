/*
 * Option and stream helpers. They keep the behaviour command-line tools
 * expect, except that a library never exits: a bad stream specifier or a
 * failed allocation is a result the caller sees.
 */
#include "engine/ff_cmdutils.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
#include "libavutil/avstring.h"
#include "libavutil/display.h"
#include "libavutil/error.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
}

#include "engine/ff_log.h"

namespace {

// Room for the text of one error code, as the framework's tools size it.
constexpr size_t kErrorTextSize = 128;

// Share of a turn by which an angle just below a multiple of 360 still counts
// as that multiple (0.9 degrees), so -0.5 reads as -0.5, not 359.5.
constexpr double kRotationSlack = 0.0025;
// Angles further than this from a multiple of 90 are logged as odd.
constexpr double kOddRotationDegrees = 2.0;

bool known_option(const AVClass *cls, const char *key, int flags)
{
    return cls && av_opt_find(&cls, key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ);
}

}  // namespace

extern "C" void print_error(const char *filename, int err)
{
    char text[kErrorTextSize];
    if (av_strerror(err, text, sizeof(text)) < 0) {
        const char *sys = strerror(AVUNERROR(err));
        av_strlcpy(text, sys ? sys : "unknown error", sizeof(text));
    }
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", ffp::mask_urls(filename).c_str(), text);
}

extern "C" AVDictionary *filter_codec_opts(AVDictionary *opts, int codec_id, AVFormatContext *s,
                                           AVStream *st, const AVCodec *codec)
{
    if (!s || !st || !st->codecpar)
        return nullptr;
    const bool output = s->oformat != nullptr;
    int flags = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    const AVClass *generic = avcodec_get_class();
    if (!codec)
        codec = output ? avcodec_find_encoder(static_cast<AVCodecID>(codec_id))
                       : avcodec_find_decoder(static_cast<AVCodecID>(codec_id));

    char prefix = 0;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    AVDictionary *ret = nullptr;
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        // The key is cut at the specifier on a copy: the caller's dictionary
        // is never written, not even for a moment.
        std::string key = t->key;
        const size_t colon = key.find(':');
        if (colon != std::string::npos) {
            const int match = avformat_match_stream_specifier(s, st, t->key + colon + 1);
            if (match < 0) {
                av_log(s, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", t->key + colon + 1);
                av_dict_free(&ret);
                return nullptr;
            }
            if (match == 0)
                continue;
            key.resize(colon);
        }

        if (known_option(generic, key.c_str(), flags) ||
            (codec && known_option(codec->priv_class, key.c_str(), flags)))
            av_dict_set(&ret, key.c_str(), t->value, 0);
        else if (prefix && key[0] == prefix && known_option(generic, key.c_str() + 1, flags))
            av_dict_set(&ret, key.c_str() + 1, t->value, 0);
    }
    return ret;
}

extern "C" AVDictionary **setup_find_stream_info_opts(AVFormatContext *s, AVDictionary *codec_opts)
{
    if (!s || !s->nb_streams)
        return nullptr;
    AVDictionary **opts = static_cast<AVDictionary **>(av_calloc(s->nb_streams, sizeof(*opts)));
    if (!opts) {
        av_log(nullptr, AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
        return nullptr;
    }
    for (unsigned i = 0; i < s->nb_streams; i++)
        opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s,
                                    s->streams[i], nullptr);
    return opts;
}

extern "C" void *grow_array(void *array, int elem_size, int *size, int new_size)
{
    if (elem_size <= 0 || !size || *size < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid array element size or count.\n");
        return nullptr;
    }
    if (new_size >= INT_MAX / elem_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        return nullptr;
    }
    if (*size >= new_size)
        return array;
    // av_realloc_array leaves the old block alone when it fails, so the
    // caller still owns a valid array of *size elements.
    uint8_t *grown = static_cast<uint8_t *>(av_realloc_array(array, new_size, elem_size));
    if (!grown) {
        av_log(nullptr, AV_LOG_ERROR, "Could not alloc buffer.\n");
        return nullptr;
    }
    memset(grown + static_cast<size_t>(*size) * elem_size, 0,
           static_cast<size_t>(new_size - *size) * elem_size);
    *size = new_size;
    return grown;
}

extern "C" double get_rotation(AVStream *st)
{
    if (!st)
        return 0;
    double theta = 0;
    const AVDictionaryEntry *rotate = av_dict_get(st->metadata, "rotate", nullptr, 0);
    if (rotate && rotate->value[0] && strcmp(rotate->value, "0") != 0) {
        char *tail = nullptr;
        theta = strtod(rotate->value, &tail);
        if (*tail)
            theta = 0;
    }

    if (theta == 0) {
        size_t size = 0;
        const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (matrix && size >= 9 * sizeof(int32_t))
            theta = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    }
    if (!isfinite(theta))
        theta = 0;

    theta -= 360 * floor(theta / 360 + kRotationSlack);
    if (fabs(theta - 90 * round(theta / 90)) > kOddRotationDegrees)
        av_log(nullptr, AV_LOG_WARNING, "Odd rotation angle.\n");
    return theta;
}
