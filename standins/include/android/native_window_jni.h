/*
 * Stand-in for the Surface-to-window call on hosts without it. The stand-in
 * android.view.Surface holds the handle of a stand-in window.
 */
#ifndef KX_STANDIN_ANDROID_NATIVE_WINDOW_JNI_H
#define KX_STANDIN_ANDROID_NATIVE_WINDOW_JNI_H

#include <android/native_window.h>
#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Surface's window with one reference taken for the caller, or NULL for
   a NULL Surface, one whose handle is 0, or a Java exception (left
   pending). */
ANativeWindow *ANativeWindow_fromSurface(JNIEnv *env, jobject surface);

#ifdef __cplusplus
}
#endif

#endif
