/*
 * The video output and overlay objects.
 *
 * The engine shows pictures through an SDL_Vout and hands it pictures as
 * overlays: one displayable picture each, kept in the engine's picture queue,
 * filled from a decoded frame on the video decoder thread and later passed
 * to the output for display on the refresh thread ("ff_vout").
 * Implementations: the native-window output, the framework-frame overlay,
 * the MediaCodec overlay, the dummy output below and the tests' recording
 * output. The engine calls them only through the dispatchers, which take no
 * lock and give a fixed default for a missing object or slot.
 *
 * How the engine uses them:
 * 1. When a decoded picture's size or format differs from its queue slot's
 *    overlay, or there is none: free the old overlay, store the player's
 *    overlay format in the output (SDL_VoutSetOverlayFormat) and create a
 *    new one with SDL_Vout_CreateOverlay. An overlay with is_private 0 whose
 *    first pitch is below the width is refused and freed.
 * 2. Lock, fill (SDL_VoutFillFrameYUVOverlay), unlock; then sar_num/sar_den.
 * 3. Display from the refresh thread (SDL_VoutDisplayYUVOverlay).
 * 4. Unref when the picture is dropped or flushed; free when the queue is
 *    torn down.
 */
#ifndef KX_PLATFORM_SDL_VOUT_H
#define KX_PLATFORM_SDL_VOUT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/sdl_fourcc.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_object_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

/* Frame format of a decoded frame that carries a MediaCodec output buffer
   instead of pixels (the framework's pixel formats are all below it). */
#define SDL_FRAME_FORMAT_MEDIACODEC 10001

/* The YUV -> RGB matrix a picture is tagged with (an overlay's
   color_matrix). An untagged picture is drawn with the matrix each path
   takes by default: BT.709 in the GL ES renderer, BT.601 in the overlay's
   RGB conversions. */
#define SDL_YUV_MATRIX_UNTAGGED 0
#define SDL_YUV_MATRIX_BT601 1
#define SDL_YUV_MATRIX_BT709 2

/* Room in an overlay's pitches and pixels arrays. */
#define SDL_VOUT_OVERLAY_MAX_PLANES 8

typedef struct SDL_Vout SDL_Vout;
typedef struct SDL_VoutOverlay SDL_VoutOverlay;

/*
 * One displayable picture. Made by an output's create_overlay, freed through
 * SDL_VoutFreeYUVOverlay. Shared by the decoder thread that fills it and the
 * refresh thread that displays it; its lock/unlock slots guard the picture.
 */
struct SDL_VoutOverlay {
    /* Set by the implementation at creation and fill (decoder thread,
       inside lock/unlock); read by the display. */
    int32_t w;           /* visible width in pixels */
    int32_t h;           /* visible height in pixels */
    uint32_t format;     /* fourcc of the picture as held */
    int32_t planes;      /* planes in use */
    uint16_t *pitches;   /* line sizes in bytes, SDL_VOUT_OVERLAY_MAX_PLANES entries, owned */
    uint8_t **pixels;    /* plane pointers, SDL_VOUT_OVERLAY_MAX_PLANES entries, owned */
    int32_t is_private;  /* 1: the picture is not in process memory (pixels NULL) */
    /* Written by the engine after each fill; 0 when the frame gives none. */
    int32_t sar_num;
    int32_t sar_den;
    /* Immutable after creation. */
    const SDL_ObjectKind *kind;
    void *opaque;        /* implementation state, owned by the overlay */

    /* Releases everything, the overlay included. Decoder thread or the
       thread tearing the picture queue down; may block briefly. */
    void (*free)(SDL_VoutOverlay *overlay);
    /* Take and release the overlay's own lock; result of that call. Decoder
       and refresh threads; lock blocks while the other side holds it. */
    int (*lock)(SDL_VoutOverlay *overlay);
    int (*unlock)(SDL_VoutOverlay *overlay);
    /* Lets go of the picture's underlying buffer, keeping the overlay.
       Refresh thread (a dropped or advanced picture) or decoder thread;
       never blocks. May be empty. */
    void (*unref)(SDL_VoutOverlay *overlay);
    /* Fills the overlay from a decoded frame; 0 or a negative error.
       Decoder thread, overlay locked; may block while converting. */
    int (*fill_frame)(SDL_VoutOverlay *overlay, struct AVFrame *frame);

    /* What a YUV picture's samples mean, set with the picture by fill_frame
       (decoder thread, inside lock/unlock); read by the display. 0, 0 for
       RGB pictures and overlays that cannot tell: limited range, untagged. */
    int32_t full_range;    /* 1: samples span 0..255 (JPEG range), 0: 16..235 */
    int32_t color_matrix;  /* SDL_YUV_MATRIX_* */
};

/*
 * A video output. Created by an implementation, freed through
 * SDL_VoutFree / SDL_VoutFreeP.
 */
struct SDL_Vout {
    /* The output's own lock; the native-window output holds it during
       overlay creation, display and its buffer-proxy operations. */
    SDL_Mutex *mutex;
    /* Immutable after creation. */
    const SDL_ObjectKind *kind;
    void *opaque;        /* implementation state, owned by the output */

    /* Makes an overlay for pictures of this size and frame format (a
       framework pixel format or SDL_FRAME_FORMAT_MEDIACODEC); NULL when it
       cannot. Note the output comes last. Video decoder thread; may block on
       the output's mutex. May be empty (no overlays). */
    SDL_VoutOverlay *(*create_overlay)(int width, int height, int frame_format, SDL_Vout *vout);
    /* Releases everything, the output included. Player API thread, after
       every session thread has ended; may block. */
    void (*free)(SDL_Vout *vout);
    /* Shows an overlay; 0 or a negative error. Refresh thread ("ff_vout");
       may block while the picture is drawn. */
    int (*display_overlay)(SDL_Vout *vout, SDL_VoutOverlay *overlay);

    /* Fourcc the engine asks overlays in (SDL_FCC__GLES2: draw with OpenGL
       ES 2); 0 until set. Written by SDL_VoutSetOverlayFormat on the decoder
       thread before each creation, read by create_overlay and, atomically,
       by display_overlay on the refresh thread. */
    uint32_t overlay_format;
};

/*
 * Allocates a zeroed output with its mutex and, in the same block,
 * opaque_size zeroed bytes of private state (opaque; NULL for 0). NULL when
 * memory or the mutex cannot be had.
 */
SDL_Vout *SDL_VoutAlloc(size_t opaque_size);
/* Destroys the mutex and frees an output made by SDL_VoutAlloc. */
void SDL_VoutFreeInternal(SDL_Vout *vout);
/*
 * Allocates a zeroed overlay whose pitches and pixels point at storage in
 * the same block (SDL_VOUT_OVERLAY_MAX_PLANES entries each), followed by
 * opaque_size zeroed bytes of private state (opaque; NULL for 0). NULL when
 * memory cannot be had. free() of the overlay releases all of it.
 */
SDL_VoutOverlay *SDL_VoutOverlayAlloc(size_t opaque_size);

/* Output dispatchers. */

/* The create_overlay slot; NULL for a NULL output or an empty slot. */
SDL_VoutOverlay *SDL_Vout_CreateOverlay(int width, int height, int frame_format, SDL_Vout *vout);
/* The display_overlay slot; -1 for a NULL output, a NULL overlay or an
   empty slot (the slot is then not called). */
int SDL_VoutDisplayYUVOverlay(SDL_Vout *vout, SDL_VoutOverlay *overlay);
/* Stores the code in overlay_format: 0, or -1 for a NULL output. */
int SDL_VoutSetOverlayFormat(SDL_Vout *vout, uint32_t overlay_format);
/* The free slot, or SDL_VoutFreeInternal when it is empty. NULL does nothing. */
void SDL_VoutFree(SDL_Vout *vout);
/* Frees *pvout (when pvout is non-NULL) and sets it to NULL. */
void SDL_VoutFreeP(SDL_Vout **pvout);

/* Overlay dispatchers: -1 (or nothing) for a NULL overlay or an empty slot. */
int SDL_VoutLockYUVOverlay(SDL_VoutOverlay *overlay);
int SDL_VoutUnlockYUVOverlay(SDL_VoutOverlay *overlay);
int SDL_VoutFillFrameYUVOverlay(SDL_VoutOverlay *overlay, struct AVFrame *frame);
void SDL_VoutUnrefYUVOverlay(SDL_VoutOverlay *overlay);
/* The free slot, or a plain release of the overlay's memory when it is
   empty; nothing for NULL. */
void SDL_VoutFreeYUVOverlay(SDL_VoutOverlay *overlay);

#ifdef __cplusplus
}
#endif

#endif
