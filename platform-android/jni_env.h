/*
 * Per-thread Java environments.
 */
#ifndef KX_PLATFORM_ANDROID_JNI_ENV_H
#define KX_PLATFORM_ANDROID_JNI_ENV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Detaches the calling thread from the Java VM if it attached itself through
   this library; otherwise does nothing. Threads of SDL_CreateThreadEx call it
   when their function returns. */
void SDL_JNI_DetachThreadEnv(void);

#ifdef __cplusplus
}
#endif

#endif
