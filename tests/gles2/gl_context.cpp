/*
 * Sets up an offscreen GL ES 2 context and turns what was drawn into pixels a test can check. The
 * constructor ends in resize(), which binds the context to its first surface, so drawing can start
 * once ok() holds. Tests then draw, call read() for a copy of the picture, and pass that copy to
 * at() or alpha_at().
 */
#include "gl_context.h"

#include <EGL/eglext.h>

namespace kxgl {

GlContext::GlContext()
{
    // The display stays initialised for the life of the process: the tests
    // share it, and terminating it would end every other context on it.
    display_ = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, &major, &minor))
        return;
    // With an alpha channel, so that a picture drawn with alpha 0 shows.
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                 EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(display_, attributes, &config_, 1, &count) || count < 1)
        return;
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config_, EGL_NO_CONTEXT, context_attributes);
    // Without a first surface nothing is current, so the context is dropped and ok() reports
    // false.
    if (context_ != EGL_NO_CONTEXT && !resize(16, 16)) {
        eglDestroyContext(display_, context_);
        context_ = EGL_NO_CONTEXT;
    }
}

GlContext::~GlContext()
{
    if (display_ == EGL_NO_DISPLAY)
        return;
    // EGL defers destroying whatever is still current, so unbinding comes first.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != EGL_NO_SURFACE)
        eglDestroySurface(display_, surface_);
    if (context_ != EGL_NO_CONTEXT)
        eglDestroyContext(display_, context_);
    eglReleaseThread();
}

bool GlContext::resize(int width, int height)
{
    const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display_, config_, attributes);
    if (surface == EGL_NO_SURFACE || !eglMakeCurrent(display_, surface, surface, context_))
        return false;
    // The old surface goes only after the new one is current, so the context is never left without
    // one.
    if (surface_ != EGL_NO_SURFACE)
        eglDestroySurface(display_, surface_);
    surface_ = surface;
    width_ = width;
    height_ = height;
    glViewport(0, 0, width, height);
    return true;
}

std::vector<uint8_t> GlContext::read() const
{
    std::vector<uint8_t> pixels((size_t)width_ * height_ * 4);
    // RGBA rows are multiples of 4 bytes, so no padding is added and the buffer size is exact.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

Rgb GlContext::at(const std::vector<uint8_t> &pixels, int x, int y_from_top) const
{
    // Flips the row using the current size, so pixels must come from a read() since the last
    // resize(). At 16x16, x 2 in top row 0 is (15 * 16 + 2) * 4 = byte 968.
    const uint8_t *p = &pixels[((size_t)(height_ - 1 - y_from_top) * width_ + x) * 4];
    return {p[0], p[1], p[2]};
}

int GlContext::alpha_at(const std::vector<uint8_t> &pixels, int x, int y_from_top) const
{
    return pixels[((size_t)(height_ - 1 - y_from_top) * width_ + x) * 4 + 3];
}

}  // namespace kxgl
