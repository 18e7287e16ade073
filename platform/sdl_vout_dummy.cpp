#include "platform/sdl_vout_dummy.h"

#include <string.h>

namespace {

// The dummy keeps no state of its own; one byte stands for it so that every
// output has private state.
constexpr size_t kDummyStateSize = 1;

int dummy_display_overlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    // Taken so that a display serialises with the output's other users
    // exactly as a real output's would.
    SDL_LockMutex(vout->mutex);
    SDL_UnlockMutex(vout->mutex);
    return 0;
}

void dummy_free(SDL_Vout *vout)
{
    if (!vout)
        return;
    SDL_DestroyMutexP(&vout->mutex);
    memset(vout, 0, sizeof(*vout));
    SDL_VoutFreeInternal(vout);
}

}  // namespace

extern "C" SDL_Vout *SDL_VoutDummy_Create(void)
{
    SDL_Vout *vout = SDL_VoutAlloc(kDummyStateSize);
    if (!vout)
        return nullptr;
    vout->kind = nullptr;
    vout->free = dummy_free;
    vout->display_overlay = dummy_display_overlay;
    return vout;
}
