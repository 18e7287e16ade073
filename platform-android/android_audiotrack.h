/*
 * One Java android.media.AudioTrack in streaming mode, and the translation
 * between the platform core's SDL_AudioSpec and the track's parameters.
 *
 * Every function that calls Java takes the calling thread's JNIEnv first.
 * A wrapper is used by one thread at a time (the audio output's writer
 * after open); nothing here locks.
 */
#ifndef KX_PLATFORM_ANDROID_ANDROID_AUDIOTRACK_H
#define KX_PLATFORM_ANDROID_ANDROID_AUDIOTRACK_H

#include <jni.h>
#include <stdint.h>

#include "platform/sdl_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* AudioTrack's constants that the wrapper passes. */
#define SDL_ANDROID_AUDIOTRACK_STREAM_MUSIC 3
#define SDL_ANDROID_AUDIOTRACK_MODE_STREAM 1
#define SDL_ANDROID_AUDIOTRACK_CHANNEL_OUT_MONO 4
#define SDL_ANDROID_AUDIOTRACK_CHANNEL_OUT_STEREO 12
#define SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_16BIT 2
#define SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_8BIT 3
#define SDL_ANDROID_AUDIOTRACK_ENCODING_PCM_FLOAT 4

/* The parameters of one Java AudioTrack. */
typedef struct SDL_Android_AudioTrack_Spec {
    int stream_type;
    int sample_rate_in_hz;
    int channel_config;
    int audio_format;
    int buffer_size_in_bytes;
    int mode;
} SDL_Android_AudioTrack_Spec;

typedef struct SDL_Android_AudioTrack SDL_Android_AudioTrack;

/* A track for an SDL audio format: the music stream, channels and format through
   the mapping table, the audio format's size in bytes as buffer size, streaming. NULL when
   the track cannot be made. */
SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_sdl_spec(JNIEnv *env, const SDL_AudioSpec *sdl_spec);
/* A track for these parameters: only mono or stereo, 16- or 8-bit, a rate
   above 0, which is brought into 4000..48000 Hz by doubling or halving; the
   track's buffer is twice the platform's minimum. NULL when the parameters
   are refused or Java fails. */
SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_spec(JNIEnv *env, const SDL_Android_AudioTrack_Spec *spec);
/* Releases the Java track and the transfer array and frees the wrapper;
   NULL does nothing. */
void SDL_Android_AudioTrack_free(JNIEnv *env, SDL_Android_AudioTrack *atrack);

/* The track's rate, channels, format (0 when not in the table) and buffer
   size; silence and padding 0; samples, callback and userdata untouched. */
void SDL_Android_AudioTrack_get_target_spec(SDL_Android_AudioTrack *atrack, SDL_AudioSpec *sdl_spec);
/* Twice the platform's minimum buffer for the track's parameters, bytes. */
int SDL_Android_AudioTrack_get_min_buffer_size(SDL_Android_AudioTrack *atrack);

/* Java play, pause, flush, stop and setStereoVolume; an exception is
   cleared and ignored. */
void SDL_Android_AudioTrack_play(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_pause(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_flush(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_stop(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_set_volume(JNIEnv *env, SDL_Android_AudioTrack *atrack, float left_volume,
                                       float right_volume);

/* Makes sure the transfer array holds size bytes: size when the current one
   does, else the capacity of a new one of max(size, minimum buffer size)
   bytes; -1 when it cannot be made. */
int SDL_Android_AudioTrack_reserve_byte_buffer(JNIEnv *env, SDL_Android_AudioTrack *atrack, int size);
/* Writes size bytes (blocking while the track is full): the bytes written,
   size itself when it is 0 or less, -1 when Java failed (cleared). */
int SDL_Android_AudioTrack_write(JNIEnv *env, SDL_Android_AudioTrack *atrack, const uint8_t *data, int size);

/* The track's audio session id; 0 when Java throws (cleared). */
int SDL_Android_AudioTrack_getAudioSessionId(JNIEnv *env, SDL_Android_AudioTrack *atrack);
/* Sets the playback speed (parameters from API level 23, else the playback
   rate, which moves the pitch): 1 when Java threw (cleared), else 0. */
int SDL_Android_AudioTrack_setSpeed(JNIEnv *env, SDL_Android_AudioTrack *atrack, float speed);

/* The device's output rate for the music stream; -1 when Java cannot be
   reached, throws or answers 0 or less. A NULL env takes the calling
   thread's. */
int audiotrack_get_native_output_sample_rate(JNIEnv *env);

#ifdef __cplusplus
}
#endif

#endif
