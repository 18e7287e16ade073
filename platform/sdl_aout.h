/*
 * The audio output object: the engine plays sound through it without knowing
 * which device sits behind it. Implementations (AudioTrack, OpenSL ES, the
 * tests' headless output) fill its slots; the engine calls them only through
 * the dispatchers below, which tolerate a missing object or slot and then
 * give a fixed default.
 *
 * The output pulls sound: after a successful open it runs a writer thread of
 * its own that calls the audio spec's fill callback whenever the device wants more.
 *
 * What every implementation must do (tests/support/aout_conformance.h checks
 * it):
 * 1. open_audio copies the desired spec, prepares the device, completes the
 *    obtained spec when it is non-NULL, starts the writer thread paused and
 *    returns 0 or more. A failure returns a negative value and leaves no
 *    thread running; the engine then retries with other rates and channels.
 * 2. The writer thread calls the callback with the audio spec's userdata, again
 *    and again, from that one thread, while the output is open and not
 *    paused. The engine unpauses with SDL_AoutPauseAudio(aout, 0) after a
 *    successful open.
 * 3. pause_audio(1) stops taking data and pauses the device; pause_audio(0)
 *    resumes and wakes the writer thread.
 * 4. flush_audio makes the writer drop what the device holds, on its next
 *    turn.
 * 5. set_stereo_volume and set_playback_rate only record the request and
 *    wake the writer, which applies it on the device from its own thread.
 * 6. close_audio stops and joins the writer thread; free does the same
 *    before releasing everything. Neither may be called from the writer.
 *
 * Threads and locks: the dispatchers take no lock. The engine calls pause
 * from the player API thread and the read thread (possibly holding the
 * player mutex and the session's play_mutex), open and close from the read
 * thread or the player API thread (player mutex possibly held), and flush,
 * volume, rate and latency also from the writer thread itself, inside the
 * fill callback. Implementations therefore guard their request flags with a
 * lock of their own that they never hold while calling the fill callback,
 * and none of those slots may wait for the writer.
 */
#ifndef KX_PLATFORM_SDL_AOUT_H
#define KX_PLATFORM_SDL_AOUT_H

#include <stddef.h>

#include "platform/sdl_audio.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_object_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks per second reported when an output has no slot for it. */
#define SDL_AOUT_DEFAULT_PERSECOND_CALLBACKS 30

typedef struct SDL_Aout SDL_Aout;

/*
 * Made by an implementation's create function (normally through
 * SDL_AoutAlloc), freed only through SDL_AoutFree / SDL_AoutFreeP.
 * Every slot may be empty and receives the object first.
 */
struct SDL_Aout {
    /* Created with the object, destroyed with it. Free for the
       implementation's use; neither the dispatchers nor the Android outputs
       lock it. */
    SDL_Mutex *mutex;
    /* Latency reported when get_latency_seconds is empty. Written by
       SDL_AoutSetDefaultLatencySeconds (engine threads), 0.0 at creation. */
    double default_latency_seconds;
    /* Immutable after creation. */
    const SDL_ObjectKind *kind;
    void *opaque;  /* the implementation's state, owned by the object */

    /* Closes the output if open (joining the writer), releases the state and
       frees the object. Any engine thread but the writer; may block. */
    void (*free)(SDL_Aout *aout);
    /* desired is never NULL here, obtained may be. >= 0 on success with the
       writer thread started paused; < 0 with no thread left. Read thread or
       player API thread; may block while the device opens. */
    int (*open_audio)(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained);
    /* Non-zero pauses, 0 resumes. Any thread but the writer, play_mutex
       possibly held; must not wait for the writer. */
    void (*pause_audio)(SDL_Aout *aout, int pause_on);
    /* Asks the writer to drop what the device holds. Any thread, the writer
       included (from the fill callback); never blocks. */
    void (*flush_audio)(SDL_Aout *aout);
    /* Records a volume request (0.0 .. 1.0 per side). Any thread, the writer
       included; never blocks. */
    void (*set_stereo_volume)(SDL_Aout *aout, float left_volume, float right_volume);
    /* Stops and joins the writer thread and closes the device; an output
       that is not open does nothing. Any engine thread but the writer;
       blocks until the writer has ended. */
    void (*close_audio)(SDL_Aout *aout);
    /* Seconds of sound between the fill callback and the speaker. Any
       thread, the writer included (from the fill callback); never blocks. */
    double (*get_latency_seconds)(SDL_Aout *aout);
    /* Sees the value SDL_AoutSetDefaultLatencySeconds is about to store.
       Any engine thread; never blocks. */
    void (*set_default_latency_seconds)(SDL_Aout *aout, double latency);
    /* Records a playback-rate request. Any thread, the writer included;
       never blocks. */
    void (*set_playback_rate)(SDL_Aout *aout, float playback_rate);
    /* Records an output volume request. Any thread; never blocks. */
    void (*set_playback_volume)(SDL_Aout *aout, float playback_volume);
    /* Fill callbacks per second the output makes. Any thread; never blocks. */
    int (*get_audio_persecond_callbacks)(SDL_Aout *aout);
    /* The platform's audio session id. Any thread; never blocks. */
    int (*get_audio_session_id)(SDL_Aout *aout);
};

/*
 * Allocates a zeroed object with its mutex and, in the same block,
 * opaque_size zeroed bytes of private state (opaque, NULL when opaque_size
 * is 0; aligned for any type). NULL when memory or the mutex cannot be had.
 */
SDL_Aout *SDL_AoutAlloc(size_t opaque_size);
/* Destroys the mutex and frees an object made by SDL_AoutAlloc (its private
   state with it). For implementations' free slots; NULL does nothing. */
void SDL_AoutFreeInternal(SDL_Aout *aout);

/* Dispatchers. A NULL object or an empty slot gives the default named. */

/* -1 also when desired is NULL (the slot is not called). */
int SDL_AoutOpenAudio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained);
void SDL_AoutPauseAudio(SDL_Aout *aout, int pause_on);
void SDL_AoutFlushAudio(SDL_Aout *aout);
void SDL_AoutSetStereoVolume(SDL_Aout *aout, float left_volume, float right_volume);
void SDL_AoutCloseAudio(SDL_Aout *aout);
/* Without a slot: default_latency_seconds; 0.0 for NULL. */
double SDL_AoutGetLatencySeconds(SDL_Aout *aout);
/* Calls the slot when there is one, then always stores the value in
   default_latency_seconds. NULL does nothing. */
void SDL_AoutSetDefaultLatencySeconds(SDL_Aout *aout, double latency);
void SDL_AoutSetPlaybackRate(SDL_Aout *aout, float playback_rate);
void SDL_AoutSetPlaybackVolume(SDL_Aout *aout, float playback_volume);
/* Without a slot: SDL_AOUT_DEFAULT_PERSECOND_CALLBACKS. */
int SDL_AoutGetAudioPerSecondCallBacks(SDL_Aout *aout);
/* Without a slot: 0. */
int SDL_AoutGetAudioSessionId(SDL_Aout *aout);

/* The free slot, or SDL_AoutFreeInternal when it is empty. NULL does
   nothing. */
void SDL_AoutFree(SDL_Aout *aout);
/* Frees *paout (when paout is non-NULL) and sets it to NULL. */
void SDL_AoutFreeP(SDL_Aout **paout);

#ifdef __cplusplus
}
#endif

#endif
