/*
 * The read thread "ff_read": the producer of one playback session. It opens
 * the input, probes and chooses the streams, opens their decoders, posts the
 * prepared message and reads packets into the three packet queues until the
 * session aborts; it carries out seeks, ends, loops and completes playback
 * and drives the buffering checks.
 *
 * It never takes the player mutex (stream_close joins it while API paths
 * hold that mutex); it takes play_mutex for pause changes and
 * accurate_seek_mutex for the accurate-seek flags, each alone.
 */
#ifndef KX_ENGINE_FF_READ_THREAD_H
#define KX_ENGINE_FF_READ_THREAD_H

/* A URL too long for the framework's buffers reaches the read thread as
   this URL, with the URL itself in this format option (the long-URL
   protocol opens it). */
#define FFP_LONG_URL "zuqlongurl:"
#define FFP_LONG_URL_OPTION "zuqlongurl-url"

extern "C" {

/* Thread function of "ff_read"; arg is the FFPlayer. Always 0: everything is
   reported through messages. */
int read_thread(void *arg);

}  // extern "C"

#endif
