#include <android/native_window.h>
#include <standin_native_window.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

struct ANativeWindow {
    /* Immutable after creation. */
    int32_t own_width;
    int32_t own_height;

    pthread_mutex_t mutex;  /* guards every field below */
    int refs;
    int32_t width;
    int32_t height;
    int32_t format;
    int64_t posted;
    StandinWindowFrame last;  /* bytes owned by the window */
};

static int format_known(int32_t format)
{
    switch (format) {
    case WINDOW_FORMAT_RGBA_8888:
    case WINDOW_FORMAT_RGBX_8888:
    case WINDOW_FORMAT_RGB_565:
    case STANDIN_WINDOW_FORMAT_BGRA_8888:
    case STANDIN_WINDOW_FORMAT_YV12:
        return 1;
    default:
        return 0;
    }
}

ANativeWindow *standin_native_window_create(int32_t width, int32_t height, int32_t format)
{
    if (width <= 0 || height <= 0 || !format_known(format))
        return NULL;
    ANativeWindow *window = calloc(1, sizeof(*window));
    if (!window)
        return NULL;
    if (pthread_mutex_init(&window->mutex, NULL) != 0) {
        free(window);
        return NULL;
    }
    window->own_width = window->width = width;
    window->own_height = window->height = height;
    window->format = format;
    window->refs = 1;
    return window;
}

void ANativeWindow_acquire(ANativeWindow *window)
{
    if (!window)
        return;
    pthread_mutex_lock(&window->mutex);
    window->refs++;
    pthread_mutex_unlock(&window->mutex);
}

void ANativeWindow_release(ANativeWindow *window)
{
    if (!window)
        return;
    pthread_mutex_lock(&window->mutex);
    const int left = --window->refs;
    pthread_mutex_unlock(&window->mutex);
    if (left > 0)
        return;
    pthread_mutex_destroy(&window->mutex);
    free(window->last.bytes);
    free(window);
}

int standin_native_window_refs(ANativeWindow *window)
{
    if (!window)
        return 0;
    pthread_mutex_lock(&window->mutex);
    const int refs = window->refs;
    pthread_mutex_unlock(&window->mutex);
    return refs;
}

/* Reads one int32_t field under the window's mutex. */
static int32_t read_field(ANativeWindow *window, const int32_t *field)
{
    pthread_mutex_lock(&window->mutex);
    const int32_t value = *field;
    pthread_mutex_unlock(&window->mutex);
    return value;
}

int32_t ANativeWindow_getWidth(ANativeWindow *window)
{
    return window ? read_field(window, &window->width) : -EINVAL;
}

int32_t ANativeWindow_getHeight(ANativeWindow *window)
{
    return window ? read_field(window, &window->height) : -EINVAL;
}

int32_t ANativeWindow_getFormat(ANativeWindow *window)
{
    return window ? read_field(window, &window->format) : -EINVAL;
}

int32_t ANativeWindow_setBuffersGeometry(ANativeWindow *window, int32_t width, int32_t height, int32_t format)
{
    if (!window || width < 0 || height < 0 || (width == 0) != (height == 0))
        return -EINVAL;
    if (format != 0 && !format_known(format))
        return -EINVAL;
    pthread_mutex_lock(&window->mutex);
    window->width = width ? width : window->own_width;
    window->height = height ? height : window->own_height;
    if (format != 0)
        window->format = format;
    pthread_mutex_unlock(&window->mutex);
    return 0;
}

int standin_native_window_post(ANativeWindow *window, int32_t format, int32_t width, int32_t height,
                               int32_t stride, const void *bytes, size_t size)
{
    if (!window || !bytes || width <= 0 || height <= 0 || stride < width || size == 0)
        return -EINVAL;
    uint8_t *copy = malloc(size);
    if (!copy)
        return -ENOMEM;
    memcpy(copy, bytes, size);
    pthread_mutex_lock(&window->mutex);
    free(window->last.bytes);
    window->last.format = format;
    window->last.width = width;
    window->last.height = height;
    window->last.stride = stride;
    window->last.size = size;
    window->last.bytes = copy;
    window->posted++;
    pthread_mutex_unlock(&window->mutex);
    return 0;
}

int64_t standin_native_window_posted(ANativeWindow *window)
{
    if (!window)
        return 0;
    pthread_mutex_lock(&window->mutex);
    const int64_t posted = window->posted;
    pthread_mutex_unlock(&window->mutex);
    return posted;
}

int standin_native_window_last_frame(ANativeWindow *window, StandinWindowFrame *frame)
{
    if (!frame)
        return -EINVAL;
    memset(frame, 0, sizeof(*frame));
    if (!window)
        return -EINVAL;
    int ret = 0;
    pthread_mutex_lock(&window->mutex);
    if (!window->last.bytes) {
        ret = -ENOENT;
    } else {
        uint8_t *copy = malloc(window->last.size);
        if (!copy) {
            ret = -ENOMEM;
        } else {
            memcpy(copy, window->last.bytes, window->last.size);
            *frame = window->last;
            frame->bytes = copy;
        }
    }
    pthread_mutex_unlock(&window->mutex);
    return ret;
}

void standin_native_window_frame_clear(StandinWindowFrame *frame)
{
    if (!frame)
        return;
    free(frame->bytes);
    memset(frame, 0, sizeof(*frame));
}
