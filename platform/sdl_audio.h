/*
 * The audio format record exchanged between the engine and an audio output,
 * its fill callback, and two helpers on sample buffers.
 */
#ifndef KX_PLATFORM_SDL_AUDIO_H
#define KX_PLATFORM_SDL_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sample formats. The low byte is the sample size in bits. */
#define AUDIO_U8     0x0008  /* unsigned 8-bit */
#define AUDIO_S16SYS 0x8010  /* signed 16-bit, native byte order */
#define AUDIO_F32    0x8120  /* 32-bit float */

/* Full volume of SDL_MixAudio. */
#define SDL_MIX_MAXVOLUME 128

/*
 * Fills buf with len bytes of sound. It must fill the whole buffer (with the
 * spec's silence when it has nothing). Called only on the output's writer
 * thread, never with a lock of the caller held; it may block briefly (the
 * engine waits for decoded audio), which delays the device.
 */
typedef void (*SDL_AudioFillCallback)(void *userdata, uint8_t *buf, int len);

/*
 * The engine fills a desired spec and passes an obtained one for the output
 * to complete. The output copies the desired spec when it opens; after that
 * the caller's records are not referenced any more.
 */
typedef struct SDL_AudioSpec {
    int32_t freq;              /* sample frames per second */
    uint16_t format;           /* AUDIO_* */
    uint8_t channels;
    uint8_t silence;           /* value of a silent byte: 0x80 for AUDIO_U8, else 0 */
    uint16_t samples;          /* sample frames per fill callback */
    uint16_t padding;          /* 0 when an output completes a spec */
    uint32_t size;             /* bytes of the device buffer */
    SDL_AudioFillCallback callback;
    void *userdata;            /* handed back to callback unchanged */
} SDL_AudioSpec;

/* Sets silence from format and size = (format's bits / 8) x channels x
   samples. NULL does nothing. */
void SDL_CalculateAudioSpec(SDL_AudioSpec *spec);

/*
 * Mixes len bytes of signed 16-bit native-order samples from src into dst:
 * each of the len / 2 samples becomes dst + src x volume / 128, clamped to
 * -32768..32767. volume is clamped to 0..SDL_MIX_MAXVOLUME; an odd last byte
 * is left alone; NULL buffers do nothing. Buffers need no alignment. This is
 * the only sample format the engine opens (AUDIO_S16SYS).
 */
void SDL_MixAudio(uint8_t *dst, const uint8_t *src, uint32_t len, int volume);

#ifdef __cplusplus
}
#endif

#endif
