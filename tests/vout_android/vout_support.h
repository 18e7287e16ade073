/*
 * Helpers of the native-window output's tests: owners for windows, outputs
 * and posted frames, and a frame of format 10001 carrying a proxy.
 */
#pragma once

#include <gtest/gtest.h>
#include <standin_native_window.h>

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform-android/vout_android_internal.h"
#include "platform-android/vout_android_window.h"
#include "platform/sdl_vout.h"

namespace kxvout {

struct WindowDeleter {
    void operator()(ANativeWindow *w) const { ANativeWindow_release(w); }
};
using WindowPtr = std::unique_ptr<ANativeWindow, WindowDeleter>;

struct VoutDeleter {
    void operator()(SDL_Vout *v) const { SDL_VoutFree(v); }
};
using VoutPtr = std::unique_ptr<SDL_Vout, VoutDeleter>;

// The last frame posted to a window, freed with it.
struct Posted : StandinWindowFrame {
    explicit Posted(ANativeWindow *window) : StandinWindowFrame()
    {
        ok = standin_native_window_last_frame(window, this) == 0;
    }
    ~Posted() { standin_native_window_frame_clear(this); }
    Posted(const Posted &) = delete;
    Posted &operator=(const Posted &) = delete;
    bool ok;
};

inline NativeWindowVoutOpaque *state(SDL_Vout *vout)
{
    return static_cast<NativeWindowVoutOpaque *>(vout->opaque);
}

// A frame of format 10001 whose opaque is proxy, of width x height.
inline AVFrame *codec_frame(SDL_AMediaCodecBufferProxy *proxy, int width = 64, int height = 32)
{
    AVFrame *frame = av_frame_alloc();
    frame->format = SDL_FRAME_FORMAT_MEDIACODEC;
    frame->width = width;
    frame->height = height;
    frame->opaque = proxy;
    return frame;
}

// Buffer info of a codec output buffer, or of a fake frame.
inline SDL_AMediaCodecBufferInfo info(int64_t pts_us, uint32_t flags = 0)
{
    SDL_AMediaCodecBufferInfo i{};
    i.size = 100;
    i.presentation_time_us = pts_us;
    i.flags = flags;
    return i;
}

}  // namespace kxvout
