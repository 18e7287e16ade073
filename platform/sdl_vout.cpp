/*
 * Allocates outputs and overlays as single blocks and forwards calls through their function slots.
 * An implementation takes an object from an allocator here and fills in the slots it supports; the
 * zeroed rest count as empty. Private state shares the object's block, so one free releases it,
 * but whatever that state points to must be released by the implementation's own free slot.
 */
#include "platform/sdl_vout.h"

#include <stdlib.h>

#include "platform/sdl_alloc.h"

namespace {

// Layout of the block behind an overlay made by SDL_VoutOverlayAlloc.
struct OverlayBlock {
    SDL_VoutOverlay overlay;
    uint16_t pitches[SDL_VOUT_OVERLAY_MAX_PLANES];
    uint8_t *pixels[SDL_VOUT_OVERLAY_MAX_PLANES];
};

}  // namespace

extern "C" SDL_Vout *SDL_VoutAlloc(size_t opaque_size)
{
    void *opaque = nullptr;
    SDL_Vout *vout = static_cast<SDL_Vout *>(sdl::alloc_with_private(sizeof(SDL_Vout), opaque_size, &opaque));
    if (!vout)
        return nullptr;
    vout->mutex = SDL_CreateMutex();
    if (!vout->mutex) {
        // Plain free is enough here: no mutex exists yet and the private state lies inside the
        // block.
        free(vout);
        return nullptr;
    }
    vout->opaque = opaque;
    return vout;
}

extern "C" void SDL_VoutFreeInternal(SDL_Vout *vout)
{
    if (!vout)
        return;
    // dummy_free destroys the mutex and zeroes the output before coming here, so this call can
    // also meet a null mutex.
    SDL_DestroyMutexP(&vout->mutex);
    free(vout);
}

extern "C" SDL_VoutOverlay *SDL_VoutOverlayAlloc(size_t opaque_size)
{
    void *opaque = nullptr;
    OverlayBlock *block = static_cast<OverlayBlock *>(sdl::alloc_with_private(sizeof(OverlayBlock), opaque_size, &opaque));
    if (!block)
        return nullptr;
    // The overlay is the block's first member, so its address is the
    // block's and free(overlay) releases the whole block.
    SDL_VoutOverlay *overlay = &block->overlay;
    overlay->pitches = block->pitches;
    overlay->pixels = block->pixels;
    overlay->opaque = opaque;
    return overlay;
}

extern "C" SDL_VoutOverlay *SDL_Vout_CreateOverlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    if (!vout || !vout->create_overlay)
        return nullptr;
    return vout->create_overlay(width, height, frame_format, vout);
}

extern "C" int SDL_VoutDisplayYUVOverlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    if (!vout || !overlay || !vout->display_overlay)
        return -1;
    return vout->display_overlay(vout, overlay);
}

// The relaxed store keeps the value whole but orders no other memory, so it cannot announce that
// other fields are ready.
extern "C" int SDL_VoutSetOverlayFormat(SDL_Vout *vout, uint32_t overlay_format)
{
    if (!vout)
        return -1;
    // The display reads it on the refresh thread.
    __atomic_store_n(&vout->overlay_format, overlay_format, __ATOMIC_RELAXED);
    return 0;
}

extern "C" void SDL_VoutFree(SDL_Vout *vout)
{
    if (!vout)
        return;
    // A free slot takes over the whole release. It may finish with SDL_VoutFreeInternal, as
    // dummy_free does, but calling SDL_VoutFree with the slot still set would recurse.
    if (vout->free)
        vout->free(vout);
    else
        SDL_VoutFreeInternal(vout);
}

extern "C" void SDL_VoutFreeP(SDL_Vout **pvout)
{
    if (!pvout)
        return;
    SDL_VoutFree(*pvout);
    *pvout = nullptr;
}

extern "C" int SDL_VoutLockYUVOverlay(SDL_VoutOverlay *overlay)
{
    // A -1 from this check means no lock was taken, so it must not be paired with an unlock.
    if (!overlay || !overlay->lock)
        return -1;
    return overlay->lock(overlay);
}

extern "C" int SDL_VoutUnlockYUVOverlay(SDL_VoutOverlay *overlay)
{
    if (!overlay || !overlay->unlock)
        return -1;
    return overlay->unlock(overlay);
}

extern "C" int SDL_VoutFillFrameYUVOverlay(SDL_VoutOverlay *overlay, struct AVFrame *frame)
{
    if (!overlay || !overlay->fill_frame)
        return -1;
    return overlay->fill_frame(overlay, frame);
}

extern "C" void SDL_VoutUnrefYUVOverlay(SDL_VoutOverlay *overlay)
{
    // With an empty slot, as in the framework-frame overlay, the picture's buffer stays referenced
    // until a later fill replaces it or the overlay is freed.
    if (overlay && overlay->unref)
        overlay->unref(overlay);
}

extern "C" void SDL_VoutFreeYUVOverlay(SDL_VoutOverlay *overlay)
{
    if (!overlay)
        return;
    // The fallback releases only the block, which suits an overlay whose private state holds no
    // outside resources.
    if (overlay->free)
        overlay->free(overlay);
    else
        free(overlay);
}
