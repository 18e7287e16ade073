/*
 * What the EGL holder does differently on a device and on a host build.
 * Exactly one file defines these: egl_seam_android.cpp on Android,
 * egl_seam_host.cpp elsewhere (Mesa's surfaceless platform, pbuffers in
 * place of window surfaces, frames posted to the stand-in window).
 * All are called by the holder under its owner's mutex.
 */
#ifndef KX_PLATFORM_ANDROID_EGL_SEAM_H
#define KX_PLATFORM_ANDROID_EGL_SEAM_H

#include <EGL/egl.h>
#include <android/native_window.h>

namespace zuq_egl_seam {

// An initialised display, or EGL_NO_DISPLAY. Every display opened is given
// back through close_display; a display some other holder still uses stays
// initialised until its last close.
EGLDisplay open_display();
void close_display(EGLDisplay display);

// The EGL_SURFACE_TYPE bit the config must have for window_surface.
EGLint surface_type_bit();

// The surface to draw window's pictures into. With current == EGL_NO_SURFACE
// a new surface; otherwise current when it still fits the window, or a new
// one in its place (current is then destroyed, and the caller makes the new
// one current). EGL_NO_SURFACE on failure, current left as it was.
EGLSurface window_surface(EGLDisplay display, EGLConfig config, ANativeWindow *window, EGLSurface current);

// Puts what was drawn into surface on the window. EGL_TRUE on success.
EGLBoolean swap(EGLDisplay display, EGLSurface surface, ANativeWindow *window);

}  // namespace zuq_egl_seam

#endif
