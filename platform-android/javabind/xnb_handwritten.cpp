/*
 * Call functions that are more than one Java call: the AudioTrack speed by
 * API level, and copying into a direct ByteBuffer.
 */
#include "platform-android/javabind/xnb.h"
#include "platform-android/javabind/xnb_internal.h"

#include <android/log.h>
#include <string.h>

namespace {

// AudioTrack has playback parameters (speed without a pitch change) from
// this level on.
constexpr int kPlaybackParamsApiLevel = 23;

}  // namespace

extern "C" {

void XNBC_android_media_AudioTrack__setSpeed(JNIEnv *env, jobject thiz, jfloat speed)
{
    if (XNB_GetSystemAndroidApiLevel(env) < kPlaybackParamsApiLevel) {
        jint sample_rate = XNBC_android_media_AudioTrack__getSampleRate(env, thiz);
        if (XNB_ExceptionCheck__throwAny(env))
            return;
        // Single precision, truncated toward zero: 44100 at 1.5 is 66150. A
        // product that is no positive int (NaN, a huge or negative speed)
        // is no sample rate: nothing is set.
        const float rate = (float)sample_rate * speed;
        if (!(rate >= 1.0f && rate < 2147483648.0f)) {
            __android_log_print(ANDROID_LOG_ERROR, XNB_LOG_TAG, "%s: no sample rate for speed %f\n", __func__, speed);
            return;
        }
        XNBC_android_media_AudioTrack__setPlaybackRate__catchAll(env, thiz, (jint)rate);
        return;
    }

    jobject params = XNBC_android_media_AudioTrack__getPlaybackParams(env, thiz);
    if (XNB_ExceptionCheck__throwAny(env) || !params) {
        XNB_DeleteLocalRef(env, params);
        return;
    }
    // setSpeed changes the parameters object and returns it again.
    jobject same = XNBC_android_media_PlaybackParams__setSpeed(env, params, speed);
    XNB_DeleteLocalRef(env, same);
    if (!XNB_ExceptionCheck__throwAny(env)) {
        __android_log_print(ANDROID_LOG_ERROR, XNB_LOG_TAG, "%s %f", __func__, speed);
        XNBC_android_media_AudioTrack__setPlaybackParams(env, thiz, params);
        XNB_ExceptionCheck__throwAny(env);
    }
    XNB_DeleteLocalRef(env, params);
}

int XNBC_android_media_AudioTrack__setSpeed__catchAll(JNIEnv *env, jobject thiz, jfloat speed)
{
    __android_log_print(ANDROID_LOG_ERROR, XNB_LOG_TAG, "%s", __func__);
    XNBC_android_media_AudioTrack__setSpeed(env, thiz, speed);
    return XNB_ExceptionCheck__catchAll(env);
}

void *XNBC_java_nio_ByteBuffer__getDirectBufferAddress(JNIEnv *env, jobject thiz)
{
    return env->GetDirectBufferAddress(thiz);
}

void *XNBC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(JNIEnv *env, jobject thiz)
{
    void *address = XNBC_java_nio_ByteBuffer__getDirectBufferAddress(env, thiz);
    if (XNB_ExceptionCheck__catchAll(env))
        return NULL;
    return address;
}

int XNBC_java_nio_ByteBuffer__assignData__catchAll(JNIEnv *env, jobject thiz, const void *data, size_t size)
{
    // limit() throws beyond the capacity: that is the capacity check.
    if (size > 0x7fffffff)
        return -1;
    jobject buffer = XNBC_java_nio_ByteBuffer__limit__catchAll(env, thiz, (jint)size);
    if (!buffer)
        return -1;
    XNB_DeleteLocalRef(env, buffer);
    void *address = XNBC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(env, thiz);
    if (!address)
        return -1;
    memcpy(address, data, size);
    return 0;
}

}  // extern "C"
