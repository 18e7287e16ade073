/*
 * Four-character codes of overlay formats.
 *
 * A code is an unsigned 32-bit value holding its first character in the
 * lowest byte, whatever the byte order of the host: "I420" is 'I' | '4' << 8 |
 * '2' << 16 | '0' << 24 = 0x30323449.
 */
#ifndef KX_PLATFORM_SDL_FOURCC_H
#define KX_PLATFORM_SDL_FOURCC_H

#include <stdint.h>

#define SDL_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | \
     ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* Three planes Y, U, V; chroma halved both ways; 8-bit samples. */
#define SDL_FCC_I420 SDL_FOURCC('I', '4', '2', '0')
/* Three planes Y, V, U (V first); otherwise as I420. */
#define SDL_FCC_YV12 SDL_FOURCC('Y', 'V', '1', '2')
/* One plane of 16-bit RGB 5-6-5 pixels. */
#define SDL_FCC_RV16 SDL_FOURCC('R', 'V', '1', '6')
/* One plane of 24-bit pixels, bytes R, G, B. */
#define SDL_FCC_RV24 SDL_FOURCC('R', 'V', '2', '4')
/* One plane of 32-bit pixels, bytes R, G, B and an ignored fourth byte. */
#define SDL_FCC_RV32 SDL_FOURCC('R', 'V', '3', '2')
/* Three planes Y, U, V, full chroma; 16-bit little-endian samples of 10 bits. */
#define SDL_FCC_I4AL SDL_FOURCC('I', '4', 'A', 'L')
/* Not a layout: as an output's overlay format it asks for OpenGL ES 2 rendering. */
#define SDL_FCC__GLES2 SDL_FOURCC('_', 'E', 'S', '2')
/* The picture is a MediaCodec output buffer, not pixels in memory. */
#define SDL_FCC__AMC SDL_FOURCC('_', 'A', 'M', 'C')

#endif
