/*
 * Test access to the stand-in native window: make one, count its
 * references, post frames to it (what a drawing path does where a device
 * would queue a buffer) and read back what was posted.
 *
 * Every path that shows a picture in a window records it here: the host EGL
 * swap posts what it read back from its pbuffer (RGBA 8888, whatever the
 * window's own format), and a software path that locks and posts buffers
 * records each posted buffer the same way.
 */
#ifndef KX_STANDIN_NATIVE_WINDOW_H
#define KX_STANDIN_NATIVE_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include <android/native_window.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A window whose own size is width x height with buffers of format (one of
   android/native_window.h), holding one reference; NULL for a size that is
   not positive, another format, or no memory. */
ANativeWindow *standin_native_window_create(int32_t width, int32_t height, int32_t format);

/* The window's reference count. */
int standin_native_window_refs(ANativeWindow *window);

/*
 * Records a posted frame: format, width x height pixels with lines of
 * stride pixels, size bytes at bytes, first line at the top. The window
 * keeps a copy of the last frame and counts them all. 0, or -EINVAL for a
 * NULL window or bytes, a size that is not positive or a stride below the
 * width, -ENOMEM.
 */
int standin_native_window_post(ANativeWindow *window, int32_t format, int32_t width, int32_t height,
                               int32_t stride, const void *bytes, size_t size);

/* Frames posted so far. */
int64_t standin_native_window_posted(ANativeWindow *window);

/* A copy of a posted frame; bytes is malloc'ed and owned by the caller
   (standin_native_window_frame_clear frees it). */
typedef struct StandinWindowFrame {
    int32_t format;
    int32_t width;
    int32_t height;
    int32_t stride;  /* pixels per line */
    size_t size;     /* bytes */
    uint8_t *bytes;
} StandinWindowFrame;

/* Copies the last posted frame into *frame: 0, or -ENOENT when nothing was
   posted yet (*frame is then zeroed), -EINVAL, -ENOMEM. */
int standin_native_window_last_frame(ANativeWindow *window, StandinWindowFrame *frame);
void standin_native_window_frame_clear(StandinWindowFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
