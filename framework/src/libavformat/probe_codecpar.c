/*
 * Codec contexts described from a stream's configuration record alone: the
 * H.264 and HEVC parameter sets, the AAC AudioSpecificConfig. Nothing is
 * decoded and no decoder is opened, so a container whose header carries
 * these records can be described without reading a packet.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#include <limits.h>
#include <string.h>

#include "libavutil/channel_layout.h"
#include "libavutil/imgutils.h"
#include "libavutil/internal.h"
#include "libavutil/log.h"
#include "libavutil/mathematics.h"
#include "libavutil/pixfmt.h"

#include "libavcodec/avcodec.h"
#include "libavcodec/h264_parse.h"
#include "libavcodec/h264_ps.h"
#include "libavcodec/hevc_parse.h"
#include "libavcodec/hevc_ps.h"
#include "libavcodec/hevc_sei.h"
#include "libavcodec/mpeg4audio.h"

#include "avformat.h"

/* Largest width and height either function accepts. */
#define MAX_DIMENSION 32768
/* Highest core sample rate an AAC configuration may announce. */
#define MAX_AAC_SAMPLE_RATE 96000

/*
 * A context for the decoder of par's codec, holding par's values and a
 * private copy of its extradata followed by AV_INPUT_BUFFER_PADDING_SIZE
 * zero bytes. The container's own facts (codec tag, bit rate, ...) stay, so
 * that filling the stream from the context later loses none of them.
 */
static AVCodecContext *context_for(const AVCodecParameters *par)
{
    const AVCodec *codec;
    AVCodecContext *avctx;

    if (!par || !par->extradata || par->extradata_size <= 0)
        return NULL;
    codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return NULL;
    avctx = avcodec_alloc_context3(codec);
    if (!avctx)
        return NULL;
    if (avcodec_parameters_to_context(avctx, par) < 0)
        avcodec_free_context(&avctx);
    return avctx;
}

/* The picture format the H.264 decoder would give for sps, as far as the
 * parameter set tells it (the decoder picks from the same choices). */
static enum AVPixelFormat h264_pix_fmt(const SPS *sps)
{
    static const struct {
        int depth;
        enum AVPixelFormat yuv420, yuv422, yuv444, gbr;
    } formats[] = {
        {  8, AV_PIX_FMT_YUV420P,   AV_PIX_FMT_YUV422P,   AV_PIX_FMT_YUV444P,   AV_PIX_FMT_GBRP   },
        {  9, AV_PIX_FMT_YUV420P9,  AV_PIX_FMT_YUV422P9,  AV_PIX_FMT_YUV444P9,  AV_PIX_FMT_GBRP9  },
        { 10, AV_PIX_FMT_YUV420P10, AV_PIX_FMT_YUV422P10, AV_PIX_FMT_YUV444P10, AV_PIX_FMT_GBRP10 },
        { 12, AV_PIX_FMT_YUV420P12, AV_PIX_FMT_YUV422P12, AV_PIX_FMT_YUV444P12, AV_PIX_FMT_GBRP12 },
        { 14, AV_PIX_FMT_YUV420P14, AV_PIX_FMT_YUV422P14, AV_PIX_FMT_YUV444P14, AV_PIX_FMT_GBRP14 },
    };

    /* full_range is -1 when the SPS does not say; JPEG formats exist for 8 bits only. */
    const int full_range = sps->full_range == 1 && sps->bit_depth_luma == 8;

    for (int i = 0; i < FF_ARRAY_ELEMS(formats); i++) {
        if (formats[i].depth != sps->bit_depth_luma)
            continue;
        if (sps->chroma_format_idc == 3 && sps->colorspace == AVCOL_SPC_RGB)
            return formats[i].gbr;
        if (sps->chroma_format_idc == 3)
            return full_range ? AV_PIX_FMT_YUVJ444P : formats[i].yuv444;
        if (sps->chroma_format_idc == 2)
            return full_range ? AV_PIX_FMT_YUVJ422P : formats[i].yuv422;
        return full_range ? AV_PIX_FMT_YUVJ420P : formats[i].yuv420;
    }
    return AV_PIX_FMT_YUV420P;
}

/* The data of a parameter set, NULL when it is missing or empty. */
static const void *buffer_data(const AVBufferRef *buf)
{
    return buf && buf->data && buf->size > 0 ? buf->data : NULL;
}

/* The parameter set of the lowest id present in list, NULL when there is
 * none or it is empty. */
static const void *first_set(AVBufferRef *const *list, int count)
{
    for (int i = 0; i < count; i++)
        if (list[i])
            return buffer_data(list[i]);
    return NULL;
}

/* Fills avctx from the first picture parameter set of its avcC or Annex B
 * extradata and the sequence parameter set it names; 0 or a negative code. */
static int describe_h264(AVCodecContext *avctx)
{
    H264ParamSets ps;
    const PPS *pps;
    const SPS *sps;
    int is_avc = 0, nal_length_size = 0, ret;

    memset(&ps, 0, sizeof(ps));
    ret = ff_h264_decode_extradata(avctx->extradata, avctx->extradata_size, &ps,
                                   &is_avc, &nal_length_size, 0, avctx);
    if (ret < 0)
        goto end;
    pps = first_set(ps.pps_list, MAX_PPS_COUNT);
    sps = pps && pps->sps_id < MAX_SPS_COUNT ? buffer_data(ps.sps_list[pps->sps_id]) : NULL;
    if (!sps) {
        ret = AVERROR_INVALIDDATA;
        goto end;
    }

    avctx->width  = 16 * sps->mb_width  - sps->crop_left - sps->crop_right;
    avctx->height = 16 * sps->mb_height - sps->crop_top  - sps->crop_bottom;
    avctx->profile = sps->profile_idc;
    avctx->level   = sps->level_idc;
    avctx->sample_aspect_ratio = sps->sar;
    avctx->pix_fmt = h264_pix_fmt(sps);
    if (sps->timing_info_present_flag && sps->num_units_in_tick && sps->time_scale) {
        avctx->time_base = (AVRational){ 1, sps->time_scale };
        avctx->ticks_per_frame = 2;
        av_reduce(&avctx->framerate.num, &avctx->framerate.den,
                  sps->time_scale, 2 * (int64_t)sps->num_units_in_tick, INT_MAX);
    } else {
        av_log(NULL, AV_LOG_ERROR, "timing_info_present_flag not set , use default timing\n");
    }
end:
    ff_h264_ps_uninit(&ps);
    return ret < 0 ? ret : 0;
}

/* The same for HEVC: what the HEVC decoder exports from its first SPS. */
static int describe_hevc(AVCodecContext *avctx)
{
    HEVCParamSets ps;
    HEVCSEI sei;
    const HEVCPPS *pps;
    const HEVCSPS *sps;
    const HEVCVPS *vps;
    const HEVCWindow *ow;
    unsigned num = 0, den = 0;
    int is_nalff = 0, nal_length_size = 0, ret;

    memset(&ps, 0, sizeof(ps));
    memset(&sei, 0, sizeof(sei));
    ret = ff_hevc_decode_extradata(avctx->extradata, avctx->extradata_size, &ps, &sei,
                                   &is_nalff, &nal_length_size, 0, 1, avctx);
    if (ret < 0)
        goto end;
    pps = first_set(ps.pps_list, HEVC_MAX_PPS_COUNT);
    sps = pps && pps->sps_id < HEVC_MAX_SPS_COUNT ? buffer_data(ps.sps_list[pps->sps_id]) : NULL;
    vps = sps && sps->vps_id < HEVC_MAX_VPS_COUNT ? buffer_data(ps.vps_list[sps->vps_id]) : NULL;
    if (!sps || !vps) {
        ret = AVERROR_INVALIDDATA;
        goto end;
    }

    ow = &sps->output_window;
    avctx->pix_fmt      = sps->pix_fmt;
    avctx->coded_width  = sps->width;
    avctx->coded_height = sps->height;
    avctx->width        = sps->width  - ow->left_offset - ow->right_offset;
    avctx->height       = sps->height - ow->top_offset  - ow->bottom_offset;
    avctx->has_b_frames = sps->temporal_layer[sps->max_sub_layers - 1].num_reorder_pics;
    avctx->profile      = sps->ptl.general_ptl.profile_idc;
    avctx->level        = sps->ptl.general_ptl.level_idc;
    avctx->sample_aspect_ratio =
        av_image_check_sar(avctx->width, avctx->height, sps->vui.sar) < 0 ?
        (AVRational){ 0, 1 } : sps->vui.sar;
    avctx->color_range = sps->vui.video_signal_type_present_flag && sps->vui.video_full_range_flag ?
                         AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (sps->vui.colour_description_present_flag) {
        avctx->color_primaries = sps->vui.colour_primaries;
        avctx->color_trc       = sps->vui.transfer_characteristic;
        avctx->colorspace      = sps->vui.matrix_coeffs;
    } else {
        avctx->color_primaries = AVCOL_PRI_UNSPECIFIED;
        avctx->color_trc       = AVCOL_TRC_UNSPECIFIED;
        avctx->colorspace      = AVCOL_SPC_UNSPECIFIED;
    }

    if (vps->vps_timing_info_present_flag) {
        num = vps->vps_num_units_in_tick;
        den = vps->vps_time_scale;
    } else if (sps->vui.vui_timing_info_present_flag) {
        num = sps->vui.vui_num_units_in_tick;
        den = sps->vui.vui_time_scale;
    } else {
        av_log(NULL, AV_LOG_ERROR, "timing_info_present_flag not set , use default timing\n");
    }
    if (num && den)
        av_reduce(&avctx->framerate.den, &avctx->framerate.num, num, den, 1 << 30);
    if (avctx->framerate.den)
        avctx->time_base = av_inv_q(av_mul_q(avctx->framerate,
                                             (AVRational){ avctx->ticks_per_frame, 1 }));
end:
    ff_hevc_ps_uninit(&ps);
    ff_hevc_reset_sei(&sei);
    return ret < 0 ? ret : 0;
}

AVCodecContext *create_video_decoder_from_codecpar(const AVCodecParameters *par)
{
    AVCodecContext *avctx = context_for(par);
    int ret;

    if (!avctx)
        return NULL;
    if (avctx->extradata_size <= 6) {
        av_log(NULL, AV_LOG_ERROR, "Wrong video extradata length\n");
        goto fail;
    }
    switch (avctx->codec_id) {
    case AV_CODEC_ID_H264:
        ret = describe_h264(avctx);
        break;
    case AV_CODEC_ID_HEVC:
        ret = describe_hevc(avctx);
        break;
    default:
        av_log(NULL, AV_LOG_ERROR, "%s: unsupport codec id = %d\n", __func__, avctx->codec_id);
        goto fail;
    }
    if (ret < 0)
        goto fail;

    av_log(NULL, AV_LOG_DEBUG, "width = %d, height = %d\n", avctx->width, avctx->height);
    av_log(NULL, AV_LOG_DEBUG, "time_base= {%d,%d}, framerate = {%d,%d}\n",
           avctx->time_base.num, avctx->time_base.den, avctx->framerate.num, avctx->framerate.den);
    avctx->codec_type = AVMEDIA_TYPE_VIDEO;
    if (avctx->width < 1 || avctx->width > MAX_DIMENSION ||
        avctx->height < 1 || avctx->height > MAX_DIMENSION) {
        av_log(NULL, AV_LOG_ERROR, "Error resolution: %dx%d\n", avctx->width, avctx->height);
        goto fail;
    }
    return avctx;
fail:
    avcodec_free_context(&avctx);
    return NULL;
}

/*
 * The frameLengthFlag of the GASpecificConfig that starts at bit `specific`
 * of the AudioSpecificConfig: set for 960-sample frames. The configuration
 * parser stops short of it; only the AAC object types carry it.
 */
static int frame_length_short(const MPEG4AudioConfig *cfg, const uint8_t *config, int size, int specific)
{
    switch (cfg->object_type) {
    case AOT_AAC_MAIN: case AOT_AAC_LC: case AOT_AAC_SSR: case AOT_AAC_LTP:
    case AOT_AAC_SCALABLE: case AOT_TWINVQ: case AOT_ER_AAC_LC: case AOT_ER_AAC_LTP:
    case AOT_ER_AAC_SCALABLE: case AOT_ER_TWINVQ: case AOT_ER_BSAC:
        break;
    default:
        return 0;
    }
    if (specific >= 8 * size)
        return 0;
    return (config[specific >> 3] >> (7 - (specific & 7))) & 1;
}

AVCodecContext *create_audio_decoder_from_codecpar(const AVCodecParameters *par)
{
    AVCodecContext *avctx = context_for(par);
    MPEG4AudioConfig cfg;
    int specific, frame_size;

    if (!avctx)
        return NULL;
    if (avctx->extradata_size < 2) {
        av_log(NULL, AV_LOG_ERROR, "Wrong audio extradata length\n");
        goto fail;
    }
    /* Only AAC carries an AudioSpecificConfig; another codec's extradata
     * read as one gives invented parameters. */
    if (avctx->codec_id != AV_CODEC_ID_AAC) {
        av_log(NULL, AV_LOG_ERROR, "%s: unsupport codec id = %d\n", __func__, avctx->codec_id);
        goto fail;
    }
    memset(&cfg, 0, sizeof(cfg));
    specific = avpriv_mpeg4audio_get_config2(&cfg, avctx->extradata, avctx->extradata_size, 1, avctx);
    if (specific < 0)
        goto fail;
    /* Channel configuration 0: the layout is in a program config element,
     * which only the decoder reads. */
    if (!cfg.chan_config) {
        av_log(NULL, AV_LOG_ERROR, "%s: channel configuration in a PCE\n", __func__);
        goto fail;
    }

    av_log(NULL, AV_LOG_DEBUG, "sample_rate = %d, channels = %d\n", cfg.sample_rate, cfg.channels);
    avctx->bits_per_coded_sample = 16;
    avctx->sample_rate = cfg.sample_rate;
    avctx->codec_type  = AVMEDIA_TYPE_AUDIO;
    avctx->sample_fmt  = AV_SAMPLE_FMT_FLTP;
    avctx->profile     = cfg.object_type - 1;   /* as the AAC decoder exports it */
    av_channel_layout_uninit(&avctx->ch_layout);
    av_channel_layout_default(&avctx->ch_layout, cfg.channels);
#if FF_API_OLD_CHANNEL_LAYOUT
FF_DISABLE_DEPRECATION_WARNINGS
    avctx->channels       = avctx->ch_layout.nb_channels;
    avctx->channel_layout = avctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ?
                            avctx->ch_layout.u.mask : 0;
FF_ENABLE_DEPRECATION_WARNINGS
#endif
    frame_size = frame_length_short(&cfg, avctx->extradata, avctx->extradata_size, specific) ? 960 : 1024;
    if (cfg.sbr == 1 && cfg.ext_sample_rate > cfg.sample_rate)
        frame_size *= 2;
    avctx->frame_size = frame_size;

    if (cfg.sample_rate < 1 || cfg.sample_rate > MAX_AAC_SAMPLE_RATE) {
        av_log(NULL, AV_LOG_ERROR, "Error sample rate: %d\n", cfg.sample_rate);
        goto fail;
    }
    avctx->time_base = (AVRational){ 1, cfg.sample_rate };
    return avctx;
fail:
    avcodec_free_context(&avctx);
    return NULL;
}
