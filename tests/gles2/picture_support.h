/*
 * Pictures for the rendering tests: colour-bar frames the test writes
 * itself, overlays made from frames by the framework-frame overlay, hand-
 * made overlays over test-owned planes, and CPU references of the
 * renderer's colours (its own BT.709 limited-range matrix, and the
 * definition for either range and matrix).
 */
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "frame_decode.h"
#include "platform/sdl_vout.h"

namespace kxgl {

using kxtest::FramePtr;

struct Rgb {
    int r, g, b;
};

// The renderer's conversion on the CPU: Y' = y - 16/255, U' = u - 0.5,
// V' = v - 0.5 (each normalised to 0..1), times the BT.709 matrix, clamped
// and rounded to 8 bits.
Rgb bt709(double y, double u, double v);
inline Rgb bt709_8bit(int y, int u, int v)
{
    return bt709(y / 255.0, u / 255.0, v / 255.0);
}
inline Rgb bt709_10bit(int y, int u, int v)
{
    return bt709(y / 1023.0, u / 1023.0, v / 1023.0);
}

// The conversion by its definition, for 8-bit samples of either range and
// matrix: limited range has black at 16 and 219 luma and 224 chroma
// levels, full range spans 0..255; Kr, Kb = 0.299, 0.114 (BT.601) or
// 0.2126, 0.0722 (BT.709). Clamped and rounded to 8 bits.
enum class Matrix { Bt601, Bt709 };
Rgb yuv_reference(int y, int u, int v, bool full_range, Matrix matrix);

// Eight full-strength BT.709 limited-range bars, left to right: white,
// yellow, cyan, green, magenta, red, blue, black.
struct Bar {
    const char *name;
    int y, u, v;
};
extern const Bar kBars[8];

// A yuv420p frame of width x height with the eight bars side by side (the
// width a multiple of 16, so bars cover whole chroma samples).
FramePtr bars_yuv420p(int width, int height);
// The same bars in yuv444p10le (samples scaled to 10 bits).
FramePtr bars_yuv444p10le(int width, int height);
// A yuv444p10le frame of one colour.
FramePtr flat_yuv444p10le(int width, int height, int y, int u, int v);

struct OverlayDeleter {
    void operator()(SDL_VoutOverlay *o) const { SDL_VoutFreeYUVOverlay(o); }
};
using OverlayPtr = std::unique_ptr<SDL_VoutOverlay, OverlayDeleter>;

// A framework-frame overlay in overlay_format filled from frame; NULL when
// either step fails.
OverlayPtr overlay_from_frame(uint32_t overlay_format, const AVFrame *frame);

// The colour an RGB overlay (RV16, RV24, RV32) holds at (x, y), 5-6-5
// widened as GL widens it.
Rgb overlay_rgb_at(const SDL_VoutOverlay *overlay, int x, int y);

// An overlay over planes the test writes: format, size, and the pitch of
// each plane with the number of lines it has.
class PlaneOverlay {
public:
    PlaneOverlay(uint32_t format, int width, int height, const std::vector<int> &pitches,
                 const std::vector<int> &lines);
    SDL_VoutOverlay *get() const { return overlay_.get(); }
    uint8_t *plane(int i) { return planes_[i].data(); }
    int pitch(int i) const { return overlay_->pitches[i]; }
    // Every byte of plane i set to value.
    void fill(int i, uint8_t value);

private:
    std::vector<std::vector<uint8_t>> planes_;
    OverlayPtr overlay_;
};

// Whether every channel of got is within tolerance of want.
::testing::AssertionResult near_rgb(const Rgb &got, const Rgb &want, int tolerance = 3);

}  // namespace kxgl
