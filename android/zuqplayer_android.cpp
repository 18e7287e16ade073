/*
 * The Android player: the engine's player with the native-window output and
 * the Android pipeline, and the host's settings forwarded to them under the
 * player mutex.
 */
#include "android/zuqplayer_android.h"

#include <mutex>

#include "android/binding_log.h"
#include "engine/ff_player.h"
#include "engine/zuqplayer_internal.h"
#include "platform/sdl_aout.h"
#include "platform-android/vout_android_window.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

}  // namespace

// Runs without the player mutex: the player is not yet known to any other thread, as setup() in
// the JNI file stores it in the Java object only after this returns.
extern "C" ZuqPlayer *zuqmp_android_create(MessageLoopFunc msg_loop)
{
    ZuqPlayer *mp = zuqmp_create(msg_loop);
    if (!mp)
        return nullptr;
    FFPlayer *ffp = mp->ffplayer;
    ffp->vout = SDL_VoutAndroid_CreateForAndroidSurface();
    // The pipeline is tried only once there is a vout, so the test below covers a failure of
    // either step.
    if (ffp->vout)
        ffp->pipeline = ffpipeline_create_from_android(ffp);
    if (!ffp->vout || !ffp->pipeline) {
        // The engine frees whatever was made with the player.
        zuqmp_dec_ref_p(&mp);
        return nullptr;
    }
    ffpipeline_set_vout(ffp->pipeline, ffp->vout);
    return mp;
}

// The mutex is a plain std::mutex, which its holder must not lock again; a caller already inside
// it uses this form, others the one below.
extern "C" void zuqmp_android_set_surface_l(JNIEnv *env, ZuqPlayer *mp, jobject surface)
{
    // The pipeline needs no test of its own: zuqmp_android_create gives out no player that has a
    // vout but no pipeline.
    if (!mp || !mp->ffplayer || !mp->ffplayer->vout)
        return;
    SDL_VoutAndroid_SetAndroidSurface(env, mp->ffplayer->vout, surface);
    ffpipeline_set_surface(env, mp->ffplayer->pipeline, surface);
}

// The JNI release passes a null surface here before it shuts the player down.
extern "C" void zuqmp_android_set_surface(JNIEnv *env, ZuqPlayer *mp, jobject surface)
{
    if (!mp)
        return;
    BINDING_LOGD("zuqmp_set_android_surface(surface=%p)", (void *)surface);
    {
        // The inner block ends the lock before the closing log line.
        Lock lock(mp->mutex);
        zuqmp_android_set_surface_l(env, mp, surface);
    }
    BINDING_LOGD("zuqmp_set_android_surface(surface=%p)=void", (void *)surface);
}

extern "C" void zuqmp_android_set_volume(JNIEnv *, ZuqPlayer *mp, float left, float right)
{
    if (!mp)
        return;
    BINDING_LOGD("zuqmp_android_set_volume(%f, %f)", left, right);
    {
        Lock lock(mp->mutex);
        if (mp->ffplayer && mp->ffplayer->pipeline)
            ffpipeline_set_volume(mp->ffplayer->pipeline, left, right);
    }
    BINDING_LOGD("zuqmp_android_set_volume(%f, %f)=void", left, right);
}

extern "C" int zuqmp_android_get_audio_session_id(JNIEnv *, ZuqPlayer *mp)
{
    if (!mp)
        return 0;
    BINDING_LOGD("%s()", __func__);
    // Stays 0 when there is no audio output; copied out under the lock so that it can be logged
    // and returned after it.
    int id = 0;
    {
        Lock lock(mp->mutex);
        if (mp->ffplayer && mp->ffplayer->aout)
            id = SDL_AoutGetAudioSessionId(mp->ffplayer->aout);
    }
    BINDING_LOGD("%s()=%d", __func__, id);
    return id;
}

// Callback and opaque change together under one lock. The JNI release passes null for both before
// it deletes the weak handle that served as opaque.
extern "C" void zuqmp_android_set_mediacodec_select_callback(ZuqPlayer *mp, MediaCodecSelectCallback callback,
                                                             void *opaque)
{
    if (!mp)
        return;
    BINDING_LOGD("zuqmp_android_set_mediacodec_select_callback()");
    {
        Lock lock(mp->mutex);
        if (mp->ffplayer && mp->ffplayer->pipeline)
            ffpipeline_set_mediacodec_select_callback(mp->ffplayer->pipeline, callback, opaque);
    }
    BINDING_LOGD("zuqmp_android_set_mediacodec_select_callback()=void");
}
