#include "platform/sdl_image_convert.h"

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/sdl_vout.h"

namespace {

// Result for a pair of formats that no fast converter covers.
constexpr int kNotCovered = -1;

bool is_i420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// libyuv's constants for a picture of this range and matrix; BT.601 when
// untagged, as libyuv's own I420 conversions take it. The Yvu set is the
// same conversion for U and V given the other way round.
const libyuv::YuvConstants *constants_for(int full_range, int matrix, bool yvu)
{
    if (matrix == SDL_YUV_MATRIX_BT709) {
        if (full_range)
            return yvu ? &libyuv::kYvuF709Constants : &libyuv::kYuvF709Constants;
        return yvu ? &libyuv::kYvuH709Constants : &libyuv::kYuvH709Constants;
    }
    if (full_range)
        return yvu ? &libyuv::kYvuJPEGConstants : &libyuv::kYuvJPEGConstants;
    return yvu ? &libyuv::kYvuI601Constants : &libyuv::kYuvI601Constants;
}

}  // namespace

extern "C" int zuq_image_convert_color(int width, int height,
                                       int dst_format, uint8_t *const dst[], const int dst_linesize[],
                                       int src_format, const uint8_t *const src[], const int src_linesize[],
                                       int full_range, int matrix)
{
    if (!dst || !dst_linesize || !src || !src_linesize || !is_i420(src_format))
        return kNotCovered;
    if (!dst[0] || !src[0] || !src[1] || !src[2])
        return kNotCovered;
    switch (dst_format) {
    case AV_PIX_FMT_RGB565LE:
        return libyuv::I420ToRGB565Matrix(src[0], src_linesize[0], src[1], src_linesize[1], src[2], src_linesize[2],
                                          dst[0], dst_linesize[0], constants_for(full_range, matrix, false), width,
                                          height);
    case AV_PIX_FMT_RGB0:
        // libyuv names formats by the order of a little-endian 32-bit word:
        // its "ABGR" is R, G, B, A in memory, the layout of rgb0, which is
        // its ARGB with U and V exchanged (as its I420ToABGR does it).
        return libyuv::I420ToARGBMatrix(src[0], src_linesize[0], src[2], src_linesize[2], src[1], src_linesize[1],
                                        dst[0], dst_linesize[0], constants_for(full_range, matrix, true), width,
                                        height);
    default:
        return kNotCovered;
    }
}

extern "C" int zuq_image_convert(int width, int height,
                                 int dst_format, uint8_t *const dst[], const int dst_linesize[],
                                 int src_format, const uint8_t *const src[], const int src_linesize[])
{
    return zuq_image_convert_color(width, height, dst_format, dst, dst_linesize, src_format, src, src_linesize,
                                   src_format == AV_PIX_FMT_YUVJ420P, SDL_YUV_MATRIX_UNTAGGED);
}
