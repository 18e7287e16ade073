/*
 * Derives the byte figures of an audio spec and adds one 16-bit sample buffer onto another in
 * place at a chosen volume.
 */
#include "platform/sdl_audio.h"

#include <string.h>

#include <algorithm>

extern "C" void SDL_CalculateAudioSpec(SDL_AudioSpec *spec)
{
    if (!spec)
        return;
    spec->silence = spec->format == AUDIO_U8 ? 0x80 : 0x00;
    // AUDIO_S16SYS is 0x8010, whose low byte 16 gives 2 bytes per sample; with 2 channels and 1024
    // samples, size becomes 4096.
    const uint32_t bytes_per_sample = (spec->format & 0xFF) / 8u;
    spec->size = bytes_per_sample * spec->channels * spec->samples;
}

extern "C" void SDL_MixAudio(uint8_t *dst, const uint8_t *src, uint32_t len, int volume)
{
    if (!dst || !src || len < 2)
        return;
    volume = std::clamp(volume, 0, SDL_MIX_MAXVOLUME);
    if (volume == 0)
        return;

    // Samples are loaded and stored through memcpy: the engine's buffers are
    // byte buffers with no promise of 2-byte alignment.
    const uint32_t samples = len / 2;
    for (uint32_t i = 0; i < samples; i++) {
        int16_t d;
        int16_t s;
        memcpy(&d, dst + 2 * i, sizeof(d));
        memcpy(&s, src + 2 * i, sizeof(s));
        // The sum needs 32 bits: with d 30000, s 10000 and volume 64 it is 35000, which the clamp
        // turns into 32767.
        int32_t mixed = (int32_t)d + (int32_t)s * volume / SDL_MIX_MAXVOLUME;
        mixed = std::clamp<int32_t>(mixed, INT16_MIN, INT16_MAX);
        d = (int16_t)mixed;
        memcpy(dst + 2 * i, &d, sizeof(d));
    }
}
