/* Error text and environment lookups of the platform layer. */
#ifndef KX_PLATFORM_SDL_STDINC_H
#define KX_PLATFORM_SDL_STDINC_H

#ifdef __cplusplus
extern "C" {
#endif

/* No error text is kept anywhere: always "" (safe to pass to "%s"). */
const char *SDL_GetError(void);
/* Environment overrides are not supported: always NULL. */
char *SDL_getenv(const char *name);

#ifdef __cplusplus
}
#endif

#endif
