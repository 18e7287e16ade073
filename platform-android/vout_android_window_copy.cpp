/*
 * The native-window output's software path.
 *
 * A picture is copied only into a buffer of exactly the size the output
 * asked for (the overlay's, rounded up to even) and of a format the table
 * knows; anything else first asks the window for the right geometry and
 * skips that picture. The copy function is chosen by the format of the
 * buffer actually locked, so a copy never writes more than that buffer
 * holds, even when the window changed its format on the way.
 *
 * Locks: none of its own; the caller holds the output's mutex.
 */
#include "platform-android/vout_android_window_copy.h"

#include <string.h>

#include <algorithm>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "platform-android/android_log_tag.h"
#include "platform/sdl_fourcc.h"

namespace {

// Window pixel formats of the table's rows (the platform's numbers).
constexpr int32_t kHalRgba8888 = 1;
constexpr int32_t kHalRgbx8888 = 2;
constexpr int32_t kHalRgb565 = 4;
constexpr int32_t kHalBgra8888 = 5;
constexpr int32_t kHalYv12 = 0x32315659;

// One plane: lines lines of the source into the destination, each line
// min(both pitches) bytes; one block copy when the pitches are equal.
void copy_plane(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int lines)
{
    if (lines <= 0)
        return;
    if (dst_pitch == src_pitch)
        memcpy(dst, src, static_cast<size_t>(src_pitch) * static_cast<size_t>(lines));
    else
        av_image_copy_plane(dst, dst_pitch, src, src_pitch, std::min(dst_pitch, src_pitch), lines);
}

// One-plane overlays of format into buffers of bytes_per_pixel.
int copy_packed(ANativeWindow_Buffer *out, const SDL_VoutOverlay *overlay, uint32_t format, int bytes_per_pixel)
{
    if (overlay->format != format || overlay->planes < 1 || !overlay->pixels[0])
        return -1;
    const int dst_pitch = out->stride * bytes_per_pixel;
    const int lines = std::min(overlay->h, out->height);
    copy_plane(static_cast<uint8_t *>(out->bits), dst_pitch, overlay->pixels[0], overlay->pitches[0], lines);
    return 0;
}

int copy_rgb32(ANativeWindow_Buffer *out, const SDL_VoutOverlay *overlay)
{
    return copy_packed(out, overlay, SDL_FCC_RV32, 4);
}

int copy_rgb565(ANativeWindow_Buffer *out, const SDL_VoutOverlay *overlay)
{
    return copy_packed(out, overlay, SDL_FCC_RV16, 2);
}

/*
 * The window's YV12 layout: Y (stride x height), then V and U, each with
 * lines of stride / 2 rounded up to 16 bytes and height / 2 lines. The
 * overlay holds V in plane 1 and U in plane 2 as well. An odd picture height
 * still has its last chroma line copied (the buffer's height is even, so it
 * has room).
 */
int copy_yv12(ANativeWindow_Buffer *out, const SDL_VoutOverlay *overlay)
{
    if (overlay->format != SDL_FCC_YV12 || overlay->planes < 3)
        return -1;
    for (int i = 0; i < 3; i++)
        if (!overlay->pixels[i])
            return -1;
    const int y_pitch = out->stride;
    const int c_pitch = (out->stride / 2 + 15) & ~15;
    uint8_t *y = static_cast<uint8_t *>(out->bits);
    uint8_t *v = y + static_cast<size_t>(y_pitch) * static_cast<size_t>(out->height);
    uint8_t *u = v + static_cast<size_t>(c_pitch) * static_cast<size_t>(out->height) / 2;
    const int lines = std::min(overlay->h, out->height);
    const int c_lines = std::min((lines + 1) / 2, out->height / 2);
    copy_plane(y, y_pitch, overlay->pixels[0], overlay->pitches[0], lines);
    copy_plane(v, c_pitch, overlay->pixels[1], overlay->pitches[1], c_lines);
    copy_plane(u, c_pitch, overlay->pixels[2], overlay->pitches[2], c_lines);
    return 0;
}

// Searched from the top: the "YV12" row is never found, the first row has
// its key.
const NativeWindowFormatDesc kFormats[] = {
    {static_cast<uint32_t>(kHalYv12), "HAL_YV12", kHalYv12, copy_yv12},
    {SDL_FCC_YV12, "YV12", kHalYv12, copy_yv12},
    {static_cast<uint32_t>(kHalRgb565), "HAL_RGB_565", kHalRgb565, copy_rgb565},
    {SDL_FCC_RV16, "RV16", kHalRgb565, copy_rgb565},
    {static_cast<uint32_t>(kHalRgbx8888), "HAL_RGBX_8888", kHalRgbx8888, copy_rgb32},
    {static_cast<uint32_t>(kHalRgba8888), "HAL_RGBA_8888", kHalRgba8888, copy_rgb32},
    {static_cast<uint32_t>(kHalBgra8888), "HAL_BGRA_8888", kHalBgra8888, copy_rgb32},
    {SDL_FCC_RV32, "RV32", kHalRgbx8888, copy_rgb32},
};

}  // namespace

extern "C" const NativeWindowFormatDesc *native_window_get_desc(uint32_t format)
{
    for (const NativeWindowFormatDesc &desc : kFormats)
        if (desc.key == format)
            return &desc;
    return nullptr;
}

extern "C" int SDL_Android_NativeWindow_display_l(ANativeWindow *native_window, SDL_VoutOverlay *overlay)
{
    if (!native_window || !overlay || overlay->w <= 0 || overlay->h <= 0)
        return -1;

    const int32_t window_format = ANativeWindow_getFormat(native_window);
    const int buff_w = (overlay->w + 1) & ~1;
    const int buff_h = (overlay->h + 1) & ~1;

    const NativeWindowFormatDesc *overlay_desc = native_window_get_desc(overlay->format);
    if (!overlay_desc) {
        SDL_ANDROID_LOGE("%s: unknown overlay format 0x%08x", __func__, overlay->format);
        return -1;
    }
    const NativeWindowFormatDesc *window_desc = native_window_get_desc(static_cast<uint32_t>(window_format));
    if (!window_desc || window_desc->hal_format != overlay_desc->hal_format) {
        const int32_t ret = ANativeWindow_setBuffersGeometry(native_window, buff_w, buff_h, overlay_desc->hal_format);
        if (ret < 0) {
            SDL_ANDROID_LOGE("%s: ANativeWindow_setBuffersGeometry(%d, %d, 0x%x) failed: %d", __func__, buff_w,
                             buff_h, overlay_desc->hal_format, ret);
            return ret;
        }
        // A window format outside the table: the next picture meets the
        // new one.
        if (!window_desc)
            return -1;
    }

    ANativeWindow_Buffer out_buffer;
    int32_t ret = ANativeWindow_lock(native_window, &out_buffer, nullptr);
    if (ret < 0) {
        SDL_ANDROID_LOGE("%s: ANativeWindow_lock failed: %d", __func__, ret);
        return ret;
    }
    if (out_buffer.width != buff_w || out_buffer.height != buff_h) {
        // A locked buffer cannot be given back unposted.
        ANativeWindow_unlockAndPost(native_window);
        ANativeWindow_setBuffersGeometry(native_window, buff_w, buff_h, overlay_desc->hal_format);
        return -1;
    }

    const NativeWindowFormatDesc *buffer_desc = native_window_get_desc(static_cast<uint32_t>(out_buffer.format));
    const int copied = buffer_desc ? buffer_desc->render(&out_buffer, overlay) : -1;
    ret = ANativeWindow_unlockAndPost(native_window);
    if (ret < 0) {
        SDL_ANDROID_LOGE("%s: ANativeWindow_unlockAndPost failed: %d", __func__, ret);
        return ret;
    }
    return copied;
}
