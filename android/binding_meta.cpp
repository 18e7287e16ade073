/*
 * The player's metadata tree as an android.os.Bundle: the container's keys
 * at the top and one Bundle per stream in the list "streams". Every value is
 * a String (the tree keeps text); a missing value leaves its key out, and so
 * does text that does not convert.
 *
 * The tree's lock is held for the whole build, so the read thread cannot
 * refill it meanwhile; every way out goes through the unlock.
 */
#include "android/binding_internal.h"

#include <string.h>

#include "engine/ff_meta.h"
#include "platform-android/javabind/xnb.h"

namespace {

// The root's keys: left out when missing, or "-1" for the stream choices.
const char *const kRootKeys[] = {"format", "duration_us", "start_us", "bitrate"};
const char *const kRootStreamKeys[] = {"video", "audio", "timedtext"};
const char *const kStreamKeys[] = {"codec_name", "codec_long_name", "codec_profile", "codec_level",
                                   "codec_pixel_format", "bitrate", "codec_profile_id"};
const char *const kVideoKeys[] = {"width", "height", "fps_num", "fps_den", "tbr_num", "tbr_den",
                                  "sar_num", "sar_den"};
const char *const kAudioKeys[] = {"sample_rate", "channel_layout"};

// Puts the node's value of key, when it has one. A Java exception is left
// pending (the caller checks).
void put(JNIEnv *env, jobject bundle, MediaMeta *node, const char *key, const char *fallback = nullptr)
{
    const char *value = zuqmeta_get_string_l(node, key);
    if (!value)
        value = fallback;
    if (value)
        XNBC_android_os_Bundle__putString__withCString(env, bundle, key, value);
}

template <size_t N>
void put_all(JNIEnv *env, jobject bundle, MediaMeta *node, const char *const (&keys)[N])
{
    for (const char *key : keys) {
        put(env, bundle, node, key);
        if (env->ExceptionCheck())
            return;
    }
}

// The stream Bundle of child (a local reference), NULL with an exception
// pending, or NULL without one for a child that is left out.
jobject stream_bundle(JNIEnv *env, MediaMeta *child)
{
    const char *type = zuqmeta_get_string_l(child, "type");
    if (!type)
        return nullptr;
    jobject bundle = XNBC_android_os_Bundle__Bundle(env);
    if (XNB_ExceptionCheck__throwAny(env) || !bundle) {
        XNB_DeleteLocalRef(env, bundle);
        return nullptr;
    }
    put(env, bundle, child, "type");
    put(env, bundle, child, "language");
    put_all(env, bundle, child, kStreamKeys);
    if (!env->ExceptionCheck() && !strcmp(type, "video"))
        put_all(env, bundle, child, kVideoKeys);
    else if (!env->ExceptionCheck() && !strcmp(type, "audio"))
        put_all(env, bundle, child, kAudioKeys);
    if (env->ExceptionCheck())
        XNB_DeleteLocalRef__p(env, &bundle);
    return bundle;
}

jobject build(JNIEnv *env, MediaMeta *root)
{
    jobject bundle = XNBC_android_os_Bundle__Bundle(env);
    if (XNB_ExceptionCheck__throwAny(env) || !bundle) {
        XNB_DeleteLocalRef(env, bundle);
        return nullptr;
    }
    put_all(env, bundle, root, kRootKeys);
    for (const char *key : kRootStreamKeys) {
        if (!env->ExceptionCheck())
            put(env, bundle, root, key, "-1");
    }
    jobject list = env->ExceptionCheck() ? nullptr : XNBC_java_util_ArrayList__ArrayList(env);
    bool failed = env->ExceptionCheck() || !list;
    size_t count = zuqmeta_get_children_count_l(root);
    for (size_t i = 0; !failed && i < count; i++) {
        MediaMeta *child = zuqmeta_get_child_l(root, i);
        if (!child)
            continue;
        jobject stream = stream_bundle(env, child);
        if (stream)
            XNBC_java_util_ArrayList__add(env, list, stream);
        XNB_DeleteLocalRef(env, stream);
        failed = env->ExceptionCheck();
    }
    if (!failed) {
        XNBC_android_os_Bundle__putParcelableArrayList__withCString(env, bundle, "streams", list);
        failed = env->ExceptionCheck();
    }
    XNB_DeleteLocalRef(env, list);
    if (failed) {
        XNB_ExceptionCheck__throwAny(env);
        XNB_DeleteLocalRef__p(env, &bundle);
    }
    return bundle;
}

}  // namespace

namespace binding {

jobject media_meta_bundle(JNIEnv *env, ZuqPlayer *mp)
{
    MediaMeta *root = zuqmp_get_meta_l(mp);
    if (!root)
        return nullptr;
    zuqmeta_lock(root);
    jobject bundle = build(env, root);
    zuqmeta_unlock(root);
    return bundle;
}

}  // namespace binding
