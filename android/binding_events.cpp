/*
 * From the player to the Java host: the message loop that posts the
 * player's messages, the inject callback that turns application events into
 * onNativeInvoke calls, and the codec select callback.
 *
 * Every Java call here runs on a native thread (message thread, read
 * thread, network and IO threads) with no binding lock held; each thread has
 * its own environment from SDL_JNI_SetupThreadEnv. Native threads never
 * return to Java, so every local reference made here is deleted here, and
 * every Java exception is cleared where it is met: one left pending would
 * break the thread's next Java call.
 */
#include "android/binding_internal.h"

extern "C" {
#include "libavutil/application.h"
}

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "android/binding_log.h"
#include "engine/ff_msg_queue.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

namespace {

std::mutex g_weak_handle_mutex;  // leaf lock, see binding_internal.h

// What postEventFromNative receives for one message: nothing when post is
// false.
struct JavaEvent {
    bool post = false;
    int what = 0, arg1 = 0, arg2 = 0;
    bool text = false;  // the message's object is text for the Java object
};

// Host event numbers.
constexpr int kMediaNop = 0, kMediaPrepared = 1, kMediaPlaybackComplete = 2, kMediaBufferingUpdate = 3,
              kMediaSeekComplete = 4, kMediaSetVideoSize = 5, kMediaGetImgState = 6, kMediaTimedText = 99,
              kMediaError = 100, kMediaInfo = 200, kMediaSetVideoSar = 10001;
// Host info codes (arg1 of kMediaInfo).
constexpr int kInfoVideoRenderingStart = 3, kInfoBufferingStart = 701, kInfoBufferingEnd = 702,
              kInfoVideoRotationChanged = 10001, kInfoAudioRenderingStart = 10002,
              kInfoAudioDecodedStart = 10003, kInfoVideoDecodedStart = 10004, kInfoOpenInput = 10005,
              kInfoFindStreamInfo = 10006, kInfoComponentOpen = 10007, kInfoVideoSeekRenderingStart = 10008,
              kInfoAudioSeekRenderingStart = 10009, kInfoMediaAccurateSeekComplete = 10100;
constexpr int kErrorUnknown = -10000;

JavaEvent event(int what, int arg1 = 0, int arg2 = 0)
{
    JavaEvent e;
    e.post = true;
    e.what = what;
    e.arg1 = arg1;
    e.arg2 = arg2;
    return e;
}

JavaEvent info(const char *line, int code, int arg2 = 0)
{
    BINDING_LOGD("%s", line);
    return event(kMediaInfo, code, arg2);
}

// The message's event for Java, with its log line.
JavaEvent map_message(const PlayerMessage &msg)
{
    const int p1 = msg.param1, p2 = msg.param2;
    switch (msg.what) {
    case FFP_MSG_FLUSH:
        BINDING_LOGD("FFP_MSG_FLUSH:\n");
        return event(kMediaNop);
    case FFP_MSG_ERROR:
        BINDING_LOGD("FFP_MSG_ERROR: %d\n", p1);
        return event(kMediaError, kErrorUnknown, p1);
    case FFP_MSG_PREPARED:
        BINDING_LOGD("FFP_MSG_PREPARED:\n");
        return event(kMediaPrepared);
    case FFP_MSG_COMPLETED:
        BINDING_LOGD("FFP_MSG_COMPLETED:\n");
        return event(kMediaPlaybackComplete);
    case FFP_MSG_VIDEO_SIZE_CHANGED:
        BINDING_LOGD("FFP_MSG_VIDEO_SIZE_CHANGED: %d, %d\n", p1, p2);
        return event(kMediaSetVideoSize, p1, p2);
    case FFP_MSG_SAR_CHANGED:
        BINDING_LOGD("FFP_MSG_SAR_CHANGED: %d, %d\n", p1, p2);
        return event(kMediaSetVideoSar, p1, p2);
    case FFP_MSG_VIDEO_RENDERING_START:
        return info("FFP_MSG_VIDEO_RENDERING_START:\n", kInfoVideoRenderingStart);
    case FFP_MSG_AUDIO_RENDERING_START:
        return info("FFP_MSG_AUDIO_RENDERING_START:\n", kInfoAudioRenderingStart);
    case FFP_MSG_VIDEO_ROTATION_CHANGED:
        BINDING_LOGD("FFP_MSG_VIDEO_ROTATION_CHANGED: %d\n", p1);
        return event(kMediaInfo, kInfoVideoRotationChanged, p1);
    case FFP_MSG_AUDIO_DECODED_START:
        return info("FFP_MSG_AUDIO_DECODED_START:\n", kInfoAudioDecodedStart);
    case FFP_MSG_VIDEO_DECODED_START:
        return info("FFP_MSG_VIDEO_DECODED_START:\n", kInfoVideoDecodedStart);
    case FFP_MSG_OPEN_INPUT:
        return info("FFP_MSG_OPEN_INPUT:\n", kInfoOpenInput);
    case FFP_MSG_FIND_STREAM_INFO:
        return info("FFP_MSG_FIND_STREAM_INFO:\n", kInfoFindStreamInfo);
    case FFP_MSG_COMPONENT_OPEN:
        return info("FFP_MSG_COMPONENT_OPEN:\n", kInfoComponentOpen);
    case FFP_MSG_VIDEO_SEEK_RENDERING_START:
        return info("FFP_MSG_VIDEO_SEEK_RENDERING_START:\n", kInfoVideoSeekRenderingStart, p1);
    case FFP_MSG_AUDIO_SEEK_RENDERING_START:
        return info("FFP_MSG_AUDIO_SEEK_RENDERING_START:\n", kInfoAudioSeekRenderingStart, p1);
    case FFP_MSG_BUFFERING_START:
        return info("FFP_MSG_BUFFERING_START:\n", kInfoBufferingStart, p1);
    case FFP_MSG_BUFFERING_END:
        return info("FFP_MSG_BUFFERING_END:\n", kInfoBufferingEnd, p1);
    case FFP_MSG_BUFFERING_PROGRESS:
        return event(kMediaBufferingUpdate, p1, p2);
    case 503:  // the engine's buffering byte and time updates: not for the host
    case 504:
        return JavaEvent();
    case FFP_MSG_SEEK_COMPLETE:
        BINDING_LOGD("FFP_MSG_SEEK_COMPLETE:\n");
        return event(kMediaSeekComplete);
    case FFP_MSG_STATE_CHANGED:
        return JavaEvent();
    case FFP_MSG_SUBTITLE_TEXT: {
        JavaEvent e = event(kMediaTimedText);
        e.text = true;
        return e;
    }
    case FFP_MSG_ACCURATE_SEEK_COMPLETE:
        return info("FFP_MSG_ACCURATE_SEEK_COMPLETE:\n", kInfoMediaAccurateSeekComplete, p1);
    case FFP_MSG_FRAME_IMAGE_STATE: {
        JavaEvent e = event(kMediaGetImgState, p1, p2);
        e.text = true;
        return e;
    }
    default:
        BINDING_LOGE("unknown FFP_MSG_xxx(%d)\n", msg.what);
        return JavaEvent();
    }
}

void post_message(JNIEnv *env, jobject weak, const PlayerMessage &msg)
{
    JavaEvent e = map_message(msg);
    if (!e.post)
        return;
    // Media text is standard UTF-8; what does not convert goes as null.
    jstring text = nullptr;
    if (e.text && msg.obj) {
        text = XNB_NewStringUTF8(env, static_cast<const char *>(msg.obj));
        XNB_ExceptionCheck__catchAll(env);
    }
    XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__postEventFromNative__catchAll(env, weak, e.what, e.arg1,
                                                                                     e.arg2, text);
    XNB_DeleteLocalRef(env, text);
}

// Puts a text under key; text that does not convert is left out.
void put_text(JNIEnv *env, jobject bundle, const char *key, const char *text)
{
    XNBC_android_os_Bundle__putString__withCString__catchAll(env, bundle, key, text);
}

// The host's answer: 0, or -1 when it threw (cleared).
int invoke(JNIEnv *env, jobject weak, int what, jobject bundle, jboolean *answer)
{
    jboolean handled = XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onNativeInvoke(env, weak, what, bundle);
    if (XNB_ExceptionCheck__catchAll(env))
        return -1;
    if (answer)
        *answer = handled;
    return 0;
}

int invoke_http_event(JNIEnv *env, jobject weak, int what, jobject bundle, const AVApplicationHttpEvent *event)
{
    put_text(env, bundle, "url", event->url);
    XNBC_android_os_Bundle__putLong__withCString__catchAll(env, bundle, "offset", event->offset);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "error", event->error);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "http_code", event->http_code);
    XNBC_android_os_Bundle__putLong__withCString__catchAll(env, bundle, "file_size", event->file_size);
    return invoke(env, weak, what, bundle, nullptr);
}

int invoke_tcp_event(JNIEnv *env, jobject weak, int what, jobject bundle, const AVApplicationTcpEvent *event)
{
    // The sender's text is terminated within its field; a full field is cut.
    char ip[AVAPP_TCP_IP_SIZE];
    memcpy(ip, event->ip, sizeof(ip));
    ip[sizeof(ip) - 1] = '\0';
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "error", event->error);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "family", event->family);
    put_text(env, bundle, "ip", ip);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "port", event->port);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "fd", event->fd);
    return invoke(env, weak, what, bundle, nullptr);
}

int invoke_io_control(JNIEnv *env, jobject weak, int what, jobject bundle, AVApplicationIoControl *control)
{
    control->is_handled = 0;
    control->url[sizeof(control->url) - 1] = '\0';
    put_text(env, bundle, "url", control->url);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "segment_index", control->segment_index);
    XNBC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "retry_counter", control->retry_counter);
    jboolean handled = JNI_FALSE;
    if (invoke(env, weak, what, bundle, &handled) != 0)
        return -1;
    control->is_handled = handled ? 1 : 0;

    // The host may have put a new "url"; without one the URL stays.
    jstring key = XNB_NewStringUTF8(env, "url");
    if (!key) {
        XNB_ExceptionCheck__catchAll(env);
        return -1;
    }
    jstring url = XNBC_android_os_Bundle__getString(env, bundle, key);
    XNB_DeleteLocalRef(env, key);
    if (XNB_ExceptionCheck__catchAll(env))
        return -1;
    if (!url)
        return 0;
    int ret = 0;
    char *chars = XNB_GetStringUTF8(env, url);
    if (chars)
        XNB_CopyUTF8(control->url, sizeof(control->url), chars);
    else
        ret = XNB_ExceptionCheck__catchAll(env) ? -1 : 0;
    free(chars);
    XNB_DeleteLocalRef(env, url);
    return ret;
}

// Whether the binding passes what on, with a record of that size.
bool wanted(int what, void *data, size_t size)
{
    if (!data)
        return false;
    switch (what) {
    case AVAPP_EVENT_WILL_HTTP_OPEN:
    case AVAPP_EVENT_DID_HTTP_OPEN:
    case AVAPP_EVENT_WILL_HTTP_SEEK:
    case AVAPP_EVENT_DID_HTTP_SEEK:
        return size == sizeof(AVApplicationHttpEvent);
    case AVAPP_CTRL_WILL_TCP_OPEN:
    case AVAPP_CTRL_DID_TCP_OPEN:
        return size == sizeof(AVApplicationTcpEvent);
    case AVAPP_CTRL_WILL_HTTP_OPEN:
    case AVAPP_CTRL_WILL_LIVE_OPEN:
    case AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN:
        return size == sizeof(AVApplicationIoControl);
    default:
        return false;
    }
}

}  // namespace

extern "C" int message_loop(void *arg)
{
    ZuqPlayer *mp = static_cast<ZuqPlayer *>(arg);
    BINDING_LOGD("%s\n", __func__);
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s: SetupThreadEnv failed\n", __func__);
        zuqmp_dec_ref_p(&mp);
        return -1;
    }
    // The loop's own reference: the release may delete the player's while
    // this loop still posts. Without a handle the pump still runs (start,
    // pause and seek are carried out inside it) but nothing is posted.
    jobject weak = binding::copy_weak_handle(env, mp);
    PlayerMessage msg;
    int got;
    while (mp && (got = zuqmp_get_msg(mp, &msg, 1)) >= 0) {
        if (got == 0)
            continue;
        if (weak)
            post_message(env, weak, msg);
        ffp_msg_release_obj(&msg);
    }
    XNB_DeleteGlobalRef__p(env, &weak);
    zuqmp_dec_ref_p(&mp);
    BINDING_LOGD("message_loop exit");
    return 0;
}

extern "C" int binding_inject_callback(void *opaque, int what, void *data, size_t size)
{
    // Without Java or a host every event fails; DNS, traffic, read-ahead and
    // other events, and records of a size this build does not know, go
    // nowhere.
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0 || !opaque)
        return -1;
    if (!wanted(what, data, size))
        return 0;
    jobject weak = static_cast<jobject>(opaque);
    jobject bundle = XNBC_android_os_Bundle__Bundle__catchAll(env);
    if (!bundle) {
        BINDING_LOGE("%s: XNBC_Bundle__Bundle__catchAll failed for case %d\n", "inject_callback", what);
        return -1;
    }
    int ret;
    switch (what) {
    case AVAPP_EVENT_WILL_HTTP_OPEN:
    case AVAPP_EVENT_DID_HTTP_OPEN:
    case AVAPP_EVENT_WILL_HTTP_SEEK:
    case AVAPP_EVENT_DID_HTTP_SEEK:
        ret = invoke_http_event(env, weak, what, bundle, static_cast<const AVApplicationHttpEvent *>(data));
        break;
    case AVAPP_CTRL_WILL_TCP_OPEN:
    case AVAPP_CTRL_DID_TCP_OPEN:
        ret = invoke_tcp_event(env, weak, what, bundle, static_cast<const AVApplicationTcpEvent *>(data));
        break;
    default:
        ret = invoke_io_control(env, weak, what, bundle, static_cast<AVApplicationIoControl *>(data));
        break;
    }
    XNB_DeleteLocalRef(env, bundle);
    return ret;
}

extern "C" int mediacodec_select_callback(void *opaque, MediaCodecSelectInfo *info)
{
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s: SetupThreadEnv failed\n", __func__);
        return 1;
    }
    if (!opaque || !info)
        return 0;
    info->mime_type[sizeof(info->mime_type) - 1] = '\0';
    const char *name = XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asCBuffer__catchAll(
        env, static_cast<jobject>(opaque), info->mime_type, info->profile, info->level, info->codec_name,
        (int)sizeof(info->codec_name));
    if (!name) {
        BINDING_LOGE("%s: onSelectCodec failed\n", __func__);
        return 0;
    }
    return 1;
}

namespace binding {

jobject copy_weak_handle(JNIEnv *env, ZuqPlayer *mp)
{
    std::lock_guard<std::mutex> lock(g_weak_handle_mutex);
    jobject handle = static_cast<jobject>(zuqmp_get_weak_thiz(mp));
    return handle ? env->NewGlobalRef(handle) : nullptr;
}

jobject exchange_weak_handle(ZuqPlayer *mp, jobject handle)
{
    std::lock_guard<std::mutex> lock(g_weak_handle_mutex);
    return static_cast<jobject>(zuqmp_set_weak_thiz(mp, handle));
}

}  // namespace binding
