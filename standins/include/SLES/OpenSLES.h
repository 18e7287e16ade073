/*
 * Host stand-in: the subset of the OpenSL ES interface this project calls,
 * declared by the names the platform uses so the same source builds against
 * either. Only what the audio output needs is here: the engine, output-mix
 * and audio-player objects, their play and volume interfaces, the data
 * source and sink records and the constants passed to them.
 *
 * Objects and interfaces are pointers to a pointer to a table of functions;
 * every function takes that same pointer first:
 *     (*engine)->Realize(engine, SL_BOOLEAN_FALSE);
 */
#ifndef KX_STANDIN_SLES_OPENSLES_H
#define KX_STANDIN_SLES_OPENSLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t SLuint8;
typedef int16_t SLint16;
typedef uint16_t SLuint16;
typedef int32_t SLint32;
typedef uint32_t SLuint32;
typedef SLuint32 SLboolean;
typedef SLuint32 SLresult;
typedef SLint16 SLmillibel;

#define SL_BOOLEAN_FALSE ((SLboolean)0x00000000)
#define SL_BOOLEAN_TRUE ((SLboolean)0x00000001)

/* Results. */
#define SL_RESULT_SUCCESS ((SLuint32)0x00000000)
#define SL_RESULT_PRECONDITIONS_VIOLATED ((SLuint32)0x00000001)
#define SL_RESULT_PARAMETER_INVALID ((SLuint32)0x00000002)
#define SL_RESULT_MEMORY_FAILURE ((SLuint32)0x00000003)
#define SL_RESULT_RESOURCE_ERROR ((SLuint32)0x00000004)
#define SL_RESULT_BUFFER_INSUFFICIENT ((SLuint32)0x00000007)
#define SL_RESULT_FEATURE_UNSUPPORTED ((SLuint32)0x0000000C)
#define SL_RESULT_INTERNAL_ERROR ((SLuint32)0x0000000D)

/* Volume levels in millibels. */
#define SL_MILLIBEL_MAX ((SLmillibel)0x7FFF)
#define SL_MILLIBEL_MIN ((SLmillibel)(-SL_MILLIBEL_MAX - 1))

/* Play states. */
#define SL_PLAYSTATE_STOPPED ((SLuint32)0x00000001)
#define SL_PLAYSTATE_PAUSED ((SLuint32)0x00000002)
#define SL_PLAYSTATE_PLAYING ((SLuint32)0x00000003)

/* Data formats and locators. */
#define SL_DATAFORMAT_PCM ((SLuint32)0x00000002)
#define SL_DATALOCATOR_OUTPUTMIX ((SLuint32)0x00000004)

#define SL_PCMSAMPLEFORMAT_FIXED_8 ((SLuint16)0x0008)
#define SL_PCMSAMPLEFORMAT_FIXED_16 ((SLuint16)0x0010)

#define SL_SPEAKER_FRONT_LEFT ((SLuint32)0x00000001)
#define SL_SPEAKER_FRONT_RIGHT ((SLuint32)0x00000002)
#define SL_SPEAKER_FRONT_CENTER ((SLuint32)0x00000004)

#define SL_BYTEORDER_BIGENDIAN ((SLuint32)0x00000001)
#define SL_BYTEORDER_LITTLEENDIAN ((SLuint32)0x00000002)

/* An interface id: compared by address only. */
struct SLInterfaceID_ {
    const char *name;
};
typedef const struct SLInterfaceID_ *SLInterfaceID;

extern const SLInterfaceID SL_IID_ENGINE;
extern const SLInterfaceID SL_IID_PLAY;
extern const SLInterfaceID SL_IID_VOLUME;

typedef struct SLEngineOption_ {
    SLuint32 feature;
    SLuint32 data;
} SLEngineOption;

/* Where data comes from and goes: a locator record (its first field says
   which) and, for a source, a format record. */
typedef struct SLDataSource_ {
    void *pLocator;
    void *pFormat;
} SLDataSource;

typedef struct SLDataSink_ {
    void *pLocator;
    void *pFormat;
} SLDataSink;

typedef struct SLDataFormat_PCM_ {
    SLuint32 formatType;    /* SL_DATAFORMAT_PCM */
    SLuint32 numChannels;
    SLuint32 samplesPerSec; /* milli-hertz */
    SLuint32 bitsPerSample;
    SLuint32 containerSize;
    SLuint32 channelMask;
    SLuint32 endianness;
} SLDataFormat_PCM;

/* Objects. */
struct SLObjectItf_;
typedef const struct SLObjectItf_ *const *SLObjectItf;

struct SLObjectItf_ {
    SLresult (*Realize)(SLObjectItf self, SLboolean async);
    /* pInterface: the address of an interface variable of the id's type. */
    SLresult (*GetInterface)(SLObjectItf self, const SLInterfaceID iid, void *pInterface);
    void (*Destroy)(SLObjectItf self);
};

typedef struct SLDataLocator_OutputMix_ {
    SLuint32 locatorType;   /* SL_DATALOCATOR_OUTPUTMIX */
    SLObjectItf outputMix;
} SLDataLocator_OutputMix;

/* The engine. */
struct SLEngineItf_;
typedef const struct SLEngineItf_ *const *SLEngineItf;

struct SLEngineItf_ {
    SLresult (*CreateAudioPlayer)(SLEngineItf self, SLObjectItf *pPlayer, SLDataSource *pAudioSrc,
                                  SLDataSink *pAudioSnk, SLuint32 numInterfaces,
                                  const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
    SLresult (*CreateOutputMix)(SLEngineItf self, SLObjectItf *pMix, SLuint32 numInterfaces,
                                const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
};

/* A player's play state. */
struct SLPlayItf_;
typedef const struct SLPlayItf_ *const *SLPlayItf;

struct SLPlayItf_ {
    SLresult (*SetPlayState)(SLPlayItf self, SLuint32 state);
};

/* A player's volume. */
struct SLVolumeItf_;
typedef const struct SLVolumeItf_ *const *SLVolumeItf;

struct SLVolumeItf_ {
    SLresult (*SetVolumeLevel)(SLVolumeItf self, SLmillibel level);
};

SLresult slCreateEngine(SLObjectItf *pEngine, SLuint32 numOptions, const SLEngineOption *pEngineOptions,
                        SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                        const SLboolean *pInterfaceRequired);

#ifdef __cplusplus
}
#endif

#endif
