/*
 * What the generated bindings share with the runtime; not exported.
 */
#ifndef KX_XNB_INTERNAL_H
#define KX_XNB_INTERNAL_H

#include <jni.h>

#include "platform-android/javabind/xnb.h"

#define XNB_LOG_TAG "XNB"

/* A String parameter made from native text, deleted when it goes out of
   scope (which JNI allows with an exception pending). */
struct XnbLocalString {
    XnbLocalString(JNIEnv *env, const char *text) : env(env), ref(XNB_NewStringUTF8(env, text)) {}
    ~XnbLocalString() { XNB_DeleteLocalRef(env, ref); }
    XnbLocalString(const XnbLocalString &) = delete;
    XnbLocalString &operator=(const XnbLocalString &) = delete;
    JNIEnv *env;
    jstring ref;
};

/* The __asCBuffer step: after check (the family's exception check) copies str
   as UTF-8 into out_buf (truncated between characters, terminated) and
   returns out_buf; NULL for an exception or a null str. Deletes str. */
const char *xnb_copy_string(JNIEnv *env, jstring str, char *out_buf, int out_len,
                            int (*check)(JNIEnv *env));

/* Loader lines and the way out of a loader whose member was not found. */
void xnb_log_skipped(const char *class_name, int api_level);
void xnb_log_loaded(const char *class_name);
int xnb_load_failed(JNIEnv *env, jclass clazz);

#endif
