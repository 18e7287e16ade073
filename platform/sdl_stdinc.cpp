/*
 * Both functions return constants and touch no state, so threads can call them without a lock.
 */
#include "platform/sdl_stdinc.h"

extern "C" const char *SDL_GetError(void)
{
    return "";
}

extern "C" char *SDL_getenv(const char *)
{
    return nullptr;
}
