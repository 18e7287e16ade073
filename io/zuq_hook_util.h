/*
 * Pieces the two http hooks share: the framework-level "zuqhttphook"
 * (zuq_hook.cpp) and the IO manager's "httphook:" (zuq_iohttphook.cpp) run
 * the same reconnect and reseek rules over different inner connections.
 */
#ifndef KX_IO_ZUQ_HOOK_UTIL_H
#define KX_IO_ZUQ_HOOK_UTIL_H

#include <stdint.h>
#include <stdio.h>

extern "C" {
#include "libavutil/dict.h"
#include "libavutil/error.h"
}

namespace zuqhook {

// The absolute position a seek names, for a reopen there: 0, or
// AVERROR(EINVAL) for another whence, an overflow or a negative target.
inline int seek_target(int64_t pos, int whence, int64_t logical_pos, int64_t logical_size, int64_t *target)
{
    int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = logical_pos; break;
    case SEEK_END: base = logical_size; break;
    default: return AVERROR(EINVAL);
    }
    if ((pos > 0 && base > INT64_MAX - pos) || base + pos < 0)
        return AVERROR(EINVAL);
    *target = base + pos;
    return 0;
}

// The extra options of a reopen at offset: a new connection there, with
// fresh name resolution. An AVERROR when they cannot be made (*extra is
// then for the caller to free all the same).
inline int reopen_options(AVDictionary **extra, int64_t offset)
{
    int ret = av_dict_set_int(extra, "offset", offset, 0);
    if (ret >= 0)
        ret = av_dict_set_int(extra, "dns_cache_clear", 1, 0);
    return ret;
}

}  // namespace zuqhook

#endif
