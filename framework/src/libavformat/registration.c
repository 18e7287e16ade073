/*
 * Registration stubs and the placeholder records they overwrite.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#include <stddef.h>
#include <stdint.h>

#include "config_components.h"

#include "libavutil/error.h"
#include "libavutil/log.h"
#include "libavutil/version.h"

#include "avformat.h"
#include "registration.h"
#include "url.h"

/*
 * The records that the player library builds and hands over by size (the
 * protocol and demuxer records above), or copies whole (packets), pinned for
 * both word sizes: a change of layout fails the build here, on the 32-bit
 * ARM target as on the 64-bit host, instead of a size check at run time.
 * The 32-bit figures are those of this framework's own records: 100 bytes
 * for the protocol record (25 pointer-sized fields); the demuxer record is
 * 84 bytes with the added read_header_with_options slot and the packet 112
 * bytes with its additions (this framework dropped the demuxer's next and
 * device-capability slots and added the packet's opaque and time base).
 */
#define CHECK_OFFSET(rec, field, off) \
    _Static_assert(offsetof(rec, field) == (off), #rec "." #field " moved")
#define CHECK_SIZE(rec, size) \
    _Static_assert(sizeof(rec) == (size), #rec " changed size")

#if UINTPTR_MAX == UINT32_MAX
CHECK_SIZE(URLProtocol,                              100);
CHECK_OFFSET(URLProtocol, priv_data_size,            64);
CHECK_OFFSET(URLProtocol, default_whitelist,         96);
CHECK_SIZE(AVInputFormat,                            84);
CHECK_OFFSET(AVInputFormat, read_header,             44);
CHECK_OFFSET(AVInputFormat, read_header_with_options, 48);
CHECK_OFFSET(AVInputFormat, read_packet,             52);
CHECK_SIZE(AVPacket,                                 112);
CHECK_OFFSET(AVPacket, reserved1,                    80);
CHECK_OFFSET(AVPacket, codec_id,                     88);
CHECK_OFFSET(AVPacket, frag_index,                   96);
CHECK_OFFSET(AVPacket, next_frag_index,              104);
CHECK_OFFSET(AVFormatContext, current_play_time,     352);
CHECK_OFFSET(AVFormatContext, reserved,              356);
CHECK_OFFSET(AVFormatContext, livestarttime,         376);
CHECK_OFFSET(AVFormatContext, seek_msec,             384);
CHECK_OFFSET(AVStream, seek_landing_timestamp,       224);
#else
CHECK_SIZE(URLProtocol,                              192);
CHECK_OFFSET(URLProtocol, priv_data_size,            128);
CHECK_OFFSET(URLProtocol, default_whitelist,         184);
CHECK_SIZE(AVInputFormat,                            160);
CHECK_OFFSET(AVInputFormat, read_header,             80);
CHECK_OFFSET(AVInputFormat, read_header_with_options, 88);
CHECK_OFFSET(AVInputFormat, read_packet,             96);
CHECK_SIZE(AVPacket,                                 136);
CHECK_OFFSET(AVPacket, reserved1,                    104);
CHECK_OFFSET(AVPacket, codec_id,                     112);
CHECK_OFFSET(AVPacket, frag_index,                   120);
CHECK_OFFSET(AVPacket, next_frag_index,              128);
CHECK_OFFSET(AVFormatContext, current_play_time,     472);
CHECK_OFFSET(AVFormatContext, reserved,              476);
CHECK_OFFSET(AVFormatContext, livestarttime,         496);
CHECK_OFFSET(AVFormatContext, seek_msec,             504);
CHECK_OFFSET(AVStream, seek_landing_timestamp,       256);
#endif
/* The index entry holds no pointer: 32 bytes on both. */
CHECK_SIZE(AVIndexEntry,                             32);

/*
 * The framework writes the private class pointer into the first bytes of
 * the private data when it opens a protocol or a demuxer with a class, so
 * the private data must hold at least that pointer.
 */
typedef struct PlaceholderContext {
    const AVClass *class;
} PlaceholderContext;

static int dummy_protocol_open(URLContext *h, const char *url, int flags,
                               AVDictionary **options)
{
    return ZUQAV_ERROR_UNREGISTERED;
}

/*
 * Never called, as the open always fails. It is there because the framework
 * refuses a read open of a protocol without a read slot with AVERROR(EIO)
 * before it calls the open, and an unregistered scheme is to fail with
 * ZUQAV_ERROR_UNREGISTERED.
 */
static int dummy_protocol_read(URLContext *h, unsigned char *buf, int size)
{
    return AVERROR(EIO);
}

#define PLACEHOLDER_CLASS(x)                                                \
static const AVClass x##_placeholder_class = {                              \
    .class_name = #x,                                                       \
    .item_name  = av_default_item_name,                                     \
    .version    = LIBAVUTIL_VERSION_INT,                                    \
};

#define PLACEHOLDER_PROTOCOL(x)                                             \
PLACEHOLDER_CLASS(x)                                                        \
URLProtocol ff_##x##_protocol = {                                           \
    .name            = #x,                                                  \
    .url_open2       = dummy_protocol_open,                                 \
    .url_read        = dummy_protocol_read,                                 \
    .priv_data_size  = sizeof(PlaceholderContext),                          \
    .priv_data_class = &x##_placeholder_class,                              \
};

#define PLACEHOLDER_DEMUXER(x)                                              \
PLACEHOLDER_CLASS(x)                                                        \
AVInputFormat ff_##x##_demuxer = {                                          \
    .name           = #x,                                                   \
    .priv_class     = &x##_placeholder_class,                               \
    .priv_data_size = sizeof(PlaceholderContext),                           \
};

/*
 * One log text serves every stub: the "##x##" in it stands there literally,
 * as the string is not subject to token pasting.
 */
#define REGISTER_STUB(x, kind, type)                                        \
int zuqav_register_##x##_##kind(const type *record, int size)               \
{                                                                           \
    if (!record)                                                            \
        return AVERROR(EINVAL);                                             \
    if (size != (int)sizeof(type)) {                                        \
        av_log(NULL, AV_LOG_ERROR, "zuqav_register_##x##_" #kind ": ABI mismatch.\n"); \
        return ZUQAV_ERROR_ABI_MISMATCH;                                    \
    }                                                                       \
    if (record != &ff_##x##_##kind)                                         \
        ff_##x##_##kind = *record;                                          \
    return 0;                                                               \
}

PLACEHOLDER_PROTOCOL(zuqhttphook)
PLACEHOLDER_PROTOCOL(zuqfilehook)
PLACEHOLDER_PROTOCOL(zuqlongurl)
PLACEHOLDER_PROTOCOL(zuqmediadatasource)
PLACEHOLDER_PROTOCOL(zuqsegment)
PLACEHOLDER_PROTOCOL(zuqtcphook)
PLACEHOLDER_PROTOCOL(zuqio)

PLACEHOLDER_DEMUXER(zuqlivehook)
PLACEHOLDER_DEMUXER(zuqswitch)
PLACEHOLDER_DEMUXER(zuqdash)
PLACEHOLDER_DEMUXER(zuqioproxy)

#if CONFIG_ASYNC_PROTOCOL
REGISTER_STUB(async, protocol, URLProtocol)
#else
int zuqav_register_async_protocol(const URLProtocol *record, int size)
{
    return AVERROR(ENOSYS);
}
#endif
REGISTER_STUB(zuqhttphook,        protocol, URLProtocol)
REGISTER_STUB(zuqfilehook,        protocol, URLProtocol)
REGISTER_STUB(zuqlongurl,         protocol, URLProtocol)
REGISTER_STUB(zuqmediadatasource, protocol, URLProtocol)
REGISTER_STUB(zuqsegment,         protocol, URLProtocol)
REGISTER_STUB(zuqtcphook,         protocol, URLProtocol)
REGISTER_STUB(zuqio,              protocol, URLProtocol)

REGISTER_STUB(zuqlivehook, demuxer, AVInputFormat)
REGISTER_STUB(zuqswitch,   demuxer, AVInputFormat)
REGISTER_STUB(zuqdash,     demuxer, AVInputFormat)
REGISTER_STUB(zuqioproxy,  demuxer, AVInputFormat)
