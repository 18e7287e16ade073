/* The MP4 demuxer's private state, for tests only (mov_peek.c). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;

/* Where the demuxer reads its next top-level atom (0: at the read position). */
int64_t fwtest_mov_next_root_atom(const struct AVFormatContext *s);
/* The edit-list time offset of a track, in its stream's time base. */
int64_t fwtest_mov_time_offset(const struct AVFormatContext *s, int stream);

#ifdef __cplusplus
}
#endif
