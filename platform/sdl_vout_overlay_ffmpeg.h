/*
 * The framework-frame overlay: an SDL_VoutOverlay that holds the picture of
 * a decoded AVFrame in the overlay format its output asks for.
 *
 * When the frame already has the wanted layout (I420 or YV12 from yuv420p or
 * yuvj420p, I4AL from yuv444p10le) the overlay takes a reference to the
 * frame's buffers and copies nothing. Otherwise it converts the frame into a
 * buffer of its own, allocated at the first conversion and reused by every
 * later one: libyuv for yuv420p into RV16 and RV32, the framework's scaler
 * for everything else.
 *
 * Each fill also says what the picture's samples mean (full_range and
 * color_matrix, from the frame's format, range and colour space), and the
 * conversions read the frame by them: a YUV overlay keeps the frame's range
 * and matrix, an RGB one is made with them (BT.601 when untagged).
 *
 * Pitches are 16-bit: an overlay whose line sizes would not fit is never
 * made, and a frame is taken by reference only when each line size it
 * brings fits too; otherwise it is converted.
 */
#ifndef KX_PLATFORM_SDL_VOUT_OVERLAY_FFMPEG_H
#define KX_PLATFORM_SDL_VOUT_OVERLAY_FFMPEG_H

#include "platform/sdl_object_kind.h"
#include "platform/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Makes an overlay of width x height for frames of frame_format (a framework
 * pixel format), in the output's overlay_format: one of I420, YV12, RV16,
 * RV24, RV32, I4AL, or _ES2, which becomes I4AL for yuv444p10le frames and
 * YV12 for any other. Pitches are final on return; the plane pointers stay
 * NULL until the first fill.
 * NULL for a NULL output, another overlay format, a size that is not
 * positive or whose line sizes exceed 65535 bytes, or when memory or the
 * overlay's mutex cannot be had (nothing is left allocated).
 *
 * The overlay's fill_frame slot gives 0, or -1 for a missing frame, a frame
 * whose size differs from the overlay's, a frame whose planes or line sizes
 * do not match its format, a failed reference, allocation or conversion; the
 * overlay's planes then stay those of its previous fill. It has no unref
 * slot.
 */
SDL_VoutOverlay *SDL_VoutFFmpeg_CreateOverlay(int width, int height, int frame_format, SDL_Vout *vout);

/* The kind record of these overlays ("FFmpegVoutOverlay"); compare an
   overlay's kind with this pointer. */
const SDL_ObjectKind *SDL_VoutFFmpeg_OverlayKind(void);

#ifdef __cplusplus
}
#endif

#endif
