/*
 * libkxsdl's Java side: the process's Java VM (kept by the load hook, which
 * also binds every Java class), the per-thread Java environments, throwing,
 * references and the device's API level.
 *
 * A JNIEnv from SDL_JNI_SetupThreadEnv belongs to the calling thread and is
 * used only there. Native threads never return to Java: every local
 * reference made on one is deleted by whoever made it.
 */
#ifndef KX_PLATFORM_ANDROID_JNI_ENV_H
#define KX_PLATFORM_ANDROID_JNI_ENV_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The VM kept by the load hook; NULL before it ran. */
JavaVM *SDL_JNI_GetJvm(void);

/* Gives the calling thread its environment, attaching it to the VM on first
   use: 0 with *p_env set, -1 (*p_env untouched) when there is no VM or the
   attach fails. A thread the VM already knows (a Java thread, or one attached
   elsewhere) gets its environment without being recorded, so it is never
   detached here. */
int SDL_JNI_SetupThreadEnv(JNIEnv **p_env);

/* Detaches the calling thread from the Java VM if it attached itself through
   this library; otherwise does nothing. Threads of SDL_CreateThreadEx call it
   when their function returns; any other thread that attached here is
   detached when it exits. */
void SDL_JNI_DetachThreadEnv(void);

/* Throws a new class_name (slash form) with msg, discarding a pending
   exception first: 0, or -1 when the class is not found (its lookup's
   exception is then pending) or the throw fails. */
int SDL_JNI_ThrowException(JNIEnv *env, const char *class_name, const char *msg);
int SDL_JNI_ThrowIllegalStateException(JNIEnv *env, const char *msg);

/* Delete *obj_ptr and clear it; NULL addresses and references do nothing. */
void SDL_JNI_DeleteGlobalRefP(JNIEnv *env, jobject *obj_ptr);
void SDL_JNI_DeleteLocalRefP(JNIEnv *env, jobject *obj_ptr);

/* NewObjectV as a global reference (the local one deleted); NULL when the
   construction gave NULL or threw (the exception described and left
   pending). */
jobject SDL_JNI_NewObjectAsGlobalRef(JNIEnv *env, jclass clazz, jmethodID method_id, ...);

/* android.os.Build.VERSION.SDK_INT, cached once read above 0; 0 when Java
   cannot be reached. */
int SDL_Android_GetApiLevel(void);

#ifdef __cplusplus
}
#endif

#endif
