/*
 * Implements the Android ANativeWindow calls on plain heap memory, with extra functions that
 * create a window, make chosen calls fail and read back what was done to it. A locked buffer is
 * drawn into by the caller, and a successful unlock-and-post turns that same buffer into the
 * window's last frame, which can then be copied out. State is per window, behind its mutex, apart
 * from one global counter for reference calls on NULL. A window starts with one reference and is
 * freed by the release that drops the last one.
 */
#include <android/native_window.h>
#include <android/native_window_jni.h>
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
    /* Current buffer geometry, which the getters report; it starts as the window's own size and
       setBuffersGeometry can change it. */
    int32_t width;
    int32_t height;
    int32_t format;
    int64_t posted;
    StandinWindowFrame last;  /* bytes owned by the window */
    /* Indexed by StandinWindowCall; a non-zero entry keeps failing that call until it is set back
       to 0. */
    int32_t fail[STANDIN_WINDOW_CALL_COUNT];
    int64_t calls[STANDIN_WINDOW_CALL_COUNT];
    /* Counts misuse by the caller: locking twice, posting with nothing locked, or writing into the
       guard bytes. */
    int64_t violations;
    /* The locked buffer (NULL when none), its guard bytes after size. */
    uint8_t *locked;
    /* Excludes the GUARD_BYTES allocated behind the buffer. */
    size_t locked_size;
    ANativeWindow_Buffer locked_desc;
};

/* Bytes after a locked buffer that must stay as they were. */
enum { GUARD_BYTES = 64, GUARD_FILL = 0xa5 };

/* Counts a call and gives the error it is made to fail with (0: none). */
static int32_t enter_call(ANativeWindow *window, StandinWindowCall call)
{
    /* The mutex is dropped again before returning because callers lock it themselves afterwards,
       and a default mutex must not be locked twice by one thread. */
    pthread_mutex_lock(&window->mutex);
    /* Counted before the error is looked up, so calls made to fail are included. */
    window->calls[call]++;
    const int32_t error = window->fail[call];
    pthread_mutex_unlock(&window->mutex);
    return error;
}

static int format_known(int32_t format)
{
    switch (format) {
    case WINDOW_FORMAT_RGBA_8888:
    case WINDOW_FORMAT_RGBX_8888:
    case WINDOW_FORMAT_RGB_565:
    case STANDIN_WINDOW_FORMAT_BGRA_8888:
    case STANDIN_WINDOW_FORMAT_YV12:
    case STANDIN_WINDOW_FORMAT_NV21:
        return 1;
    default:
        return 0;
    }
}

/* Returns NULL for a size that is not positive, an unknown format or a failed allocation. Format 0
   is refused here, although setBuffersGeometry accepts it. The caller owns the one initial
   reference. */
ANativeWindow *standin_native_window_create(int32_t width, int32_t height, int32_t format)
{
    if (width <= 0 || height <= 0 || !format_known(format))
        return NULL;
    /* Zeroed memory is the valid starting state: no buffer locked, no last frame, no failures set
       and all counters at 0. */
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

/* Reference calls made with no window, which a device does not survive. */
static int64_t g_null_reference_calls;

int64_t standin_native_window_null_reference_calls(void)
{
    /* Atomic because a call made with no window has no mutex to guard the counter. */
    return __atomic_load_n(&g_null_reference_calls, __ATOMIC_SEQ_CST);
}

void ANativeWindow_acquire(ANativeWindow *window)
{
    if (!window) {
        __atomic_add_fetch(&g_null_reference_calls, 1, __ATOMIC_SEQ_CST);
        return;
    }
    pthread_mutex_lock(&window->mutex);
    window->refs++;
    pthread_mutex_unlock(&window->mutex);
}

void ANativeWindow_release(ANativeWindow *window)
{
    if (!window) {
        __atomic_add_fetch(&g_null_reference_calls, 1, __ATOMIC_SEQ_CST);
        return;
    }
    pthread_mutex_lock(&window->mutex);
    /* The count is taken to a local under the mutex, so only the thread that reached 0 goes on to
       free the window; reading window->refs after the unlock could touch freed memory. */
    const int left = --window->refs;
    pthread_mutex_unlock(&window->mutex);
    if (left > 0)
        return;
    pthread_mutex_destroy(&window->mutex);
    free(window->last.bytes);
    /* Non-NULL only if the window goes away while a buffer is still locked; the caller's bits
       pointer dies with it. */
    free(window->locked);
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
    /* field must point into this same window, as only this window's mutex is held. */
    pthread_mutex_lock(&window->mutex);
    const int32_t value = *field;
    pthread_mutex_unlock(&window->mutex);
    return value;
}

/* A getter: the field, or the error the call is made to fail with. */
static int32_t get_field(ANativeWindow *window, StandinWindowCall call, const int32_t *field)
{
    if (!window)
        return -EINVAL;
    const int32_t error = enter_call(window, call);
    return error ? error : read_field(window, field);
}

int32_t ANativeWindow_getWidth(ANativeWindow *window)
{
    /* The address of a field cannot be formed from a NULL window, so NULL is passed and get_field
       returns -EINVAL before using it. */
    return get_field(window, STANDIN_WINDOW_GET_WIDTH, window ? &window->width : NULL);
}

int32_t ANativeWindow_getHeight(ANativeWindow *window)
{
    return get_field(window, STANDIN_WINDOW_GET_HEIGHT, window ? &window->height : NULL);
}

int32_t ANativeWindow_getFormat(ANativeWindow *window)
{
    return get_field(window, STANDIN_WINDOW_GET_FORMAT, window ? &window->format : NULL);
}

/* Changes what later locks hand out; a buffer already locked keeps the description saved in
   locked_desc. */
int32_t ANativeWindow_setBuffersGeometry(ANativeWindow *window, int32_t width, int32_t height, int32_t format)
{
    if (!window)
        return -EINVAL;
    const int32_t error = enter_call(window, STANDIN_WINDOW_SET_GEOMETRY);
    if (error)
        return error;
    /* Both sizes must be zero or neither: 0 x 0 goes back to the window's own size, while 640 x 0
       is refused. */
    if (width < 0 || height < 0 || (width == 0) != (height == 0))
        return -EINVAL;
    /* Format 0 means keep the current format, unlike the sizes, where 0 restores the original. */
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

/* Keeps copy (malloc'ed) as the last frame; the caller holds the mutex. */
static void record_frame_l(ANativeWindow *window, int32_t format, int32_t width, int32_t height, int32_t stride,
                           uint8_t *copy, size_t size)
{
    /* The previous frame is freed here and copy changes owner, so the caller must neither free it
       nor pass the current last.bytes. */
    free(window->last.bytes);
    window->last.format = format;
    window->last.width = width;
    window->last.height = height;
    window->last.stride = stride;
    window->last.size = size;
    window->last.bytes = copy;
    window->posted++;
}

/* Records a frame directly, without a lock and unlock pair. It bypasses enter_call, so it is
   neither counted as a call nor affected by set failures, but it does raise the posted count. */
int standin_native_window_post(ANativeWindow *window, int32_t format, int32_t width, int32_t height,
                               int32_t stride, const void *bytes, size_t size)
{
    if (!window || !bytes || width <= 0 || height <= 0 || stride < width || size == 0)
        return -EINVAL;
    /* Allocating and copying before taking the mutex leaves only the pointer swap inside it, and a
       failed allocation leaves the old frame in place. */
    uint8_t *copy = malloc(size);
    if (!copy)
        return -ENOMEM;
    memcpy(copy, bytes, size);
    pthread_mutex_lock(&window->mutex);
    record_frame_l(window, format, width, height, stride, copy, size);
    pthread_mutex_unlock(&window->mutex);
    return 0;
}

int32_t standin_native_window_stride(int32_t width)
{
    /* Rounds up to a multiple of 32 that is strictly greater than the width: 100 gives 128, and 64
       gives 96 rather than 64. Code that assumes stride equals width therefore shows up even at
       aligned widths. */
    return (width / 32 + 1) * 32;
}

size_t standin_native_window_buffer_size(int32_t width, int32_t height, int32_t format)
{
    if (width <= 0 || height <= 0)
        return 0;
    /* Widened to size_t before multiplying, so the products below are not computed in 32-bit int.
       For 100 x 50 the stride is 128, giving 128 * 4 * 50 = 25600 bytes in RGBA_8888. */
    const size_t stride = (size_t)standin_native_window_stride(width);
    switch (format) {
    case WINDOW_FORMAT_RGBA_8888:
    case WINDOW_FORMAT_RGBX_8888:
    case STANDIN_WINDOW_FORMAT_BGRA_8888:
        return stride * 4 * (size_t)height;
    case WINDOW_FORMAT_RGB_565:
        return stride * 2 * (size_t)height;
    case STANDIN_WINDOW_FORMAT_NV21:
        /* One full-size plane plus interleaved chroma rows at half height, rounded up: at stride
           128 and height 50 this is 6400 + 128 * 25 = 9600. */
        return stride * (size_t)height + stride * (size_t)((height + 1) / 2);
    case STANDIN_WINDOW_FORMAT_YV12: {
        /* Each of the two chroma planes has half the stride, aligned to 16: stride 128 gives 64,
           so height 50 needs 6400 + 2 * 64 * 25 = 9600 bytes. */
        const size_t chroma_stride = (stride / 2 + 15) & ~(size_t)15;
        return stride * (size_t)height + 2 * chroma_stride * (size_t)(height / 2);
    }
    default:
        return 0;
    }
}

int32_t ANativeWindow_lock(ANativeWindow *window, ANativeWindow_Buffer *outBuffer, ARect *inOutDirtyBounds)
{
    if (!window || !outBuffer)
        return -EINVAL;
    const int32_t error = enter_call(window, STANDIN_WINDOW_LOCK);
    if (error)
        return error;
    pthread_mutex_lock(&window->mutex);
    /* A second lock is refused and counted, and the first buffer stays locked and valid. */
    if (window->locked) {
        window->violations++;
        pthread_mutex_unlock(&window->mutex);
        return -EINVAL;
    }
    ANativeWindow_Buffer desc = {0};
    desc.width = window->width;
    desc.height = window->height;
    desc.format = window->format;
    desc.stride = standin_native_window_stride(desc.width);
    const size_t size = standin_native_window_buffer_size(desc.width, desc.height, desc.format);
    /* A size of 0 takes the same -ENOMEM path as a failed allocation. The extra bytes hold the
       guard pattern that is checked on unlock. */
    uint8_t *bytes = size ? malloc(size + GUARD_BYTES) : NULL;
    if (!bytes) {
        pthread_mutex_unlock(&window->mutex);
        return -ENOMEM;
    }
    /* A known fill makes pixels the caller never wrote recognisable in the posted frame. */
    memset(bytes, STANDIN_WINDOW_FILL, size);
    memset(bytes + size, GUARD_FILL, GUARD_BYTES);
    desc.bits = bytes;
    window->locked = bytes;
    window->locked_size = size;
    /* Saved so that the posted frame is described as it was locked, even if the geometry changes
       in between. */
    window->locked_desc = desc;
    pthread_mutex_unlock(&window->mutex);
    *outBuffer = desc;
    if (inOutDirtyBounds) {
        /* The requested dirty area is ignored and replaced by the whole buffer, since each lock
           gives a fresh one without the previous frame's pixels; the caller must redraw
           everything. */
        inOutDirtyBounds->left = inOutDirtyBounds->top = 0;
        inOutDirtyBounds->right = desc.width;
        inOutDirtyBounds->bottom = desc.height;
    }
    return 0;
}

int32_t ANativeWindow_unlockAndPost(ANativeWindow *window)
{
    if (!window)
        return -EINVAL;
    /* The error is not returned at once: the buffer is given up below even when the call is made
       to fail, so a later lock can succeed. */
    const int32_t error = enter_call(window, STANDIN_WINDOW_UNLOCK_AND_POST);
    pthread_mutex_lock(&window->mutex);
    uint8_t *bytes = window->locked;
    const size_t size = window->locked_size;
    const ANativeWindow_Buffer desc = window->locked_desc;
    window->locked = NULL;
    window->locked_size = 0;
    int32_t ret = error;
    if (!bytes) {
        window->violations++;
        /* Having nothing locked takes precedence over a set error. */
        ret = -EINVAL;
    } else if (!error) {
        for (size_t i = 0; i < GUARD_BYTES; i++) {
            /* Any changed guard byte means a write past the end; it counts as one violation
               however many bytes differ, and the frame is not posted. */
            if (bytes[size + i] != GUARD_FILL) {
                window->violations++;
                ret = -EINVAL;
                break;
            }
        }
        if (ret == 0) {
            /* The buffer itself becomes the record: the guard bytes stay
               behind it unseen. */
            record_frame_l(window, desc.format, desc.width, desc.height, desc.stride, bytes, size);
            /* Ownership has moved to window->last, so the free below must become a no-op; on the
               failing paths it releases the buffer. */
            bytes = NULL;
        }
    }
    pthread_mutex_unlock(&window->mutex);
    free(bytes);
    return ret;
}

/* Asks the Java surface object for its native handle through getNativeWindow() and returns that
   window with an added reference, which the caller must release. */
ANativeWindow *ANativeWindow_fromSurface(JNIEnv *env, jobject surface)
{
    if (!env || !surface)
        return NULL;
    jclass clazz = (*env)->GetObjectClass(env, surface);
    if (!clazz)
        return NULL;
    jmethodID get = (*env)->GetMethodID(env, clazz, "getNativeWindow", "()J");
    (*env)->DeleteLocalRef(env, clazz);
    if (!get)
        return NULL;
    const jlong handle = (*env)->CallLongMethod(env, surface, get);
    /* The returned value is meaningless when the Java method threw, so the exception is checked
       before the handle is used; it is left pending for the caller. */
    if ((*env)->ExceptionCheck(env) || handle == 0)
        return NULL;
    ANativeWindow *window = (ANativeWindow *)(intptr_t)handle;
    /* Any non-zero error becomes NULL here, and no reference is taken in that case. */
    if (enter_call(window, STANDIN_WINDOW_FROM_SURFACE))
        return NULL;
    ANativeWindow_acquire(window);
    return window;
}

void standin_native_window_fail(ANativeWindow *window, StandinWindowCall call, int32_t error)
{
    /* call indexes the arrays directly, so values outside the enum's range are dropped. */
    if (!window || call < 0 || call >= STANDIN_WINDOW_CALL_COUNT)
        return;
    pthread_mutex_lock(&window->mutex);
    window->fail[call] = error;
    pthread_mutex_unlock(&window->mutex);
}

int64_t standin_native_window_calls(ANativeWindow *window, StandinWindowCall call)
{
    if (!window || call < 0 || call >= STANDIN_WINDOW_CALL_COUNT)
        return 0;
    pthread_mutex_lock(&window->mutex);
    const int64_t calls = window->calls[call];
    pthread_mutex_unlock(&window->mutex);
    return calls;
}

int64_t standin_native_window_violations(ANativeWindow *window)
{
    if (!window)
        return 0;
    pthread_mutex_lock(&window->mutex);
    const int64_t violations = window->violations;
    pthread_mutex_unlock(&window->mutex);
    return violations;
}

int64_t standin_native_window_posted(ANativeWindow *window)
{
    if (!window)
        return 0;
    pthread_mutex_lock(&window->mutex);
    /* Includes frames from unlockAndPost as well as from standin_native_window_post. */
    const int64_t posted = window->posted;
    pthread_mutex_unlock(&window->mutex);
    return posted;
}

/* Gives the caller its own copy of the last frame, to be freed with
   standin_native_window_frame_clear. Returns -ENOENT when nothing was posted yet. */
int standin_native_window_last_frame(ANativeWindow *window, StandinWindowFrame *frame)
{
    if (!frame)
        return -EINVAL;
    /* Zeroed before the other checks, so clearing the frame is valid after any later failure.
       Bytes it still owns from an earlier call would be lost, so clear it before reuse. */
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
            /* Replaces the pointer brought in by the struct copy, which still belongs to the
               window. */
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
    /* Resets bytes to NULL, so clearing the same frame twice does no harm. */
    memset(frame, 0, sizeof(*frame));
}
