/*
 * Host stand-in: the Android extension of OpenSL ES this project calls, the
 * simple buffer queue, by the platform's names (see OpenSLES.h).
 */
#ifndef KX_STANDIN_SLES_OPENSLES_ANDROID_H
#define KX_STANDIN_SLES_OPENSLES_ANDROID_H

#include <SLES/OpenSLES.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE ((SLuint32)0x800007BD)

extern const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE;

typedef struct SLDataLocator_AndroidSimpleBufferQueue {
    SLuint32 locatorType;   /* SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE */
    SLuint32 numBuffers;
} SLDataLocator_AndroidSimpleBufferQueue;

typedef struct SLAndroidSimpleBufferQueueState_ {
    SLuint32 count;   /* buffers queued, the playing one included */
    SLuint32 index;   /* buffers played since the player was made */
} SLAndroidSimpleBufferQueueState;

struct SLAndroidSimpleBufferQueueItf_;
typedef const struct SLAndroidSimpleBufferQueueItf_ *const *SLAndroidSimpleBufferQueueItf;

/* Called on the platform's own thread after each buffer has played. */
typedef void (*slAndroidSimpleBufferQueueCallback)(SLAndroidSimpleBufferQueueItf caller, void *pContext);

struct SLAndroidSimpleBufferQueueItf_ {
    /* The buffer stays the caller's and must not change until it has played. */
    SLresult (*Enqueue)(SLAndroidSimpleBufferQueueItf self, const void *pBuffer, SLuint32 size);
    SLresult (*Clear)(SLAndroidSimpleBufferQueueItf self);
    SLresult (*GetState)(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState *pState);
    SLresult (*RegisterCallback)(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                                 void *pContext);
};

#ifdef __cplusplus
}
#endif

#endif
