/*
 * The MediaCodec overlay.
 *
 * Locks: the overlay's own mutex only behind its lock and unlock slots. The
 * held proxy is the output's mutex's: fill, unref and free take it,
 * releaseFrame_l's caller (the display) holds it already. So a fill on the
 * decoder thread and a display on the refresh thread never see a proxy
 * half exchanged, whatever the engine locks around them.
 */
#include "platform-android/vout_overlay_mediacodec.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/sdl_fourcc.h"
#include "platform/sdl_mutex.h"

namespace {

const SDL_ObjectKind kMediaCodecOverlayKind = {"AndroidMediaCodecVoutOverlay"};

/* Private state, in the overlay's block. */
struct MediaCodecOverlayOpaque {
    SDL_Mutex *mutex;  // behind lock and unlock; immutable
    SDL_Vout *vout;    // the output that made the overlay, owner of the proxies; immutable
    SDL_AMediaCodecBufferProxy *proxy;  // held buffer, or NULL; guarded by vout's mutex
};

MediaCodecOverlayOpaque *state_of(SDL_VoutOverlay *overlay)
{
    return overlay && overlay->kind == &kMediaCodecOverlayKind
               ? static_cast<MediaCodecOverlayOpaque *>(overlay->opaque)
               : nullptr;
}

// No pixels in memory: the arrays stay 0 and NULL.
void describe(SDL_VoutOverlay *overlay, int width, int height)
{
    overlay->w = width;
    overlay->h = height;
    overlay->format = SDL_FCC__AMC;
    overlay->kind = &kMediaCodecOverlayKind;
    overlay->is_private = 1;
    overlay->pixels[0] = overlay->pixels[1] = nullptr;
    overlay->pitches[0] = overlay->pitches[1] = 0;
}

// Drops the held buffer unrendered and holds next instead.
void exchange_proxy(MediaCodecOverlayOpaque *opaque, SDL_AMediaCodecBufferProxy *next)
{
    SDL_LockMutex(opaque->vout->mutex);
    SDL_VoutAndroid_releaseBufferProxyP_l(opaque->vout, &opaque->proxy, false);
    opaque->proxy = next;
    SDL_UnlockMutex(opaque->vout->mutex);
}

void func_free(SDL_VoutOverlay *overlay)
{
    MediaCodecOverlayOpaque *opaque = state_of(overlay);
    if (!opaque)
        return;
    exchange_proxy(opaque, nullptr);
    SDL_DestroyMutexP(&opaque->mutex);
    memset(overlay, 0, sizeof(*overlay));
    free(overlay);  // state, pitches and pixels live in its block
}

int func_lock(SDL_VoutOverlay *overlay)
{
    return SDL_LockMutex(static_cast<MediaCodecOverlayOpaque *>(overlay->opaque)->mutex);
}

int func_unlock(SDL_VoutOverlay *overlay)
{
    return SDL_UnlockMutex(static_cast<MediaCodecOverlayOpaque *>(overlay->opaque)->mutex);
}

void func_unref(SDL_VoutOverlay *overlay)
{
    if (MediaCodecOverlayOpaque *opaque = state_of(overlay))
        exchange_proxy(opaque, nullptr);
}

int func_fill_frame(SDL_VoutOverlay *overlay, AVFrame *frame)
{
    MediaCodecOverlayOpaque *opaque = state_of(overlay);
    if (!opaque || !frame)
        return -1;
    // A picture replaced before it was shown gives its buffer back
    // unrendered. From here the overlay owns the frame's proxy; the frame no
    // longer carries it.
    exchange_proxy(opaque, static_cast<SDL_AMediaCodecBufferProxy *>(frame->opaque));
    frame->opaque = nullptr;
    describe(overlay, frame->width, frame->height);
    overlay->planes = 1;
    return 0;
}

}  // namespace

extern "C" SDL_VoutOverlay *SDL_VoutAMediaCodec_CreateOverlay(int width, int height, SDL_Vout *vout)
{
    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(sizeof(MediaCodecOverlayOpaque));
    if (!overlay)
        return nullptr;
    MediaCodecOverlayOpaque *opaque = static_cast<MediaCodecOverlayOpaque *>(overlay->opaque);
    opaque->mutex = SDL_CreateMutex();
    if (!opaque->mutex) {
        free(overlay);
        return nullptr;
    }
    opaque->vout = vout;
    describe(overlay, width, height);
    overlay->planes = 0;
    overlay->free = func_free;
    overlay->lock = func_lock;
    overlay->unlock = func_unlock;
    overlay->unref = func_unref;
    overlay->fill_frame = func_fill_frame;
    return overlay;
}

extern "C" bool SDL_VoutOverlayAMediaCodec_isKindOf(SDL_VoutOverlay *overlay)
{
    return state_of(overlay) != nullptr;
}

extern "C" int SDL_VoutOverlayAMediaCodec_releaseFrame_l(SDL_VoutOverlay *overlay, SDL_AMediaCodec *acodec,
                                                         bool render)
{
    MediaCodecOverlayOpaque *opaque = state_of(overlay);
    if (!opaque)
        return -1;
    return SDL_VoutAndroid_releaseBufferProxyP_l(opaque->vout, &opaque->proxy, render);
}
