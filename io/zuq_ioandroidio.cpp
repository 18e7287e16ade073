/*
 * The IO manager's inner protocol "zuqioandroidio" ("androidio:"): IO served
 * by the host's Java IAndroidIO object (open, read, seek, close), named by
 * the option "androidio-inject-callback", the decimal value of a global
 * reference that the binding keeps and has recorded (zuq_java_refs.h). Each
 * connection takes a reference of its own and calls open() with the rest of
 * its URL, and close() when it closes.
 *
 * Threads: the thread that calls the manager, which may be a pool worker of
 * the file cache: every call attaches its thread to the Java VM on first use
 * (a plain thread is detached again when it exits). Such a thread never
 * returns to Java, so every local reference made here is deleted here.
 */
extern "C" {
#include "libavformat/avio.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
}

#include "io/zuq_av.h"
#include "io/zuq_io.h"
#include "io/zuq_java_buffer.h"
#include "io/zuq_java_refs.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

namespace {

constexpr const char *kPrefix = "androidio:";
constexpr const char *kCallbackOption = "androidio-inject-callback";

struct AndroidIoContext {
    jobject android_io;             // global reference; NULL until open succeeded
    ZuqJavaBuffer java_buffer;
};

AndroidIoContext *context_of(ZuqURLContext *h)
{
    return h ? static_cast<AndroidIoContext *>(h->priv_data) : nullptr;
}

// The calling thread's environment, or NULL (logged).
JNIEnv *thread_env(const char *name)
{
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: SDL_JNI_SetupThreadEnv: failed\n", name);
        return nullptr;
    }
    return env;
}

// Calls io.open(url): 0, the object's negative answer, or AVERROR(EINVAL)
// when the URL is no valid UTF-8, no String can be made or open() throws.
int call_open(JNIEnv *env, jobject io, const char *url)
{
    jstring text = XNB_NewStringUTF8(env, url);
    if (!text) {
        XNB_ExceptionCheck__catchAll(env);
        av_log(nullptr, AV_LOG_ERROR, "zuqio_androidio_open: the url is no valid UTF-8\n");
        return AVERROR(EINVAL);
    }
    jint answer = XNBC_varnu_zuq_media_tremaplayer_misc_IAndroidIO__open(env, io, text);
    int threw = XNB_ExceptionCheck__catchAll(env);
    env->DeleteLocalRef(text);
    if (threw)
        return AVERROR(EINVAL);
    return answer < 0 ? answer : 0;
}

int androidio_open(ZuqURLContext *h, const char *url, int flags, AVDictionary **options)
{
    AndroidIoContext *c = context_of(h);
    if (!c)
        return -1;
    av_strstart(url, kPrefix, &url);
    // By its exact key only: "androidio-inject-callback-x" is another option.
    AVDictionaryEntry *e =
        options ? zuq_av_dict_get(*options, kCallbackOption, nullptr, AV_DICT_MATCH_CASE) : nullptr;
    if (!e)
        return -1;
    JNIEnv *env = thread_env("zuqio_androidio_open");
    if (!env)
        return AVERROR(EINVAL);

    jobject io = nullptr;
    int ret = zuqio_java_ref_take(env, e->value, &io);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "zuqio_androidio_open: %s \"%s\" names no IO object\n", kCallbackOption,
               e->value);
        return ret;
    }
    ret = call_open(env, io, url);
    if (ret < 0) {
        XNB_DeleteGlobalRef__p(env, &io);
        return ret;
    }
    c->android_io = io;
    return 0;
}

int androidio_read(ZuqURLContext *h, unsigned char *buf, int size)
{
    AndroidIoContext *c = context_of(h);
    if (!c || !c->android_io)
        return AVERROR(EINVAL);
    JNIEnv *env = thread_env("zuqio_androidio_read");
    if (!env)
        return AVERROR(EINVAL);
    if (zuqjava_buffer_reserve(env, &c->java_buffer, size) < 0)
        return AVERROR(ENOMEM);
    jint n = XNBC_varnu_zuq_media_tremaplayer_misc_IAndroidIO__read(env, c->android_io, c->java_buffer.array, size);
    int threw = XNB_ExceptionCheck__catchAll(env);
    if (!threw && n > size)
        av_log(nullptr, AV_LOG_ERROR, "zuqio_androidio_read: read answered %d for %d bytes\n", int(n), size);
    return zuqjava_buffer_take(env, &c->java_buffer, n, threw, buf, size);
}

int64_t androidio_seek(ZuqURLContext *h, int64_t pos, int whence)
{
    AndroidIoContext *c = context_of(h);
    if (!c || !c->android_io)
        return AVERROR(EINVAL);
    JNIEnv *env = thread_env("zuqio_androidio_seek");
    if (!env)
        return AVERROR(EINVAL);
    // whence goes as it came, AVSEEK_SIZE included.
    jlong ret = XNBC_varnu_zuq_media_tremaplayer_misc_IAndroidIO__seek(env, c->android_io, pos, whence);
    if (XNB_ExceptionCheck__catchAll(env))
        return AVERROR(EIO);
    return ret;
}

int androidio_close(ZuqURLContext *h)
{
    AndroidIoContext *c = context_of(h);
    if (!c || !c->android_io)
        return AVERROR(EINVAL);
    JNIEnv *env = thread_env("zuqio_androidio_close");
    if (!env)
        return AVERROR(EINVAL);
    zuqjava_buffer_release(env, &c->java_buffer);
    XNBC_varnu_zuq_media_tremaplayer_misc_IAndroidIO__close__catchAll(env, c->android_io);
    XNB_DeleteGlobalRef__p(env, &c->android_io);
    return 0;
}

}  // namespace

extern "C" const ZuqURLProtocol zuqio_androidio_protocol = {
    .name = "zuqioandroidio",
    .url_open2 = androidio_open,
    .url_read = androidio_read,
    .url_seek = androidio_seek,
    .url_close = androidio_close,
    .url_pause = nullptr,
    .url_resume = nullptr,
    .priv_data_size = sizeof(AndroidIoContext),
    .reserved = 0,
};
