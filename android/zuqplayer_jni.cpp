/*
 * The player library's JNI face: its load hooks and the 37 natives of the
 * host's player class varnu/zuq/media/tremaplayer/ZuqMediaPlayer.
 *
 * The Java object keeps the native player in its long field
 * mNativeMediaPlayer, which owns one player reference; every native takes a
 * reference of its own for the length of its call (PlayerRef), so a release
 * on another thread never frees the player under it.
 *
 * Locks: g_binding_mutex is held only while a long field of the Java object
 * is read or swapped, never while the player API or a Java method runs (a
 * leaf lock). Objects taken out of a field are closed after it is unlocked.
 *
 * Exceptions: a missing player or a bad argument throws with a message such
 * as "mpjni: setDataSource: null path"; a player API failure that reaches
 * Java (natives 1 to 3 and _prepareAsync) throws without one.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "android/binding_internal.h"
#include "android/binding_log.h"
#include "android/zuqplayer_android.h"
#include "engine/ff_log.h"
#include "engine/zuqplayer_internal.h"
#include "io/zuq_java_refs.h"
#include "io/zuq_prof.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"
#include "platform-android/android_amediacodec.h"

extern "C" int FFmpegApi_global_init(JNIEnv *env);

namespace {

constexpr const char *kPlayerClass = "varnu/zuq/media/tremaplayer/ZuqMediaPlayer";
constexpr const char *kIllegalArgument = "java/lang/IllegalArgumentException";
constexpr const char *kIllegalState = "java/lang/IllegalStateException";
constexpr const char *kOutOfMemory = "java/lang/OutOfMemoryError";
constexpr const char *kMediaException = "varnu/zuq/media/tremaplayer/exceptions/ZuqMediaException";
constexpr size_t kDataSourceTextSize = 128;
constexpr int kFormatCategory = 1;  // option category of format options

std::mutex g_binding_mutex;  // see the top of this file
jclass g_player_class = nullptr;  // global reference, kept for the process
// Profiling runs once per process; the flags are plain globals.
bool g_profile_begun = false;
bool g_profile_ended = false;

using Lock = std::lock_guard<std::mutex>;

#define TRACE(name) BINDING_LOGD("%s\n", "ZuqMediaPlayer_" name)

void throw_exception(JNIEnv *env, const char *clazz, const char *msg)
{
    SDL_JNI_ThrowException(env, clazz, msg);
}

// A global reference whose number the IO stack may turn back into the
// object: recorded before the number goes out, taken off before it goes.
jobject hand_out(JNIEnv *env, jobject obj)
{
    jobject ref = env->NewGlobalRef(obj);
    if (ref && zuqio_java_ref_publish(ref) != 0)
        XNB_DeleteGlobalRef__p(env, &ref);
    return ref;
}

void delete_handed_out(JNIEnv *env, jobject *ref)
{
    zuqio_java_ref_withdraw(*ref);
    XNB_DeleteGlobalRef__p(env, ref);
}

// What the player library keeps for the host per player, released at the
// release or reset, or when the player is freed, whichever comes first.
struct HostData {
    std::mutex mutex;
    int fd = -1;                   // duplicate read by the pipe protocol
    std::vector<jobject> retired;  // replaced Java IO objects (global refs) the IO stack may still use
};

// After the session has closed: the descriptor and the retired references.
void release_host_data(JNIEnv *env, HostData *data)
{
    int fd;
    std::vector<jobject> retired;
    {
        Lock lock(data->mutex);
        fd = std::exchange(data->fd, -1);
        retired.swap(data->retired);
    }
    if (fd >= 0)
        close(fd);
    for (jobject &ref : retired)
        delete_handed_out(env, &ref);
}

void free_host_data(void *opaque)
{
    HostData *data = static_cast<HostData *>(opaque);
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s: SetupThreadEnv failed\n", __func__);
        Lock lock(data->mutex);
        for (jobject ref : data->retired)
            zuqio_java_ref_withdraw(ref);
        data->retired.clear();  // left to the VM
    }
    if (env)
        release_host_data(env, data);
    else if (data->fd >= 0)
        close(data->fd);
    delete data;
}

HostData *host_data(ZuqPlayer *mp)
{
    return static_cast<HostData *>(mp->host_data);
}

jlong get_player_field(JNIEnv *env, jobject thiz)
{
    return XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeMediaPlayer__get(env, thiz);
}

// Stores mp in the field and returns the previous player, whose field
// reference the caller now owns.
ZuqPlayer *swap_player_field(JNIEnv *env, jobject thiz, ZuqPlayer *mp)
{
    Lock lock(g_binding_mutex);
    ZuqPlayer *old = reinterpret_cast<ZuqPlayer *>(static_cast<intptr_t>(get_player_field(env, thiz)));
    XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeMediaPlayer__set(env, thiz,
                                                                              reinterpret_cast<intptr_t>(mp));
    return old;
}

// The player of thiz with a reference of the call's own, dropped on every
// way out; empty when the object has none.
class PlayerRef {
public:
    PlayerRef(JNIEnv *env, jobject thiz)
    {
        Lock lock(g_binding_mutex);
        mp_ = reinterpret_cast<ZuqPlayer *>(static_cast<intptr_t>(get_player_field(env, thiz)));
        zuqmp_inc_ref(mp_);
    }
    ~PlayerRef() { zuqmp_dec_ref_p(&mp_); }
    PlayerRef(const PlayerRef &) = delete;
    PlayerRef &operator=(const PlayerRef &) = delete;
    ZuqPlayer *get() const { return mp_; }
    explicit operator bool() const { return mp_ != nullptr; }

private:
    ZuqPlayer *mp_ = nullptr;
};

// A Java String as UTF-8 (paths, URLs and options are standard UTF-8 on the
// native side, not Java's modified form), freed on the way out. NULL for a
// null String or when it cannot be converted.
class JavaText {
public:
    JavaText(JNIEnv *env, jstring str) : chars_(XNB_GetStringUTF8(env, str)) {}
    ~JavaText() { free(chars_); }
    JavaText(const JavaText &) = delete;
    JavaText &operator=(const JavaText &) = delete;
    const char *get() const { return chars_; }

private:
    char *chars_;
};

// Natives 1 to 3 and _prepareAsync: the player API's failures as exceptions.
void map_result(JNIEnv *env, int ret)
{
    if (ret == 0)
        return;
    if (ret == FFP_ERR_STATE)
        throw_exception(env, kIllegalState, nullptr);
    else if (ret == FFP_ERR_NOMEM)
        throw_exception(env, kOutOfMemory, nullptr);
    else
        throw_exception(env, kMediaException, nullptr);
}

// Replaces the Java object in the long field get/set with the global
// reference next, returning the one it held (the caller's now).
jobject swap_ref_field(JNIEnv *env, jobject thiz, jlong (*get)(JNIEnv *, jobject),
                       void (*set)(JNIEnv *, jobject, jlong), jobject next)
{
    Lock lock(g_binding_mutex);
    jobject old = reinterpret_cast<jobject>(static_cast<intptr_t>(get(env, thiz)));
    set(env, thiz, reinterpret_cast<intptr_t>(next));
    return old;
}

jobject swap_data_source(JNIEnv *env, jobject thiz, jobject next)
{
    return swap_ref_field(env, thiz, XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeMediaDataSource__get,
                          XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeMediaDataSource__set, next);
}

jobject swap_android_io(JNIEnv *env, jobject thiz, jobject next)
{
    return swap_ref_field(env, thiz, XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeAndroidIO__get,
                          XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeAndroidIO__set, next);
}

void close_data_source(JNIEnv *env, jobject *source)
{
    if (!*source)
        return;
    XNBC_varnu_zuq_media_tremaplayer_misc_IMediaDataSource__close__catchAll(env, *source);
    delete_handed_out(env, source);
}

// Gives the player its weak handle (a new global reference to weak_thiz) and
// makes it the opaque of the callbacks. 0, or -1 when no reference can be had.
int attach_weak_handle(JNIEnv *env, ZuqPlayer *mp, jobject weak_thiz)
{
    jobject weak = weak_thiz ? env->NewGlobalRef(weak_thiz) : nullptr;
    if (weak_thiz && !weak)
        return -1;
    jobject old = binding::exchange_weak_handle(mp, weak);
    XNB_DeleteGlobalRef__p(env, &old);
    zuqmp_set_inject_opaque(mp, weak);
    zuqmp_set_zuqio_inject_opaque(mp, weak);
    zuqmp_android_set_mediacodec_select_callback(mp, mediacodec_select_callback, weak);
    return 0;
}

// native_setup's steps for thiz with weak_thiz.
void setup(JNIEnv *env, jobject thiz, jobject weak_thiz)
{
    ZuqPlayer *mp = zuqmp_android_create(message_loop);
    HostData *data = mp ? new (std::nothrow) HostData() : nullptr;
    if (!data) {
        zuqmp_dec_ref_p(&mp);
        throw_exception(env, kOutOfMemory, "mpjni: native_setup: zuqmp_create() failed");
        return;
    }
    mp->host_data = data;
    mp->host_free = free_host_data;
    // The handle goes in before the player is published, so that no prepare
    // can start a message loop that finds none.
    if (attach_weak_handle(env, mp, weak_thiz) != 0) {
        zuqmp_dec_ref_p(&mp);
        throw_exception(env, kOutOfMemory, "mpjni: native_setup: zuqmp_create() failed");
        return;
    }
    zuqmp_inc_ref(mp);  // the field's
    ZuqPlayer *old = swap_player_field(env, thiz, mp);
    // A replaced player loses the field's reference but is not shut down.
    zuqmp_dec_ref_p(&old);
    zuqmp_dec_ref_p(&mp);
}

// _release's steps for the player mp of thiz (the caller holds a reference
// and drops it). The player's weak handle is deleted unless keep_weak_handle
// receives it.
void release(JNIEnv *env, jobject thiz, ZuqPlayer *mp, jobject *keep_weak_handle)
{
    zuqmp_android_set_surface(env, mp, nullptr);
    zuqmp_shutdown(mp);

    // The session has closed, so nothing posts with the handle any more;
    // the callbacks lose it before it goes. The IO inject opaque never
    // reaches Java (it only tells the engine that a host listens) and stays.
    zuqmp_set_inject_opaque(mp, nullptr);
    zuqmp_android_set_mediacodec_select_callback(mp, nullptr, nullptr);
    jobject weak = binding::exchange_weak_handle(mp, nullptr);
    if (keep_weak_handle)
        *keep_weak_handle = weak;
    else
        XNB_DeleteGlobalRef__p(env, &weak);

    ZuqPlayer *field = swap_player_field(env, thiz, nullptr);
    zuqmp_dec_ref_p(&field);

    jobject source = swap_data_source(env, thiz, nullptr);
    close_data_source(env, &source);
    release_host_data(env, host_data(mp));
}

/* Natives, in the table's order. */

void ZuqMediaPlayer_setDataSourceAndHeaders(JNIEnv *env, jobject thiz, jstring path, jobjectArray, jobjectArray)
{
    TRACE("setDataSourceAndHeaders");
    if (!path)
        return throw_exception(env, kIllegalArgument, "mpjni: setDataSource: null path");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setDataSource: null mp");
    JavaText text(env, path);
    if (!text.get())
        return throw_exception(env, kOutOfMemory, "mpjni: setDataSource: path.string oom");
    BINDING_LOGV("setDataSource: path %s", ffp::mask_urls(text.get()).c_str());
    map_result(env, zuqmp_set_data_source(mp.get(), text.get()));
}

void ZuqMediaPlayer_setDataSourceFd(JNIEnv *env, jobject thiz, jint fd)
{
    TRACE("setDataSourceFd");
    if (fd <= 0)
        return throw_exception(env, kIllegalArgument, "mpjni: setDataSourceFd: null fd");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setDataSourceFd: null mp");
    int dup_fd = dup(fd);
    BINDING_LOGV("setDataSourceFd: dup(%d)=%d\n", fd, dup_fd);
    if (dup_fd < 0)
        return throw_exception(env, kIllegalArgument, "mpjni: setDataSourceFd: dup failed");
    char uri[kDataSourceTextSize];
    snprintf(uri, sizeof(uri), "pipe:%d", dup_fd);
    int ret = zuqmp_set_data_source(mp.get(), uri);
    if (ret == 0) {
        // The pipe protocol reads the duplicate by number; it is closed once
        // the session has closed.
        HostData *data = host_data(mp.get());
        Lock lock(data->mutex);
        if (data->fd >= 0)
            close(data->fd);
        data->fd = dup_fd;
    } else {
        close(dup_fd);
    }
    map_result(env, ret);
}

void ZuqMediaPlayer_setDataSourceCallback(JNIEnv *env, jobject thiz, jobject callback)
{
    TRACE("setDataSourceCallback");
    if (!callback)
        return throw_exception(env, kIllegalArgument, "mpjni: setDataSourceCallback: null fd");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setDataSourceCallback: null mp");
    jobject source = hand_out(env, callback);
    if (!source)
        return throw_exception(env, kIllegalState, "mpjni: jni_set_media_data_source: NewGlobalRef");
    char value[ZUQIO_JAVA_REF_TEXT_SIZE];
    zuqio_java_ref_format(source, value, sizeof(value));
    BINDING_LOGV("setDataSourceCallback: %s\n", value);
    char uri[kDataSourceTextSize];
    snprintf(uri, sizeof(uri), "zuqmediadatasource:%s", value);
    int ret = zuqmp_set_data_source(mp.get(), uri);
    if (ret == 0) {
        // Only a player that took the new source lets go of the old one.
        jobject old = swap_data_source(env, thiz, source);
        close_data_source(env, &old);
    } else {
        delete_handed_out(env, &source);
    }
    map_result(env, ret);
}

void ZuqMediaPlayer_setAndroidIOCallback(JNIEnv *env, jobject thiz, jobject callback)
{
    TRACE("setAndroidIOCallback");
    if (!callback)
        return throw_exception(env, kIllegalArgument, "mpjni: setAndroidIOCallback: null fd");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setAndroidIOCallback: null mp");
    jobject io = hand_out(env, callback);
    if (!io)
        return throw_exception(env, kIllegalState, "mpjni: jni_set_zuqio_androidio: NewGlobalRef");
    char value[ZUQIO_JAVA_REF_TEXT_SIZE];
    zuqio_java_ref_format(io, value, sizeof(value));
    zuqmp_set_option(mp.get(), kFormatCategory, "androidio-inject-callback", value);
    jobject old = swap_android_io(env, thiz, io);
    if (old) {
        // Connections opened with the old option may still read through it:
        // its reference goes with the player's release or reset.
        XNBC_varnu_zuq_media_tremaplayer_misc_IAndroidIO__close__catchAll(env, old);
        HostData *data = host_data(mp.get());
        Lock lock(data->mutex);
        data->retired.push_back(old);
    }
}

void ZuqMediaPlayer_setVideoSurface(JNIEnv *env, jobject thiz, jobject surface)
{
    TRACE("setVideoSurface");
    PlayerRef mp(env, thiz);
    if (mp)
        zuqmp_android_set_surface(env, mp.get(), surface);
}

void ZuqMediaPlayer_prepareAsync(JNIEnv *env, jobject thiz)
{
    TRACE("prepareAsync");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: prepareAsync: null mp");
    map_result(env, zuqmp_prepare_async(mp.get()));
}

void ZuqMediaPlayer_start(JNIEnv *env, jobject thiz)
{
    TRACE("start");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: start: null mp");
    zuqmp_start(mp.get());
}

void ZuqMediaPlayer_stop(JNIEnv *env, jobject thiz)
{
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: stop: null mp");
    zuqmp_stop(mp.get());
}

void ZuqMediaPlayer_seekTo(JNIEnv *env, jobject thiz, jlong msec)
{
    TRACE("seekTo");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: seekTo: null mp");
    zuqmp_seek_to(mp.get(), static_cast<int32_t>(msec));
}

void ZuqMediaPlayer_pause(JNIEnv *env, jobject thiz)
{
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: pause: null mp");
    zuqmp_pause(mp.get());
}

jboolean ZuqMediaPlayer_isPlaying(JNIEnv *env, jobject thiz)
{
    PlayerRef mp(env, thiz);
    return mp && zuqmp_is_playing(mp.get()) ? JNI_TRUE : JNI_FALSE;
}

jlong ZuqMediaPlayer_getCurrentPosition(JNIEnv *env, jobject thiz)
{
    PlayerRef mp(env, thiz);
    return mp ? static_cast<int32_t>(zuqmp_get_current_position(mp.get())) : 0;
}

jlong ZuqMediaPlayer_getDuration(JNIEnv *env, jobject thiz)
{
    PlayerRef mp(env, thiz);
    return mp ? static_cast<int32_t>(zuqmp_get_duration(mp.get())) : 0;
}

void ZuqMediaPlayer_release(JNIEnv *env, jobject thiz)
{
    TRACE("release");
    PlayerRef mp(env, thiz);
    if (mp)
        release(env, thiz, mp.get(), nullptr);
}

void ZuqMediaPlayer_reset(JNIEnv *env, jobject thiz)
{
    TRACE("reset");
    PlayerRef mp(env, thiz);
    if (!mp)
        return;
    jobject weak = nullptr;
    release(env, thiz, mp.get(), &weak);
    // A new player for the same Java object; its handle is a new reference,
    // so the old one goes once it is made.
    setup(env, thiz, weak);
    XNB_DeleteGlobalRef__p(env, &weak);
}

void ZuqMediaPlayer_setVolume(JNIEnv *env, jobject thiz, jfloat left, jfloat right)
{
    TRACE("setVolume");
    PlayerRef mp(env, thiz);
    if (mp)
        zuqmp_android_set_volume(env, mp.get(), left, right);
}

jint ZuqMediaPlayer_getAudioSessionId(JNIEnv *env, jobject thiz)
{
    TRACE("getAudioSessionId");
    PlayerRef mp(env, thiz);
    return mp ? zuqmp_android_get_audio_session_id(env, mp.get()) : 0;
}

void ZuqMediaPlayer_native_init(JNIEnv *, jclass)
{
    TRACE("native_init");
}

void ZuqMediaPlayer_native_setup(JNIEnv *env, jobject thiz, jobject weak_thiz)
{
    TRACE("native_setup");
    setup(env, thiz, weak_thiz);
}

void ZuqMediaPlayer_native_finalize(JNIEnv *env, jobject thiz)
{
    TRACE("native_finalize");
    ZuqMediaPlayer_release(env, thiz);
}

void ZuqMediaPlayer_setOption(JNIEnv *env, jobject thiz, jint category, jstring name, jstring value)
{
    TRACE("setOption");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setOption: null mp");
    if (!name)
        return;
    JavaText key(env, name);
    if (!key.get())
        return throw_exception(env, kOutOfMemory, "mpjni: setOption: name.string oom");
    JavaText text(env, value);
    if (value && !text.get())
        env->ExceptionClear();  // a value that cannot be had goes as none
    zuqmp_set_option(mp.get(), category, key.get(), text.get());
}

void ZuqMediaPlayer_setOptionLong(JNIEnv *env, jobject thiz, jint category, jstring name, jlong value)
{
    TRACE("setOptionLong");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setOptionLong: null mp");
    if (!name)
        return;
    JavaText key(env, name);
    if (!key.get())
        return throw_exception(env, kOutOfMemory, "mpjni: setOptionLong: name.string oom");
    zuqmp_set_option_int(mp.get(), category, key.get(), value);
}

jstring ZuqMediaPlayer_getColorFormatName(JNIEnv *env, jclass, jint color_format)
{
    const char *name = SDL_AMediaCodec_getColorFormatName(color_format);
    return name ? XNB_NewStringUTF8(env, name) : nullptr;
}

jstring codec_info(JNIEnv *env, jobject thiz, const char *missing, int (*get)(ZuqPlayer *, char **))
{
    PlayerRef mp(env, thiz);
    if (!mp) {
        throw_exception(env, kIllegalState, missing);
        return nullptr;
    }
    char *text = nullptr;
    int ret = get(mp.get(), &text);
    jstring str = ret >= 0 && text ? XNB_NewStringUTF8(env, text) : nullptr;
    free(text);
    return str;
}

jstring ZuqMediaPlayer_getVideoCodecInfo(JNIEnv *env, jobject thiz)
{
    TRACE("getVideoCodecInfo");
    return codec_info(env, thiz, "mpjni: getVideoCodecInfo: null mp", zuqmp_get_video_codec_info);
}

jstring ZuqMediaPlayer_getAudioCodecInfo(JNIEnv *env, jobject thiz)
{
    TRACE("getAudioCodecInfo");
    return codec_info(env, thiz, "mpjni: getAudioCodecInfo: null mp", zuqmp_get_audio_codec_info);
}

jobject ZuqMediaPlayer_getMediaMeta(JNIEnv *env, jobject thiz)
{
    TRACE("getMediaMeta");
    PlayerRef mp(env, thiz);
    if (!mp) {
        throw_exception(env, kIllegalState, "mpjni: getMediaMeta: null mp");
        return nullptr;
    }
    return binding::media_meta_bundle(env, mp.get());
}

void ZuqMediaPlayer_setLoopCount(JNIEnv *env, jobject thiz, jint loop)
{
    TRACE("setLoopCount");
    PlayerRef mp(env, thiz);
    if (mp)
        zuqmp_set_loop(mp.get(), loop);
}

jint ZuqMediaPlayer_getLoopCount(JNIEnv *env, jobject thiz)
{
    TRACE("getLoopCount");
    PlayerRef mp(env, thiz);
    return mp ? zuqmp_get_loop(mp.get()) : 1;
}

jfloat ZuqMediaPlayer_getPropertyFloat(JNIEnv *env, jobject thiz, jint id, jfloat dflt)
{
    PlayerRef mp(env, thiz);
    return mp ? zuqmp_get_property_float(mp.get(), id, dflt) : dflt;
}

void ZuqMediaPlayer_setPropertyFloat(JNIEnv *env, jobject thiz, jint id, jfloat value)
{
    PlayerRef mp(env, thiz);
    if (mp)
        zuqmp_set_property_float(mp.get(), id, value);
}

jlong ZuqMediaPlayer_getPropertyLong(JNIEnv *env, jobject thiz, jint id, jlong dflt)
{
    PlayerRef mp(env, thiz);
    return mp ? zuqmp_get_property_int64(mp.get(), id, dflt) : dflt;
}

void ZuqMediaPlayer_setPropertyLong(JNIEnv *env, jobject thiz, jint id, jlong value)
{
    PlayerRef mp(env, thiz);
    if (mp)
        zuqmp_set_property_int64(mp.get(), id, value);
}

void ZuqMediaPlayer_setStreamSelected(JNIEnv *env, jobject thiz, jint stream, jboolean select)
{
    PlayerRef mp(env, thiz);
    if (!mp)
        return;
    if (zuqmp_set_stream_selected(mp.get(), stream, select ? 1 : 0) < 0)
        BINDING_LOGE("failed to %s %d", select ? "select" : "deselect", stream);
}

void ZuqMediaPlayer_native_profileBegin(JNIEnv *env, jclass, jstring lib_name)
{
    TRACE("native_profileBegin");
    if (!lib_name)
        return;
    if (g_profile_begun) {
        BINDING_LOGW("monstartup already called\b");
        return;
    }
    JavaText name(env, lib_name);
    if (!name.get())
        return throw_exception(env, kOutOfMemory, "mpjni: monstartup: libName.string oom");
    g_profile_begun = true;
    monstartup(name.get());
    BINDING_LOGD("monstartup: %s\n", name.get());
}

void ZuqMediaPlayer_native_profileEnd(JNIEnv *, jclass)
{
    TRACE("native_profileEnd");
    if (g_profile_ended) {
        BINDING_LOGW("moncleanu already called\b");
        return;
    }
    g_profile_ended = true;
    moncleanup();
    BINDING_LOGD("moncleanup\n");
}

void ZuqMediaPlayer_native_setLogLevel(JNIEnv *, jclass, jint level)
{
    BINDING_LOGD("%s(%d)\n", "ZuqMediaPlayer_native_setLogLevel", level);
    zuqmp_global_set_log_level(level);
}

void ZuqMediaPlayer_setFrameAtTime(JNIEnv *env, jobject thiz, jstring path, jlong start_ms, jlong end_ms, jint num,
                                   jint definition)
{
    if (!path)
        return throw_exception(env, kIllegalArgument, "mpjni: setFrameAtTime: null path");
    PlayerRef mp(env, thiz);
    if (!mp)
        return throw_exception(env, kIllegalState, "mpjni: setFrameAtTime: null mp");
    JavaText text(env, path);
    if (!text.get())
        return throw_exception(env, kOutOfMemory, "mpjni: setFrameAtTime: path.string oom");
    BINDING_LOGV("setFrameAtTime: path %s", text.get());
    zuqmp_set_frame_at_time(mp.get(), text.get(), start_ms, end_ms, num, definition);
}

#define NATIVE(name, sig, fn) {const_cast<char *>(name), const_cast<char *>(sig), reinterpret_cast<void *>(fn)}

const JNINativeMethod kPlayerMethods[] = {
    NATIVE("_setDataSource", "(Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;)V",
           ZuqMediaPlayer_setDataSourceAndHeaders),
    NATIVE("_setDataSourceFd", "(I)V", ZuqMediaPlayer_setDataSourceFd),
    NATIVE("_setDataSource", "(Lvarnu/zuq/media/tremaplayer/misc/IMediaDataSource;)V",
           ZuqMediaPlayer_setDataSourceCallback),
    NATIVE("_setAndroidIOCallback", "(Lvarnu/zuq/media/tremaplayer/misc/IAndroidIO;)V",
           ZuqMediaPlayer_setAndroidIOCallback),
    NATIVE("_setVideoSurface", "(Landroid/view/Surface;)V", ZuqMediaPlayer_setVideoSurface),
    NATIVE("_prepareAsync", "()V", ZuqMediaPlayer_prepareAsync),
    NATIVE("_start", "()V", ZuqMediaPlayer_start),
    NATIVE("_stop", "()V", ZuqMediaPlayer_stop),
    NATIVE("seekTo", "(J)V", ZuqMediaPlayer_seekTo),
    NATIVE("_pause", "()V", ZuqMediaPlayer_pause),
    NATIVE("isPlaying", "()Z", ZuqMediaPlayer_isPlaying),
    NATIVE("getCurrentPosition", "()J", ZuqMediaPlayer_getCurrentPosition),
    NATIVE("getDuration", "()J", ZuqMediaPlayer_getDuration),
    NATIVE("_release", "()V", ZuqMediaPlayer_release),
    NATIVE("_reset", "()V", ZuqMediaPlayer_reset),
    NATIVE("setVolume", "(FF)V", ZuqMediaPlayer_setVolume),
    NATIVE("getAudioSessionId", "()I", ZuqMediaPlayer_getAudioSessionId),
    NATIVE("native_init", "()V", ZuqMediaPlayer_native_init),
    NATIVE("native_setup", "(Ljava/lang/Object;)V", ZuqMediaPlayer_native_setup),
    NATIVE("native_finalize", "()V", ZuqMediaPlayer_native_finalize),
    NATIVE("_setOption", "(ILjava/lang/String;Ljava/lang/String;)V", ZuqMediaPlayer_setOption),
    NATIVE("_setOption", "(ILjava/lang/String;J)V", ZuqMediaPlayer_setOptionLong),
    NATIVE("_getColorFormatName", "(I)Ljava/lang/String;", ZuqMediaPlayer_getColorFormatName),
    NATIVE("_getVideoCodecInfo", "()Ljava/lang/String;", ZuqMediaPlayer_getVideoCodecInfo),
    NATIVE("_getAudioCodecInfo", "()Ljava/lang/String;", ZuqMediaPlayer_getAudioCodecInfo),
    NATIVE("_getMediaMeta", "()Landroid/os/Bundle;", ZuqMediaPlayer_getMediaMeta),
    NATIVE("_setLoopCount", "(I)V", ZuqMediaPlayer_setLoopCount),
    NATIVE("_getLoopCount", "()I", ZuqMediaPlayer_getLoopCount),
    NATIVE("_getPropertyFloat", "(IF)F", ZuqMediaPlayer_getPropertyFloat),
    NATIVE("_setPropertyFloat", "(IF)V", ZuqMediaPlayer_setPropertyFloat),
    NATIVE("_getPropertyLong", "(IJ)J", ZuqMediaPlayer_getPropertyLong),
    NATIVE("_setPropertyLong", "(IJ)V", ZuqMediaPlayer_setPropertyLong),
    NATIVE("_setStreamSelected", "(IZ)V", ZuqMediaPlayer_setStreamSelected),
    NATIVE("native_profileBegin", "(Ljava/lang/String;)V", ZuqMediaPlayer_native_profileBegin),
    NATIVE("native_profileEnd", "()V", ZuqMediaPlayer_native_profileEnd),
    NATIVE("native_setLogLevel", "(I)V", ZuqMediaPlayer_native_setLogLevel),
    NATIVE("_setFrameAtTime", "(Ljava/lang/String;JJII)V", ZuqMediaPlayer_setFrameAtTime),
};
static_assert(sizeof(kPlayerMethods) / sizeof(kPlayerMethods[0]) == 37, "the host class has 37 natives");

}  // namespace

namespace binding {

jclass register_natives(JNIEnv *env, const char *class_path, const JNINativeMethod *methods, int count)
{
    jclass clazz = env->FindClass(class_path);
    if (XNB_ExceptionCheck__catchAll(env) || !clazz) {
        BINDING_LOGE("FindClass failed: %s", class_path);
        return nullptr;
    }
    jclass global = static_cast<jclass>(env->NewGlobalRef(clazz));
    env->DeleteLocalRef(clazz);
    if (XNB_ExceptionCheck__catchAll(env) || !global) {
        BINDING_LOGE("FindClass::NewGlobalRef failed: %s", class_path);
        return nullptr;
    }
    // A host class whose natives do not match cannot be driven: the caller
    // fails rather than leaving natives unbound.
    if (env->RegisterNatives(global, methods, count) != JNI_OK) {
        XNB_ExceptionCheck__catchAll(env);
        BINDING_LOGE("RegisterNatives failed: %s", class_path);
        env->DeleteGlobalRef(global);
        return nullptr;
    }
    return global;
}

}  // namespace binding

namespace {

// Debian's SoundTouch is built with -ffast-math: its start-up code, run by
// the very load that brings this library in, turns on flush-to-zero and
// denormals-are-zero in the loading thread. The caller (the VM) runs with
// both off and checks that native code leaves them so: they go off again
// before the load returns to it.
void restore_caller_fp_state()
{
#if defined(__SSE__)
    constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    _mm_setcsr(_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero));
#endif
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *)
{
    restore_caller_fp_state();
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK)
        return -1;
    g_player_class = binding::register_natives(env, kPlayerClass, kPlayerMethods,
                                               sizeof(kPlayerMethods) / sizeof(kPlayerMethods[0]));
    if (!g_player_class)
        return -1;
    zuqmp_global_init();
    zuqmp_global_set_inject_callback(binding_inject_callback);
    FFmpegApi_global_init(env);
    return JNI_VERSION_1_4;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM *, void *)
{
    zuqmp_global_uninit();
}
