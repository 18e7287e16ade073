/*
 * A codec that decodes nothing: every queued input comes back as a fake
 * frame with the same timestamp, through a fake-frame queue of its own
 * (apart from the object's), so the decoder node's loops can run without a
 * decoder. Its serial stays 0, so its buffers are always current.
 */
#include "platform-android/android_amediacodec_java.h"

namespace {

const SDL_ObjectKind kDummyCodecKind = {"AMediaCodecDummy"};

struct DummyCodec {
    /* Set by stop, cleared by start (the decoder node's thread), read by
       the input thread: atomic. */
    bool stopped;
    SDL_AMediaCodec_FakeFifo fifo;  /* its own lock */
};

DummyCodec *state(SDL_AMediaCodec *acodec)
{
    return reinterpret_cast<DummyCodec *>(acodec->opaque);
}

int dummy_destroy(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return 0;
    SDL_AMediaCodec_FakeFifo_destroy(&state(acodec)->fifo);
    SDL_AMediaCodec_FreeInternal(acodec);
    return 0;
}

int dummy_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec, const SDL_AMediaFormat *aformat,
                            jobject android_surface, jobject crypto, uint32_t flags)
{
    return SDL_AMEDIA_OK;
}

int dummy_start(SDL_AMediaCodec *acodec)
{
    __atomic_store_n(&state(acodec)->stopped, false, __ATOMIC_RELEASE);
    return SDL_AMEDIA_OK;
}

int dummy_stop(SDL_AMediaCodec *acodec)
{
    __atomic_store_n(&state(acodec)->stopped, true, __ATOMIC_RELEASE);
    SDL_AMediaCodec_FakeFifo_abort(&state(acodec)->fifo);
    return SDL_AMEDIA_OK;
}

int dummy_flush(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_flush(&state(acodec)->fifo);
    return SDL_AMEDIA_OK;
}

ssize_t dummy_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size)
{
    return (ssize_t)size;
}

ssize_t dummy_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs)
{
    return SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(&state(acodec)->fifo, timeoutUs);
}

int dummy_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size, uint64_t time,
                           uint32_t flags)
{
    return SDL_AMediaCodec_FakeFifo_queueInputBuffer(&state(acodec)->fifo, idx, offset, size, time,
                                                     flags | FAKE_FRAME_FLAG);
}

ssize_t dummy_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs)
{
    return SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&state(acodec)->fifo, info, timeoutUs);
}

SDL_AMediaFormat *dummy_getOutputFormat(SDL_AMediaCodec *acodec)
{
    return nullptr;
}

int dummy_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render)
{
    return SDL_AMEDIA_OK;
}

bool dummy_isInputBuffersValid(SDL_AMediaCodec *acodec)
{
    return !__atomic_load_n(&state(acodec)->stopped, __ATOMIC_ACQUIRE);
}

}  // namespace

extern "C" SDL_AMediaCodec *SDL_AMediaCodecDummy_create(void)
{
    SDL_AMediaCodec *acodec = SDL_AMediaCodec_CreateInternal(sizeof(DummyCodec));
    if (!acodec)
        return nullptr;
    if (SDL_AMediaCodec_FakeFifo_init(&state(acodec)->fifo) != 0) {
        SDL_AMediaCodec_FreeInternal(acodec);
        return nullptr;
    }

    acodec->kind = &kDummyCodecKind;
    acodec->destroy = dummy_destroy;
    acodec->configure = nullptr;  // configured through configure_surface only
    acodec->configure_surface = dummy_configure_surface;
    acodec->start = dummy_start;
    acodec->stop = dummy_stop;
    acodec->flush = dummy_flush;
    acodec->writeInputData = dummy_writeInputData;
    acodec->dequeueInputBuffer = dummy_dequeueInputBuffer;
    acodec->queueInputBuffer = dummy_queueInputBuffer;
    acodec->dequeueOutputBuffer = dummy_dequeueOutputBuffer;
    acodec->getOutputFormat = dummy_getOutputFormat;
    acodec->releaseOutputBuffer = dummy_releaseOutputBuffer;
    acodec->isInputBuffersValid = dummy_isInputBuffersValid;

    SDL_AMediaCodec_increaseReference(acodec);
    return acodec;
}
