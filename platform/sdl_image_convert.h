/*
 * Fast picture conversion for the common cases, ahead of the framework's
 * general scaler.
 */
#ifndef KX_PLATFORM_SDL_IMAGE_CONVERT_H
#define KX_PLATFORM_SDL_IMAGE_CONVERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Converts a width x height picture from src_format to dst_format (both
 * framework pixel formats, AV_PIX_FMT_*) when a fast converter covers the
 * pair: yuv420p or yuvj420p into rgb565le or into rgb0 (bytes R, G, B, A in
 * memory), with libyuv. Reads source planes 0..2 and writes destination
 * plane 0. yuv420p converts as limited-range BT.601 (libyuv I420ToRGB565,
 * I420ToABGR), yuvj420p as full-range BT.601 (J420ToRGB565, J420ToABGR).
 * Result: libyuv's (0 on success, negative on bad arguments), or -1 for a
 * pair it does not cover, which the caller then hands to the scaler.
 * Any thread; never blocks.
 */
int zuq_image_convert(int width, int height,
                      int dst_format, uint8_t *const dst[], const int dst_linesize[],
                      int src_format, const uint8_t *const src[], const int src_linesize[]);

/*
 * The same for a source whose range and matrix the frame tells: full_range
 * 1 for samples spanning 0..255, matrix an SDL_YUV_MATRIX_* code (untagged
 * converts as BT.601). Not exported.
 */
int zuq_image_convert_color(int width, int height,
                            int dst_format, uint8_t *const dst[], const int dst_linesize[],
                            int src_format, const uint8_t *const src[], const int src_linesize[],
                            int full_range, int matrix);

#ifdef __cplusplus
}
#endif

#endif
