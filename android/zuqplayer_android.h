/*
 * The Android additions to the player API: a player with the native-window
 * video output and the Android pipeline, and its Surface, volume, audio
 * session and codec select callback. The binding's natives call these.
 *
 * mp may be NULL: the call then does nothing (and answers 0). Every function
 * takes the player mutex but zuqmp_android_set_surface_l, whose caller holds
 * it.
 */
#ifndef KX_ANDROID_ZUQPLAYER_ANDROID_H
#define KX_ANDROID_ZUQPLAYER_ANDROID_H

#include <jni.h>

#include "android/ffpipeline_android.h"
#include "engine/zuqplayer.h"

extern "C" {

/* A player (one reference) with its video output and pipeline; NULL, with
   everything made released, when any part cannot be had. */
ZuqPlayer *zuqmp_android_create(MessageLoopFunc msg_loop);

/* Shows the player's pictures on surface (or on none for NULL) and hands the
   Surface to the pipeline for the MediaCodec node. */
void zuqmp_android_set_surface_l(JNIEnv *env, ZuqPlayer *mp, jobject surface);
void zuqmp_android_set_surface(JNIEnv *env, ZuqPlayer *mp, jobject surface);

/* Stereo volume of the current audio output and of those made later. */
void zuqmp_android_set_volume(JNIEnv *env, ZuqPlayer *mp, float left, float right);

/* The audio output's session id; 0 before the first prepare made one. */
int zuqmp_android_get_audio_session_id(JNIEnv *env, ZuqPlayer *mp);

void zuqmp_android_set_mediacodec_select_callback(ZuqPlayer *mp, MediaCodecSelectCallback callback,
                                                  void *opaque);

}  // extern "C"

#endif
