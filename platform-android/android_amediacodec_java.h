/*
 * The two implementations of SDL_AMediaCodec: over the platform's Java
 * android.media.MediaCodec (kind "AMediaCodecJava"), and a dummy (kind
 * "AMediaCodecDummy") that decodes nothing and hands every queued input back
 * as a fake frame, so the decoder node's loops run without a decoder.
 *
 * The Java slots take the calling thread's environment (configure_surface
 * uses the one passed to it), clear every Java exception and map it to the
 * codec layer's results; nothing here takes a lock.
 */
#ifndef KX_PLATFORM_ANDROID_ANDROID_AMEDIACODEC_JAVA_H
#define KX_PLATFORM_ANDROID_ANDROID_AMEDIACODEC_JAVA_H

#include "platform-android/android_amediacodec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The Java codec of that name, with one reference and a new serial; NULL
   (no exception left pending) when Java has no such codec or fails. Needs
   API level 16. */
SDL_AMediaCodec *SDL_AMediaCodecJava_createByCodecName(JNIEnv *env, const char *codec_name);
/* The Java MediaCodec's global reference; NULL for a NULL object or one
   without private data. Not a new reference. */
jobject SDL_AMediaCodecJava_getObject(JNIEnv *env, const SDL_AMediaCodec *acodec);

/* The Java implementation's slot functions of the same names. */
bool SDL_AMediaCodecJava_isInputBuffersValid(SDL_AMediaCodec *acodec);
SDL_AMediaFormat *SDL_AMediaCodecJava_getOutputFormat(SDL_AMediaCodec *acodec);
ssize_t SDL_AMediaCodecJava_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs);
int SDL_AMediaCodecJava_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                         uint64_t time, uint32_t flags);
ssize_t SDL_AMediaCodecJava_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                                int64_t timeoutUs);
int SDL_AMediaCodecJava_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render);

/* A dummy codec with one reference and object serial 0 for its whole life
   (so its buffers are always of the current serial); NULL when memory runs
   out. */
SDL_AMediaCodec *SDL_AMediaCodecDummy_create(void);

#ifdef __cplusplus
}
#endif

#endif
