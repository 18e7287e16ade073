/*
 * SDL_AMediaCodec over the platform's Java android.media.MediaCodec.
 *
 * Every slot takes the calling thread's Java environment (configure_surface
 * the one it is given), makes the plain Java call and clears whatever
 * exception it threw, mapping it to the codec layer's results; nothing is
 * logged. No lock: the input thread, the output loop and the thread that
 * releases buffers each call Java with their own environment.
 */
#include "platform-android/android_amediacodec_java.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

#include <string.h>

namespace {

const SDL_ObjectKind kJavaCodecKind = {"AMediaCodecJava"};

// MediaCodec.INFO_OUTPUT_BUFFERS_CHANGED: the dequeue is simply repeated.
constexpr jint kOutputBuffersChanged = SDL_AMEDIACODEC_INFO_OUTPUT_BUFFERS_CHANGED;

// Private data behind the codec's opaque pointer. Configure and the input dequeue share the valid
// flag, while the output dequeue alone uses the info object; both references live until
// java_destroy.
struct JavaCodec {
    jobject android_media_codec;  /* global reference; immutable after creation */
    /* Global reference, made by the first output dequeue; output loop only. */
    jobject output_buffer_info;
    /* Written by the configuring thread (1) and the input thread (0 after a
       throwing input dequeue), read by the input thread. */
    bool is_input_buffer_valid;
};

// Casts the opaque block to the type whose size createByCodecName asked for, so it fits only
// codecs made there. A NULL codec gives NULL.
JavaCodec *state(const SDL_AMediaCodec *acodec)
{
    return acodec ? reinterpret_cast<JavaCodec *>(acodec->opaque) : nullptr;
}

// Returns the reference the codec owns, not a new one, so callers must not delete it. It yields
// NULL for a NULL codec or one without private data.
jobject java_codec(const SDL_AMediaCodec *acodec)
{
    JavaCodec *codec = state(acodec);
    return codec ? codec->android_media_codec : nullptr;
}

// A JNIEnv belongs to one thread, so it is fetched on each call and not kept in JavaCodec, whose
// slots run on several threads. NULL means no environment could be had.
JNIEnv *thread_env()
{
    JNIEnv *env = nullptr;
    return SDL_JNI_SetupThreadEnv(&env) == 0 ? env : nullptr;
}

// Gives the codec a fresh serial, so that output buffers dequeued before a stop or flush can be
// told from later ones. The release store lets other threads read the field without a lock.
void renew_serial(SDL_AMediaCodec *acodec)
{
    __atomic_store_n(&acodec->object_serial, SDL_AMediaCodec_create_object_serial(), __ATOMIC_RELEASE);
}

int java_destroy(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return 0;
    // The environment comes first because no Java reference can be dropped without it. On failure
    // nothing has been freed, and the codec is still whole.
    JNIEnv *env = thread_env();
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    JavaCodec *codec = state(acodec);
    if (codec) {
        // The Java codec is released while its global reference still exists. Dropping the
        // reference alone would leave the codec's resources held until garbage collection.
        if (codec->android_media_codec)
            XNBC_android_media_MediaCodec__release__catchAll(env, codec->android_media_codec);
        SDL_JNI_DeleteGlobalRefP(env, &codec->android_media_codec);
        SDL_JNI_DeleteGlobalRefP(env, &codec->output_buffer_info);
    }
    SDL_AMediaCodec_FreeInternal(acodec);
    return 0;
}

int java_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                           jobject android_surface, jobject crypto, uint32_t flags)
{
    jobject format = SDL_AMediaFormatJava_getObject(env, aformat);
    XNBC_android_media_MediaCodec__configure(env, java_codec(acodec), format, android_surface, crypto, (jint)flags);
    // The configure call leaves its exception pending, and this check both detects and clears it.
    // A failed configure returns before the next line, so the valid flag keeps its earlier value.
    if (XNB_ExceptionCheck__catchAll(env))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    state(acodec)->is_input_buffer_valid = true;
    return SDL_AMEDIA_OK;
}

// start, stop and flush: one plain call; stop and flush begin a new
// generation of output buffers when they succeed.
int java_plain_call(SDL_AMediaCodec *acodec, void (*call)(JNIEnv *, jobject), bool renews_serial)
{
    JNIEnv *env = thread_env();
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    // The function passed in must be a variant that leaves its exception pending. One that cleared
    // it would make every failure look like success to the check below.
    call(env, java_codec(acodec));
    if (XNB_ExceptionCheck__catchAll(env))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    // Renewed only after Java has succeeded: when a stop or flush throws, the old serial stays.
    // The input valid flag is not touched here, so a flush does not bring back input that a
    // throwing dequeue turned off.
    if (renews_serial)
        renew_serial(acodec);
    return SDL_AMEDIA_OK;
}

int java_start(SDL_AMediaCodec *acodec)
{
    return java_plain_call(acodec, XNBC_android_media_MediaCodec__start, false);
}

int java_stop(SDL_AMediaCodec *acodec)
{
    return java_plain_call(acodec, XNBC_android_media_MediaCodec__stop, true);
}

int java_flush(SDL_AMediaCodec *acodec)
{
    return java_plain_call(acodec, XNBC_android_media_MediaCodec__flush, true);
}

// Copies data into input buffer idx and returns the bytes copied, or -1 when the buffer cannot be
// reached. The result may be less than size, so the caller has to look at it.
ssize_t java_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size)
{
    JNIEnv *env = thread_env();
    if (!env)
        return -1;
    jobject buffers = XNBC_android_media_MediaCodec__getInputBuffers__catchAll(env, java_codec(acodec));
    if (!buffers)
        return -1;

    ssize_t ret = -1;
    jobject buffer = nullptr;
    jsize count = env->GetArrayLength(static_cast<jobjectArray>(buffers));
    // The exception is cleared before the next JNI call, since most are not allowed while one is
    // pending. The sign test on count comes before the cast, which would turn a negative count
    // into a huge bound.
    if (!XNB_ExceptionCheck__catchAll(env) && count >= 0 && idx < (size_t)count) {
        buffer = env->GetObjectArrayElement(static_cast<jobjectArray>(buffers), (jsize)idx);
        if (!XNB_ExceptionCheck__catchAll(env) && buffer) {
            // A buffer that is not direct has no address and a capacity of
            // -1: nothing can be copied into it.
            jlong capacity = env->GetDirectBufferCapacity(buffer);
            void *address = env->GetDirectBufferAddress(buffer);
            if (address && capacity >= 0) {
                // Clamped to the buffer: 5000 bytes for a capacity of 4096 copies 4096 and returns
                // 4096. A size of 0 skips the memcpy and returns 0, not -1.
                size_t count_copied = size < (size_t)capacity ? size : (size_t)capacity;
                if (count_copied > 0)
                    memcpy(address, data, count_copied);
                ret = (ssize_t)count_copied;
            }
        }
    }
    // Both lookups, failed or not, end here. On a native thread that stays attached, local
    // references are not freed by a return to Java, so leaving them would fill the reference table
    // call by call.
    XNB_DeleteLocalRef(env, buffer);
    XNB_DeleteLocalRef(env, buffers);
    return ret;
}

}  // namespace

extern "C" {

SDL_AMediaCodec *SDL_AMediaCodecJava_createByCodecName(JNIEnv *env, const char *codec_name)
{
    jobject local = XNBC_android_media_MediaCodec__createByCodecName__withCString__catchAll(env, codec_name);
    if (!local)
        return nullptr;
    // The local reference is good only on this thread and for a limited time; the codec is used
    // from others, so it keeps a global one.
    jobject global = env->NewGlobalRef(local);
    if (XNB_ExceptionCheck__catchAll(env) || !global) {
        SDL_JNI_DeleteGlobalRefP(env, &global);
        XNB_DeleteLocalRef(env, local);
        return nullptr;
    }
    SDL_AMediaCodec *acodec = SDL_AMediaCodec_CreateInternal(sizeof(JavaCodec));
    // No codec object owns the global reference yet, so it is deleted by hand here. Once it is
    // stored below, java_destroy takes care of it.
    if (!acodec) {
        SDL_JNI_DeleteGlobalRefP(env, &global);
        XNB_DeleteLocalRef(env, local);
        return nullptr;
    }
    // The other private fields are not set here: the first output dequeue tests output_buffer_info
    // for NULL, so the block must come zeroed from SDL_AMediaCodec_CreateInternal.
    state(acodec)->android_media_codec = global;

    acodec->kind = &kJavaCodecKind;
    acodec->destroy = java_destroy;
    acodec->configure = nullptr;  // configured through configure_surface only
    acodec->configure_surface = java_configure_surface;
    acodec->start = java_start;
    acodec->stop = java_stop;
    acodec->flush = java_flush;
    acodec->writeInputData = java_writeInputData;
    acodec->dequeueInputBuffer = SDL_AMediaCodecJava_dequeueInputBuffer;
    acodec->queueInputBuffer = SDL_AMediaCodecJava_queueInputBuffer;
    acodec->dequeueOutputBuffer = SDL_AMediaCodecJava_dequeueOutputBuffer;
    acodec->getOutputFormat = SDL_AMediaCodecJava_getOutputFormat;
    acodec->releaseOutputBuffer = SDL_AMediaCodecJava_releaseOutputBuffer;
    acodec->isInputBuffersValid = SDL_AMediaCodecJava_isInputBuffersValid;

    SDL_AMediaCodec_increaseReference(acodec);
    renew_serial(acodec);
    XNB_DeleteLocalRef(env, local);
    return acodec;
}

// Makes no Java call, so env goes unused.
jobject SDL_AMediaCodecJava_getObject(JNIEnv *env, const SDL_AMediaCodec *acodec)
{
    return java_codec(acodec);
}

bool SDL_AMediaCodecJava_isInputBuffersValid(SDL_AMediaCodec *acodec)
{
    return state(acodec)->is_input_buffer_valid;
}

// Returns a new format that the caller must delete, or NULL on failure.
SDL_AMediaFormat *SDL_AMediaCodecJava_getOutputFormat(SDL_AMediaCodec *acodec)
{
    jobject codec = java_codec(acodec);
    if (!codec)
        return nullptr;
    JNIEnv *env = thread_env();
    if (!env)
        return nullptr;
    jobject format = XNBC_android_media_MediaCodec__getOutputFormat__catchAll(env, codec);
    if (!format)
        return nullptr;
    // The wrapper takes a global reference of its own, so the local one is dropped whether or not
    // wrapping succeeded.
    SDL_AMediaFormat *aformat = SDL_AMediaFormatJava_init(env, format);
    XNB_DeleteLocalRef(env, format);
    return aformat;
}

ssize_t SDL_AMediaCodecJava_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs)
{
    JNIEnv *env = thread_env();
    if (!env)
        return -1;
    jint index = XNBC_android_media_MediaCodec__dequeueInputBuffer(env, java_codec(acodec), (jlong)timeoutUs);
    if (XNB_ExceptionCheck__catchAll(env)) {
        // The codec stopped taking input until the next configure: the
        // decoder node, seeing no valid input buffers, gives up on it.
        state(acodec)->is_input_buffer_valid = false;
        // Java also returns -1 when no buffer came free in time, so the index alone does not show
        // a failure. The flag cleared above is what tells the two apart.
        return -1;
    }
    return index;
}

int SDL_AMediaCodecJava_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                         uint64_t time, uint32_t flags)
{
    JNIEnv *env = thread_env();
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    XNBC_android_media_MediaCodec__queueInputBuffer(env, java_codec(acodec), (jint)idx, (jint)offset, (jint)size,
                                                   (jlong)time, (jint)flags);
    if (XNB_ExceptionCheck__catchAll(env))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    return SDL_AMEDIA_OK;
}

// Returns a buffer index, or a negative Java status such as -1 (try again later) or -2 (output
// format changed), passed through as it is. A Java failure has its own code, so it is not taken
// for a timeout.
ssize_t SDL_AMediaCodecJava_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                                int64_t timeoutUs)
{
    JNIEnv *env = thread_env();
    if (!env)
        return SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT;
    JavaCodec *codec = state(acodec);
    // One BufferInfo is made on first use and refilled by each dequeue, which spares an allocation
    // per frame. If making it fails, the field stays NULL and the next call tries again.
    if (!codec->output_buffer_info) {
        codec->output_buffer_info = XNBC_android_media_MediaCodec__BufferInfo__BufferInfo__asGlobalRef__catchAll(env);
        if (!codec->output_buffer_info)
            return SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT;
    }

    jint index;
    do {
        index = XNBC_android_media_MediaCodec__dequeueOutputBuffer(env, codec->android_media_codec,
                                                                   codec->output_buffer_info, (jlong)timeoutUs);
        // Tested before index is used, because a call that threw has no meaningful return value.
        // Each repeat passes the full timeoutUs again.
        if (XNB_ExceptionCheck__catchAll(env))
            return SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT;
    } while (index == kOutputBuffersChanged);

    // Only a real buffer has a description. For a negative status, info keeps what the caller had
    // in it. The values are copied out because the next dequeue overwrites the Java object.
    if (index >= 0 && info) {
        jobject java_info = codec->output_buffer_info;
        info->offset = XNBC_android_media_MediaCodec__BufferInfo__offset__get__catchAll(env, java_info);
        info->size = XNBC_android_media_MediaCodec__BufferInfo__size__get__catchAll(env, java_info);
        info->presentation_time_us =
            XNBC_android_media_MediaCodec__BufferInfo__presentationTimeUs__get__catchAll(env, java_info);
        info->flags = (uint32_t)XNBC_android_media_MediaCodec__BufferInfo__flags__get__catchAll(env, java_info);
    }
    return index;
}

// Hands output buffer idx back to the codec; with render true it is also sent to the surface given
// at configure, with false it is dropped unseen.
int SDL_AMediaCodecJava_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render)
{
    JNIEnv *env = thread_env();
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    XNBC_android_media_MediaCodec__releaseOutputBuffer(env, java_codec(acodec), (jint)idx, render ? JNI_TRUE : JNI_FALSE);
    if (XNB_ExceptionCheck__catchAll(env))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    return SDL_AMEDIA_OK;
}

}  // extern "C"
