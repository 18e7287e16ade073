/*
 * The protocol "zuqmediadatasource": media bytes read from the host's Java
 * IMediaDataSource (readAt, getSize, close). The binding hands the player
 * "zuqmediadatasource:" and the decimal value of a global reference it
 * keeps and has recorded (zuq_java_refs.h); the open takes a reference of
 * its own to that object, so the binding may let go of its one at any time.
 * The object's close() stays the binding's: a connection only drops its
 * reference.
 *
 * Every framework read becomes one readAt at the connection's position into
 * a transfer array; a seek is checked by a zero-length readAt at the target.
 * The end of the data is AVERROR_EOF (the framework spins on a read of 0),
 * and a readAt of 0 is AVERROR(EAGAIN), which the framework retries after a
 * short pause.
 *
 * Threads: one framework thread at a time calls an instance, any thread
 * (it attaches itself to the Java VM on first use).
 */
#include <stdint.h>

extern "C" {
#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
}

#include "io/zuq_java_buffer.h"
#include "io/zuq_java_refs.h"
#include "io/zuq_protocols.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

namespace {

constexpr const char *kScheme = "zuqmediadatasource:";

struct MediaDataSourceContext {
    const AVClass *av_class;        // written by the framework
    // The calling thread's, from open to close.
    int64_t logical_pos;            // the next byte to read
    int64_t logical_size;           // getSize's answer; -1 unknown
    jobject media_data_source;      // global reference; NULL until opened
    ZuqJavaBuffer java_buffer;
};

MediaDataSourceContext *context_of(URLContext *h)
{
    return static_cast<MediaDataSourceContext *>(h->priv_data);
}

// The calling thread's environment, or NULL (logged).
JNIEnv *thread_env(URLContext *h, const char *name)
{
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        av_log(h, AV_LOG_ERROR, "%s: SDL_JNI_SetupThreadEnv: failed\n", name);
        return nullptr;
    }
    return env;
}

int mds_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    MediaDataSourceContext *c = context_of(h);
    av_strstart(url, kScheme, &url);
    JNIEnv *env = thread_env(h, "zuqmds_open");
    if (!env)
        return AVERROR(EINVAL);

    jobject source = nullptr;
    int ret = zuqio_java_ref_take(env, url, &source);
    if (ret < 0) {
        av_log(h, AV_LOG_ERROR, "zuqmds_open: no data source for \"%s\"\n", url);
        return ret;
    }
    jlong size = XNBC_varnu_zuq_media_tremaplayer_misc_IMediaDataSource__getSize(env, source);
    if (XNB_ExceptionCheck__catchAll(env)) {
        XNB_DeleteGlobalRef__p(env, &source);
        return AVERROR(EINVAL);
    }
    if (size < 0) {
        h->is_streamed = 1;
        size = -1;
    }
    c->logical_size = size;
    c->media_data_source = source;
    return 0;
}

int mds_read(URLContext *h, unsigned char *buf, int size)
{
    MediaDataSourceContext *c = context_of(h);
    if (!c->media_data_source)
        return AVERROR(EINVAL);
    JNIEnv *env = thread_env(h, "zuqmds_read");
    if (!env)
        return AVERROR(EINVAL);
    if (zuqjava_buffer_reserve(env, &c->java_buffer, size) < 0)
        return AVERROR(ENOMEM);

    jint n = XNBC_varnu_zuq_media_tremaplayer_misc_IMediaDataSource__readAt(
        env, c->media_data_source, c->logical_pos, c->java_buffer.array, 0, size);
    int threw = XNB_ExceptionCheck__catchAll(env);
    int ret = zuqjava_buffer_take(env, &c->java_buffer, n, threw, buf, size);
    if (ret > 0)
        c->logical_pos += ret;
    else if (!threw && n > size)
        av_log(h, AV_LOG_ERROR, "zuqmds_read: readAt answered %d for %d bytes\n", int(n), size);
    return ret;
}

int64_t mds_seek(URLContext *h, int64_t pos, int whence)
{
    MediaDataSourceContext *c = context_of(h);
    if (!c->media_data_source)
        return AVERROR(EINVAL);
    JNIEnv *env = thread_env(h, "zuqmds_seek");
    if (!env)
        return AVERROR(EINVAL);

    int64_t target;
    if (whence == AVSEEK_SIZE) {
        av_log(h, AV_LOG_TRACE, "%s: AVSEEK_SIZE: %lld\n", "zuqmds_seek", (long long)c->logical_size);
        return c->logical_size;
    } else if (whence == SEEK_CUR) {
        av_log(h, AV_LOG_TRACE, "%s: %lld\n", "zuqmds_seek", (long long)pos);
        if (pos > 0 && c->logical_pos > INT64_MAX - pos)
            return AVERROR(EINVAL);
        target = c->logical_pos + pos;
    } else if (whence == SEEK_SET) {
        av_log(h, AV_LOG_TRACE, "%s: %lld\n", "zuqmds_seek", (long long)pos);
        target = pos;
    } else {
        return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);

    if (zuqjava_buffer_reserve(env, &c->java_buffer, 0) < 0)
        return AVERROR(ENOMEM);
    // A zero-length read says whether the position exists.
    jint n = XNBC_varnu_zuq_media_tremaplayer_misc_IMediaDataSource__readAt(env, c->media_data_source, target,
                                                                            c->java_buffer.array, 0, 0);
    if (XNB_ExceptionCheck__catchAll(env))
        return AVERROR(EIO);
    if (n < 0)
        return AVERROR_EOF;
    c->logical_pos = target;
    return target;
}

int mds_close(URLContext *h)
{
    MediaDataSourceContext *c = context_of(h);
    JNIEnv *env = thread_env(h, "zuqmds_close");
    if (!env)
        return AVERROR(EINVAL);
    zuqjava_buffer_release(env, &c->java_buffer);
    // Only the reference goes: the object's close() is the binding's, once,
    // when it lets the source go. A player stopped and prepared again opens
    // the same source anew.
    XNB_DeleteGlobalRef__p(env, &c->media_data_source);
    return 0;
}

const AVClass mds_context_class = {
    .class_name = "ZuqMediaDataSource",
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const URLProtocol zuqimp_ff_zuqmediadatasource_protocol = {
    .name = "zuqmediadatasource",
    .url_open2 = mds_open,
    .url_read = mds_read,
    .url_seek = mds_seek,
    .url_close = mds_close,
    .priv_data_class = &mds_context_class,
    .priv_data_size = sizeof(MediaDataSourceContext),
    .flags = 0,
};
