/*
 * The kind record that names the implementation behind a platform object
 * (audio output, video output, overlay, codec).
 */
#ifndef KX_PLATFORM_SDL_OBJECT_KIND_H
#define KX_PLATFORM_SDL_OBJECT_KIND_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Each implementation has exactly one static record of this kind and every
 * object it makes points to it. Whether an object is of kind K is decided by
 * comparing the object's pointer with K's record, never by the name, so two
 * implementations that happen to share a name stay apart.
 */
typedef struct SDL_ObjectKind {
    const char *name;  /* NUL-terminated, static */
} SDL_ObjectKind;

#ifdef __cplusplus
}
#endif

#endif
