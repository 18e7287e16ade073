/*
 * The native-window output's codec and buffer proxies.
 *
 * A proxy carries one codec output buffer (its index, the codec serial it
 * was dequeued under, its buffer info) from the decoder node to the display.
 * The output allocates every proxy, keeps them all in all_proxies (so that
 * it can invalidate and free them) and reuses given-back ones from
 * free_proxies. A buffer reaches the codec at most once: every release
 * clears the index, and a release only calls the codec while the proxy's
 * serial is the codec's current one and its index is a buffer's.
 *
 * Locks: the output's mutex around every operation here (the _l functions
 * expect it held). The codec's releaseOutputBuffer slot is called under it;
 * it never takes a lock of ours.
 */
#include <stdlib.h>
#include <string.h>

#include "platform-android/vout_android_internal.h"
#include "platform/sdl_mutex.h"

using zuq_vout_android::state_of;
using zuq_vout_android::VoutLock;

namespace {

constexpr size_t kInitialCapacity = 32;

// A proxy that releases nothing: id 0, info zeroed, no buffer, serial 0.
// Whether it sits in the pool stays as it is.
void clear_proxy(SDL_AMediaCodecBufferProxy *proxy)
{
    const int32_t pooled = proxy->pooled;
    memset(proxy, 0, sizeof(*proxy));
    proxy->buffer_index = -1;
    proxy->pooled = pooled;
}

}  // namespace

extern "C" int SDL_PointerArray_init(SDL_PointerArray *array)
{
    array->size = 0;
    array->elements = static_cast<void **>(calloc(kInitialCapacity, sizeof(void *)));
    array->capacity = array->elements ? kInitialCapacity : 0;
    return array->elements ? 0 : -1;
}

extern "C" int SDL_PointerArray_push(SDL_PointerArray *array, void *element)
{
    if (array->size >= array->capacity) {
        const size_t capacity = array->capacity ? array->capacity * 2 : kInitialCapacity;
        void **elements = static_cast<void **>(realloc(array->elements, capacity * sizeof(void *)));
        if (!elements)
            return -1;
        array->elements = elements;
        array->capacity = capacity;
    }
    array->elements[array->size++] = element;
    return 0;
}

extern "C" void SDL_PointerArray_destroy(SDL_PointerArray *array)
{
    free(array->elements);
    memset(array, 0, sizeof(*array));
}

extern "C" void SDL_VoutAndroid_invalidateAllBuffers_l(SDL_Vout *vout)
{
    NativeWindowVoutOpaque *opaque = state_of(vout);
    if (!opaque)
        return;
    for (size_t i = 0; i < opaque->all_proxies.size; i++)
        clear_proxy(static_cast<SDL_AMediaCodecBufferProxy *>(opaque->all_proxies.elements[i]));
}

extern "C" void SDL_VoutAndroid_invalidateAllBuffers(SDL_Vout *vout)
{
    if (!state_of(vout))
        return;
    VoutLock lock(vout);
    SDL_VoutAndroid_invalidateAllBuffers_l(vout);
}

extern "C" void SDL_VoutAndroid_setAMediaCodec(SDL_Vout *vout, SDL_AMediaCodec *acodec)
{
    NativeWindowVoutOpaque *opaque = state_of(vout);
    if (!opaque)
        return;
    VoutLock lock(vout);
    if (opaque->acodec == acodec)
        return;
    // Buffers of the old codec must never reach the new one.
    SDL_VoutAndroid_invalidateAllBuffers_l(vout);
    SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
    opaque->acodec = acodec;
    if (acodec)
        SDL_AMediaCodec_increaseReference(acodec);
}

extern "C" SDL_AMediaCodec *SDL_VoutAndroid_peekAMediaCodec(SDL_Vout *vout)
{
    NativeWindowVoutOpaque *opaque = state_of(vout);
    if (!opaque)
        return nullptr;
    VoutLock lock(vout);
    return opaque->acodec;
}

extern "C" SDL_AMediaCodecBufferProxy *SDL_VoutAndroid_obtainBufferProxy(SDL_Vout *vout, int acodec_serial,
                                                                         int buffer_index,
                                                                         const SDL_AMediaCodecBufferInfo *buffer_info)
{
    NativeWindowVoutOpaque *opaque = state_of(vout);
    if (!opaque || !buffer_info)
        return nullptr;
    VoutLock lock(vout);

    SDL_AMediaCodecBufferProxy *proxy = nullptr;
    if (opaque->free_proxies.size > 0) {
        proxy = static_cast<SDL_AMediaCodecBufferProxy *>(opaque->free_proxies.elements[--opaque->free_proxies.size]);
        proxy->pooled = 0;
    } else {
        proxy = static_cast<SDL_AMediaCodecBufferProxy *>(calloc(1, sizeof(*proxy)));
        if (!proxy)
            return nullptr;
        // A proxy the list does not hold could never be invalidated or
        // freed: without room for it, there is no proxy.
        if (SDL_PointerArray_push(&opaque->all_proxies, proxy) < 0) {
            free(proxy);
            return nullptr;
        }
    }
    clear_proxy(proxy);
    proxy->buffer_id = opaque->next_buffer_id++;
    proxy->acodec_serial = acodec_serial;
    proxy->buffer_index = buffer_index;
    proxy->buffer_info = *buffer_info;
    return proxy;
}

extern "C" int SDL_VoutAndroid_releaseBufferProxyP_l(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxyp, bool render)
{
    if (!proxyp)
        return 0;
    SDL_AMediaCodecBufferProxy *proxy = *proxyp;
    *proxyp = nullptr;
    NativeWindowVoutOpaque *opaque = state_of(vout);
    // Already given back (through another variable): its buffer went then.
    if (!proxy || !opaque || proxy->pooled)
        return 0;

    // Without room in the pool the proxy is only not reused: the list still
    // holds it for invalidation and freeing.
    if (SDL_PointerArray_push(&opaque->free_proxies, proxy) == 0)
        proxy->pooled = 1;

    int ret = 0;
    const int32_t index = proxy->buffer_index;
    proxy->buffer_index = -1;
    SDL_AMediaCodec *acodec = opaque->acodec;
    if (!acodec || !SDL_AMediaCodec_isSameSerial(acodec, proxy->acodec_serial) || index < 0)
        return 0;  // stale, invalidated or given back already
    if (proxy->buffer_info.flags & FAKE_FRAME_FLAG)
        return 0;  // a fake frame holds no codec buffer
    if (SDL_AMediaCodec_releaseOutputBuffer(acodec, static_cast<size_t>(index), render) != 0)
        ret = -1;
    return ret;
}

extern "C" int SDL_VoutAndroid_releaseBufferProxyP(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxyp, bool render)
{
    if (!proxyp || !*proxyp)
        return 0;
    if (!state_of(vout)) {
        *proxyp = nullptr;
        return 0;
    }
    VoutLock lock(vout);
    return SDL_VoutAndroid_releaseBufferProxyP_l(vout, proxyp, render);
}
