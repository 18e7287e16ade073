/*
 * The default Android audio output: plays the engine's sound through a Java
 * AudioTrack in streaming mode (android_audiotrack.h).
 *
 * Its writer thread "ff_aout_android" pulls 256 bytes per turn from the fill
 * callback and writes them into the track, whose blocking write paces it at
 * the device's rate. Pause, flush, volume and rate requests are flags that
 * the writer applies on its next turn; after open every Java call on the
 * track is made on that thread. The output has no latency slot: the engine's
 * default latency stands in for it.
 */
#ifndef KX_PLATFORM_ANDROID_AOUT_ANDROID_AUDIOTRACK_H
#define KX_PLATFORM_ANDROID_AOUT_ANDROID_AUDIOTRACK_H

#include <jni.h>
#include <stdbool.h>

#include "platform/sdl_aout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A closed output; NULL when memory or a lock cannot be had. */
SDL_Aout *SDL_AoutAndroid_CreateForAudioTrack(void);
/* Whether aout was made by SDL_AoutAndroid_CreateForAudioTrack; false for NULL. */
bool SDL_AoutAndroid_IsObjectOfAudioTrack(SDL_Aout *aout);
/* Nothing to set up: kept for callers that initialise every output. */
void SDL_Init_AoutAndroid(JNIEnv *env);

#ifdef __cplusplus
}
#endif

#endif
