/*
 * The MediaCodec overlay ("_AMC", kind "AndroidMediaCodecVoutOverlay"): a
 * picture that is a codec output buffer, not pixels. It takes over the
 * buffer proxy of the frame it is filled from and gives the buffer back to
 * the codec exactly once, through the native-window output that made it:
 * rendered when displayed, dropped when refilled, unreferenced or freed
 * first.
 *
 * Slots: fill_frame (decoder thread) takes the frame's proxy and clears the
 * frame's opaque, so whoever made the frame can tell that an overlay took
 * it, dropping the buffer held before unrendered; unref and free drop the
 * held buffer unrendered. All three take the output's mutex, which guards
 * the held proxy. lock and unlock are the overlay's own mutex. The
 * overlay has no pixels: planes 1, pitches 0, pixels NULL, is_private 1.
 */
#ifndef KX_PLATFORM_ANDROID_VOUT_OVERLAY_MEDIACODEC_H
#define KX_PLATFORM_ANDROID_VOUT_OVERLAY_MEDIACODEC_H

#include <stdbool.h>

#include "platform-android/vout_android_window.h"
#include "platform/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An overlay of width x height for frames of format 10001 from the
   native-window output vout, holding no proxy; NULL (nothing left
   allocated) when memory or the mutex cannot be had. The output calls it
   under its mutex. */
SDL_VoutOverlay *SDL_VoutAMediaCodec_CreateOverlay(int width, int height, SDL_Vout *vout);

/* 1 for a MediaCodec overlay, 0 for NULL or any other overlay. */
bool SDL_VoutOverlayAMediaCodec_isKindOf(SDL_VoutOverlay *overlay);

/*
 * Releases the held proxy (rendered when render is true) to the output's
 * current codec; acodec is not used. 0 (also when no proxy is held, or the
 * proxy is stale), -1 when the codec refused it or for NULL or another kind
 * of overlay. The caller holds the output's mutex (the display does).
 */
int SDL_VoutOverlayAMediaCodec_releaseFrame_l(SDL_VoutOverlay *overlay, SDL_AMediaCodec *acodec, bool render);

#ifdef __cplusplus
}
#endif

#endif
