/*
 * Engine functions that the transport, the pipeline and the software node
 * call but whose modules are not built yet: the read thread, the video
 * refresh thread, the software video decode loop, stream close, buffering,
 * the SoundTouch adapter and the codec info setter. ff_pending_decode.cpp
 * holds the least bodies that keep a session's lifecycle real (threads that
 * start and end, a close that joins and frees); each module's own header and
 * source replace a declaration and its body here when it is built.
 */
#ifndef KX_ENGINE_FF_PENDING_DECODE_H
#define KX_ENGINE_FF_PENDING_DECODE_H

struct FFPlayer;

extern "C" {

/* Thread function of "ff_read"; arg is the FFPlayer. Always 0. */
int read_thread(void *arg);
/* Thread function of "ff_vout"; arg is the FFPlayer. 0 once aborted. */
int video_refresh_thread(void *arg);
/* The software video decode loop of "ff_video_dec"; 0, or -12 when no frame
   can be had. Returns when the session aborts. */
int ffp_video_thread(FFPlayer *ffp);

/* SoundTouch adapter: a tempo processor, or NULL. */
void *zuq_soundtouch_create(void);
void zuq_soundtouch_destroy(void *handle);

/* Stores "<module>, <codec>" as the video codec info (NULL as ""). */
void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec);

}  // extern "C"

#endif
