/*
 * Test controls of the OpenSL ES stand-in (libOpenSLES on the host).
 *
 * Each realized audio player has a device thread that takes the buffers of
 * its queue, oldest first, only while the player is playing: at the real
 * time of their PCM format (the default), or one buffer per credit that a
 * test grants with standin_sles_step. After each buffer it captures the
 * bytes and calls the registered callback on that thread. The stand-in
 * counts what tests wait for, records play states and volume levels in a
 * log, counts live objects and fails any chosen call.
 *
 * Call names (for standin_sles_fail): "slCreateEngine", "Engine.Realize",
 * "Engine.GetInterface", "Engine.CreateOutputMix",
 * "Engine.CreateAudioPlayer", "OutputMix.Realize", "AudioPlayer.Realize",
 * "AudioPlayer.GetInterface", "Play.SetPlayState", "Volume.SetVolumeLevel",
 * "BufferQueue.Enqueue", "BufferQueue.Clear", "BufferQueue.GetState",
 * "BufferQueue.RegisterCallback".
 */
#ifndef KX_STANDIN_OPENSLES_H
#define KX_STANDIN_OPENSLES_H

#include <stddef.h>
#include <stdint.h>

#include <SLES/OpenSLES.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What standin_sles_counter counts, since the last reset. */
enum StandinSlesCounter {
    STANDIN_SLES_ENQUEUED = 0,   /* buffers accepted by Enqueue */
    STANDIN_SLES_PLAYED,         /* buffers the device thread took */
    STANDIN_SLES_CALLBACKS,      /* buffer callbacks that returned */
    STANDIN_SLES_CLEARS,         /* successful Clear calls */
    STANDIN_SLES_VOLUME_SETS,    /* successful SetVolumeLevel calls */
    STANDIN_SLES_COUNTERS
};

/* Forgets the log, the capture, the counters, the failures and the credits,
   and goes back to the real-time clock. Live objects stay. */
void standin_sles_reset(void);
/* Non-zero: devices take one buffer per granted credit; 0: real time. */
void standin_sles_set_stepped_clock(int on);
/* Grants buffers credits and waits until they are used, at most timeout_ms;
   returns how many were used. */
int standin_sles_step(int buffers, int timeout_ms);
/* Makes every later call of that name fail with result (SL_RESULT_SUCCESS
   stops it). */
void standin_sles_fail(const char *call, SLresult result);

uint64_t standin_sles_counter(enum StandinSlesCounter counter);
/* Waits until the counter reaches at_least, at most timeout_ms: 1 when it
   did, 0 on time-out. */
int standin_sles_wait_counter(enum StandinSlesCounter counter, uint64_t at_least, int timeout_ms);

/* Engines, output mixes and audio players made and not destroyed. */
int standin_sles_live_objects(void);
/* Buffers in the newest live player's queue; -1 without one. */
int standin_sles_queue_count(void);

/* Every byte the devices played, in order: copies at most size bytes from
   offset into out and returns the total captured. */
size_t standin_sles_capture(size_t offset, void *out, size_t size);
/* The log ("SetPlayState 3", "SetVolumeLevel -602", "Clear"), one entry a
   line: copies at most size - 1 bytes, terminated, into out and returns the
   full length. The log is emptied when it fit. */
size_t standin_sles_take_log(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
