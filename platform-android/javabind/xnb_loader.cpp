/*
 * Binding every Java class the system calls, from libkxsdl's load hook.
 */
#include "platform-android/javabind/xnb.h"

/* android.os.Build comes first: the loaders' API-level gates read its
   VERSION.SDK_INT. The host's player class comes last, and its result is the
   result of the whole load. */
extern "C" int XNB_LoadAll__catchAll(JNIEnv *env)
{
    int (*const loaders[])(JNIEnv *) = {
        XNB_loadClass__XNBC_android_os_Build,
        XNB_loadClass__XNBC_java_nio_Buffer,
        XNB_loadClass__XNBC_java_nio_ByteBuffer,
        XNB_loadClass__XNBC_java_util_ArrayList,
        XNB_loadClass__XNBC_android_media_AudioTrack,
        XNB_loadClass__XNBC_android_media_MediaCodec,
        XNB_loadClass__XNBC_android_media_MediaFormat,
        XNB_loadClass__XNBC_android_media_PlaybackParams,
        XNB_loadClass__XNBC_android_os_Build,
        XNB_loadClass__XNBC_android_os_Bundle,
        XNB_loadClass__XNBC_varnu_zuq_media_tremaplayer_misc_IMediaDataSource,
        XNB_loadClass__XNBC_varnu_zuq_media_tremaplayer_misc_IAndroidIO,
        XNB_loadClass__XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer,
    };
    for (auto load : loaders) {
        if (int ret = load(env))
            return ret;
    }
    return 0;
}
