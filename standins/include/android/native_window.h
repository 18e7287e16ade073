/*
 * Stand-in for Android's native window on hosts without it: a window with a
 * reference count, a buffer geometry (size and pixel format), buffers that a
 * software path locks, fills and posts, and a record of the frames posted to
 * it, which tests read through standin_native_window.h. Only what this
 * system calls is here; what EGL draws reaches it through
 * standin_native_window_post.
 */
#ifndef KX_STANDIN_ANDROID_NATIVE_WINDOW_H
#define KX_STANDIN_ANDROID_NATIVE_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel formats a window's buffers may have. */
enum {
    WINDOW_FORMAT_RGBA_8888 = 1,
    WINDOW_FORMAT_RGBX_8888 = 2,
    WINDOW_FORMAT_RGB_565 = 4,
};
/* Two more buffer formats windows accept: 32-bit B, G, R, A, and the
   three-plane Y, V, U layout ("YV12"). */
#define STANDIN_WINDOW_FORMAT_BGRA_8888 5
#define STANDIN_WINDOW_FORMAT_YV12 0x32315659
/* Y, then interleaved V and U of half the height, lines of the stride: a
   format windows take that no copy path writes. */
#define STANDIN_WINDOW_FORMAT_NV21 0x11

typedef struct ANativeWindow ANativeWindow;

/* Take and drop a reference; the window goes with its last one. */
void ANativeWindow_acquire(ANativeWindow *window);
void ANativeWindow_release(ANativeWindow *window);

/* The current buffer width, height and pixel format; negative for NULL. */
int32_t ANativeWindow_getWidth(ANativeWindow *window);
int32_t ANativeWindow_getHeight(ANativeWindow *window);
int32_t ANativeWindow_getFormat(ANativeWindow *window);

/*
 * Sets the size and format of the buffers to come. A size of 0 x 0 returns
 * to the window's own size; format 0 keeps the current format. 0, or
 * -EINVAL for a NULL window, a negative size, only one of width and height
 * 0, or a format not listed above.
 */
int32_t ANativeWindow_setBuffersGeometry(ANativeWindow *window, int32_t width, int32_t height, int32_t format);

typedef struct ARect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ARect;

/* A locked buffer: width x height pixels of format, lines of stride pixels
   at bits. */
typedef struct ANativeWindow_Buffer {
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t format;
    void *bits;
    uint32_t reserved[6];
} ANativeWindow_Buffer;

/*
 * Locks the window's next buffer, of the current geometry, for writing.
 * Its stride is the next multiple of 32 above the width; a YV12 buffer
 * holds Y (stride x height), then V and U, each of
 * ALIGN(stride / 2, 16) x height / 2. The dirty bounds, when given, become
 * the whole buffer. 0, or -EINVAL for a NULL window or buffer, or while a
 * buffer is locked already; -ENOMEM.
 */
int32_t ANativeWindow_lock(ANativeWindow *window, ANativeWindow_Buffer *outBuffer, ARect *inOutDirtyBounds);

/* Unlocks the locked buffer and posts it to the window. 0, or -EINVAL when
   no buffer is locked or bytes past the buffer's end were written (the
   buffer is then not posted). */
int32_t ANativeWindow_unlockAndPost(ANativeWindow *window);

#ifdef __cplusplus
}
#endif

#endif
