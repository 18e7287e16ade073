/*
 * The native-window output's software path: overlays copied into locked
 * window buffers, through a table of the window formats it can write.
 */
#ifndef KX_PLATFORM_ANDROID_VOUT_ANDROID_WINDOW_COPY_H
#define KX_PLATFORM_ANDROID_VOUT_ANDROID_WINDOW_COPY_H

#include <stdint.h>

#include <android/native_window.h>

#include "platform/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A row of the window format table: an overlay format code or a window
 * pixel format number (key), the window format to ask for, and the
 * function that copies an overlay of the matching layout into a locked
 * buffer of that window format: 0, or -1 for an overlay of another format
 * or without pixels yet.
 */
typedef struct NativeWindowFormatDesc {
    uint32_t key;
    const char *name;
    int32_t hal_format;
    int (*render)(ANativeWindow_Buffer *native_buffer, const SDL_VoutOverlay *overlay);
} NativeWindowFormatDesc;

/* The first row whose key is format, or NULL. */
const NativeWindowFormatDesc *native_window_get_desc(uint32_t format);

/*
 * Copies overlay into the window's next buffer and posts it; the caller
 * holds the output's mutex. 0 when the picture was posted; -1 (or the
 * window's negative error) when it was not: a NULL window or overlay, an
 * empty size, an overlay format outside the table, or a window whose format
 * or size first has to change (the geometry is asked for, and the next
 * picture is drawn).
 */
int SDL_Android_NativeWindow_display_l(ANativeWindow *native_window, SDL_VoutOverlay *overlay);

#ifdef __cplusplus
}
#endif

#endif
