#include "platform/sdl_image_convert.h"

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// Result for a pair of formats that no fast converter covers.
constexpr int kNotCovered = -1;

bool is_i420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

}  // namespace

extern "C" int zuq_image_convert(int width, int height,
                                 int dst_format, uint8_t *const dst[], const int dst_linesize[],
                                 int src_format, const uint8_t *const src[], const int src_linesize[])
{
    if (!dst || !dst_linesize || !src || !src_linesize || !is_i420(src_format))
        return kNotCovered;
    if (!dst[0] || !src[0] || !src[1] || !src[2])
        return kNotCovered;
    switch (dst_format) {
    case AV_PIX_FMT_RGB565LE:
        return libyuv::I420ToRGB565(src[0], src_linesize[0], src[1], src_linesize[1], src[2], src_linesize[2],
                                    dst[0], dst_linesize[0], width, height);
    case AV_PIX_FMT_RGB0:
        // libyuv names formats by the order of a little-endian 32-bit word:
        // its "ABGR" is R, G, B, A in memory, the layout of rgb0.
        return libyuv::I420ToABGR(src[0], src_linesize[0], src[1], src_linesize[1], src[2], src_linesize[2],
                                  dst[0], dst_linesize[0], width, height);
    default:
        return kNotCovered;
    }
}
