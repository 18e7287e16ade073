// The OpenSL ES audio output and its writer thread "ff_aout_opensles".
//
// Locks: req.wakeup_mutex guards the requested volumes and orders the request
// flags with the writer's wait; the buffer-queue callback (OpenSL ES's own
// thread) takes it only to signal. It is never held while the fill callback
// runs, and it is the only lock taken here.
#include "platform-android/aout_android_opensles.h"

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <math.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "platform-android/android_log_tag.h"
#include "platform-android/aout_android_requests.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_timer.h"

namespace {

const SDL_ObjectKind kOpenSLESKind = {"OpenSLES"};

// The device queue: this many buffers of this length, 2.55 s in all.
constexpr SLuint32 kBufferCount = 255;
constexpr int kMillisPerBuffer = 10;
// Rates the output takes, Hz.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 48000;
// The writer's wait is a safety net: every played buffer, resume and abort
// signals.
constexpr uint32_t kWaitMs = 1000;
// Below this mean volume the output is muted.
constexpr float kMuteVolume = 1e-8f;

struct OpenSLESAoutOpaque {
    // Created with the object, destroyed by free. req's flags and volumes
    // are this output's requests.
    sdl_android::AoutRequests req;
    SLObjectItf sl_engine = nullptr;
    SLEngineItf sl_engine_itf = nullptr;
    SLObjectItf sl_output_mix = nullptr;

    // Written by open before the writer starts, then read by the writer;
    // close releases them after joining it. get_latency_seconds reads the
    // queue from the engine's fill callback, which runs on the writer.
    SDL_AudioSpec spec{};
    SLDataFormat_PCM format_pcm{};
    int bytes_per_frame = 0;
    int milli_per_buffer = 0;
    int frames_per_buffer = 0;
    int bytes_per_buffer = 0;
    SLObjectItf sl_player = nullptr;
    SLPlayItf sl_play = nullptr;
    SLVolumeItf sl_volume = nullptr;
    SLAndroidSimpleBufferQueueItf sl_buffer_queue = nullptr;
    uint8_t *buffer = nullptr;  // kBufferCount buffers one after another
    size_t buffer_capacity = 0;

    // The writer: open starts it, close joins it (engine threads only).
    SDL_Thread *audio_tid = nullptr;
    SDL_Thread audio_thread{};
};

OpenSLESAoutOpaque *opaque_of(SDL_Aout *aout)
{
    return aout ? static_cast<OpenSLESAoutOpaque *>(aout->opaque) : nullptr;
}

// The level for a stereo volume: the mean in millibels, never above 0 mB.
SLmillibel volume_level(float left, float right)
{
    const float mean = (left + right) / 2;
    if (mean < kMuteVolume)
        return SL_MILLIBEL_MIN;
    const SLmillibel level = (SLmillibel)lroundf(2000 * log10f(mean));
    return level > 0 ? 0 : level;
}

void set_play_state(SLPlayItf play, SLuint32 state)
{
    (*play)->SetPlayState(play, state);  // its result changes nothing here
}

// Runs on OpenSL ES's thread after each played buffer: wakes the writer.
void buffer_queue_callback(SLAndroidSimpleBufferQueueItf, void *context)
{
    OpenSLESAoutOpaque *o = opaque_of(static_cast<SDL_Aout *>(context));
    if (o)
        o->req.wake();
}

int aout_thread(void *arg)
{
    OpenSLESAoutOpaque *o = opaque_of(static_cast<SDL_Aout *>(arg));
    SLPlayItf play = o->sl_play;
    SLAndroidSimpleBufferQueueItf queue = o->sl_buffer_queue;
    SLVolumeItf volume = o->sl_volume;
    const int bytes_per_buffer = o->bytes_per_buffer;
    const SDL_AudioFillCallback callback = o->spec.callback;
    void *userdata = o->spec.userdata;
    SDL_SetThreadPriority(2);

    if (!o->req.abort_request && !o->req.pause_on)
        set_play_state(play, SL_PLAYSTATE_PLAYING);
    if (o->req.abort_request)
        return 0;

    SLuint32 next = 0;  // the ring buffer filled next
    for (;;) {
        SLAndroidSimpleBufferQueueState state = {0, 0};
        if ((*queue)->GetState(queue, &state) != SL_RESULT_SUCCESS)
            state.count = 0;

        SDL_LockMutex(o->req.wakeup_mutex);
        // Seen under the lock: a close that comes after the last turn's
        // check must not be followed by a fill (nor a paused output by one).
        if (o->req.abort_request) {
            SDL_UnlockMutex(o->req.wakeup_mutex);
            break;
        }
        if (o->req.pause_on || state.count >= kBufferCount) {
            while (!o->req.abort_request && (o->req.pause_on || state.count >= kBufferCount)) {
                if (!o->req.pause_on)
                    set_play_state(play, SL_PLAYSTATE_PLAYING);
                SDL_CondWaitTimeout(o->req.wakeup_cond, o->req.wakeup_mutex, kWaitMs);
                SLAndroidSimpleBufferQueueState now = {0, 0};
                if ((*queue)->GetState(queue, &now) == SL_RESULT_SUCCESS)
                    state = now;  // a failed read keeps the last count
                if (o->req.pause_on)
                    set_play_state(play, SL_PLAYSTATE_PAUSED);
            }
            if (o->req.abort_request) {
                // Closing: no fill and no enqueue after a wait.
                SDL_UnlockMutex(o->req.wakeup_mutex);
                break;
            }
            set_play_state(play, SL_PLAYSTATE_PLAYING);
        }
        if (o->req.need_flush.exchange(false))
            (*queue)->Clear(queue);
        if (o->req.need_set_volume.exchange(false))
            (*volume)->SetVolumeLevel(volume, volume_level(o->req.left_volume, o->req.right_volume));
        SDL_UnlockMutex(o->req.wakeup_mutex);

        uint8_t *chunk = o->buffer + (size_t)next * (size_t)bytes_per_buffer;
        callback(userdata, chunk, bytes_per_buffer);
        next = (next + 1) % kBufferCount;

        // A flush asked for during the callback (the engine flushes from
        // inside it) is honoured before this buffer is queued; one more in
        // between drops the buffer.
        bool enqueue = true;
        if (o->req.need_flush.exchange(false)) {
            (*queue)->Clear(queue);
            if (o->req.need_flush.exchange(false)) {
                (*queue)->Clear(queue);
                enqueue = false;
            }
        }
        if (enqueue) {
            const SLresult ret = (*queue)->Enqueue(queue, chunk, (SLuint32)bytes_per_buffer);
            // A full queue drops the buffer; any other failure ends the
            // writer, and nothing more plays until the next open.
            if (ret != SL_RESULT_SUCCESS && ret != SL_RESULT_BUFFER_INSUFFICIENT) {
                SDL_ANDROID_LOGE("%s: Enqueue failed (%u), the writer ends", __func__, (unsigned)ret);
                return 0;
            }
        }
        if (o->req.abort_request)
            break;
    }
    return 0;
}

// Stops and joins the writer and releases the player and the ring: what
// close does, and what a failed open leaves to undo.
void close_player(OpenSLESAoutOpaque *o)
{
    o->req.abort();
    SDL_WaitThread(o->audio_tid, nullptr);
    o->audio_tid = nullptr;
    if (o->sl_play)
        set_play_state(o->sl_play, SL_PLAYSTATE_STOPPED);
    if (o->sl_buffer_queue)
        (*o->sl_buffer_queue)->Clear(o->sl_buffer_queue);
    o->sl_play = nullptr;
    o->sl_volume = nullptr;
    o->sl_buffer_queue = nullptr;
    if (o->sl_player) {
        (*o->sl_player)->Destroy(o->sl_player);
        o->sl_player = nullptr;
    }
    free(o->buffer);
    o->buffer = nullptr;
    o->buffer_capacity = 0;
}

// Makes and realizes the player with its three interfaces and the queue
// callback; SL_RESULT_SUCCESS or the first failure.
SLresult create_player(SDL_Aout *aout, OpenSLESAoutOpaque *o)
{
    SLDataLocator_AndroidSimpleBufferQueue queue_locator = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, kBufferCount};
    SLDataSource source = {&queue_locator, &o->format_pcm};
    SLDataLocator_OutputMix mix_locator = {SL_DATALOCATOR_OUTPUTMIX, o->sl_output_mix};
    SLDataSink sink = {&mix_locator, nullptr};
    const SLInterfaceID ids[3] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE, SL_IID_VOLUME, SL_IID_PLAY};
    const SLboolean required[3] = {SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE};
    SLEngineItf engine = o->sl_engine_itf;
    SLresult ret = (*engine)->CreateAudioPlayer(engine, &o->sl_player, &source, &sink, 3, ids, required);
    if (ret != SL_RESULT_SUCCESS) {
        o->sl_player = nullptr;
        return ret;
    }
    SLObjectItf player = o->sl_player;
    if ((ret = (*player)->Realize(player, SL_BOOLEAN_FALSE)) != SL_RESULT_SUCCESS)
        return ret;
    if ((ret = (*player)->GetInterface(player, SL_IID_PLAY, &o->sl_play)) != SL_RESULT_SUCCESS)
        return o->sl_play = nullptr, ret;
    if ((ret = (*player)->GetInterface(player, SL_IID_VOLUME, &o->sl_volume)) != SL_RESULT_SUCCESS)
        return o->sl_volume = nullptr, ret;
    if ((ret = (*player)->GetInterface(player, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &o->sl_buffer_queue)) !=
        SL_RESULT_SUCCESS)
        return o->sl_buffer_queue = nullptr, ret;
    return (*o->sl_buffer_queue)->RegisterCallback(o->sl_buffer_queue, buffer_queue_callback, aout);
}

int aout_open_audio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    OpenSLESAoutOpaque *o = opaque_of(aout);
    if (!o)
        return -1;
    o->spec = *desired;
    const bool usable = desired->format == AUDIO_S16SYS && (desired->channels == 1 || desired->channels == 2) &&
                        desired->freq >= kMinRate && desired->freq <= kMaxRate;
    if (!usable) {
        SDL_ANDROID_LOGE("%s: refused format 0x%x, %d channels, %d Hz", __func__, desired->format,
                         desired->channels, desired->freq);
        close_player(o);
        return -1;
    }

    SLDataFormat_PCM &pcm = o->format_pcm;
    pcm.formatType = SL_DATAFORMAT_PCM;
    pcm.numChannels = desired->channels;
    pcm.samplesPerSec = (SLuint32)desired->freq * 1000;
    pcm.bitsPerSample = SL_PCMSAMPLEFORMAT_FIXED_16;
    pcm.containerSize = SL_PCMSAMPLEFORMAT_FIXED_16;
    pcm.channelMask = desired->channels == 1 ? SL_SPEAKER_FRONT_CENTER
                                             : (SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT);
    pcm.endianness = SL_BYTEORDER_LITTLEENDIAN;

    SLresult ret = create_player(aout, o);
    if (ret != SL_RESULT_SUCCESS) {
        SDL_ANDROID_LOGE("%s: the audio player cannot be made (%u)", __func__, (unsigned)ret);
        close_player(o);
        return -1;
    }

    o->milli_per_buffer = kMillisPerBuffer;
    o->bytes_per_frame = (int)(pcm.numChannels * pcm.bitsPerSample / 8);
    o->frames_per_buffer = (int)((uint64_t)pcm.samplesPerSec * kMillisPerBuffer / 1000000);
    o->bytes_per_buffer = o->frames_per_buffer * o->bytes_per_frame;
    o->buffer_capacity = (size_t)kBufferCount * (size_t)o->bytes_per_buffer;
    o->buffer = static_cast<uint8_t *>(calloc(1, o->buffer_capacity));
    if (!o->buffer) {
        close_player(o);
        return -1;
    }
    // The device starts with the whole ring queued as silence.
    for (SLuint32 i = 0; i < kBufferCount; i++) {
        ret = (*o->sl_buffer_queue)->Enqueue(o->sl_buffer_queue, o->buffer + (size_t)i * o->bytes_per_buffer,
                                             (SLuint32)o->bytes_per_buffer);
        if (ret != SL_RESULT_SUCCESS) {
            SDL_ANDROID_LOGE("%s: priming the queue failed (%u)", __func__, (unsigned)ret);
            close_player(o);
            return -1;
        }
    }

    o->req.pause_on = true;
    o->req.abort_request = false;
    // A new player starts at full volume: the volume asked for until now
    // (of an earlier player too, which a track switch or the next prepare
    // replaces) goes to it on the writer's first turn.
    o->req.request([&] { o->req.need_set_volume = true; }, false);
    o->audio_tid = SDL_CreateThreadEx(&o->audio_thread, aout_thread, aout, "ff_aout_opensles");
    if (!o->audio_tid) {
        SDL_ANDROID_LOGE("%s: the writer thread cannot start", __func__);
        close_player(o);
        return -1;
    }
    if (obtained) {
        *obtained = *desired;
        obtained->freq = (int)(pcm.samplesPerSec / 1000);
        obtained->size = (uint32_t)o->buffer_capacity;
    }
    return (int)o->buffer_capacity;
}

void aout_pause_audio(SDL_Aout *aout, int pause_on)
{
    if (OpenSLESAoutOpaque *o = opaque_of(aout))
        o->req.pause(pause_on);
}

void aout_flush_audio(SDL_Aout *aout)
{
    if (OpenSLESAoutOpaque *o = opaque_of(aout))
        o->req.flush();
}

void aout_set_volume(SDL_Aout *aout, float left_volume, float right_volume)
{
    if (OpenSLESAoutOpaque *o = opaque_of(aout))
        o->req.set_volume(left_volume, right_volume);
}

// Queued buffers x their length; the whole ring when the queue cannot say.
double aout_get_latency_seconds(SDL_Aout *aout)
{
    OpenSLESAoutOpaque *o = opaque_of(aout);
    SLuint32 count = kBufferCount;
    if (o && o->sl_buffer_queue) {
        SLAndroidSimpleBufferQueueState state = {0, 0};
        if ((*o->sl_buffer_queue)->GetState(o->sl_buffer_queue, &state) == SL_RESULT_SUCCESS)
            count = state.count;
    }
    return count * kMillisPerBuffer / 1000.0;
}

void aout_close_audio(SDL_Aout *aout)
{
    if (OpenSLESAoutOpaque *o = opaque_of(aout))
        close_player(o);
}

void aout_free(SDL_Aout *aout)
{
    if (!aout)
        return;
    if (OpenSLESAoutOpaque *o = opaque_of(aout)) {
        close_player(o);
        if (o->sl_output_mix)
            (*o->sl_output_mix)->Destroy(o->sl_output_mix);
        o->sl_output_mix = nullptr;
        o->sl_engine_itf = nullptr;
        if (o->sl_engine)
            (*o->sl_engine)->Destroy(o->sl_engine);
        o->sl_engine = nullptr;
        o->req.destroy();
        o->~OpenSLESAoutOpaque();
    }
    SDL_AoutFreeInternal(aout);
}

// The engine and the output mix, realized; SL_RESULT_SUCCESS or the first
// failure (what was made stays for free to destroy).
SLresult create_engine(OpenSLESAoutOpaque *o)
{
    SLresult ret = slCreateEngine(&o->sl_engine, 0, nullptr, 0, nullptr, nullptr);
    if (ret != SL_RESULT_SUCCESS) {
        o->sl_engine = nullptr;
        return ret;
    }
    SLObjectItf engine = o->sl_engine;
    if ((ret = (*engine)->Realize(engine, SL_BOOLEAN_FALSE)) != SL_RESULT_SUCCESS)
        return ret;
    if ((ret = (*engine)->GetInterface(engine, SL_IID_ENGINE, &o->sl_engine_itf)) != SL_RESULT_SUCCESS)
        return o->sl_engine_itf = nullptr, ret;
    const SLInterfaceID ids[1] = {SL_IID_VOLUME};
    const SLboolean required[1] = {SL_BOOLEAN_FALSE};
    ret = (*o->sl_engine_itf)->CreateOutputMix(o->sl_engine_itf, &o->sl_output_mix, 1, ids, required);
    if (ret != SL_RESULT_SUCCESS) {
        o->sl_output_mix = nullptr;
        return ret;
    }
    return (*o->sl_output_mix)->Realize(o->sl_output_mix, SL_BOOLEAN_FALSE);
}

}  // namespace

extern "C" {

SDL_Aout *SDL_AoutAndroid_CreateForOpenSLES(void)
{
    SDL_Aout *aout = SDL_AoutAlloc(sizeof(OpenSLESAoutOpaque));
    if (!aout)
        return nullptr;
    OpenSLESAoutOpaque *o = new (aout->opaque) OpenSLESAoutOpaque;
    if (!o->req.create()) {
        aout_free(aout);
        return nullptr;
    }
    const SLresult ret = create_engine(o);
    if (ret != SL_RESULT_SUCCESS) {
        SDL_ANDROID_LOGE("%s: the engine cannot be made (%u)", __func__, (unsigned)ret);
        aout_free(aout);
        return nullptr;
    }
    aout->kind = &kOpenSLESKind;
    aout->free = aout_free;
    aout->open_audio = aout_open_audio;
    aout->pause_audio = aout_pause_audio;
    aout->flush_audio = aout_flush_audio;
    aout->set_stereo_volume = aout_set_volume;
    aout->close_audio = aout_close_audio;
    aout->get_latency_seconds = aout_get_latency_seconds;
    return aout;
}

bool SDL_AoutAndroid_IsObjectOfOpenSLES(SDL_Aout *aout)
{
    return aout && aout->kind == &kOpenSLESKind;
}

}  // extern "C"
