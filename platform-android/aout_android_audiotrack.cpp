// The AudioTrack audio output and its writer thread "ff_aout_android".
//
// Locks: req.wakeup_mutex guards the request values (volumes, speed) and
// orders the request flags with the writer's wait; it is never held while the fill
// callback or a Java write runs, and it is the only lock taken here.
#include "platform-android/aout_android_audiotrack.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "platform-android/android_audiotrack.h"
#include "platform-android/android_log_tag.h"
#include "platform-android/aout_android_requests.h"
#include "platform-android/jni_env.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_timer.h"

namespace {

const SDL_ObjectKind kAudioTrackKind = {"AudioTrack"};

// Bytes the writer asks of the fill callback per turn (64 stereo 16-bit
// frames), and so the least the native buffer holds.
constexpr int kBytesPerTurn = 256;
// The writer's paused wait is a safety net: every resume and abort signals.
constexpr uint32_t kPausedWaitMs = 1000;

struct AudioTrackAoutOpaque {
    // Created with the object, destroyed by free.
    sdl_android::AoutRequests req;

    // Written by open before the writer starts, then read by the writer
    // only; close reads them again after joining it.
    SDL_AudioSpec spec{};
    // Made by open; freed by the writer as it ends, or by close when the
    // writer never had a Java environment to free it with.
    SDL_Android_AudioTrack *atrack = nullptr;
    uint8_t *buffer = nullptr;
    int buffer_size = 0;
    int audio_session_id = 0;

    // The rate request, beside those of req: the speed is guarded by
    // req.wakeup_mutex, the flag read by the writer under it.
    std::atomic<bool> speed_changed{false};
    float speed = 1.0f;

    // The writer: open starts it, close joins it (engine threads only).
    SDL_Thread *audio_tid = nullptr;
    SDL_Thread audio_thread{};
};

AudioTrackAoutOpaque *opaque_of(SDL_Aout *aout)
{
    return aout ? static_cast<AudioTrackAoutOpaque *>(aout->opaque) : nullptr;
}

int aout_thread(void *arg)
{
    SDL_Aout *aout = static_cast<SDL_Aout *>(arg);
    AudioTrackAoutOpaque *o = opaque_of(aout);
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        SDL_ANDROID_LOGE("%s: no Java environment, nothing plays", __func__);
        return -1;  // close releases the track
    }
    SDL_Android_AudioTrack *atrack = o->atrack;
    const SDL_AudioFillCallback callback = o->spec.callback;
    void *userdata = o->spec.userdata;
    uint8_t *buffer = o->buffer;
    SDL_SetThreadPriority(2);

    // Whether the track plays, as this thread last set it. It is started
    // only from what a turn sees under the lock: a resume that came between
    // a look outside it and the first turn would leave the chunks going to a
    // track never started, where a write blocks for good.
    bool playing = false;
    for (;;) {
        SDL_LockMutex(o->req.wakeup_mutex);
        // Seen under the lock: a close that comes after the last turn's
        // check must not be followed by a fill (nor a paused output by one).
        if (o->req.abort_request) {
            SDL_UnlockMutex(o->req.wakeup_mutex);
            break;
        }
        if (o->req.pause_on) {
            SDL_Android_AudioTrack_pause(env, atrack);
            playing = false;
            while (!o->req.abort_request && o->req.pause_on)
                SDL_CondWaitTimeout(o->req.wakeup_cond, o->req.wakeup_mutex, kPausedWaitMs);
            if (o->req.abort_request) {
                // Closing: no fill and no write after a pause.
                SDL_UnlockMutex(o->req.wakeup_mutex);
                break;
            }
            // A flush asked for while paused goes before playing resumes.
            if (o->req.need_flush.exchange(false))
                SDL_Android_AudioTrack_flush(env, atrack);
        }
        if (!playing) {
            SDL_Android_AudioTrack_play(env, atrack);
            playing = true;
        }
        if (o->req.need_flush.exchange(false))
            SDL_Android_AudioTrack_flush(env, atrack);
        if (o->req.need_set_volume.exchange(false))
            SDL_Android_AudioTrack_set_volume(env, atrack, o->req.left_volume, o->req.right_volume);
        if (o->speed_changed.exchange(false))
            SDL_Android_AudioTrack_setSpeed(env, atrack, o->speed);
        SDL_UnlockMutex(o->req.wakeup_mutex);

        callback(userdata, buffer, kBytesPerTurn);

        // A flush asked for during the callback (the engine flushes from
        // inside it) is honoured before this chunk goes to the track; one
        // more in between drops the chunk.
        if (o->req.need_flush.exchange(false)) {
            SDL_Android_AudioTrack_flush(env, atrack);
            if (o->req.need_flush.exchange(false)) {
                SDL_Android_AudioTrack_flush(env, atrack);
                continue;
            }
        }
        SDL_Android_AudioTrack_write(env, atrack, buffer, kBytesPerTurn);  // a failed write drops the chunk
    }

    SDL_Android_AudioTrack_free(env, atrack);
    o->atrack = nullptr;
    return 0;
}

// Releases what open made, once the writer (if any) has ended.
void release_open_state(AudioTrackAoutOpaque *o)
{
    if (o->atrack) {
        JNIEnv *env = nullptr;
        if (SDL_JNI_SetupThreadEnv(&env) == 0)
            SDL_Android_AudioTrack_free(env, o->atrack);
        else
            SDL_ANDROID_LOGE("%s: no Java environment, the track is left behind", __func__);
        o->atrack = nullptr;
    }
    free(o->buffer);
    o->buffer = nullptr;
    o->buffer_size = 0;
}

int aout_open_audio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    AudioTrackAoutOpaque *o = opaque_of(aout);
    JNIEnv *env = nullptr;
    if (!o || SDL_JNI_SetupThreadEnv(&env) != 0)
        return -1;
    o->spec = *desired;
    o->atrack = SDL_Android_AudioTrack_new_from_sdl_spec(env, desired);
    if (!o->atrack)
        return -1;

    // Every turn fills kBytesPerTurn, however small the platform's minimum.
    const int min_size = SDL_Android_AudioTrack_get_min_buffer_size(o->atrack);
    o->buffer_size = min_size > kBytesPerTurn ? min_size : kBytesPerTurn;
    o->buffer = min_size > 0 ? static_cast<uint8_t *>(malloc((size_t)o->buffer_size)) : nullptr;
    if (!o->buffer) {
        release_open_state(o);
        return -1;
    }
    if (obtained)
        SDL_Android_AudioTrack_get_target_spec(o->atrack, obtained);
    o->audio_session_id = SDL_Android_AudioTrack_getAudioSessionId(env, o->atrack);

    o->req.pause_on = true;
    o->req.abort_request = false;
    // A new track starts at full volume and its own rate: the volume and
    // speed asked for until now (of an earlier track too, which a track
    // switch or the next prepare replaces) go to it on the writer's first
    // turn.
    o->req.request([&] {
        o->req.need_set_volume = true;
        o->speed_changed = true;
    }, false);
    o->audio_tid = SDL_CreateThreadEx(&o->audio_thread, aout_thread, aout, "ff_aout_android");
    if (!o->audio_tid) {
        SDL_ANDROID_LOGE("%s: the writer thread cannot start", __func__);
        release_open_state(o);
        return -1;
    }
    return 0;
}

void aout_pause_audio(SDL_Aout *aout, int pause_on)
{
    if (AudioTrackAoutOpaque *o = opaque_of(aout))
        o->req.pause(pause_on);
}

void aout_flush_audio(SDL_Aout *aout)
{
    if (AudioTrackAoutOpaque *o = opaque_of(aout))
        o->req.flush();
}

void aout_set_volume(SDL_Aout *aout, float left_volume, float right_volume)
{
    if (AudioTrackAoutOpaque *o = opaque_of(aout))
        o->req.set_volume(left_volume, right_volume);
}

void aout_set_playback_rate(SDL_Aout *aout, float speed)
{
    if (AudioTrackAoutOpaque *o = opaque_of(aout)) {
        o->req.request([&] {
            o->speed = speed;
            o->speed_changed = true;
        });
    }
}

int aout_get_audio_session_id(SDL_Aout *aout)
{
    AudioTrackAoutOpaque *o = opaque_of(aout);
    return o ? o->audio_session_id : 0;
}

void aout_close_audio(SDL_Aout *aout)
{
    AudioTrackAoutOpaque *o = opaque_of(aout);
    if (!o)
        return;
    o->req.abort();
    SDL_WaitThread(o->audio_tid, nullptr);
    o->audio_tid = nullptr;
    release_open_state(o);
}

void aout_free(SDL_Aout *aout)
{
    if (!aout)
        return;
    aout_close_audio(aout);
    if (AudioTrackAoutOpaque *o = opaque_of(aout)) {
        o->req.destroy();
        o->~AudioTrackAoutOpaque();
    }
    SDL_AoutFreeInternal(aout);
}

}  // namespace

extern "C" {

SDL_Aout *SDL_AoutAndroid_CreateForAudioTrack(void)
{
    SDL_Aout *aout = SDL_AoutAlloc(sizeof(AudioTrackAoutOpaque));
    if (!aout)
        return nullptr;
    AudioTrackAoutOpaque *o = new (aout->opaque) AudioTrackAoutOpaque;
    if (!o->req.create()) {
        aout_free(aout);
        return nullptr;
    }
    aout->kind = &kAudioTrackKind;
    aout->free = aout_free;
    aout->open_audio = aout_open_audio;
    aout->pause_audio = aout_pause_audio;
    aout->flush_audio = aout_flush_audio;
    aout->set_stereo_volume = aout_set_volume;
    aout->close_audio = aout_close_audio;
    aout->set_playback_rate = aout_set_playback_rate;
    aout->get_audio_session_id = aout_get_audio_session_id;
    return aout;
}

bool SDL_AoutAndroid_IsObjectOfAudioTrack(SDL_Aout *aout)
{
    return aout && aout->kind == &kAudioTrackKind;
}

void SDL_Init_AoutAndroid(JNIEnv *env)
{
    (void)env;
}

}  // extern "C"
