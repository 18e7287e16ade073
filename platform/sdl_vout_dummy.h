/*
 * A video output that shows nothing: it makes no overlays and accepts every
 * display. For hosts without a screen.
 */
#ifndef KX_PLATFORM_SDL_VOUT_DUMMY_H
#define KX_PLATFORM_SDL_VOUT_DUMMY_H

#include "platform/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An output with no kind, no create_overlay slot and overlay_format 0; its
   display locks and unlocks the output's mutex and returns 0. NULL when
   memory or the mutex cannot be had (nothing is left allocated). */
SDL_Vout *SDL_VoutDummy_Create(void);

#ifdef __cplusplus
}
#endif

#endif
