/*
 * A media format: one Java android.media.MediaFormat (held through a global
 * reference) behind four operation slots. The decoder node builds a
 * decoder's input format with it; the Java codec wraps its output format in
 * a new one.
 *
 * A format has one owner and is used by one thread at a time; it holds no
 * lock. Every operation takes the calling thread's own Java environment,
 * except creation, which takes the caller's. Java exceptions are cleared in
 * every operation.
 */
#ifndef KX_PLATFORM_ANDROID_ANDROID_AMEDIAFORMAT_H
#define KX_PLATFORM_ANDROID_ANDROID_AMEDIAFORMAT_H

#include <jni.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SDL_AMediaFormat SDL_AMediaFormat;
typedef struct SDL_AMediaFormat_Opaque SDL_AMediaFormat_Opaque;

/* Every slot is filled at creation and immutable afterwards; the
   dispatchers call them unchecked. Owner's thread only; each may block on
   Java briefly. */
struct SDL_AMediaFormat {
    SDL_AMediaFormat_Opaque *opaque;  /* the implementation's private data, owned */

    /* Releases the Java references and frees the format: 0, or -10000
       (nothing freed) without a Java environment. */
    int (*destroy)(SDL_AMediaFormat *aformat);
    /* The integer under name into *out when out is not NULL: true, or
       false (nothing stored) when the key is missing or Java fails. */
    bool (*getInt32)(SDL_AMediaFormat *aformat, const char *name, int32_t *out);
    /* Sets the integer under name; a failure is cleared and ignored. */
    void (*setInt32)(SDL_AMediaFormat *aformat, const char *name, int32_t value);
    /* Sets a copy of size bytes under name as a direct ByteBuffer; a
       failure is logged and nothing is set. */
    void (*setBuffer)(SDL_AMediaFormat *aformat, const char *name, const void *data, size_t size);
};

/* A video format of mime type and size, with "max-input-size" 0: NULL when
   Java fails or memory runs out. */
SDL_AMediaFormat *SDL_AMediaFormatJava_createVideoFormat(JNIEnv *env, const char *mime, int width, int height);
/* Wraps an existing Java MediaFormat through a global reference of its own
   (the caller keeps its reference): NULL on failure. */
SDL_AMediaFormat *SDL_AMediaFormatJava_init(JNIEnv *env, jobject android_format);
/* The Java MediaFormat's global reference; NULL for a NULL format or one
   without private data. Not a new reference. */
jobject SDL_AMediaFormatJava_getObject(JNIEnv *env, const SDL_AMediaFormat *aformat);

/* The destroy slot's result; NULL does nothing (0). The P form then clears
   *aformat; a NULL address does nothing. */
int SDL_AMediaFormat_delete(SDL_AMediaFormat *aformat);
int SDL_AMediaFormat_deleteP(SDL_AMediaFormat **aformat);

/* The slots; aformat must not be NULL. */
bool SDL_AMediaFormat_getInt32(SDL_AMediaFormat *aformat, const char *name, int32_t *out);
void SDL_AMediaFormat_setInt32(SDL_AMediaFormat *aformat, const char *name, int32_t value);
void SDL_AMediaFormat_setBuffer(SDL_AMediaFormat *aformat, const char *name, const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
