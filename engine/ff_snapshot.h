/*
 * Frame snapshots: the host asks for the pictures of a time range, saved as
 * PNG files into a directory of its choice.
 *
 * The player API thread stores the request (ffp_set_frame_at_time); the
 * software video loop in snapshot mode ("get-frame-mode" 1) picks the frames
 * (ffp::snapshot_frame) and saves each with convert_image, which scales it
 * to RGB24 at the request's size class fitted to the display aspect ratio,
 * encodes it with the framework's PNG encoder and writes "<ms>.png".
 * Progress and failures reach the host as FFP_MSG_FRAME_IMAGE_STATE (1000).
 *
 * Lock order: player mutex -> FFPlayer's img_info_mutex -> the message
 * queue's mutex (leaf). The decoder thread holds img_info_mutex for the
 * whole of one picture, so a new request waits for the picture in hand and
 * then replaces every picture still to come.
 */
#ifndef KX_ENGINE_FF_SNAPSHOT_H
#define KX_ENGINE_FF_SNAPSHOT_H

#include <stdint.h>

struct AVCodecContext;
struct AVFrame;
struct FFPlayer;
struct SwsContext;

/* Size classes of a request (its definition argument), in pixels; any other
   value is the small class. */
#define FFP_SNAPSHOT_LARGE_WIDTH   640  /* definition 2 */
#define FFP_SNAPSHOT_LARGE_HEIGHT  360
#define FFP_SNAPSHOT_MEDIUM_WIDTH  320  /* definition 1 */
#define FFP_SNAPSHOT_MEDIUM_HEIGHT 180
#define FFP_SNAPSHOT_SMALL_WIDTH   160
#define FFP_SNAPSHOT_SMALL_HEIGHT  90

/* The longest path of a picture file, bytes without the NUL. */
#define FFP_SNAPSHOT_MAX_PATH 1023
/* The longest file name: a signed 64-bit time in ms and ".png". */
#define FFP_SNAPSHOT_MAX_NAME 24

/*
 * A frame-snapshot request, one per FFPlayer (its img_info), allocated on
 * the first request and freed with the session (ffp_snapshot_release).
 * Every field, and the img_info pointer itself, is guarded by FFPlayer's
 * img_info_mutex: the API thread writes the request, the video decoder
 * thread reads it, lowers count, fits the size and owns the scaler and
 * encoder.
 */
struct FrameImageInfo {
    char *dir_path;               // directory of the pictures, owned
    int64_t start_ms;             // time of the first picture, ms of the stream
    int64_t end_ms;               // time of the last picture, ms
    int num;                      // pictures asked for
    int count;                    // pictures still to save; 0: no request
    int width;                    // output size in pixels: the size class,
    int height;                   //   then fitted to the aspect ratio
    int fitted;                   // the size is fitted: once per request
    int serial;                   // raised by every stored request
    AVCodecContext *png_encoder;  // made for width x height, rebuilt when it changes
    SwsContext *rgb_scaler;       // decoded size and format -> RGB24 width x height
};

extern "C" {

/*
 * Saves one picture of the current request: frame (width x height as
 * decoded) at pts_ms, into "<dir>/<pts_ms>.png" with mode 0600, then lowers
 * the request's count and posts (1000, pts_ms, 1 when it was the last else
 * 0, the file name). 0 on success, also when the encoder gave no packet (no
 * file, count unchanged); -1 or the encoder's negative result on failure.
 * Video decoder thread, img_info_mutex held.
 */
int convert_image(FFPlayer *ffp, AVFrame *frame, int64_t pts_ms, int width, int height);

/* Frees the request with its scaler, encoder and directory text, and clears
   the pointer. Takes img_info_mutex; the video decoder thread must be gone
   (stream_close, ffp_destroy). NULL-safe. */
void ffp_snapshot_release(FFPlayer *ffp);

}  // extern "C"

#endif
