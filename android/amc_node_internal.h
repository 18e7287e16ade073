/*
 * The MediaCodec node's state, shared by its creation and configuration
 * (ffpipenode_android_mediacodec_vdec.cpp) and its running side
 * (amc_node_loops.cpp).
 *
 * Threads: creation and the second creation step run on the read thread,
 * the first step on the host's prepare thread, before any thread of the
 * node exists. While playing, "ff_video_dec" runs the output side (or
 * everything in "mediacodec-sync" mode) and "amediacodec_input_thread" the
 * input side; the read thread calls the flush slot.
 *
 * Locks: codec_mutex serialises the codec between the two sides (the
 * output dequeue; the input side's flush and reconfiguration) and guards
 * delayed_outputs. first_output_mutex is for the first-output handshake.
 * The pipeline's surface lock is never held while codec_mutex is taken.
 * Lock order: codec_mutex -> first_output_mutex, codec_mutex -> the video
 * output's mutex.
 *
 * Failures: a side that cannot go on (the codec threw, a reconfiguration
 * failed for good) sets failed, pauses the session's playback where it is
 * and posts FFP_MSG_ERROR once; both sides then end. A stop is no failure
 * and posts nothing.
 */
#ifndef KX_ANDROID_AMC_NODE_INTERNAL_H
#define KX_ANDROID_AMC_NODE_INTERNAL_H

#include <jni.h>

#include <atomic>

extern "C" {
#include "libavcodec/avcodec.h"
}

#include "android/ffpipeline_android.h"
#include "platform-android/android_amediacodec.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_timer.h"

struct FFPlayer;
struct StreamDecoder;
struct SDL_Vout;

/* Name prefix of codecs whose outputs come out of order and are reordered
   by pts here (compared case-insensitively). */
#define AMC_BUFFERED_OUTPUT_PREFIX "OMX.TI.DUCATI1."

/* One output buffer held back for reordering. Guarded by codec_mutex. */
struct MediaCodecBufferedOutput {
    int buffer_index;
    int codec_serial;  // the codec's serial when it was dequeued
    SDL_AMediaCodecBufferInfo info;
    double pts;        // seconds; NaN when the rescaled time is negative
};

struct MediaCodecNodeOpaque {
    /* Set at creation; not owned. */
    FFPlayer *ffp;
    FFPipeline *pipeline;
    StreamDecoder *decoder;  // the session's video_decoder
    SDL_Vout *vout;

    /* Written at creation and by reconfiguration on the input side (or the
       single decoder thread) under codec_mutex; read by the output side
       under it. */
    MediaCodecSelectInfo mcc;
    jobject surface_ref;              // global reference, owned; NULL: dummy codec
    SDL_AMediaFormat *input_format;   // owned
    SDL_AMediaCodec *acodec;          // one reference, owned
    char acodec_name[128];
    int frame_width;
    int frame_height;
    AVRational frame_sar;             // sample aspect ratio given to frames
    int rotate_degrees;
    AVCodecParameters *codecpar;      // owned
    int nal_length_size;              // 0 unless length-prefixed
    bool recreate_codec_on_reconfigure;

    /* Output side only (its frame and time values). */
    SDL_AMediaFormat *output_format;  // owned
    SDL_SpeedSampler decode_rate_meter;
    /* The latest picture an accurate seek dropped, with its proxy, and the
       packet serial it was dropped under: shown when the stream ends short
       of the target. Owned; empty when none is held. */
    AVFrame *seek_dropped;
    int seek_dropped_serial;
    /* Since when (ms tick) the end of the stream is awaited from the codec
       with no output coming and none of its pictures on display; valid
       while end_waiting. */
    bool end_waiting;
    uint64_t end_wait_start_ms;

    /* Input side only. */
    bool format_needs_rebuild;
    int queued_input_count;           // inputs queued since the last flush
    int reconfigure_failures;         // failed reconfigurations in a row

    /* Threads and locks: made at creation, destroyed by func_destroy. */
    SDL_Thread input_thread_storage;
    SDL_Thread *input_thread;
    SDL_Mutex *codec_mutex;
    SDL_Cond *codec_cond;
    SDL_Mutex *first_output_mutex;
    SDL_Cond *first_output_cond;
    SDL_Mutex *input_wait_mutex;      // a bounded pause of either side (nothing signals it)
    SDL_Cond *input_wait_cond;

    /* Shared by both sides without a common lock. */
    std::atomic<bool> flush_pending;
    std::atomic<bool> reconfigure_pending;
    std::atomic<bool> first_output_pending;
    std::atomic<bool> abort;
    /* The packet serial whose end went into the codec, 0 none: written by
       the input side (reset by its flush under codec_mutex), read by the
       output side, which waits for that end to come out. */
    std::atomic<int> input_end_serial;
    /* A reconfiguration failed: the node has no usable codec until the next
       Surface change configures one. Written by the input side under
       codec_mutex; neither side calls the codec while it is set. */
    std::atomic<bool> broken;
    /* The node gave up and its error was posted: both sides end. */
    std::atomic<bool> failed;

    /* Guarded by codec_mutex (threaded mode). */
    int output_delay;                 // 0 or 1
    MediaCodecBufferedOutput *delayed_outputs;  // output_delay entries, owned
    int delayed_count;
};

namespace amc {

inline MediaCodecNodeOpaque *opaque_of(FFPipenode *node)
{
    return node ? static_cast<MediaCodecNodeOpaque *>(node->opaque) : nullptr;
}

/* (Re)builds input_format from codecpar: csd-0, rotation, the rotation
   message. 0 or -1. */
int recreate_format_l(JNIEnv *env, MediaCodecNodeOpaque *opaque);
/* Configures and starts the codec on surface (NULL: the dummy), making a
   new codec where one was configured before: 0 or -1. The caller holds
   codec_mutex once the input thread exists. */
int reconfigure_codec_l(JNIEnv *env, MediaCodecNodeOpaque *opaque, jobject surface);
/* Forgets the held-back outputs: their buffers belong to a codec
   generation that was flushed or stopped. codec_mutex held. */
void drop_delayed_outputs_l(MediaCodecNodeOpaque *opaque);

/* The slots of the running side. */
int func_run_sync(FFPipenode *node);
int func_run_sync_loop(FFPipenode *node);
int func_flush(FFPipenode *node);

}  // namespace amc

#endif
