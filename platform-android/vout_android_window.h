/*
 * The native-window video output: an SDL_Vout that shows the engine's
 * pictures on an Android native window, the one behind the Java Surface the
 * host hands to the player.
 *
 * An overlay reaches the window one of three ways: drawn with OpenGL ES 2
 * through the EGL holder (I420, RV24, I4AL, and YV12, RV32, RV16 when the
 * output's overlay format is _ES2); copied into a locked window buffer (YV12,
 * RV32, RV16 otherwise); or, for a MediaCodec output buffer (_AMC), rendered
 * by the codec onto its own surface.
 *
 * The output also keeps the MediaCodec decoder's codec (one counted
 * reference) and hands out buffer proxies: each carries one codec output
 * buffer from the decoder node to the display and gives it back to the codec
 * exactly once, never to a codec generation (serial) that no longer owns it.
 * Proxies are allocated and owned by the output; the decoder node and the
 * overlays only borrow them between obtain and release.
 *
 * Concurrency: the output's mutex (SDL_Vout.mutex) serialises overlay
 * creation, display, window changes and every codec and proxy operation.
 * The refresh thread displays, the decoder node's threads obtain and release
 * proxies, the binding's thread changes the window. Functions ending in _l
 * expect the mutex held; every other function here takes it.
 */
#ifndef KX_PLATFORM_ANDROID_VOUT_ANDROID_WINDOW_H
#define KX_PLATFORM_ANDROID_VOUT_ANDROID_WINDOW_H

#include <stdbool.h>
#include <stdint.h>

#include <android/native_window.h>
#include <jni.h>

#include "platform/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SDL_AMediaCodec SDL_AMediaCodec;
typedef struct SDL_AMediaCodecBufferInfo SDL_AMediaCodecBufferInfo;
/* One codec output buffer on its way to the display; owned by the output. */
typedef struct SDL_AMediaCodecBufferProxy SDL_AMediaCodecBufferProxy;

/*
 * A native-window output with no window, no codec and overlay_format 0;
 * kind "ANativeWindow_Vout". NULL (nothing left allocated) when memory, the
 * mutex or the EGL holder cannot be had. The two are the same.
 */
SDL_Vout *SDL_VoutAndroid_CreateForANativeWindow(void);
SDL_Vout *SDL_VoutAndroid_CreateForAndroidSurface(void);

/*
 * Binds the output to native_window (or to none for NULL). Another window
 * than the current one tears the EGL state down, invalidates every proxy,
 * drops the output's reference to the old window and takes one to the new.
 * The same window again changes nothing; NULL while none is bound only
 * invalidates the proxies. NULL output does nothing.
 */
void SDL_VoutAndroid_SetNativeWindow(SDL_Vout *vout, ANativeWindow *native_window);

/*
 * The same for a Java Surface: NULL clears the window, any other Surface
 * binds its native window (ANativeWindow_fromSurface; a Surface without one
 * clears it). The output keeps its own window reference, not the Surface.
 */
void SDL_VoutAndroid_SetAndroidSurface(JNIEnv *env, SDL_Vout *vout, jobject android_surface);

/*
 * Makes acodec (or none) the output's codec. Another codec than the current
 * one invalidates every proxy, drops the reference to the old codec (the
 * last reference stops and deletes it) and takes one to the new.
 */
void SDL_VoutAndroid_setAMediaCodec(SDL_Vout *vout, SDL_AMediaCodec *acodec);

/* The current codec, read under the mutex; no reference is taken. */
SDL_AMediaCodec *SDL_VoutAndroid_peekAMediaCodec(SDL_Vout *vout);

/*
 * Turns every proxy handed out so far into one whose release gives nothing
 * back to the codec (the decoder node calls it when it flushes the codec).
 */
void SDL_VoutAndroid_invalidateAllBuffers(SDL_Vout *vout);

/*
 * A proxy for output buffer buffer_index of the codec generation
 * acodec_serial, described by *buffer_info (copied): a pooled one or a new
 * one, with a new buffer id. NULL when memory runs out (or for a NULL output
 * or info).
 */
SDL_AMediaCodecBufferProxy *SDL_VoutAndroid_obtainBufferProxy(SDL_Vout *vout, int acodec_serial, int buffer_index,
                                                              const SDL_AMediaCodecBufferInfo *buffer_info);

/*
 * Gives the proxy in *proxy back: its buffer goes to the output's current
 * codec, rendered onto the codec's surface when render is true, unless the
 * proxy is stale (another codec serial), invalidated, a fake frame, or the
 * output has no codec; then nothing reaches the codec. The proxy returns to
 * the pool and *proxy becomes NULL. 0, or -1 when the codec refused the
 * buffer. A NULL address or *proxy gives 0, and so does a proxy that is
 * already back in the pool (released through another variable).
 * The _l form expects the output's mutex held.
 */
int SDL_VoutAndroid_releaseBufferProxyP(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxy, bool render);
int SDL_VoutAndroid_releaseBufferProxyP_l(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxy, bool render);

/* The kind record of these outputs; compare an output's kind with it. */
const SDL_ObjectKind *SDL_VoutAndroid_Kind(void);

#ifdef __cplusplus
}
#endif

#endif
