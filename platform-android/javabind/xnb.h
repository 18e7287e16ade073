/*
 * Java-class bindings: the runtime under the generated call functions
 * (exception checks, logged lookups, references, strings, byte arrays, the
 * API level, class loading) and the few call functions written by hand.
 *
 * Exception conventions of every XNB_ and XNBC_ function, by name suffix:
 *   __catchAll   an exception is described to the log and cleared;
 *   __throwAny   it is described and left pending for the Java caller, and
 *                so are the __withCString and __asCBuffer calls without
 *                __catchAll;
 *   (none)       nothing is tested or cleared: the caller checks.
 * Every log line goes to the Android log with tag "XNB".
 *
 * The class records are filled once by XNB_LoadAll__catchAll (libkxsdl's load
 * hook) and only read afterwards, from any thread with its own JNIEnv. A call
 * function of a class or member skipped by an API-level gate must not be
 * called: callers test the level first.
 */
#ifndef KX_XNB_H
#define KX_XNB_H

#include <jni.h>
#include <stddef.h>

#include "xnb_classes.h" /* generated from members.txt */

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when an exception was pending (described to the log), else 0. The first
   leaves it pending, the second clears it. */
int XNB_ExceptionCheck__throwAny(JNIEnv *env);
int XNB_ExceptionCheck__catchAll(JNIEnv *env);

/* Lookups: NULL or 0 on failure (the exception cleared), logged at error
   priority. */
jclass XNB_FindClass__catchAll(JNIEnv *env, const char *class_path);
jclass XNB_FindClass__asGlobalRef__catchAll(JNIEnv *env, const char *class_path);
jmethodID XNB_GetMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign);
jmethodID XNB_GetStaticMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign);
jfieldID XNB_GetFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign);
jfieldID XNB_GetStaticFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign);
/* NewGlobalRef's result in every case; a failure is logged. */
jobject XNB_NewGlobalRef__catchAll(JNIEnv *env, jobject obj);

/* References: NULL references and addresses do nothing; the __p forms clear
   the caller's variable. */
void XNB_DeleteLocalRef(JNIEnv *env, jobject obj);
void XNB_DeleteGlobalRef(JNIEnv *env, jobject obj);
void XNB_DeleteLocalRef__p(JNIEnv *env, jobject *obj);
void XNB_DeleteGlobalRef__p(JNIEnv *env, jobject *obj);
void XNB_ReleaseStringUTFChars(JNIEnv *env, jstring str, const char *c_str);
void XNB_ReleaseStringUTFChars__p(JNIEnv *env, jstring str, const char **c_str);

/* Strings from native text. JNI takes modified UTF-8, in which characters
   beyond U+FFFF are written as two 3-byte surrogates; media and network text
   is standard UTF-8.
   XNB_ToModifiedUTF8 converts utf8 into out (size bytes, terminated) and
   returns the converted length; -1 for invalid UTF-8 or a NULL text, and
   when out is too small (out may be NULL with size 0 to ask for the length:
   the result plus 1 is the size needed).
   XNB_NewStringUTF8 makes a local String of utf8: NULL without any JNI call
   for a NULL or invalid text; NULL with an exception pending when the VM
   cannot make it. */
ptrdiff_t XNB_ToModifiedUTF8(const char *utf8, char *out, size_t size);
jstring XNB_NewStringUTF8(JNIEnv *env, const char *utf8);

/* Native text from Java Strings, the other way: GetStringUTFChars gives
   modified UTF-8 (a character beyond U+FFFF as six bytes), which no file,
   URL or name of the native side means.
   XNB_GetStringUTF8 returns the String's standard UTF-8 (a character beyond
   U+FFFF as its 4-byte sequence, a lone surrogate as U+FFFD) in memory the
   caller frees with free(); NULL for a NULL String and when memory runs out
   (the VM may then have an exception pending).
   XNB_CopyUTF8 copies at most size - 1 bytes of utf8 into out, never ending
   inside a character, and terminates it (size above 0). */
char *XNB_GetStringUTF8(JNIEnv *env, jstring str);
void XNB_CopyUTF8(char *out, size_t size, const char *utf8);

/* Byte arrays: NULL on failure (the exception cleared), not logged. */
jbyteArray XNB_NewByteArray__catchAll(JNIEnv *env, jsize capacity);
jbyteArray XNB_NewByteArray__asGlobalRef__catchAll(JNIEnv *env, jsize capacity);

/* Throwing: 0 when the exception was thrown. XNB_ThrowException discards a
   pending exception first and returns -1 when the class is not found (no
   exception is then pending). */
int XNB_ThrowExceptionOfClass(JNIEnv *env, jclass clazz, const char *msg);
int XNB_ThrowException(JNIEnv *env, const char *class_path, const char *msg);
int XNB_ThrowIllegalStateException(JNIEnv *env, const char *msg);

/* android.os.Build.VERSION.SDK_INT, read once it is above 0 (0 when the read
   throws); logs "API-Level" each time it reads. Needs android.os.Build bound. */
int XNB_GetSystemAndroidApiLevel(JNIEnv *env);

/* Binds every class in order; 0, or the first failing loader's result. */
int XNB_LoadAll__catchAll(JNIEnv *env);

/* Written by hand. */

/* Sets the track's playback speed: from API level 23 through its playback
   parameters (the pitch is kept), below by its playback rate (the pitch moves
   with it). Exceptions are described and left pending; the __catchAll form
   clears them and returns 1 when one was caught. */
void XNBC_android_media_AudioTrack__setSpeed(JNIEnv *env, jobject thiz, jfloat speed);
int XNBC_android_media_AudioTrack__setSpeed__catchAll(JNIEnv *env, jobject thiz, jfloat speed);

/* A direct buffer's memory; NULL for a buffer that is not direct. */
void *XNBC_java_nio_ByteBuffer__getDirectBufferAddress(JNIEnv *env, jobject thiz);
void *XNBC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(JNIEnv *env, jobject thiz);
/* Sets the direct buffer's limit to size and copies size bytes into it: 0, or
   -1 (nothing copied) when size exceeds its capacity or it is not direct. */
int XNBC_java_nio_ByteBuffer__assignData__catchAll(JNIEnv *env, jobject thiz, const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
