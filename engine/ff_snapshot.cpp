/*
 * Frame snapshots (see ff_snapshot.h): the request and the saving of one
 * picture as a PNG file.
 *
 * The scaler and the encoder live in the request and serve every picture
 * of the same shape. The decoded size or format may change under them (an
 * HLS variant switch, a joined stream) and a new request may bring another
 * size class, so both are checked against the picture in hand each time and
 * rebuilt when they differ: a scaler made for another size would write past
 * the output buffer.
 */
#include "engine/ff_snapshot.h"

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavutil/imgutils.h"
#include "libavutil/mem.h"
#include "libavutil/rational.h"
#include "libswscale/swscale.h"
}

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/ff_error.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"

namespace {

// The display aspect ratio is reduced to terms of at most this.
constexpr int kAspectTermMax = 1048576;
// Display aspect ratios beyond these are taken as these: the fit stays in
// range for any sample aspect ratio a stream may carry.
constexpr float kMinSourceAspect = 1.0f / 16;
constexpr float kMaxSourceAspect = 16.0f;
// The smallest fitted side, pixels.
constexpr int kMinFittedSide = 2;
// The path buffer: the longest path and its NUL.
constexpr size_t kPathSize = FFP_SNAPSHOT_MAX_PATH + 1;
// The name buffer: the longest name and its NUL.
constexpr size_t kNameSize = FFP_SNAPSHOT_MAX_NAME + 1;

const char *const kFunc = "convert_image";

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct MemFree {
    void operator()(uint8_t *p) const { av_free(p); }
};

void refuse(FFPlayer *ffp)
{
    ffp_post_msg_args(ffp, FFP_MSG_FRAME_IMAGE_STATE, 0, FFP_ERR_FAILED);
}

// A fitted side: within [kMinFittedSide, limit] and even.
int fit_side(int value, int limit)
{
    return std::max(kMinFittedSide, std::min(value, limit)) & ~1;
}

// The display aspect ratio of the video decoder's pictures: the codec
// context's size and sample aspect ratio, or the frame's size when that
// gives no ratio.
float source_aspect(const AVCodecContext *avctx, int width, int height)
{
    int num = 0, den = 0;
    av_reduce(&num, &den, static_cast<int64_t>(avctx->width) * avctx->sample_aspect_ratio.num,
              static_cast<int64_t>(avctx->height) * avctx->sample_aspect_ratio.den, kAspectTermMax);
    const float aspect = num > 0 && den > 0 ? static_cast<float>(num) / static_cast<float>(den)
                                            : static_cast<float>(width) / static_cast<float>(height);
    return std::min(kMaxSourceAspect, std::max(kMinSourceAspect, aspect));
}

// Keeps the request's size to the source's aspect ratio inside its box: the
// side that overflows shrinks. Once per request: the result stays for its
// later pictures (fitted again, a rounded size would shrink on each).
void fit_aspect(FFPlayer *ffp, FrameImageInfo *info, float source)
{
    const float requested = static_cast<float>(info->width) / static_cast<float>(info->height);
    if (static_cast<int>(source * 100) == static_cast<int>(requested * 100))
        return;
    const int t = static_cast<int>(static_cast<float>(info->width) / source);
    if (t > info->height)
        info->width = fit_side(static_cast<int>(static_cast<float>(info->height) * source), info->width);
    else
        info->height = fit_side(t, info->height);
    av_log(ffp, AV_LOG_INFO, "%s img_info->width = %d, img_info->height = %d\n", kFunc, info->width, info->height);
}

// The request's PNG encoder for its current size, made or remade.
int ensure_encoder(FFPlayer *ffp, FrameImageInfo *info, AVRational time_base)
{
    if (info->png_encoder && info->png_encoder->width == info->width && info->png_encoder->height == info->height)
        return 0;
    avcodec_free_context(&info->png_encoder);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        av_log(ffp, AV_LOG_ERROR, "%s avcodec_find_encoder failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    if (!enc) {
        av_log(ffp, AV_LOG_ERROR, "%s avcodec_alloc_context3 failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    enc->bit_rate = ffp->stat.bit_rate.load(std::memory_order_relaxed);
    enc->width = info->width;
    enc->height = info->height;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->time_base = time_base;
    if (avcodec_open2(enc, codec, nullptr) < 0) {
        av_log(ffp, AV_LOG_ERROR, "%s avcodec_open2 failed\n", kFunc);
        avcodec_free_context(&enc);
        return FFP_ERR_FAILED;
    }
    info->png_encoder = enc;
    return 0;
}

// Writes all of data to fd; false on a failed or short write.
bool write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" void ffp_set_frame_at_time(FFPlayer *ffp, const char *path, int64_t start_ms, int64_t end_ms, int num,
                                      int definition)
{
    if (!ffp)
        return;
    std::lock_guard<std::mutex> lock(ffp->img_info_mutex);
    if (!ffp->img_info) {
        ffp->img_info = static_cast<FrameImageInfo *>(av_mallocz(sizeof(FrameImageInfo)));
        if (!ffp->img_info) {
            refuse(ffp);
            return;
        }
    }
    FrameImageInfo *info = ffp->img_info;
    // The directory must leave room for "/" and the longest file name.
    const bool valid = path && strlen(path) + 1 + FFP_SNAPSHOT_MAX_NAME <= FFP_SNAPSHOT_MAX_PATH &&
                       start_ms >= 0 && num > 0 && end_ms >= 0 && end_ms >= start_ms;
    char *dir = valid ? av_strdup(path) : nullptr;
    if (!dir) {
        info->count = 0;
        refuse(ffp);
        return;
    }
    av_free(info->dir_path);
    info->dir_path = dir;
    info->start_ms = start_ms;
    info->end_ms = end_ms;
    info->num = num;
    info->count = num;
    info->fitted = 0;
    switch (definition) {
    case 2:
        info->width = FFP_SNAPSHOT_LARGE_WIDTH;
        info->height = FFP_SNAPSHOT_LARGE_HEIGHT;
        break;
    case 1:
        info->width = FFP_SNAPSHOT_MEDIUM_WIDTH;
        info->height = FFP_SNAPSHOT_MEDIUM_HEIGHT;
        break;
    default:
        info->width = FFP_SNAPSHOT_SMALL_WIDTH;
        info->height = FFP_SNAPSHOT_SMALL_HEIGHT;
        break;
    }
    // Never -1, the serial of a cursor that has seen no request.
    info->serial = info->serial == INT32_MAX ? 0 : info->serial + 1;
}

extern "C" int convert_image(FFPlayer *ffp, AVFrame *frame, int64_t pts_ms, int width, int height)
{
    FrameImageInfo *info = ffp ? ffp->img_info : nullptr;
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    AVStream *video_st = is ? is->video_st.load() : nullptr;
    if (!info || !frame || !info->dir_path || width <= 0 || height <= 0 || info->width <= 0 ||
        info->height <= 0 || !video_st || !is->video_decoder.avctx)
        return FFP_ERR_FAILED;

    if (!info->fitted) {
        fit_aspect(ffp, info, source_aspect(is->video_decoder.avctx, width, height));
        info->fitted = 1;
    }

    info->rgb_scaler = sws_getCachedContext(info->rgb_scaler, width, height, static_cast<AVPixelFormat>(frame->format),
                                            info->width, info->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                            nullptr, nullptr);
    if (!info->rgb_scaler) {
        av_log(ffp, AV_LOG_ERROR, "%s sws_getContext failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    int ret = ensure_encoder(ffp, info, video_st->time_base);
    if (ret < 0)
        return ret;

    std::unique_ptr<AVFrame, FrameFree> rgb(av_frame_alloc());
    if (!rgb) {
        av_log(ffp, AV_LOG_ERROR, "%s av_frame_alloc failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    const int size = av_image_get_buffer_size(AV_PIX_FMT_RGB24, info->width, info->height, 1);
    std::unique_ptr<uint8_t, MemFree> buffer(size > 0 ? static_cast<uint8_t *>(av_malloc(size)) : nullptr);
    if (!buffer) {
        av_log(ffp, AV_LOG_ERROR, "%s av_image_get_buffer_size failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = info->width;
    rgb->height = info->height;
    if (av_image_fill_arrays(rgb->data, rgb->linesize, buffer.get(), AV_PIX_FMT_RGB24, info->width, info->height,
                             1) < 0) {
        av_log(ffp, AV_LOG_ERROR, "%s av_image_fill_arrays failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    if (sws_scale(info->rgb_scaler, frame->data, frame->linesize, 0, height, rgb->data, rgb->linesize) < 1) {
        av_log(ffp, AV_LOG_ERROR, "%s sws_scale failed\n", kFunc);
        return FFP_ERR_FAILED;
    }

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) {
        av_log(ffp, AV_LOG_ERROR, "%s av_packet_alloc failed\n", kFunc);
        return FFP_ERR_FAILED;
    }
    if ((ret = avcodec_send_frame(info->png_encoder, rgb.get())) < 0) {
        av_log(ffp, AV_LOG_ERROR, "%s avcodec_send_frame failed\n", kFunc);
        return ret;
    }
    ret = avcodec_receive_packet(info->png_encoder, packet.get());
    // No packet: nothing saved. The count stays, so the caller keeps the
    // target and tries the next picture at or after it.
    if (ret == AVERROR(EAGAIN))
        return 0;
    if (ret < 0) {
        av_log(ffp, AV_LOG_ERROR, "%s avcodec_receive_packet failed\n", kFunc);
        return ret;
    }

    char name[kNameSize];
    snprintf(name, sizeof(name), "%" PRId64 ".png", pts_ms);
    char path[kPathSize];
    const int length = snprintf(path, sizeof(path), "%s/%s", info->dir_path, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        av_log(ffp, AV_LOG_ERROR, "%s path too long\n", kFunc);
        return FFP_ERR_FAILED;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        av_log(ffp, AV_LOG_ERROR, "%s open path = %s failed %s\n", kFunc, path, strerror(errno));
        return FFP_ERR_FAILED;
    }
    const bool written = write_all(fd, packet->data, static_cast<size_t>(packet->size));
    const int write_errno = errno;
    if (close(fd) != 0 || !written) {
        av_log(ffp, AV_LOG_ERROR, "%s write path = %s failed %s\n", kFunc, path,
               strerror(written ? errno : write_errno));
        unlink(path);  // no truncated picture is left behind
        return FFP_ERR_FAILED;
    }

    info->count--;
    char *text = av_strdup(name);
    ffp_post_msg_obj(ffp, FFP_MSG_FRAME_IMAGE_STATE, static_cast<int>(pts_ms), info->count <= 0 ? 1 : 0, text,
                     text ? av_free : nullptr);
    return 0;
}

extern "C" void ffp_snapshot_release(FFPlayer *ffp)
{
    if (!ffp)
        return;
    std::lock_guard<std::mutex> lock(ffp->img_info_mutex);
    FrameImageInfo *info = ffp->img_info;
    if (!info)
        return;
    sws_freeContext(info->rgb_scaler);
    avcodec_free_context(&info->png_encoder);
    av_freep(&info->dir_path);
    av_freep(&ffp->img_info);
}
