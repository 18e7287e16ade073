/*
 * Tempo change that keeps the pitch, over the SoundTouch library.
 *
 * The engine talks 16-bit interleaved samples; the library is built with
 * float samples, so the adapter converts both ways (x / 32768 in, x * 32767
 * clipped out). No C++ exception leaves these functions.
 *
 * Threads: a handle is used by one thread at a time (the audio output's
 * writer thread while the stream is open; prepare creates it and stream
 * close destroys it).
 */
#ifndef KX_ENGINE_FF_SOUNDTOUCH_H
#define KX_ENGINE_FF_SOUNDTOUCH_H

#include <stdint.h>

extern "C" {

/* A new processor with the library's default settings, or NULL when it
   cannot be made. */
void *zuq_soundtouch_create(void);

/*
 * Feeds len 16-bit values of data (interleaved, len / channels sample
 * frames) to the processor, configured on every call with pitch, rate,
 * sample_rate and channels in this order, and writes the processed frames
 * now ready back into data. At most len values are written back: frames
 * that do not fit stay inside the processor for the next call. The number
 * of bytes written (frames x channels x bytes_per_sample); 0 for a NULL
 * handle or when nothing is ready yet; FFP_ERR_FAILED for unusable
 * arguments or a failure inside the library.
 */
int zuq_soundtouch_translate(void *handle, short *data, float rate, float pitch, int len, int bytes_per_sample,
                             int channels, int sample_rate);

/* Clears the processor's buffers and deletes it. NULL does nothing. */
void zuq_soundtouch_destroy(void *handle);

/* Prints "SoundTouch Version: <the library's version>\n" to standard output;
   printf's result. */
int soundtouch_ac_test(void);

}  // extern "C"

namespace ffp {

// zuq_soundtouch_translate with the capacity of data given: data holds len
// input values and has room for capacity values (capacity >= len); up to
// capacity values are written back, the rest stays in the processor.
int soundtouch_translate(void *handle, int16_t *data, int capacity, float rate, float pitch, int len,
                         int bytes_per_sample, int channels, int sample_rate);

// Drops every sample the processor holds (input and output side). NULL
// does nothing.
void soundtouch_clear(void *handle);

// Sample frames the processor holds, ready or not yet processed; 0 for
// NULL.
int soundtouch_pending_frames(void *handle);
// Sample frames of input by which the sound handed out lags the end of the
// input given: the input still held and the stretch's own offset (see the
// code), never below 0; 0 for NULL.
double soundtouch_lag_frames(void *handle);

}  // namespace ffp

#endif
