/*
 * A GL ES 2 context for renderer tests: Mesa's surfaceless display with a
 * pbuffer of the size a test asks for, current on the calling thread, and
 * the picture read back with glReadPixels (first row = bottom line).
 */
#pragma once

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <stdint.h>

#include <vector>

#include "picture_support.h"

namespace kxgl {

class GlContext {
public:
    GlContext();
    ~GlContext();
    GlContext(const GlContext &) = delete;
    GlContext &operator=(const GlContext &) = delete;

    // Whether the context is current; every other call needs it.
    bool ok() const { return context_ != EGL_NO_CONTEXT; }
    // A pbuffer of width x height in place of the current one, current,
    // with the viewport over it.
    bool resize(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }

    // The picture as RGBA rows, bottom row first.
    std::vector<uint8_t> read() const;
    // The pixel at column x of picture row y, counted from the top.
    Rgb at(const std::vector<uint8_t> &pixels, int x, int y_from_top) const;
    int alpha_at(const std::vector<uint8_t> &pixels, int x, int y_from_top) const;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLConfig config_ = nullptr;
    EGLContext context_ = EGL_NO_CONTEXT;
    EGLSurface surface_ = EGL_NO_SURFACE;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace kxgl
