/*
 * SDL_AMediaFormat over a Java android.media.MediaFormat.
 *
 * Buffers set with setBuffer are direct ByteBuffers that the Java format
 * keeps (it holds the buffer itself, not a copy). The format keeps the last
 * one it made and refills it for the same key while the data fits; a
 * longer buffer or another key gets a new one, so a key never loses its
 * data to a later call and no two keys share one buffer.
 */
#include "platform-android/android_amediaformat.h"
#include "platform-android/android_amediacodec.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

#include <android/log.h>
#include <stdlib.h>
#include <string.h>

struct SDL_AMediaFormat_Opaque {
    jobject android_media_format;  /* global reference */
    /* The last buffer made by setBuffer (global reference, NULL before the
       first), its capacity and the key it was set under (malloc'ed). */
    jobject android_byte_buffer;
    size_t byte_buffer_capacity;
    char *byte_buffer_key;
};

namespace {

constexpr const char *kLogTag = "XNB";

JNIEnv *thread_env()
{
    JNIEnv *env = nullptr;
    return SDL_JNI_SetupThreadEnv(&env) == 0 ? env : nullptr;
}

jobject java_format(SDL_AMediaFormat *aformat)
{
    return aformat && aformat->opaque ? aformat->opaque->android_media_format : nullptr;
}

int format_destroy(SDL_AMediaFormat *aformat)
{
    if (!aformat)
        return 0;
    JNIEnv *env = thread_env();
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    SDL_AMediaFormat_Opaque *opaque = aformat->opaque;
    if (opaque) {
        SDL_JNI_DeleteGlobalRefP(env, &opaque->android_byte_buffer);
        SDL_JNI_DeleteGlobalRefP(env, &opaque->android_media_format);
        free(opaque->byte_buffer_key);
        free(opaque);
    }
    memset(aformat, 0, sizeof(*aformat));
    free(aformat);
    return 0;
}

bool format_getInt32(SDL_AMediaFormat *aformat, const char *name, int32_t *out)
{
    JNIEnv *env = thread_env();
    jobject format = java_format(aformat);
    if (!env || !format)
        return false;
    // A missing key throws: that is how "not there" is told.
    jint value = XNBC_android_media_MediaFormat__getInteger__withCString(env, format, name);
    if (XNB_ExceptionCheck__catchAll(env))
        return false;
    if (out)
        *out = value;
    return true;
}

void format_setInt32(SDL_AMediaFormat *aformat, const char *name, int32_t value)
{
    JNIEnv *env = thread_env();
    jobject format = java_format(aformat);
    if (!env || !format)
        return;
    XNBC_android_media_MediaFormat__setInteger__withCString(env, format, name, value);
    XNB_ExceptionCheck__catchAll(env);
}

// The buffer to fill for this key and size: the last one when it was set
// under the same key and can hold size bytes, else a new one. NULL when Java
// cannot make it.
jobject buffer_for(JNIEnv *env, SDL_AMediaFormat_Opaque *opaque, const char *name, size_t size)
{
    if (opaque->android_byte_buffer && size <= opaque->byte_buffer_capacity && opaque->byte_buffer_key &&
        strcmp(opaque->byte_buffer_key, name) == 0)
        return opaque->android_byte_buffer;
    if (size > 0x7fffffff)
        return nullptr;
    char *key = strdup(name);
    if (!key)
        return nullptr;
    jobject buffer = XNBC_java_nio_ByteBuffer__allocateDirect__asGlobalRef__catchAll(env, (jint)size);
    if (!buffer) {
        free(key);
        return nullptr;
    }
    // The Java format keeps the old buffer alive under its own key.
    SDL_JNI_DeleteGlobalRefP(env, &opaque->android_byte_buffer);
    free(opaque->byte_buffer_key);
    opaque->android_byte_buffer = buffer;
    opaque->byte_buffer_capacity = size;
    opaque->byte_buffer_key = key;
    return buffer;
}

void format_setBuffer(SDL_AMediaFormat *aformat, const char *name, const void *data, size_t size)
{
    JNIEnv *env = thread_env();
    jobject format = java_format(aformat);
    if (!env || !format || !name)
        return;
    jobject buffer = buffer_for(env, aformat->opaque, name, size);
    if (!buffer || XNBC_java_nio_ByteBuffer__assignData__catchAll(env, buffer, data, size) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: failed\n", "SDL_AMediaFormatJava_setBuffer");
        return;
    }
    XNBC_android_media_MediaFormat__setByteBuffer__withCString(env, format, name, buffer);
    XNB_ExceptionCheck__catchAll(env);
}

// Wraps a global reference, which the new format owns; on failure the
// reference is deleted.
SDL_AMediaFormat *wrap(JNIEnv *env, jobject global_format)
{
    if (!global_format)
        return nullptr;
    SDL_AMediaFormat *aformat = static_cast<SDL_AMediaFormat *>(calloc(1, sizeof(SDL_AMediaFormat)));
    SDL_AMediaFormat_Opaque *opaque =
        static_cast<SDL_AMediaFormat_Opaque *>(calloc(1, sizeof(SDL_AMediaFormat_Opaque)));
    if (!aformat || !opaque) {
        free(aformat);
        free(opaque);
        SDL_JNI_DeleteGlobalRefP(env, &global_format);
        return nullptr;
    }
    opaque->android_media_format = global_format;
    aformat->opaque = opaque;
    aformat->destroy = format_destroy;
    aformat->getInt32 = format_getInt32;
    aformat->setInt32 = format_setInt32;
    aformat->setBuffer = format_setBuffer;
    return aformat;
}

}  // namespace

extern "C" {

SDL_AMediaFormat *SDL_AMediaFormatJava_createVideoFormat(JNIEnv *env, const char *mime, int width, int height)
{
    jobject format =
        XNBC_android_media_MediaFormat__createVideoFormat__withCString__asGlobalRef__catchAll(env, mime, width, height);
    SDL_AMediaFormat *aformat = wrap(env, format);
    if (aformat)
        SDL_AMediaFormat_setInt32(aformat, "max-input-size", 0);
    return aformat;
}

SDL_AMediaFormat *SDL_AMediaFormatJava_init(JNIEnv *env, jobject android_format)
{
    if (!android_format)
        return nullptr;
    jobject global_format = env->NewGlobalRef(android_format);
    if (XNB_ExceptionCheck__catchAll(env)) {
        SDL_JNI_DeleteGlobalRefP(env, &global_format);
        return nullptr;
    }
    return wrap(env, global_format);
}

jobject SDL_AMediaFormatJava_getObject(JNIEnv *env, const SDL_AMediaFormat *aformat)
{
    return java_format(const_cast<SDL_AMediaFormat *>(aformat));
}

int SDL_AMediaFormat_delete(SDL_AMediaFormat *aformat)
{
    if (!aformat)
        return 0;
    return aformat->destroy(aformat);
}

int SDL_AMediaFormat_deleteP(SDL_AMediaFormat **aformat)
{
    if (!aformat)
        return 0;
    int ret = SDL_AMediaFormat_delete(*aformat);
    *aformat = nullptr;
    return ret;
}

bool SDL_AMediaFormat_getInt32(SDL_AMediaFormat *aformat, const char *name, int32_t *out)
{
    return aformat->getInt32(aformat, name, out);
}

void SDL_AMediaFormat_setInt32(SDL_AMediaFormat *aformat, const char *name, int32_t value)
{
    aformat->setInt32(aformat, name, value);
}

void SDL_AMediaFormat_setBuffer(SDL_AMediaFormat *aformat, const char *name, const void *data, size_t size)
{
    aformat->setBuffer(aformat, name, data, size);
}

}  // extern "C"
