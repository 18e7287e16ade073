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
 * pair: yuv420p or yuvj420p into rgb565le (libyuv I420ToRGB565) or into rgb0
 * (libyuv I420ToABGR, whose bytes in memory are R, G, B, A). Reads source
 * planes 0..2 and writes destination plane 0.
 * Result: libyuv's (0 on success, negative on bad arguments), or -1 for a
 * pair it does not cover, which the caller then hands to the scaler.
 * Any thread; never blocks.
 */
int zuq_image_convert(int width, int height,
                      int dst_format, uint8_t *const dst[], const int dst_linesize[],
                      int src_format, const uint8_t *const src[], const int src_linesize[]);

#ifdef __cplusplus
}
#endif

#endif
