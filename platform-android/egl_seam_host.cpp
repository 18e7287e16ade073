// The EGL seam on a host build, on Mesa: no display server, so the
// surfaceless platform display; no window surfaces there, so a pbuffer of
// the window's buffer size stands in for one; and each swap reads the
// picture back into the stand-in window's posted frames.

#if !defined(__ANDROID__)

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <standin_native_window.h>

#include <string.h>

#include <mutex>
#include <vector>

#include "platform-android/egl_seam.h"

namespace {

// Mesa does not count eglInitialize per display as Android's loader does:
// the first eglTerminate would end every holder's drawing. So the count is
// kept here and only the last close terminates.
std::mutex g_display_mutex;
EGLDisplay g_display = EGL_NO_DISPLAY;  // guarded by g_display_mutex
int g_display_users = 0;                // guarded by g_display_mutex

}  // namespace

namespace zuq_egl_seam {

EGLDisplay open_display()
{
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display_users == 0) {
        EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY)
            return EGL_NO_DISPLAY;
        EGLint major = 0, minor = 0;
        if (!eglInitialize(display, &major, &minor))
            return EGL_NO_DISPLAY;
        g_display = display;
    }
    g_display_users++;
    return g_display;
}

void close_display(EGLDisplay display)
{
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (display == EGL_NO_DISPLAY || display != g_display || g_display_users <= 0)
        return;
    if (--g_display_users == 0) {
        eglTerminate(g_display);
        g_display = EGL_NO_DISPLAY;
    }
}

EGLint surface_type_bit()
{
    return EGL_PBUFFER_BIT;
}

EGLSurface window_surface(EGLDisplay display, EGLConfig config, ANativeWindow *window, EGLSurface current)
{
    // A device's window surface takes the window's new buffer size by
    // itself; a pbuffer has a fixed size, so it is made again when the
    // window's geometry changed.
    const EGLint width = ANativeWindow_getWidth(window);
    const EGLint height = ANativeWindow_getHeight(window);
    if (width <= 0 || height <= 0)
        return EGL_NO_SURFACE;
    if (current != EGL_NO_SURFACE) {
        EGLint current_width = 0, current_height = 0;
        if (eglQuerySurface(display, current, EGL_WIDTH, &current_width) &&
            eglQuerySurface(display, current, EGL_HEIGHT, &current_height) && current_width == width &&
            current_height == height)
            return current;
    }
    const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, attributes);
    if (surface == EGL_NO_SURFACE)
        return EGL_NO_SURFACE;
    if (current != EGL_NO_SURFACE)
        eglDestroySurface(display, current);  // deferred by EGL while still current
    return surface;
}

EGLBoolean swap(EGLDisplay display, EGLSurface surface, ANativeWindow *window)
{
    EGLint width = 0, height = 0;
    if (!eglQuerySurface(display, surface, EGL_WIDTH, &width) || !eglQuerySurface(display, surface, EGL_HEIGHT, &height) ||
        width <= 0 || height <= 0)
        return EGL_FALSE;
    const size_t line = (size_t)width * 4;
    std::vector<uint8_t> pixels(line * (size_t)height);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    if (glGetError() != GL_NO_ERROR)
        return EGL_FALSE;
    // GL's first row is the bottom line; a window buffer starts at the top.
    std::vector<uint8_t> frame(pixels.size());
    for (EGLint y = 0; y < height; y++)
        memcpy(&frame[(size_t)y * line], &pixels[(size_t)(height - 1 - y) * line], line);
    if (standin_native_window_post(window, WINDOW_FORMAT_RGBA_8888, width, height, width, frame.data(), frame.size()) < 0)
        return EGL_FALSE;
    return eglSwapBuffers(display, surface);
}

}  // namespace zuq_egl_seam

#endif
