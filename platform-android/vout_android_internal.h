/*
 * Inside the native-window video output: its private state, the buffer
 * proxy record and the pointer arrays that hold proxies. Shared by the
 * output's files and the MediaCodec overlay; nothing else reads these.
 */
#ifndef KX_PLATFORM_ANDROID_VOUT_ANDROID_INTERNAL_H
#define KX_PLATFORM_ANDROID_VOUT_ANDROID_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "platform-android/android_amediacodec.h"
#include "platform-android/egl_holder.h"
#include "platform-android/vout_android_window.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One codec output buffer on its way to the display. Allocated and owned by
 * the output; borrowed by the decoder node and then by an overlay between
 * obtain and release. Every field is written under the output's mutex.
 */
struct SDL_AMediaCodecBufferProxy {
    int32_t buffer_id;     /* from the output's counter; 0 once invalidated */
    int32_t buffer_index;  /* the codec's output buffer, -1 when it holds none */
    int32_t acodec_serial; /* the codec's object serial when the buffer was dequeued */
    SDL_AMediaCodecBufferInfo buffer_info;  /* FAKE_FRAME_FLAG in flags: no codec buffer */
    /* 1 while the proxy sits in the pool: a second release of it (through
       another variable) must not pool it twice. */
    int32_t pooled;
};

/* A growable array of pointers: capacity 32 at first, doubled when full. */
typedef struct SDL_PointerArray {
    void **elements;
    size_t capacity;
    size_t size;
} SDL_PointerArray;

/*
 * The output's private state (zeroed at creation). Every field is the
 * output mutex's, except egl's handles, which only display and window
 * changes touch, also under it.
 */
typedef struct NativeWindowVoutOpaque {
    ANativeWindow *native_window;  /* one reference held, or NULL */
    SDL_AMediaCodec *acodec;       /* one reference held, or NULL */
    int32_t next_buffer_id;        /* id of the next proxy handed out */
    SDL_PointerArray all_proxies;  /* every proxy ever allocated (owned) */
    SDL_PointerArray free_proxies; /* proxies given back, for reuse */
    ZUQ_EGL *egl;
} NativeWindowVoutOpaque;

/* Gives the array room for 32 elements: 0, or -1 when memory runs out. */
int SDL_PointerArray_init(SDL_PointerArray *array);
/* Appends element, doubling the room when full: 0, or -1 (nothing stored)
   when memory runs out. */
int SDL_PointerArray_push(SDL_PointerArray *array, void *element);
/* Frees the element array (not the elements) and zeroes the array. */
void SDL_PointerArray_destroy(SDL_PointerArray *array);

/* Invalidates every proxy; the caller holds the output's mutex. */
void SDL_VoutAndroid_invalidateAllBuffers_l(SDL_Vout *vout);

#ifdef __cplusplus
}

#include "platform/sdl_mutex.h"

namespace zuq_vout_android {

// The state of a native-window output; NULL for NULL or another output.
inline NativeWindowVoutOpaque *state_of(SDL_Vout *vout)
{
    return vout && vout->kind == SDL_VoutAndroid_Kind() ? static_cast<NativeWindowVoutOpaque *>(vout->opaque)
                                                        : nullptr;
}

// Holds the output's mutex for a scope.
class VoutLock {
public:
    explicit VoutLock(SDL_Vout *vout) : vout_(vout) { SDL_LockMutex(vout_->mutex); }
    ~VoutLock() { SDL_UnlockMutex(vout_->mutex); }
    VoutLock(const VoutLock &) = delete;
    VoutLock &operator=(const VoutLock &) = delete;

private:
    SDL_Vout *vout_;
};

}  // namespace zuq_vout_android
#endif

#endif
