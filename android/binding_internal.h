/*
 * What the binding's files share: the callbacks the natives install, the
 * metadata Bundle, and the player's weak handle.
 *
 * The weak handle is a JNI global reference to the Java side's weak
 * reference to the player object. The player keeps it (zuqmp_set_weak_thiz);
 * the inject, IO inject and select callbacks get it as their opaque, and the
 * message loop holds a global reference of its own for as long as it runs.
 * weak_handle_mutex (a leaf lock) orders the loop's copy against the
 * release's removal, so a copy is never made of a deleted reference.
 */
#ifndef KX_ANDROID_BINDING_INTERNAL_H
#define KX_ANDROID_BINDING_INTERNAL_H

#include <jni.h>
#include <stddef.h>

#include "android/ffpipeline_android.h"
#include "engine/zuqplayer.h"

extern "C" {

/* The player's message-loop function (MessageLoopFunc): posts every message
   to the host's postEventFromNative until the queue is aborted. Runs on
   "ff_msg_loop" with the reference the player API handed it. */
int message_loop(void *mp);

/* The process-wide inject callback: http and tcp events and URL requests to
   the host's onNativeInvoke. opaque is a weak handle. Any thread. */
int binding_inject_callback(void *opaque, int what, void *data, size_t size);

/* The select callback: asks the host's onSelectCodec for info's mime type,
   profile and level. opaque is a weak handle. */
int mediacodec_select_callback(void *opaque, MediaCodecSelectInfo *info);

}  // extern "C"

namespace binding {

/* Finds the class, keeps a global reference to it and registers its natives:
   the reference, or NULL (logged, the exception cleared) when any step
   fails. */
jclass register_natives(JNIEnv *env, const char *class_path, const JNINativeMethod *methods, int count);

/* The player's metadata as a Bundle (a local reference), or NULL with any
   Java exception left pending for the caller. */
jobject media_meta_bundle(JNIEnv *env, ZuqPlayer *mp);

/* A new global reference to mp's weak handle, or NULL when it has none. */
jobject copy_weak_handle(JNIEnv *env, ZuqPlayer *mp);
/* Stores handle as mp's weak handle and returns the previous one, which the
   caller now owns. */
jobject exchange_weak_handle(ZuqPlayer *mp, jobject handle);

}  // namespace binding

#endif
