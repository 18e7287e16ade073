/*
 * Reads the MP4 demuxer's private state for the fragment tests. Kept in C
 * because the demuxer's header is not valid C++.
 */
#include "libavformat/isom.h"

#include "mov_peek.h"

int64_t fwtest_mov_next_root_atom(const AVFormatContext *s)
{
    const MOVContext *mov = s->priv_data;
    return mov->next_root_atom;
}

int64_t fwtest_mov_time_offset(const AVFormatContext *s, int stream)
{
    const MOVStreamContext *sc = s->streams[stream]->priv_data;
    return sc->time_offset;
}
