/*
 * Creates and destroys an audio output object and forwards engine calls to the function slots its
 * implementation has filled. Allocation zeroes the record, so a fresh object has empty slots and
 * gives the fallback results until they are set. The forwarding functions check the object and the
 * slot first, then pass the object as the first argument and return a slot's result unchanged.
 */
#include "platform/sdl_aout.h"

#include <stdlib.h>

#include "platform/sdl_alloc.h"

extern "C" SDL_Aout *SDL_AoutAlloc(size_t opaque_size)
{
    void *opaque = nullptr;
    SDL_Aout *aout = static_cast<SDL_Aout *>(sdl::alloc_with_private(sizeof(SDL_Aout), opaque_size, &opaque));
    if (!aout)
        return nullptr;
    aout->mutex = SDL_CreateMutex();
    if (!aout->mutex) {
        // Plain free is enough here: there is no mutex yet, and the private bytes lie in the same
        // block as the record.
        free(aout);
        return nullptr;
    }
    aout->opaque = opaque;
    return aout;
}

extern "C" void SDL_AoutFreeInternal(SDL_Aout *aout)
{
    if (!aout)
        return;
    // The mutex goes first because its pointer lives inside the block freed next. opaque points
    // into that block too and must not be freed on its own.
    SDL_DestroyMutexP(&aout->mutex);
    free(aout);
}

extern "C" int SDL_AoutOpenAudio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    if (!aout || !desired || !aout->open_audio)
        return -1;
    return aout->open_audio(aout, desired, obtained);
}

extern "C" void SDL_AoutPauseAudio(SDL_Aout *aout, int pause_on)
{
    if (aout && aout->pause_audio)
        aout->pause_audio(aout, pause_on);
}

extern "C" void SDL_AoutFlushAudio(SDL_Aout *aout)
{
    if (aout && aout->flush_audio)
        aout->flush_audio(aout);
}

extern "C" void SDL_AoutSetStereoVolume(SDL_Aout *aout, float left_volume, float right_volume)
{
    if (aout && aout->set_stereo_volume)
        aout->set_stereo_volume(aout, left_volume, right_volume);
}

extern "C" void SDL_AoutCloseAudio(SDL_Aout *aout)
{
    if (aout && aout->close_audio)
        aout->close_audio(aout);
}

extern "C" double SDL_AoutGetLatencySeconds(SDL_Aout *aout)
{
    if (!aout)
        return 0.0;
    if (aout->get_latency_seconds)
        return aout->get_latency_seconds(aout);
    return aout->default_latency_seconds;
}

extern "C" void SDL_AoutSetDefaultLatencySeconds(SDL_Aout *aout, double latency)
{
    if (!aout)
        return;
    // The slot runs before the store, so inside it default_latency_seconds still holds the old
    // value, and the store replaces whatever the slot writes there.
    if (aout->set_default_latency_seconds)
        aout->set_default_latency_seconds(aout, latency);
    aout->default_latency_seconds = latency;
}

extern "C" void SDL_AoutSetPlaybackRate(SDL_Aout *aout, float playback_rate)
{
    if (aout && aout->set_playback_rate)
        aout->set_playback_rate(aout, playback_rate);
}

extern "C" void SDL_AoutSetPlaybackVolume(SDL_Aout *aout, float playback_volume)
{
    if (aout && aout->set_playback_volume)
        aout->set_playback_volume(aout, playback_volume);
}

extern "C" int SDL_AoutGetAudioPerSecondCallBacks(SDL_Aout *aout)
{
    if (aout && aout->get_audio_persecond_callbacks)
        return aout->get_audio_persecond_callbacks(aout);
    return SDL_AOUT_DEFAULT_PERSECOND_CALLBACKS;
}

extern "C" int SDL_AoutGetAudioSessionId(SDL_Aout *aout)
{
    if (aout && aout->get_audio_session_id)
        return aout->get_audio_session_id(aout);
    return 0;
}

extern "C" void SDL_AoutFree(SDL_Aout *aout)
{
    if (!aout)
        return;
    // The slot takes over the whole teardown, so aout is not touched afterwards. It may end with
    // SDL_AoutFreeInternal but not with SDL_AoutFree, which would call it again.
    if (aout->free)
        aout->free(aout);
    else
        SDL_AoutFreeInternal(aout);
}

extern "C" void SDL_AoutFreeP(SDL_Aout **paout)
{
    if (!paout)
        return;
    SDL_AoutFree(*paout);
    *paout = nullptr;
}
