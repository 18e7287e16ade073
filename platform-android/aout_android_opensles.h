/*
 * The second Android audio output: plays through OpenSL ES with an Android
 * simple buffer queue of 255 buffers of 10 ms.
 *
 * The engine and the output mix are made with the object; each open makes an
 * audio player whose queue starts with 2.55 s of silence. The writer thread
 * "ff_aout_opensles" refills one buffer per turn from the fill callback and
 * is woken by the queue's callback after every played buffer; the latency is
 * the queued buffers x 10 ms. There is no playback-rate control and no
 * session id. No Java is called.
 */
#ifndef KX_PLATFORM_ANDROID_AOUT_ANDROID_OPENSLES_H
#define KX_PLATFORM_ANDROID_AOUT_ANDROID_OPENSLES_H

#include <stdbool.h>

#include "platform/sdl_aout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A closed output with its engine and output mix realized; NULL when
   memory, a lock or OpenSL ES fails (nothing is left behind). */
SDL_Aout *SDL_AoutAndroid_CreateForOpenSLES(void);
/* Whether aout was made by SDL_AoutAndroid_CreateForOpenSLES; false for NULL. */
bool SDL_AoutAndroid_IsObjectOfOpenSLES(SDL_Aout *aout);

#ifdef __cplusplus
}
#endif

#endif
