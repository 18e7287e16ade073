// The EGL seam on a device: the default display, whose loader counts
// initialise and terminate itself, and real window surfaces, which follow
// the window's buffer geometry by themselves.

#if defined(__ANDROID__)

#include "platform-android/egl_seam.h"

namespace zuq_egl_seam {

EGLDisplay open_display()
{
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY)
        return EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor))
        return EGL_NO_DISPLAY;
    return display;
}

void close_display(EGLDisplay display)
{
    if (display != EGL_NO_DISPLAY)
        eglTerminate(display);
}

EGLint surface_type_bit()
{
    return EGL_WINDOW_BIT;
}

EGLSurface window_surface(EGLDisplay display, EGLConfig config, ANativeWindow *window, EGLSurface current)
{
    if (current != EGL_NO_SURFACE)
        return current;
    return eglCreateWindowSurface(display, config, window, nullptr);
}

EGLBoolean swap(EGLDisplay display, EGLSurface surface, ANativeWindow *)
{
    return eglSwapBuffers(display, surface);
}

}  // namespace zuq_egl_seam

#endif
