// The EGL holder: set-up, per-display drawing and teardown. Platform
// differences are behind egl_seam.h.

#include "platform-android/egl_holder.h"

#include <stdlib.h>
#include <string.h>

#include "platform-android/egl_seam.h"
#include "platform/gles2/internal.h"
#include "platform/gles2/zuq_gles2.h"


struct ZUQ_EGL_Opaque {
    ZUQ_GLES2_Renderer *renderer;  // made in and tied to the holder's context
    // The last display that tried to draw failed: the lines of the next ones
    // are held back until one draws again.
    bool failing;
};

namespace {

const SDL_ObjectKind kEglKind = {"EGL"};

bool is_set_up(const ZUQ_EGL *egl)
{
    return egl->window && egl->display != EGL_NO_DISPLAY && egl->surface != EGL_NO_SURFACE &&
           egl->context != EGL_NO_CONTEXT;
}

void release_current(EGLDisplay display)
{
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
}

// Sets EGL up on the bound window. On failure everything made here is
// destroyed and the holder keeps no handle, so the next display starts over.
bool set_up(ZUQ_EGL *egl)
{
    EGLDisplay display = zuq_egl_seam::open_display();
    if (display == EGL_NO_DISPLAY) {
        ZUQ_GLES2_LOGE("%s: no EGL display (0x%x)", __func__, eglGetError());
        return false;
    }
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    const EGLint config_attributes[] = {
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
        EGL_SURFACE_TYPE, zuq_egl_seam::surface_type_bit(),
        EGL_BLUE_SIZE, 8,
        EGL_GREEN_SIZE, 8,
        EGL_RED_SIZE, 8,
        EGL_NONE,
    };
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    EGLint native_format = 0;
    const char *failed = nullptr;
    if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) {
        failed = "eglChooseConfig";  // a display without a matching config cannot draw either
    } else if (!eglGetConfigAttrib(display, config, EGL_NATIVE_VISUAL_ID, &native_format)) {
        failed = "eglGetConfigAttrib(EGL_NATIVE_VISUAL_ID)";
    } else if (ANativeWindow_setBuffersGeometry(egl->window, 0, 0, native_format) < 0) {
        failed = "ANativeWindow_setBuffersGeometry";
    } else if ((surface = zuq_egl_seam::window_surface(display, config, egl->window, EGL_NO_SURFACE)) ==
               EGL_NO_SURFACE) {
        failed = "window surface";
    } else if ((context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes)) == EGL_NO_CONTEXT) {
        failed = "eglCreateContext";
    } else if (!eglMakeCurrent(display, surface, surface, context)) {
        failed = "eglMakeCurrent";
    }
    if (failed) {
        ZUQ_GLES2_LOGE("%s: %s failed (0x%x)", __func__, failed, eglGetError());
        release_current(display);
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
        if (surface != EGL_NO_SURFACE)
            eglDestroySurface(display, surface);
        zuq_egl_seam::close_display(display);
        return false;
    }
    ZUQ_GLES2_Renderer_setupGLES();
    egl->display = display;
    egl->surface = surface;
    egl->context = context;
    egl->config = config;
    return true;
}

// A renderer for the overlay's format, made in the current context.
ZUQ_GLES2_Renderer *renderer_for(ZUQ_EGL *egl, SDL_VoutOverlay *overlay)
{
    ZUQ_GLES2_Renderer *&renderer = egl->opaque->renderer;
    if (ZUQ_GLES2_Renderer_isFormat(renderer, overlay->format))
        return renderer;
    if (renderer) {
        ZUQ_GLES2_Renderer_reset(renderer);
        ZUQ_GLES2_Renderer_freeP(&renderer);
    }
    renderer = ZUQ_GLES2_Renderer_create(overlay);
    if (!renderer)
        return nullptr;
    if (!ZUQ_GLES2_Renderer_use(renderer)) {
        ZUQ_GLES2_Renderer_reset(renderer);
        ZUQ_GLES2_Renderer_freeP(&renderer);
        return nullptr;
    }
    return renderer;
}

// Queries the surface size into the holder, after letting the surface
// follow the window's buffer geometry (a device's window surface does so by
// itself; elsewhere the seam may put a new surface in its place). False when
// no surface can be had for the window.
bool query_size(ZUQ_EGL *egl)
{
    EGLSurface surface = zuq_egl_seam::window_surface(egl->display, egl->config, egl->window, egl->surface);
    if (surface == EGL_NO_SURFACE)
        return false;
    if (surface != egl->surface) {
        egl->surface = surface;
        if (!eglMakeCurrent(egl->display, surface, surface, egl->context))
            return false;
    }
    if (!eglQuerySurface(egl->display, egl->surface, EGL_WIDTH, &egl->width))
        egl->width = 0;
    if (!eglQuerySurface(egl->display, egl->surface, EGL_HEIGHT, &egl->height))
        egl->height = 0;
    return true;
}

// Sizes the window's buffers to the picture, then draws and swaps. The
// context is current.
int draw(ZUQ_EGL *egl, SDL_VoutOverlay *overlay)
{
    ZUQ_GLES2_Renderer *renderer = renderer_for(egl, overlay);
    if (!renderer)
        return 0;

    if (!query_size(egl))
        return 0;
    if (egl->width != overlay->w || egl->height != overlay->h) {
        const int32_t format = ANativeWindow_getFormat(egl->window);
        if (ANativeWindow_setBuffersGeometry(egl->window, overlay->w, overlay->h, format) < 0) {
            ZUQ_GLES2_LOGE("%s: ANativeWindow_setBuffersGeometry(%d, %d, %d) failed", __func__, overlay->w, overlay->h,
                     format);
            return 0;
        }
        if (!query_size(egl) || egl->width == 0 || egl->height == 0)
            return 0;
    }

    glViewport(0, 0, egl->width, egl->height);
    ZUQ_GLES2_checkError("glViewport");
    if (!ZUQ_GLES2_Renderer_renderOverlay(renderer, overlay))
        return 0;
    return zuq_egl_seam::swap(egl->display, egl->surface, egl->window) ? 1 : 0;
}

// Makes the context current on window, setting EGL up first when it is not
// set up on that window, and draws.
int set_up_and_draw(ZUQ_EGL *egl, ANativeWindow *window, SDL_VoutOverlay *overlay)
{
    if (window == egl->window && is_set_up(egl)) {
        if (!eglMakeCurrent(egl->display, egl->surface, egl->surface, egl->context)) {
            // The handles are dead (a lost context, a destroyed surface):
            // keeping them would fail every display from now on.
            ZUQ_GLES2_LOGE("%s: eglMakeCurrent failed (0x%x), tearing down", "ZUQ_EGL_display", eglGetError());
            ZUQ_EGL_terminate(egl);
            return 0;
        }
    } else {
        ZUQ_EGL_terminate(egl);
        egl->window = window;
        if (!set_up(egl))
            return 0;
    }

    const int ret = draw(egl, overlay);
    release_current(egl->display);
    return ret;
}

}  // namespace

extern "C" ZUQ_EGL *ZUQ_EGL_create(void)
{
    ZUQ_EGL *egl = static_cast<ZUQ_EGL *>(calloc(1, sizeof(ZUQ_EGL)));
    if (!egl)
        return nullptr;
    egl->opaque = static_cast<ZUQ_EGL_Opaque *>(calloc(1, sizeof(ZUQ_EGL_Opaque)));
    if (!egl->opaque) {
        free(egl);
        return nullptr;
    }
    egl->kind = &kEglKind;
    return egl;
}

extern "C" void ZUQ_EGL_terminate(ZUQ_EGL *egl)
{
    if (!egl || !is_set_up(egl))
        return;
    if (egl->opaque)
        ZUQ_GLES2_Renderer_freeP(&egl->opaque->renderer);
    eglMakeCurrent(egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(egl->display, egl->context);
    eglDestroySurface(egl->display, egl->surface);
    zuq_egl_seam::close_display(egl->display);
    eglReleaseThread();
    egl->display = EGL_NO_DISPLAY;
    egl->surface = EGL_NO_SURFACE;
    egl->context = EGL_NO_CONTEXT;
    egl->config = nullptr;
}

extern "C" void ZUQ_EGL_releaseWindow(ZUQ_EGL *egl)
{
    if (egl && egl->opaque && egl->opaque->renderer)
        ZUQ_EGL_terminate(egl);
}

extern "C" void ZUQ_EGL_free(ZUQ_EGL *egl)
{
    if (!egl)
        return;
    ZUQ_EGL_terminate(egl);
    free(egl->opaque);
    memset(egl, 0, sizeof(*egl));
    free(egl);
}

extern "C" void ZUQ_EGL_freep(ZUQ_EGL **egl)
{
    if (!egl)
        return;
    ZUQ_EGL_free(*egl);
    *egl = nullptr;
}

extern "C" int ZUQ_EGL_display(ZUQ_EGL *egl, ANativeWindow *window, SDL_VoutOverlay *overlay)
{
    if (!egl || !egl->opaque)
        return 0;
    if (!window) {
        ZUQ_EGL_terminate(egl);
        egl->window = nullptr;
        return 0;
    }
    if (!overlay)
        return 0;

    // A failure that repeats on every frame (a renderer that cannot be made,
    // a set-up that keeps failing) is told by the first display only.
    zuq_gles2::QuietLog quiet(egl->opaque->failing);
    const int ret = set_up_and_draw(egl, window, overlay);
    egl->opaque->failing = ret == 0;
    return ret;
}
