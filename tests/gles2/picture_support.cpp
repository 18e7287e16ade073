/*
 * Builds the pictures the rendering tests draw and computes the colours they expect back. One
 * table of eight bars feeds the frame builders, and overlay_from_frame passes such a frame through
 * the library's own overlay code, while PlaneOverlay skips frames and points an overlay at memory
 * it owns. Expected colours are worked out in floating point and share one clamp and rounding
 * step, so near_rgb compares plain 8-bit integers. The frame builders return null when no buffer
 * can be had, so callers check before use.
 */
#include "picture_support.h"

#include <math.h>
#include <string.h>

#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_dummy.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"

namespace kxgl {

const Bar kBars[8] = {
    {"white", 235, 128, 128}, {"yellow", 219, 16, 138}, {"cyan", 188, 154, 16}, {"green", 173, 42, 26},
    {"magenta", 78, 214, 230}, {"red", 63, 102, 240}, {"blue", 32, 240, 118}, {"black", 16, 128, 128},
};

namespace {

// Clamping comes first because exact bars can overshoot: bt709 gives the red bar 256.4 levels of
// red, which must become 255.
int to_8bit(double c)
{
    c = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
    return (int)lrint(c * 255.0);
}

// Format and size must be set before av_frame_get_buffer, which sizes the planes from them. Lines
// may be padded, so writers step by linesize, not by width.
FramePtr new_frame(AVPixelFormat format, int width, int height)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    return frame;
}

// Needs 0 <= x < width, which keeps the index in 0..7: at width 64, x = 63 gives 504 / 64 = 7.
int bar_of(int x, int width)
{
    return x * 8 / width;
}

}  // namespace

Rgb bt709(double y, double u, double v)
{
    const double yp = y - 16.0 / 255.0, up = u - 0.5, vp = v - 0.5;
    return {to_8bit(1.164 * yp + 1.793 * vp), to_8bit(1.164 * yp - 0.213 * up - 0.533 * vp),
            to_8bit(1.164 * yp + 2.112 * up)};
}

Rgb yuv_reference(int y, int u, int v, bool full_range, Matrix matrix)
{
    const double yp = full_range ? y / 255.0 : (y - 16.0) / 219.0;
    const double pb = (u - 128.0) / (full_range ? 255.0 : 224.0);
    const double pr = (v - 128.0) / (full_range ? 255.0 : 224.0);
    const double kr = matrix == Matrix::Bt601 ? 0.299 : 0.2126;
    const double kb = matrix == Matrix::Bt601 ? 0.114 : 0.0722;
    const double kg = 1.0 - kr - kb;
    const double r = yp + 2.0 * (1.0 - kr) * pr;
    const double b = yp + 2.0 * (1.0 - kb) * pb;
    // Green is solved from the luma equation Y = Kr R + Kg G + Kb B, so r and b must still be
    // unclamped here.
    const double g = (yp - kr * r - kb * b) / kg;
    return {to_8bit(r), to_8bit(g), to_8bit(b)};
}

FramePtr bars_yuv420p(int width, int height)
{
    FramePtr frame = new_frame(AV_PIX_FMT_YUV420P, width, height);
    if (!frame)
        return nullptr;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            frame->data[0][y * frame->linesize[0] + x] = (uint8_t)kBars[bar_of(x, width)].y;
    // Chroma sizes round up, so an odd width or height still gets its last chroma sample.
    for (int y = 0; y < (height + 1) / 2; y++)
        for (int x = 0; x < (width + 1) / 2; x++) {
            const Bar &bar = kBars[bar_of(2 * x, width)];
            frame->data[1][y * frame->linesize[1] + x] = (uint8_t)bar.u;
            frame->data[2][y * frame->linesize[2] + x] = (uint8_t)bar.v;
        }
    return frame;
}

namespace {

// Stores the low byte first: 940 (0x3ac) becomes 0xac, 0x03.
void put10(AVFrame *frame, int plane, int x, int y, int value)
{
    uint8_t *p = frame->data[plane] + y * frame->linesize[plane] + 2 * x;
    p[0] = (uint8_t)(value & 0xff);
    p[1] = (uint8_t)(value >> 8);
}

}  // namespace

FramePtr bars_yuv444p10le(int width, int height)
{
    FramePtr frame = new_frame(AV_PIX_FMT_YUV444P10LE, width, height);
    if (!frame)
        return nullptr;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const Bar &bar = kBars[bar_of(x, width)];
            // Limited-range levels scale by 4 from 8 to 10 bits: white 235 becomes 940, neutral
            // chroma 512.
            put10(frame.get(), 0, x, y, bar.y * 4);
            put10(frame.get(), 1, x, y, bar.u * 4);
            put10(frame.get(), 2, x, y, bar.v * 4);
        }
    return frame;
}

// Takes samples already in 10-bit units, unlike the bars, which are scaled here.
FramePtr flat_yuv444p10le(int width, int height, int y, int u, int v)
{
    FramePtr frame = new_frame(AV_PIX_FMT_YUV444P10LE, width, height);
    if (!frame)
        return nullptr;
    for (int row = 0; row < height; row++)
        for (int x = 0; x < width; x++) {
            put10(frame.get(), 0, x, row, y);
            put10(frame.get(), 1, x, row, u);
            put10(frame.get(), 2, x, row, v);
        }
    return frame;
}

OverlayPtr overlay_from_frame(uint32_t overlay_format, const AVFrame *frame)
{
    SDL_Vout *vout = SDL_VoutDummy_Create();
    if (!vout)
        return nullptr;
    SDL_VoutSetOverlayFormat(vout, overlay_format);
    OverlayPtr overlay(SDL_VoutFFmpeg_CreateOverlay(frame->width, frame->height, frame->format, vout));
    // Freed before the check, so a failed creation does not leak it; the overlay is filled and
    // used without it.
    SDL_VoutFree(vout);
    if (!overlay || SDL_VoutFillFrameYUVOverlay(overlay.get(), const_cast<AVFrame *>(frame)) != 0)
        return nullptr;
    return overlay;
}

Rgb overlay_rgb_at(const SDL_VoutOverlay *overlay, int x, int y)
{
    const uint8_t *line = overlay->pixels[0] + (size_t)y * overlay->pitches[0];
    switch (overlay->format) {
    case SDL_FCC_RV16: {
        const int p = line[2 * x] | line[2 * x + 1] << 8;
        return {(int)lrint(((p >> 11) & 31) * 255.0 / 31.0), (int)lrint(((p >> 5) & 63) * 255.0 / 63.0),
                (int)lrint((p & 31) * 255.0 / 31.0)};
    }
    case SDL_FCC_RV24:
        return {line[3 * x], line[3 * x + 1], line[3 * x + 2]};
    case SDL_FCC_RV32:
        return {line[4 * x], line[4 * x + 1], line[4 * x + 2]};
    default:
        return {-1, -1, -1};
    }
}

// The overlay keeps raw pointers into planes_, so the inner vectors must not be resized later.
// Moving the object keeps those buffers in place. lines needs an entry for each pitch, and a pitch
// must fit in 16 bits.
PlaneOverlay::PlaneOverlay(uint32_t format, int width, int height, const std::vector<int> &pitches,
                           const std::vector<int> &lines)
    : overlay_(SDL_VoutOverlayAlloc(0))
{
    overlay_->w = width;
    overlay_->h = height;
    overlay_->format = format;
    overlay_->planes = (int)pitches.size();
    planes_.resize(pitches.size());
    for (size_t i = 0; i < pitches.size(); i++) {
        planes_[i].assign((size_t)pitches[i] * lines[i], 0);
        overlay_->pitches[i] = (uint16_t)pitches[i];
        overlay_->pixels[i] = planes_[i].data();
    }
}

// Covers pitch times lines, so the padding is overwritten too.
void PlaneOverlay::fill(int i, uint8_t value)
{
    memset(planes_[i].data(), value, planes_[i].size());
}

::testing::AssertionResult near_rgb(const Rgb &got, const Rgb &want, int tolerance)
{
    if (abs(got.r - want.r) <= tolerance && abs(got.g - want.g) <= tolerance && abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << "), want ("
                                         << want.r << ", " << want.g << ", " << want.b << ") +-" << tolerance;
}

}  // namespace kxgl
