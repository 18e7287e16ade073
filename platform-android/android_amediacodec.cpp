/*
 * The MediaCodec object: allocation, the reference count, the process-wide
 * serial counter and the dispatchers. The dispatchers call their slots
 * unchecked (every implementation fills them all), except configure, which
 * both implementations leave empty.
 */
#include "platform-android/android_amediacodec.h"
#include "platform-android/android_amediacodec_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The last serial handed out; 0 at load. Unsigned so that wrapping past the
// top is defined; serials are its values seen as signed.
uint32_t g_serial_counter = 0;

}  // namespace

extern "C" {

SDL_AMediaCodec *SDL_AMediaCodec_CreateInternal(size_t opaque_size)
{
    SDL_AMediaCodec *acodec = static_cast<SDL_AMediaCodec *>(calloc(1, sizeof(SDL_AMediaCodec)));
    if (!acodec)
        return nullptr;
    // Private data of size 0 still gets a block, so an implementation can
    // always tell its object from a freed one.
    acodec->opaque = static_cast<SDL_AMediaCodec_Opaque *>(calloc(1, opaque_size ? opaque_size : 1));
    if (!acodec->opaque || SDL_AMediaCodec_FakeFifo_init(&acodec->fake_fifo) != 0) {
        free(acodec->opaque);
        free(acodec);
        return nullptr;
    }
    return acodec;
}

void SDL_AMediaCodec_FreeInternal(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return;
    SDL_AMediaCodec_FakeFifo_destroy(&acodec->fake_fifo);
    free(acodec->opaque);
    memset(acodec, 0, sizeof(*acodec));
    free(acodec);
}

void SDL_AMediaCodec_increaseReference(SDL_AMediaCodec *acodec)
{
    __atomic_add_fetch(&acodec->ref_count, 1, __ATOMIC_SEQ_CST);
}

void SDL_AMediaCodec_decreaseReference(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return;
    // Only the value after this caller's own decrement counts: exactly one
    // caller sees 0, and only it may touch the object afterwards.
    if (__atomic_sub_fetch(&acodec->ref_count, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    if (SDL_AMediaCodec_isStarted(acodec))
        SDL_AMediaCodec_stop(acodec);
    SDL_AMediaCodec_delete(acodec);
}

void SDL_AMediaCodec_decreaseReferenceP(SDL_AMediaCodec **acodec)
{
    if (!acodec)
        return;
    SDL_AMediaCodec_decreaseReference(*acodec);
    *acodec = nullptr;
}

int SDL_AMediaCodec_delete(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return 0;
    return acodec->destroy(acodec);
}

int SDL_AMediaCodec_deleteP(SDL_AMediaCodec **acodec)
{
    if (!acodec)
        return 0;
    int ret = SDL_AMediaCodec_delete(*acodec);
    *acodec = nullptr;
    return ret;
}

int SDL_AMediaCodec_create_object_serial(void)
{
    uint32_t serial = __atomic_add_fetch(&g_serial_counter, 1u, __ATOMIC_SEQ_CST);
    // 0 means "no codec" to the buffer proxies: skip it once on wrapping.
    if (serial == 0)
        serial = __atomic_add_fetch(&g_serial_counter, 1u, __ATOMIC_SEQ_CST);
    return (int)serial;
}

void kx_amediacodec_set_serial_counter(int value)
{
    __atomic_store_n(&g_serial_counter, (uint32_t)value, __ATOMIC_SEQ_CST);
}

int SDL_AMediaCodec_configure(SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                              struct ANativeWindow *surface, void *crypto, uint32_t flags)
{
    int ret = acodec->configure ? acodec->configure(acodec, aformat, surface, crypto, flags)
                                : SDL_AMEDIA_ERROR_UNKNOWN;
    acodec->is_configured = true;
    acodec->is_started = false;
    return ret;
}

int SDL_AMediaCodec_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                                      jobject android_surface, jobject crypto, uint32_t flags)
{
    int ret = acodec->configure_surface(env, acodec, aformat, android_surface, crypto, flags);
    acodec->is_configured = true;
    acodec->is_started = false;
    return ret;
}

int SDL_AMediaCodec_start(SDL_AMediaCodec *acodec)
{
    int ret = acodec->start(acodec);
    if (ret == 0)
        acodec->is_started = true;
    return ret;
}

int SDL_AMediaCodec_stop(SDL_AMediaCodec *acodec)
{
    acodec->is_started = false;
    // Aborted for good: fake frames end with the decoder they stood in for.
    SDL_AMediaCodec_FakeFifo_abort(&acodec->fake_fifo);
    return acodec->stop(acodec);
}

int SDL_AMediaCodec_flush(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_flush(&acodec->fake_fifo);
    return acodec->flush(acodec);
}

ssize_t SDL_AMediaCodec_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size)
{
    return acodec->writeInputData(acodec, idx, data, size);
}

ssize_t SDL_AMediaCodec_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs)
{
    return acodec->dequeueInputBuffer(acodec, timeoutUs);
}

int SDL_AMediaCodec_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                     uint64_t time, uint32_t flags)
{
    if (flags & FAKE_FRAME_FLAG)
        return SDL_AMediaCodecFake_queueFakeFrame(acodec, idx, offset, size, time, flags);
    return acodec->queueInputBuffer(acodec, idx, offset, size, time, flags);
}

ssize_t SDL_AMediaCodec_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                            int64_t timeoutUs)
{
    return acodec->dequeueOutputBuffer(acodec, info, timeoutUs);
}

SDL_AMediaFormat *SDL_AMediaCodec_getOutputFormat(SDL_AMediaCodec *acodec)
{
    return acodec->getOutputFormat(acodec);
}

int SDL_AMediaCodec_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render)
{
    return acodec->releaseOutputBuffer(acodec, idx, render);
}

bool SDL_AMediaCodec_isInputBuffersValid(SDL_AMediaCodec *acodec)
{
    return acodec->isInputBuffersValid(acodec);
}

bool SDL_AMediaCodec_isConfigured(SDL_AMediaCodec *acodec)
{
    return acodec->is_configured;
}

bool SDL_AMediaCodec_isStarted(SDL_AMediaCodec *acodec)
{
    return acodec->is_started;
}

int SDL_AMediaCodec_getSerial(SDL_AMediaCodec *acodec)
{
    return acodec ? __atomic_load_n(&acodec->object_serial, __ATOMIC_ACQUIRE) : 0;
}

int SDL_AMediaCodec_isSameSerial(SDL_AMediaCodec *acodec, int acodec_serial)
{
    return acodec && SDL_AMediaCodec_getSerial(acodec) == acodec_serial ? 1 : 0;
}

int SDL_AMediaCodecFake_queueFakeFrame(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                       uint64_t time, uint32_t flags)
{
    return SDL_AMediaCodec_FakeFifo_queueInputBuffer(&acodec->fake_fifo, idx, offset, size, time, flags);
}

ssize_t SDL_AMediaCodecFake_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                                int64_t timeoutUs)
{
    // Fake frames stand for packets the codec never took: they go first,
    // without waiting, and the codec keeps the caller's whole timeout.
    if (SDL_AMediaCodec_FakeFifo_size(&acodec->fake_fifo) > 0) {
        ssize_t index = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec->fake_fifo, info, 0);
        if (index >= 0)
            return index;
    }
    return acodec->dequeueOutputBuffer(acodec, info, timeoutUs);
}

ssize_t SDL_AMediaCodecFake_dequeueFakeFrameOnly(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info)
{
    return SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec->fake_fifo, info, 0);
}

void SDL_AMediaCodecFake_flushFakeFrames(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_flush(&acodec->fake_fifo);
}

void SDL_AMediaCodecFake_abort(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_abort(&acodec->fake_fifo);
}

}  // extern "C"
