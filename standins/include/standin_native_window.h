/*
 * Test access to the stand-in native window: make one, count its
 * references, post frames to it (what a drawing path does where a device
 * would queue a buffer) and read back what was posted.
 *
 * Every path that shows a picture in a window records it here: the host EGL
 * swap posts what it read back from its pbuffer (RGBA 8888, whatever the
 * window's own format), and a software path that locks and posts buffers
 * records each posted buffer the same way (its whole stride, padding
 * included, so a test sees bytes written past a line's end).
 *
 * A locked buffer starts filled with STANDIN_WINDOW_FILL and is followed by
 * guard bytes; misuse (a second lock, a post without a lock, a guard byte
 * overwritten) fails the call and is counted as a violation.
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
/* ANativeWindow_acquire and ANativeWindow_release calls with a NULL window
   so far, in the whole process (a device would crash on them). */
int64_t standin_native_window_null_reference_calls(void);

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

/* The byte a locked buffer starts filled with. */
#define STANDIN_WINDOW_FILL 0x5a

/* The window calls a test can make fail. */
typedef enum StandinWindowCall {
    STANDIN_WINDOW_GET_WIDTH,
    STANDIN_WINDOW_GET_HEIGHT,
    STANDIN_WINDOW_GET_FORMAT,
    STANDIN_WINDOW_SET_GEOMETRY,
    STANDIN_WINDOW_LOCK,
    STANDIN_WINDOW_UNLOCK_AND_POST,
    STANDIN_WINDOW_FROM_SURFACE,  /* ANativeWindow_fromSurface of this window gives NULL */
    STANDIN_WINDOW_CALL_COUNT
} StandinWindowCall;

/* From now on, call fails with error (negative; 0 lets it work again)
   without doing anything. A failing unlockAndPost still unlocks. */
void standin_native_window_fail(ANativeWindow *window, StandinWindowCall call, int32_t error);

/* How often call was made (failed ones included). */
int64_t standin_native_window_calls(ANativeWindow *window, StandinWindowCall call);

/* Misuse seen so far: a lock while locked, a post while not locked, guard
   bytes overwritten. */
int64_t standin_native_window_violations(ANativeWindow *window);

/* Bytes of a locked buffer of that geometry (the guard bytes not counted);
   0 for a format the window does not take. */
size_t standin_native_window_buffer_size(int32_t width, int32_t height, int32_t format);
/* The stride (pixels) of a locked buffer of that width. */
int32_t standin_native_window_stride(int32_t width);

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
