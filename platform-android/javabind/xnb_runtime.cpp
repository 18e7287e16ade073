/*
 * The runtime under the generated bindings: exception checks, logged lookups,
 * references, byte arrays, throwing and the cached API level.
 */
#include "platform-android/javabind/xnb.h"
#include "platform-android/javabind/xnb_internal.h"

#include <android/log.h>
#include <stdlib.h>

#define XNB_LOGI(...) __android_log_print(ANDROID_LOG_INFO, XNB_LOG_TAG, __VA_ARGS__)
#define XNB_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, XNB_LOG_TAG, __VA_ARGS__)
#define XNB_LOGW(...) __android_log_print(ANDROID_LOG_WARN, XNB_LOG_TAG, __VA_ARGS__)
#define XNB_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, XNB_LOG_TAG, __VA_ARGS__)

namespace {

// Written while libkxsdl's load hook binds the classes, read afterwards; every
// writer stores the same value.
int g_api_level = 0;

// One member lookup: its id, or 0 with the exception cleared and a line that
// names the caller (fn), the member and its signature.
template <typename Id>
Id lookup_member(JNIEnv *env, Id (JNIEnv::*get)(jclass, const char *, const char *), const char *fn,
                 jclass clazz, const char *name, const char *sign)
{
    // `get` is a pointer to a JNIEnv member, so one body serves method and field ids, static or
    // not: the four lookups below differ only in the pointer they pass.
    Id id = (env->*get)(clazz, name, sign);
    // The exception check stands first so that it runs even for a null id: a failed lookup leaves
    // a Java error pending, and further JNI lookups are not allowed until it is cleared.
    if (XNB_ExceptionCheck__catchAll(env) || !id) {
        XNB_LOGE("%s: failed: %s %s\n", fn, name, sign);
        return nullptr;
    }
    return id;
}

}  // namespace

extern "C" {

// Returns 1 with the exception still pending, so the caller must stop making ordinary JNI calls
// and go back; deleting references is still allowed.
int XNB_ExceptionCheck__throwAny(JNIEnv *env)
{
    if (!env->ExceptionCheck())
        return 0;
    // ExceptionDescribe clears the exception as a side effect: throw it
    // again so that it still reaches the Java caller.
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionDescribe();
    if (pending) {
        env->Throw(pending);
        env->DeleteLocalRef(pending);
    }
    return 1;
}

// Returns 1 if an exception was pending, and leaves none behind. Has the same signature as the
// throwAny form, so either can be the check that xnb_copy_string takes.
int XNB_ExceptionCheck__catchAll(JNIEnv *env)
{
    if (!env->ExceptionCheck())
        return 0;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return 1;
}

// The result is a local reference that the caller deletes; class_path uses slashes, as in
// java/lang/IllegalStateException.
jclass XNB_FindClass__catchAll(JNIEnv *env, const char *class_path)
{
    jclass clazz = env->FindClass(class_path);
    if (XNB_ExceptionCheck__catchAll(env) || !clazz) {
        XNB_LOGE("%s: failed\n", __func__);
        return NULL;
    }
    return clazz;
}

// The global reference outlives the current native call and keeps the class from being unloaded,
// which would make its member ids invalid.
jclass XNB_FindClass__asGlobalRef__catchAll(JNIEnv *env, const char *class_path)
{
    jclass local = XNB_FindClass__catchAll(env, class_path);
    jclass global = local ? (jclass)XNB_NewGlobalRef__catchAll(env, local) : NULL;
    // Runs on failure too, since a null reference is accepted.
    XNB_DeleteLocalRef(env, local);
    if (!global)
        XNB_LOGE("%s: failed: %s\n", __func__, class_path);
    return global;
}

jmethodID XNB_GetMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign)
{
    return lookup_member(env, &JNIEnv::GetMethodID, __func__, clazz, name, sign);
}

jmethodID XNB_GetStaticMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign)
{
    return lookup_member(env, &JNIEnv::GetStaticMethodID, __func__, clazz, name, sign);
}

jfieldID XNB_GetFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign)
{
    return lookup_member(env, &JNIEnv::GetFieldID, __func__, clazz, name, sign);
}

jfieldID XNB_GetStaticFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign)
{
    return lookup_member(env, &JNIEnv::GetStaticFieldID, __func__, clazz, name, sign);
}

jobject XNB_NewGlobalRef__catchAll(JNIEnv *env, jobject obj)
{
    jobject global = env->NewGlobalRef(obj);
    if (XNB_ExceptionCheck__catchAll(env) || !global)
        XNB_LOGE("%s: failed\n", __func__);
    return global;
}

// The null test lets cleanup paths call this whether or not the reference was obtained.
void XNB_DeleteLocalRef(JNIEnv *env, jobject obj)
{
    if (obj)
        env->DeleteLocalRef(obj);
}

void XNB_DeleteGlobalRef(JNIEnv *env, jobject obj)
{
    if (obj)
        env->DeleteGlobalRef(obj);
}

// Clears the caller's variable as well, so a second call on it does nothing.
void XNB_DeleteLocalRef__p(JNIEnv *env, jobject *obj)
{
    if (!obj)
        return;
    XNB_DeleteLocalRef(env, *obj);
    *obj = NULL;
}

void XNB_DeleteGlobalRef__p(JNIEnv *env, jobject *obj)
{
    if (!obj)
        return;
    XNB_DeleteGlobalRef(env, *obj);
    *obj = NULL;
}

// Takes only characters got from GetStringUTFChars on the same str; text from XNB_GetStringUTF8 is
// malloc'd and goes to free().
void XNB_ReleaseStringUTFChars(JNIEnv *env, jstring str, const char *c_str)
{
    if (str && c_str)
        env->ReleaseStringUTFChars(str, c_str);
}

void XNB_ReleaseStringUTFChars__p(JNIEnv *env, jstring str, const char **c_str)
{
    if (!str || !c_str)
        return;
    XNB_ReleaseStringUTFChars(env, str, *c_str);
    *c_str = NULL;
}

jbyteArray XNB_NewByteArray__catchAll(JNIEnv *env, jsize capacity)
{
    jbyteArray array = env->NewByteArray(capacity);
    if (XNB_ExceptionCheck__catchAll(env))
        return NULL;
    return array;
}

jbyteArray XNB_NewByteArray__asGlobalRef__catchAll(JNIEnv *env, jsize capacity)
{
    jbyteArray local = XNB_NewByteArray__catchAll(env, capacity);
    if (!local)
        return NULL;
    jbyteArray global = (jbyteArray)env->NewGlobalRef(local);
    // Deleted before the check because both outcomes need it, and JNI permits it with an exception
    // pending.
    XNB_DeleteLocalRef(env, local);
    if (XNB_ExceptionCheck__catchAll(env))
        return NULL;
    return global;
}

// On 0 the new exception is pending; clazz stays the caller's to delete.
int XNB_ThrowExceptionOfClass(JNIEnv *env, jclass clazz, const char *msg)
{
    int ret = env->ThrowNew(clazz, msg);
    if (ret)
        XNB_LOGE("%s: Failed: msg: '%s'\n", __func__, msg);
    return ret;
}

// A pending exception is logged and replaced by the new one. It has to go first, as FindClass may
// not run with one pending. When the class is not found, -1 comes back with nothing pending, so
// the caller cannot count on Java seeing an error.
int XNB_ThrowException(JNIEnv *env, const char *class_path, const char *msg)
{
    if (XNB_ExceptionCheck__catchAll(env))
        XNB_LOGE("pending exception throwed.\n");
    jclass clazz = XNB_FindClass__catchAll(env, class_path);
    if (!clazz) {
        XNB_LOGE("%s: failed\n", __func__);
        return -1;
    }
    int ret = XNB_ThrowExceptionOfClass(env, clazz, msg);
    if (ret)
        XNB_LOGE("%s: failed\n", __func__);
    XNB_DeleteLocalRef(env, clazz);
    return ret;
}

int XNB_ThrowIllegalStateException(JNIEnv *env, const char *msg)
{
    return XNB_ThrowException(env, "java/lang/IllegalStateException", msg);
}

int XNB_GetSystemAndroidApiLevel(JNIEnv *env)
{
    // Only a level above 0 counts as cached; after any other result the next call asks Java again.
    if (g_api_level > 0)
        return g_api_level;
    g_api_level = XNBC_android_os_Build__VERSION__SDK_INT__get__catchAll(env);
    XNB_LOGI("API-Level: %d\n", g_api_level);
    return g_api_level;
}

}  // extern "C"

const char *xnb_copy_string(JNIEnv *env, jstring str, char *out_buf, int out_len,
                            int (*check)(JNIEnv *env))
{
    // check runs first, even for a null str, so that it handles the exception of the call that
    // produced str.
    if (check(env) || !str) {
        XNB_DeleteLocalRef(env, str);
        return NULL;
    }
    char *chars = XNB_GetStringUTF8(env, str);
    const char *ret = NULL;
    // A size of 0 would wrap in XNB_CopyUTF8's size - 1, and a negative one would become huge in
    // the cast. With out_len 3, "aé" (3 bytes) does not fit with its terminator: the cut at 2
    // falls inside é and moves back to 1, leaving "a".
    if (!check(env) && chars && out_len > 0) {
        XNB_CopyUTF8(out_buf, (size_t)out_len, chars);
        ret = out_buf;
    }
    free(chars);
    XNB_DeleteLocalRef(env, str);
    return ret;
}

void xnb_log_skipped(const char *class_name, int api_level)
{
    XNB_LOGW("XNBLoader: Ignore: '%s' need API %d\n", class_name, api_level);
}

void xnb_log_loaded(const char *class_name)
{
    XNB_LOGD("XNBLoader: OK: '%s' loaded\n", class_name);
}

// The -1 makes XNB_LoadAll__catchAll stop at this class and JNI_OnLoad fail. The caller's copy of
// clazz is dead afterwards.
int xnb_load_failed(JNIEnv *env, jclass clazz)
{
    XNB_DeleteGlobalRef(env, clazz);
    return -1;
}
