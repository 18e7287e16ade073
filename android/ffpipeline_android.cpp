/*
 * The Android pipeline: the engine's choice of video decoder node and audio
 * output on Android, and the host's Surface, codec choice and volume for the
 * MediaCodec node.
 *
 * Lock order: player mutex -> surface_mutex -> the video output's mutex
 * (ffpipeline_set_surface lets the output drop its codec while holding
 * surface_mutex). surface_mutex is never held while the decoder node takes
 * its codec mutex.
 */
#include "android/ffpipeline_android.h"

#include <atomic>
#include <new>

#include "android/binding_log.h"
#include "android/ffpipenode_android_mediacodec_vdec.h"
#include "engine/ff_player.h"
#include "engine/ffpipenode_ffplay_vdec.h"
#include "platform-android/aout_android_audiotrack.h"
#include "platform-android/aout_android_opensles.h"
#include "platform-android/jni_env.h"
#include "platform/sdl_aout.h"
#include "platform-android/vout_android_window.h"

extern "C" const SDL_ObjectKind ffpipeline_android_kind = {"ffpipeline_android_media"};

namespace {

struct AndroidPipelineOpaque {
    /* Immutable after creation. */
    FFPlayer *ffp;                  // the owning player, not owned
    SDL_Mutex *surface_mutex;

    /* Guarded by surface_mutex. */
    jobject surface_ref;            // global reference, owned; NULL when none
    std::atomic<bool> surface_needs_reconfigure;

    /* Written under the player mutex, read by engine threads. */
    std::atomic<MediaCodecSelectCallback> select_callback;
    std::atomic<void *> select_opaque;
    std::atomic<SDL_Vout *> vout;   // not owned; the engine frees it
    std::atomic<float> left_volume;
    std::atomic<float> right_volume;
};

// The opaque of an Android pipeline, or NULL after logging why not.
AndroidPipelineOpaque *checked(FFPipeline *pipeline, const char *func)
{
    if (!pipeline || !pipeline->opaque || !pipeline->kind) {
        const char *kind = pipeline && pipeline->kind ? pipeline->kind->name : "ffpipeline";
        BINDING_LOGE("%s.%s: invalid pipeline\n", kind, func);
        return nullptr;
    }
    if (pipeline->kind != &ffpipeline_android_kind) {
        BINDING_LOGE("%s.%s: unsupported method\n", pipeline->kind->name, func);
        return nullptr;
    }
    return static_cast<AndroidPipelineOpaque *>(pipeline->opaque);
}

// Whether a player option asks for MediaCodec for some video.
bool mediacodec_wanted(const FFPlayer *ffp)
{
    return ffp->mediacodec_all_videos || ffp->mediacodec_avc || ffp->mediacodec_hevc ||
           ffp->mediacodec_mpeg2 || ffp->mediacodec_mpeg4;
}

void destroy(FFPipeline *pipeline)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return;
    SDL_DestroyMutexP(&opaque->surface_mutex);
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("amediacodec-pipeline:destroy: SetupThreadEnv failed\n");
        return;
    }
    SDL_JNI_DeleteGlobalRefP(env, &opaque->surface_ref);
}

SDL_Vout *vout_of(AndroidPipelineOpaque *opaque, FFPlayer *ffp)
{
    SDL_Vout *vout = opaque->vout.load();
    return vout ? vout : ffp->vout;
}

// The MediaCodec node when an option asks for it and it can decode the
// stream; the software node otherwise.
FFPipenode *open_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return nullptr;
    FFPipenode *node = nullptr;
    if (mediacodec_wanted(ffp))
        node = ffpipenode_create_video_decoder_from_android_mediacodec(ffp, pipeline, vout_of(opaque, ffp));
    return node ? node : ffpipenode_create_video_decoder_from_ffplay(ffp);
}

SDL_Aout *open_audio_output(FFPipeline *pipeline, FFPlayer *ffp)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return nullptr;
    SDL_Aout *aout = ffp->opensles ? SDL_AoutAndroid_CreateForOpenSLES() : SDL_AoutAndroid_CreateForAudioTrack();
    if (aout)
        SDL_AoutSetStereoVolume(aout, opaque->left_volume.load(), opaque->right_volume.load());
    return aout;
}

FFPipenode *init_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return nullptr;
    return ffpipenode_init_decoder_from_android_mediacodec(ffp, pipeline, vout_of(opaque, ffp));
}

// 0 when the early node is configured for the opened stream (or there is
// none to configure); on -1 the engine frees the node and opens a decoder
// afresh.
int config_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return -1;
    if (!ffp->node_vdec)
        return 0;
    return ffpipenode_config_from_android_mediacodec(ffp, pipeline, vout_of(opaque, ffp), ffp->node_vdec);
}

}  // namespace

extern "C" FFPipeline *ffpipeline_create_from_android(FFPlayer *ffp)
{
    BINDING_LOGD("ffpipeline_create_from_android()\n");
    FFPipeline *pipeline = ffpipeline_alloc(&ffpipeline_android_kind, sizeof(AndroidPipelineOpaque));
    if (!pipeline)
        return nullptr;
    // Its members are trivially destructible: the pipeline's free needs no
    // destructor call.
    auto *opaque = new (pipeline->opaque) AndroidPipelineOpaque();
    opaque->ffp = ffp;
    opaque->left_volume = 1.0f;
    opaque->right_volume = 1.0f;
    opaque->surface_mutex = SDL_CreateMutex();
    if (!opaque->surface_mutex) {
        BINDING_LOGE("ffpipeline-android:create SDL_CreateMutex failed\n");
        ffpipeline_free_p(&pipeline);
        return nullptr;
    }
    pipeline->destroy = destroy;
    pipeline->open_video_decoder = open_video_decoder;
    pipeline->open_audio_output = open_audio_output;
    pipeline->init_video_decoder = init_video_decoder;
    pipeline->config_video_decoder = config_video_decoder;
    return pipeline;
}

extern "C" void ffpipeline_lock_surface(FFPipeline *pipeline)
{
    if (AndroidPipelineOpaque *opaque = checked(pipeline, __func__))
        SDL_LockMutex(opaque->surface_mutex);
}

extern "C" void ffpipeline_unlock_surface(FFPipeline *pipeline)
{
    if (AndroidPipelineOpaque *opaque = checked(pipeline, __func__))
        SDL_UnlockMutex(opaque->surface_mutex);
}

extern "C" jobject ffpipeline_get_surface_as_global_ref_l(JNIEnv *env, FFPipeline *pipeline)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque || !opaque->surface_mutex || !opaque->surface_ref)
        return nullptr;
    return env->NewGlobalRef(opaque->surface_ref);
}

extern "C" jobject ffpipeline_get_surface_as_global_ref(JNIEnv *env, FFPipeline *pipeline)
{
    if (!checked(pipeline, __func__))
        return nullptr;
    ffpipeline_lock_surface(pipeline);
    jobject surface = ffpipeline_get_surface_as_global_ref_l(env, pipeline);
    ffpipeline_unlock_surface(pipeline);
    return surface;
}

extern "C" void ffpipeline_set_vout(FFPipeline *pipeline, SDL_Vout *vout)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (opaque)
        opaque->vout = vout;
}

extern "C" int ffpipeline_set_surface(JNIEnv *env, FFPipeline *pipeline, jobject surface)
{
    BINDING_LOGD("%s()\n", __func__);
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque || !opaque->surface_mutex)
        return -1;

    SDL_LockMutex(opaque->surface_mutex);
    jobject prev = opaque->surface_ref;
    if (surface == prev || (surface && prev && env->IsSameObject(surface, prev))) {
        SDL_UnlockMutex(opaque->surface_mutex);
        return 0;
    }
    // The codec renders onto the old Surface: the output lets it go (its
    // buffer proxies become invalid) before the node reconfigures it.
    if (SDL_Vout *vout = opaque->vout.load())
        SDL_VoutAndroid_setAMediaCodec(vout, nullptr);
    opaque->surface_ref = surface ? env->NewGlobalRef(surface) : nullptr;
    opaque->surface_needs_reconfigure = true;
    if (prev)
        env->DeleteGlobalRef(prev);
    SDL_UnlockMutex(opaque->surface_mutex);
    return 0;
}

extern "C" bool ffpipeline_is_surface_need_reconfigure_l(FFPipeline *pipeline)
{
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    return opaque ? opaque->surface_needs_reconfigure.load() : false;
}

extern "C" void ffpipeline_set_surface_need_reconfigure_l(FFPipeline *pipeline, bool need_reconfigure)
{
    BINDING_LOGD("%s(%d)\n", __func__, (int)need_reconfigure);
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (opaque)
        opaque->surface_needs_reconfigure = need_reconfigure;
}

extern "C" void ffpipeline_set_mediacodec_select_callback(FFPipeline *pipeline, MediaCodecSelectCallback callback,
                                                          void *opaque_arg)
{
    BINDING_LOGD("%s\n", __func__);
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return;
    opaque->select_callback = callback;
    opaque->select_opaque = opaque_arg;
}

extern "C" int ffpipeline_select_mediacodec_l(FFPipeline *pipeline, MediaCodecSelectInfo *info)
{
    BINDING_LOGD("%s\n", __func__);
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque || !info)
        return 0;
    MediaCodecSelectCallback callback = opaque->select_callback.load();
    return callback ? callback(opaque->select_opaque.load(), info) : 0;
}

extern "C" void ffpipeline_set_volume(FFPipeline *pipeline, float left, float right)
{
    BINDING_LOGD("%s\n", __func__);
    AndroidPipelineOpaque *opaque = checked(pipeline, __func__);
    if (!opaque)
        return;
    opaque->left_volume = left;
    opaque->right_volume = right;
    if (opaque->ffp && opaque->ffp->aout)
        SDL_AoutSetStereoVolume(opaque->ffp->aout, left, right);
}
