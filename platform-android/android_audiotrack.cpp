// The AudioTrack wrapper: parameters, creation by the platform's minimum
// buffer, and the reused transfer byte[] of the writes.
#include "platform-android/android_audiotrack.h"

#include <stdlib.h>

#include "platform-android/android_log_tag.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

// Owned by whoever made it (the audio output); used by one thread at a time.
struct SDL_Android_AudioTrack {
    jobject thiz;                      // the Java track, a global reference
    // The rate here may differ from the one the caller asked for, so get_target_spec reads this
    // copy to report what really plays.
    SDL_Android_AudioTrack_Spec spec;  // after the rate adjustment, with the buffer size used
    // Null until the first write or reserve, then kept from write to write so that a Java array
    // isn't allocated for every chunk.
    jobject byte_buffer;               // the transfer byte[], a global reference
    // Bytes in byte_buffer, and 0 whenever that is null; reserve and free change the two together.
    int byte_buffer_capacity;
    // Also the least size of the transfer array, see reserve_byte_buffer.
    int min_buffer_size;               // twice the platform's minimum, bytes
};

namespace {

// Rates a track takes; others are doubled or halved into this range.
constexpr int kMinSampleRate = 4000;
constexpr int kMaxSampleRate = 48000;

// SDL values and AudioTrack values, looked up from the top, first match.
struct Mapping {
    int sdl;
    int android;
    const char *sdl_name;
    const char *android_name;
};

// Channel counts and sample formats share one table, so row order matters: the Android value 4 is
// both the mono mask and the float encoding, and to_sdl(4) gives 1 channel because the mono row
// comes first. New rows must not shadow a value that is already looked up.
const Mapping kMappings[] = {
    {2, SDL_ANDROID_AUDIOTRACK_CHANNEL_OUT_STEREO, "2-chan", "CHANNEL_OUT_STEREO"},
    {1, SDL_ANDROID_AUDIOTRACK_CHANNEL_OUT_MONO, "1-chan", "CHANNEL_OUT_MONO"},
    {AUDIO_S16SYS, SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_16BIT, "AUDIO_S16SYS", "ENCODING_PCM_16BIT"},
    {AUDIO_U8, SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_8BIT, "AUDIO_U8", "ENCODING_PCM_8BIT"},
    {AUDIO_F32, SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_FLOAT, "AUDIO_F32", "ENCODING_PCM_FLOAT"},
};

int to_android(int sdl)
{
    for (const Mapping &m : kMappings) {
        if (m.sdl == sdl)
            return m.android;
    }
    // 0 is neither an accepted channel mask nor an accepted encoding, so a count such as 6
    // channels ends up refused in new_from_spec.
    return 0;
}

int to_sdl(int android)
{
    for (const Mapping &m : kMappings) {
        if (m.android == android)
            return m.sdl;
    }
    return 0;
}

const char *android_name(int android)
{
    for (const Mapping &m : kMappings) {
        if (m.android == android)
            return m.android_name;
    }
    return "unknown";
}

}  // namespace

extern "C" {

SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_sdl_spec(JNIEnv *env, const SDL_AudioSpec *sdl_spec)
{
    if (!sdl_spec)
        return NULL;
    SDL_Android_AudioTrack_Spec spec;
    spec.stream_type = SDL_ANDROID_AUDIOTRACK_STREAM_MUSIC;
    spec.sample_rate_in_hz = sdl_spec->freq;
    // An unmapped count or format isn't checked here; it becomes 0 and fails the checks of
    // new_from_spec.
    spec.channel_config = to_android(sdl_spec->channels);
    spec.audio_format = to_android(sdl_spec->format);
    // Has no effect on the track: new_from_spec replaces it with twice the platform's minimum.
    spec.buffer_size_in_bytes = (int)sdl_spec->size;
    spec.mode = SDL_ANDROID_AUDIOTRACK_MODE_STREAM;
    return SDL_Android_AudioTrack_new_from_spec(env, &spec);
}

SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_spec(JNIEnv *env, const SDL_Android_AudioTrack_Spec *spec)
{
    if (!env || !spec)
        return NULL;
    const bool channels_ok = spec->channel_config == SDL_ANDROID_AUDIOTRACK_CHANNEL_OUT_MONO ||
                             spec->channel_config == SDL_ANDROID_AUDIOTRACK_CHANNEL_OUT_STEREO;
    // The float encoding is refused here: this output plays 16- and 8-bit only.
    const bool format_ok = spec->audio_format == SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_16BIT ||
                           spec->audio_format == SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_8BIT;
    // The rate must be above 0 before the doubling loop below, which would never end on 0.
    if (!channels_ok || !format_ok || spec->sample_rate_in_hz <= 0) {
        SDL_ANDROID_LOGE("%s: refused %s, %s, %d Hz", __func__, android_name(spec->channel_config),
                         android_name(spec->audio_format), spec->sample_rate_in_hz);
        return NULL;
    }

    // Zeroed memory leaves both Java references null and the capacity 0, the state in which the
    // first reserve allocates. Until thiz is made, a plain free is enough to undo this.
    SDL_Android_AudioTrack *atrack = static_cast<SDL_Android_AudioTrack *>(calloc(1, sizeof(*atrack)));
    if (!atrack)
        return NULL;
    atrack->spec = *spec;

    int rate = atrack->spec.sample_rate_in_hz;
    // At most one of the two loops runs, since a doubled rate stays below 8000 and a halved one at
    // or above 24000. For example 3000 becomes 6000, 96000 becomes 48000, and 50000 becomes 25000.
    while (rate < kMinSampleRate)
        rate *= 2;
    while (rate > kMaxSampleRate)
        rate /= 2;
    atrack->spec.sample_rate_in_hz = rate;

    jint min_buffer = XNBC_android_media_AudioTrack__getMinBufferSize(env, rate, atrack->spec.channel_config,
                                                                      atrack->spec.audio_format);
    // The exception check comes first so that a pending exception is cleared whatever was
    // returned. The platform also reports unsupported parameters without throwing, as a negative
    // value.
    if (XNB_ExceptionCheck__catchAll(env) || min_buffer <= 0) {
        SDL_ANDROID_LOGE("%s: getMinBufferSize failed (%d)", __func__, (int)min_buffer);
        free(atrack);
        return NULL;
    }
    // Twice the platform's minimum keeps the track from starving between
    // two writes of the writer thread.
    const int buffer_size = min_buffer * 2;
    // Takes the adjusted rate, the same one the minimum was asked for, so the buffer size fits the
    // track being made.
    atrack->thiz = XNBC_android_media_AudioTrack__AudioTrack__asGlobalRef__catchAll(
        env, atrack->spec.stream_type, rate, atrack->spec.channel_config, atrack->spec.audio_format, buffer_size,
        atrack->spec.mode);
    if (!atrack->thiz) {
        SDL_ANDROID_LOGE("%s: new AudioTrack failed", __func__);
        free(atrack);
        return NULL;
    }
    atrack->min_buffer_size = buffer_size;
    atrack->spec.buffer_size_in_bytes = buffer_size;
    SDL_Android_AudioTrack_set_volume(env, atrack, 1.0f, 1.0f);
    return atrack;
}

void SDL_Android_AudioTrack_free(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    if (!atrack)
        return;
    // Global references outlive the wrapper's memory, so both must be deleted before the struct
    // that holds them is freed.
    XNB_DeleteGlobalRef__p(env, &atrack->byte_buffer);
    atrack->byte_buffer_capacity = 0;
    if (atrack->thiz) {
        // Needs the reference, so it comes before the delete; it gives up the track's native
        // resources at once instead of waiting for garbage collection.
        XNBC_android_media_AudioTrack__release__catchAll(env, atrack->thiz);
        XNB_DeleteGlobalRef__p(env, &atrack->thiz);
    }
    free(atrack);
}

void SDL_Android_AudioTrack_get_target_spec(SDL_Android_AudioTrack *atrack, SDL_AudioSpec *sdl_spec)
{
    if (!atrack || !sdl_spec)
        return;
    sdl_spec->freq = atrack->spec.sample_rate_in_hz;
    // Maps the mask back to a count, for example 12 to 2 channels.
    sdl_spec->channels = (uint8_t)to_sdl(atrack->spec.channel_config);
    sdl_spec->format = (uint16_t)to_sdl(atrack->spec.audio_format);
    sdl_spec->silence = 0;
    sdl_spec->padding = 0;
    sdl_spec->size = (uint32_t)atrack->spec.buffer_size_in_bytes;
}

int SDL_Android_AudioTrack_get_min_buffer_size(SDL_Android_AudioTrack *atrack)
{
    return atrack ? atrack->min_buffer_size : 0;
}

// This and the calls below use atrack unchecked, so the caller must hold a wrapper that new
// returned and free hasn't yet taken.
void SDL_Android_AudioTrack_play(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    XNBC_android_media_AudioTrack__play__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_pause(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    XNBC_android_media_AudioTrack__pause__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_flush(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    XNBC_android_media_AudioTrack__flush__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_stop(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    XNBC_android_media_AudioTrack__stop__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_set_volume(JNIEnv *env, SDL_Android_AudioTrack *atrack, float left_volume,
                                       float right_volume)
{
    XNBC_android_media_AudioTrack__setStereoVolume__catchAll(env, atrack->thiz, left_volume, right_volume);
}

// With a minimum of 8000, a first request for 256 bytes allocates 8000 and returns 8000; the next
// one reuses the array and returns 256. Success is therefore any result of at least size, not one
// fixed value. A replaced array's contents are not carried over.
int SDL_Android_AudioTrack_reserve_byte_buffer(JNIEnv *env, SDL_Android_AudioTrack *atrack, int size)
{
    if (atrack->byte_buffer && size <= atrack->byte_buffer_capacity)
        return size;
    XNB_DeleteGlobalRef__p(env, &atrack->byte_buffer);
    // Reset before allocating, so a failure leaves a null array with capacity 0 and the next call
    // tries again.
    atrack->byte_buffer_capacity = 0;
    const int capacity = size > atrack->min_buffer_size ? size : atrack->min_buffer_size;
    atrack->byte_buffer = XNB_NewByteArray__asGlobalRef__catchAll(env, capacity);
    if (!atrack->byte_buffer)
        return -1;
    atrack->byte_buffer_capacity = capacity;
    return capacity;
}

int SDL_Android_AudioTrack_write(JNIEnv *env, SDL_Android_AudioTrack *atrack, const uint8_t *data, int size)
{
    if (size <= 0)
        return size;
    const int capacity = SDL_Android_AudioTrack_reserve_byte_buffer(env, atrack, size);
    // size is at least 1 here, so this one comparison also catches the -1 of a failed reserve.
    if (capacity < size)
        return -1;
    env->SetByteArrayRegion(static_cast<jbyteArray>(atrack->byte_buffer), 0, size, reinterpret_cast<const jbyte *>(data));
    // A pending exception has to be cleared before the next Java call is made.
    if (XNB_ExceptionCheck__catchAll(env))
        return -1;
    // Passes size, not the array's length: a reused array may be longer and hold old bytes past
    // size.
    const jint written = XNBC_android_media_AudioTrack__write(env, atrack->thiz,
                                                                 static_cast<jbyteArray>(atrack->byte_buffer), 0, size);
    if (XNB_ExceptionCheck__catchAll(env))
        return -1;
    // May be less than size, or one of AudioTrack's negative error codes, which come back without
    // an exception.
    return written;
}

int SDL_Android_AudioTrack_getAudioSessionId(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    const jint id = XNBC_android_media_AudioTrack__getAudioSessionId(env, atrack->thiz);
    if (XNB_ExceptionCheck__catchAll(env))
        return 0;
    return id;
}

int SDL_Android_AudioTrack_setSpeed(JNIEnv *env, SDL_Android_AudioTrack *atrack, float speed)
{
    XNBC_android_media_AudioTrack__setSpeed(env, atrack->thiz, speed);
    return XNB_ExceptionCheck__catchAll(env);
}

int audiotrack_get_native_output_sample_rate(JNIEnv *env)
{
    // A failed setup returns before env is used; on success env, a local copy of the argument,
    // holds the thread's environment.
    if (!env && SDL_JNI_SetupThreadEnv(&env) != 0)
        return -1;
    const jint rate =
        XNBC_android_media_AudioTrack__getNativeOutputSampleRate(env, SDL_ANDROID_AUDIOTRACK_STREAM_MUSIC);
    if (XNB_ExceptionCheck__catchAll(env) || rate <= 0)
        return -1;
    return rate;
}

}  // extern "C"
