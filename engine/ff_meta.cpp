/*
 * The metadata tree (see ff_meta.h): nodes, their keys and children, and the
 * filling of a tree from an opened container.
 *
 * Lock order: a node's functions take no lock of their own; the caller holds
 * the root's mutex around every _l call. Nothing here takes another lock.
 */
#include "engine/ff_meta.h"

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/channel_layout.h"
#include "libavutil/dict.h"
#include "libavutil/pixdesc.h"
}

#include <stdlib.h>

#include <memory>

#include "engine/ff_log.h"
#include "platform/sdl_mutex.h"

namespace {

struct MetaDeleter {
    void operator()(MediaMeta *meta) const { zuqmeta_destroy(meta); }
};
using MetaPtr = std::unique_ptr<MediaMeta, MetaDeleter>;

// Grows meta's child array when it is full and appends child. 0 on success,
// -1 (nothing appended, child still the caller's) when the array cannot grow.
int append_child(MediaMeta *meta, MediaMeta *child)
{
    if (meta->children_count >= meta->children_capacity) {
        const size_t capacity = meta->children_capacity
                                    ? meta->children_capacity * 2
                                    : ZUQMETA_FIRST_CHILDREN_CAPACITY;
        void *grown = av_realloc_array(meta->children, capacity, sizeof(*meta->children));
        if (!grown)
            return -1;
        meta->children = static_cast<MediaMeta **>(grown);
        meta->children_capacity = capacity;
    }
    meta->children[meta->children_count++] = child;
    return 0;
}

void drop_children(MediaMeta *meta)
{
    for (size_t i = 0; i < meta->children_count; i++)
        zuqmeta_destroy(meta->children[i]);
    meta->children_count = 0;
}

const char *media_type_name(AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return "video";
    case AVMEDIA_TYPE_AUDIO:
        return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
        return "timedtext";
    default:
        return "unknown";
    }
}

// Audio of a codec with a fixed sample size has its rate from the samples;
// everything else carries the stream's own bit rate.
int64_t stream_bit_rate(const AVCodecParameters *par)
{
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        const int bits_per_sample = av_get_bits_per_sample(par->codec_id);
        if (bits_per_sample > 0)
            return int64_t(par->sample_rate) * par->ch_layout.nb_channels * bits_per_sample;
    }
    return par->bit_rate;
}

void set_string_if(MediaMeta *meta, const char *name, const char *value)
{
    if (value)
        zuqmeta_set_string_l(meta, name, value);
}

void set_ratio_if(MediaMeta *meta, const char *num_name, const char *den_name, AVRational r)
{
    if (r.num > 0 && r.den > 0) {
        zuqmeta_set_int64_l(meta, num_name, r.num);
        zuqmeta_set_int64_l(meta, den_name, r.den);
    }
}

// The codec keys: name, then profile, long name, level and pixel format,
// which need a known profile and a decoder for the codec.
void fill_codec(MediaMeta *meta, const AVCodecParameters *par)
{
    set_string_if(meta, "codec_name", avcodec_get_name(par->codec_id));
    if (par->profile == FF_PROFILE_UNKNOWN)
        return;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return;
    zuqmeta_set_int64_l(meta, "codec_profile_id", par->profile);
    set_string_if(meta, "codec_profile", av_get_profile_name(codec, par->profile));
    set_string_if(meta, "codec_long_name", codec->long_name);
    zuqmeta_set_int64_l(meta, "codec_level", par->level);
    // format holds a sample format for audio; only a video's is a pixel
    // format, and a number read as the wrong kind would name the wrong one.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->format != AV_PIX_FMT_NONE)
        set_string_if(meta, "codec_pixel_format",
                      av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
}

void fill_video(MediaMeta *meta, const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    if (par->width > 0)
        zuqmeta_set_int64_l(meta, "width", par->width);
    if (par->height > 0)
        zuqmeta_set_int64_l(meta, "height", par->height);
    if (st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0) {
        zuqmeta_set_int64_l(meta, "sar_num", par->sample_aspect_ratio.num);
        zuqmeta_set_int64_l(meta, "sar_den", par->sample_aspect_ratio.den);
    }
    set_ratio_if(meta, "fps_num", "fps_den", st->avg_frame_rate);
    set_ratio_if(meta, "tbr_num", "tbr_den", st->r_frame_rate);
}

// A layout in native order is its mask. Containers that store only a
// channel count (Matroska's PCM, for one) leave the order unspecified; those
// report the usual layout of that many channels, as the host expects a mask
// for every ordinary stream. Custom and ambisonic orders have no mask.
uint64_t channel_mask(const AVChannelLayout *layout)
{
    if (layout->order == AV_CHANNEL_ORDER_NATIVE)
        return layout->u.mask;
    if (layout->order == AV_CHANNEL_ORDER_UNSPEC && layout->nb_channels > 0) {
        AVChannelLayout guess;
        av_channel_layout_default(&guess, layout->nb_channels);
        return guess.order == AV_CHANNEL_ORDER_NATIVE ? guess.u.mask : 0;
    }
    return 0;
}

void fill_audio(MediaMeta *meta, const AVCodecParameters *par)
{
    if (par->sample_rate)
        zuqmeta_set_int64_l(meta, "sample_rate", par->sample_rate);
    const uint64_t mask = channel_mask(&par->ch_layout);
    if (mask)
        zuqmeta_set_int64_l(meta, "channel_layout", int64_t(mask));
}

void fill_stream(MediaMeta *meta, const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    zuqmeta_set_string_l(meta, "type", media_type_name(par->codec_type));
    fill_codec(meta, par);
    const int64_t bit_rate = stream_bit_rate(par);
    if (bit_rate > 0)
        zuqmeta_set_int64_l(meta, "bitrate", bit_rate);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO)
        fill_video(meta, st);
    else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
        fill_audio(meta, par);
    const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    if (lang)
        set_string_if(meta, "language", lang->value);
}

}  // namespace

extern "C" MediaMeta *zuqmeta_create(void)
{
    MediaMeta *meta = static_cast<MediaMeta *>(calloc(1, sizeof(MediaMeta)));
    if (!meta)
        return nullptr;
    meta->mutex = SDL_CreateMutex();
    if (!meta->mutex) {
        free(meta);
        return nullptr;
    }
    return meta;
}

extern "C" void zuqmeta_reset(MediaMeta *meta)
{
    if (meta)
        av_dict_free(&meta->dict);
}

extern "C" void zuqmeta_destroy(MediaMeta *meta)
{
    if (!meta)
        return;
    av_dict_free(&meta->dict);
    for (size_t i = 0; i < meta->children_count; i++)
        zuqmeta_destroy(meta->children[i]);
    av_freep(&meta->children);
    SDL_DestroyMutexP(&meta->mutex);
    free(meta);
}

extern "C" void zuqmeta_destroy_p(MediaMeta **meta)
{
    if (!meta)
        return;
    zuqmeta_destroy(*meta);
    *meta = nullptr;
}

extern "C" void zuqmeta_lock(MediaMeta *meta)
{
    if (meta && meta->mutex)
        SDL_LockMutex(meta->mutex);
}

extern "C" void zuqmeta_unlock(MediaMeta *meta)
{
    if (meta && meta->mutex)
        SDL_UnlockMutex(meta->mutex);
}

extern "C" void zuqmeta_append_child_l(MediaMeta *meta, MediaMeta *child)
{
    if (!meta || !child)
        return;
    if (append_child(meta, child) < 0)
        ALOGE("zuqmeta_append_child_l: no memory for child %zu\n", meta->children_count);
}

extern "C" void zuqmeta_set_int64_l(MediaMeta *meta, const char *name, int64_t value)
{
    if (meta && name)
        av_dict_set_int(&meta->dict, name, value, 0);
}

extern "C" void zuqmeta_set_string_l(MediaMeta *meta, const char *name, const char *value)
{
    if (meta && name)
        av_dict_set(&meta->dict, name, value, 0);
}

extern "C" const char *zuqmeta_get_string_l(MediaMeta *meta, const char *name)
{
    if (!meta || !meta->dict || !name)
        return nullptr;
    const AVDictionaryEntry *entry = av_dict_get(meta->dict, name, nullptr, 0);
    return entry ? entry->value : nullptr;
}

extern "C" int64_t zuqmeta_get_int64_l(MediaMeta *meta, const char *name, int64_t dflt)
{
    const char *text = zuqmeta_get_string_l(meta, name);
    return text ? atoll(text) : dflt;
}

extern "C" size_t zuqmeta_get_children_count_l(MediaMeta *meta)
{
    if (!meta || !meta->children)
        return 0;
    return meta->children_count;
}

extern "C" MediaMeta *zuqmeta_get_child_l(MediaMeta *meta, size_t index)
{
    if (index >= zuqmeta_get_children_count_l(meta))
        return nullptr;
    return meta->children[index];
}

extern "C" void zuqmeta_set_avformat_context_l(MediaMeta *meta, AVFormatContext *ic)
{
    if (!meta || !ic)
        return;

    // The fill describes one container: children from an earlier fill (a
    // player reused after a stop or reset, whose zuqmeta_reset keeps them)
    // go first, so the tree never holds stale streams before the new ones.
    drop_children(meta);

    if (ic->iformat && ic->iformat->name)
        zuqmeta_set_string_l(meta, "format", ic->iformat->name);
    if (ic->duration != AV_NOPTS_VALUE)
        zuqmeta_set_int64_l(meta, "duration_us", ic->duration);
    if (ic->start_time != AV_NOPTS_VALUE)
        zuqmeta_set_int64_l(meta, "start_us", ic->start_time);
    if (ic->bit_rate)
        zuqmeta_set_int64_l(meta, "bitrate", ic->bit_rate);

    for (unsigned int i = 0; i < ic->nb_streams; i++) {
        const AVStream *st = ic->streams[i];
        if (!st || !st->codecpar)
            continue;
        MetaPtr child(zuqmeta_create());
        if (!child) {
            ALOGE("zuqmeta_set_avformat_context_l: no memory for stream %u\n", i);
            continue;
        }
        fill_stream(child.get(), st);
        if (append_child(meta, child.get()) < 0) {
            ALOGE("zuqmeta_set_avformat_context_l: no memory for stream %u\n", i);
            continue;
        }
        child.release();
    }
}
