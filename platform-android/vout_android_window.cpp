/*
 * The native-window video output: creation, window changes, overlay
 * creation and display. The codec and the buffer proxies are in
 * vout_android_proxy.cpp, the software copy in vout_android_window_copy.cpp.
 *
 * Display results differ per path, and the engine does not read them: the
 * EGL path gives 1 when the picture was drawn and posted, 0 when not; the
 * software path 0 when posted, negative when not; the MediaCodec path 0, or
 * -1 when the codec refused the buffer. No window, or an empty overlay: -1.
 *
 * Locks: the output's mutex around everything here; under it the EGL holder
 * draws, the overlay's proxy is released and MediaCodec overlays are made.
 * The overlay's own lock, when the engine holds it, is taken before ours.
 */
#include "platform-android/vout_android_window.h"

#include <stdlib.h>
#include <string.h>

#include <android/native_window_jni.h>

#include "platform-android/vout_android_internal.h"
#include "platform-android/vout_android_window_copy.h"
#include "platform-android/vout_overlay_mediacodec.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"

using zuq_vout_android::state_of;
using zuq_vout_android::VoutLock;

namespace {

const SDL_ObjectKind kNativeWindowVoutKind = {"ANativeWindow_Vout"};

SDL_VoutOverlay *func_create_overlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    VoutLock lock(vout);
    if (frame_format == SDL_FRAME_FORMAT_MEDIACODEC)
        return SDL_VoutAMediaCodec_CreateOverlay(width, height, vout);
    return SDL_VoutFFmpeg_CreateOverlay(width, height, frame_format, vout);
}

void free_state(NativeWindowVoutOpaque *opaque)
{
    for (size_t i = 0; i < opaque->all_proxies.size; i++)
        free(opaque->all_proxies.elements[i]);
    SDL_PointerArray_destroy(&opaque->all_proxies);
    SDL_PointerArray_destroy(&opaque->free_proxies);
    // The holder borrows the window: it goes first.
    ZUQ_EGL_freep(&opaque->egl);
    if (opaque->native_window) {
        ANativeWindow_release(opaque->native_window);
        opaque->native_window = nullptr;
    }
    SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
}

void func_free(SDL_Vout *vout)
{
    if (!vout)
        return;
    if (NativeWindowVoutOpaque *opaque = state_of(vout))
        free_state(opaque);
    // The state lives in the output's block.
    SDL_VoutFreeInternal(vout);
}

int func_display_overlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    NativeWindowVoutOpaque *opaque = state_of(vout);
    if (!opaque)
        return -1;
    VoutLock lock(vout);
    if (!opaque->native_window || !overlay || overlay->w <= 0 || overlay->h <= 0)
        return -1;

    switch (overlay->format) {
    case SDL_FCC_I420:
    case SDL_FCC_RV24:
    case SDL_FCC_I4AL:
        // Never copied: only the renderer can show these.
        return ZUQ_EGL_display(opaque->egl, opaque->native_window, overlay);
    case SDL_FCC_YV12:
    case SDL_FCC_RV32:
    case SDL_FCC_RV16:
        if (__atomic_load_n(&vout->overlay_format, __ATOMIC_RELAXED) == SDL_FCC__GLES2)
            return ZUQ_EGL_display(opaque->egl, opaque->native_window, overlay);
        ZUQ_EGL_terminate(opaque->egl);
        return SDL_Android_NativeWindow_display_l(opaque->native_window, overlay);
    case SDL_FCC__AMC:
        // The codec renders onto the window: EGL must let go of it.
        ZUQ_EGL_terminate(opaque->egl);
        return SDL_VoutOverlayAMediaCodec_releaseFrame_l(overlay, opaque->acodec, true);
    default:
        ZUQ_EGL_terminate(opaque->egl);
        return SDL_Android_NativeWindow_display_l(opaque->native_window, overlay);
    }
}

}  // namespace

extern "C" SDL_Vout *SDL_VoutAndroid_CreateForANativeWindow(void)
{
    SDL_Vout *vout = SDL_VoutAlloc(sizeof(NativeWindowVoutOpaque));
    if (!vout)
        return nullptr;
    NativeWindowVoutOpaque *opaque = static_cast<NativeWindowVoutOpaque *>(vout->opaque);
    if (SDL_PointerArray_init(&opaque->all_proxies) < 0 || SDL_PointerArray_init(&opaque->free_proxies) < 0 ||
        !(opaque->egl = ZUQ_EGL_create())) {
        free_state(opaque);
        SDL_VoutFreeInternal(vout);
        return nullptr;
    }
    vout->kind = &kNativeWindowVoutKind;
    vout->create_overlay = func_create_overlay;
    vout->free = func_free;
    vout->display_overlay = func_display_overlay;
    return vout;
}

extern "C" SDL_Vout *SDL_VoutAndroid_CreateForAndroidSurface(void)
{
    return SDL_VoutAndroid_CreateForANativeWindow();
}

extern "C" const SDL_ObjectKind *SDL_VoutAndroid_Kind(void)
{
    return &kNativeWindowVoutKind;
}

extern "C" void SDL_VoutAndroid_SetNativeWindow(SDL_Vout *vout, ANativeWindow *native_window)
{
    NativeWindowVoutOpaque *opaque = state_of(vout);
    if (!opaque)
        return;
    VoutLock lock(vout);
    if (opaque->native_window == native_window) {
        if (!native_window)
            SDL_VoutAndroid_invalidateAllBuffers_l(vout);
        return;
    }
    ZUQ_EGL_terminate(opaque->egl);
    SDL_VoutAndroid_invalidateAllBuffers_l(vout);
    if (opaque->native_window)
        ANativeWindow_release(opaque->native_window);
    if (native_window)
        ANativeWindow_acquire(native_window);
    opaque->native_window = native_window;
}

extern "C" void SDL_VoutAndroid_SetAndroidSurface(JNIEnv *env, SDL_Vout *vout, jobject android_surface)
{
    if (!android_surface) {
        SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
        return;
    }
    ANativeWindow *native_window = ANativeWindow_fromSurface(env, android_surface);
    SDL_VoutAndroid_SetNativeWindow(vout, native_window);
    // The output took its own reference; a Surface without a window gave none.
    if (native_window)
        ANativeWindow_release(native_window);
}
