/*
 * One-block allocation of a platform object together with its private state,
 * shared by the audio output, video output and overlay records.
 */
#ifndef KX_PLATFORM_SDL_ALLOC_H
#define KX_PLATFORM_SDL_ALLOC_H

#include <stddef.h>
#include <stdlib.h>

namespace sdl {

// Offset of the private state behind a record of record_size bytes, aligned
// for any type.
constexpr size_t private_offset(size_t record_size)
{
    return (record_size + alignof(max_align_t) - 1) / alignof(max_align_t) * alignof(max_align_t);
}

// calloc of the record and extra_size bytes after it; *extra points at those
// bytes (NULL when extra_size is 0). NULL when memory cannot be had.
inline void *alloc_with_private(size_t record_size, size_t extra_size, void **extra)
{
    const size_t offset = private_offset(record_size);
    if (extra_size > (size_t)-1 - offset)
        return nullptr;
    char *block = static_cast<char *>(calloc(1, offset + extra_size));
    if (block && extra)
        *extra = extra_size ? block + offset : nullptr;
    return block;
}

}  // namespace sdl

#endif
