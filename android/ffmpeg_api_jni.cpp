/*
 * The native of the host's varnu/zuq/media/tremaplayer/ffmpeg/FFmpegApi:
 * Base64 through the framework.
 */
extern "C" {
#include "libavutil/base64.h"
}

#include <jni.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include "android/binding_internal.h"
#include "platform-android/javabind/xnb.h"

extern "C" int FFmpegApi_global_init(JNIEnv *env);

namespace {

constexpr const char *kApiClass = "varnu/zuq/media/tremaplayer/ffmpeg/FFmpegApi";
jclass g_api_class = nullptr;  // global reference, kept for the process

// Standard Base64 with "=" padding of the array; null for an empty array or
// one whose text would not fit the framework's int sizes.
jstring FFmpegApi_av_base64_encode(JNIEnv *env, jclass, jbyteArray in)
{
    jsize n = in ? env->GetArrayLength(in) : 0;
    if (n <= 0)
        return nullptr;
    // The text length in 64 bits: four bytes for every three, rounded up.
    const int64_t text_len = (static_cast<int64_t>(n) + 2) / 3 * 4;
    if (text_len + 2 > INT_MAX)
        return nullptr;
    jbyte *bytes = env->GetByteArrayElements(in, nullptr);
    if (!bytes) {
        XNB_ExceptionCheck__catchAll(env);
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(text_len + 2));
    jstring str = nullptr;
    if (text) {
        text[text_len + 1] = '\0';
        if (av_base64_encode(text, static_cast<int>(text_len + 1), reinterpret_cast<const uint8_t *>(bytes), n))
            str = XNB_NewStringUTF8(env, text);
    }
    env->ReleaseByteArrayElements(in, bytes, JNI_ABORT);
    free(text);
    return str;
}

const JNINativeMethod kApiMethods[] = {
    {const_cast<char *>("av_base64_encode"), const_cast<char *>("([B)Ljava/lang/String;"),
     reinterpret_cast<void *>(FFmpegApi_av_base64_encode)},
};

}  // namespace

extern "C" int FFmpegApi_global_init(JNIEnv *env)
{
    g_api_class = binding::register_natives(env, kApiClass, kApiMethods, 1);
    return g_api_class ? 0 : -1;
}
