/*
 * The EGL holder: binds an OpenGL ES 2 context to one native window for the
 * native-window video output and draws overlays into it with the GLES2
 * renderer (platform/gles2/zuq_gles2.h).
 *
 * The first display on a window sets EGL up (display, config, window
 * surface, client-version-2 context); later displays on the same window
 * reuse it. The holder keeps one renderer, made again when the overlay
 * format changes, sizes the window's buffers to the picture, and makes the
 * context current only for the length of one display, so the next display
 * may come from any thread.
 *
 * Concurrency: the holder has no lock. Its owner (the video output) calls
 * every function under its own mutex, which keeps displays, window changes
 * and teardown apart.
 *
 * What differs between a device and a host build (which display, which
 * surface type, how a window surface is made and how a frame reaches the
 * window) sits behind the seam of egl_seam.h; everything here is common.
 */
#ifndef KX_PLATFORM_ANDROID_EGL_HOLDER_H
#define KX_PLATFORM_ANDROID_EGL_HOLDER_H

#include <EGL/egl.h>
#include <android/native_window.h>

#include "platform/sdl_object_kind.h"
#include "platform/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The renderer cell: holds the current renderer (or NULL). Allocated with
   the holder, separately from it. */
typedef struct ZUQ_EGL_Opaque ZUQ_EGL_Opaque;

/*
 * Every field is the owner's, touched only under its mutex. The EGL
 * handles are either all set (set up) or all empty (torn down): a failed
 * set-up keeps none of them.
 */
typedef struct ZUQ_EGL {
    const SDL_ObjectKind *kind;  /* the "EGL" record; immutable */
    ZUQ_EGL_Opaque *opaque;      /* renderer cell; immutable */

    /* The window the holder is bound to. Borrowed: the owner holds the
       window's reference and keeps it alive while it is bound. */
    ANativeWindow *window;

    EGLDisplay display;
    EGLSurface surface;
    EGLContext context;
    EGLConfig config;  /* the config of surface and context, for remaking the surface */

    /* The surface size, as last queried. */
    EGLint width;
    EGLint height;
} ZUQ_EGL;

/* An empty holder: no renderer, nothing bound. NULL (nothing left) when
   memory runs out. */
ZUQ_EGL *ZUQ_EGL_create(void);

/*
 * Tears EGL down when it is set up: frees the renderer (its GL objects go
 * with the context), makes nothing current, destroys context and surface,
 * lets go of the display and releases the thread's EGL state. The window
 * stays bound, so the next display on it sets EGL up again. Does nothing on
 * a holder that is not set up, or NULL.
 */
void ZUQ_EGL_terminate(ZUQ_EGL *egl);

/* Tears down when a renderer exists. */
void ZUQ_EGL_releaseWindow(ZUQ_EGL *egl);

/* Tears down and frees the holder; NULL does nothing. */
void ZUQ_EGL_free(ZUQ_EGL *egl);
/* Frees *egl and sets it to NULL; NULL-safe both ways. */
void ZUQ_EGL_freep(ZUQ_EGL **egl);

/*
 * Draws overlay into window and posts it: 1 when it was drawn and swapped,
 * else 0. A NULL window tears down and unbinds; another window than the
 * bound one tears down and sets up on it. The window's buffers take the
 * overlay's size. Every EGL or GL failure gives 0 and shows nothing; the
 * next display tries again (a failed make-current tears down, so that one
 * sets everything up anew). An overlay no renderer draws (_AMC) gives 0.
 * Lines go to the log with libkxsdl's tag; of a run of displays that fail,
 * only the first one's are written, until a display draws again.
 */
int ZUQ_EGL_display(ZUQ_EGL *egl, ANativeWindow *window, SDL_VoutOverlay *overlay);

#ifdef __cplusplus
}
#endif

#endif
