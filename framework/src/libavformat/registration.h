/*
 * Registration stubs: how the player library puts its own protocols and
 * demuxers into the framework's fixed lists.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#ifndef AVFORMAT_REGISTRATION_H
#define AVFORMAT_REGISTRATION_H

#include "libavformat/avformat.h"
#include "libavformat/url.h"

/**
 * @file
 * The protocol and demuxer lists are tables fixed at build time. To let the
 * player library add entries, the lists hold named placeholder records,
 * kept in writable storage; each zuqav_register_* function copies the
 * caller's record over one of them, after checking that the caller was
 * built with the same record size.
 *
 * A placeholder protocol opens nothing (ZUQAV_ERROR_UNREGISTERED); a
 * placeholder demuxer has no probe, so probing never picks it, and no packet
 * reader, so forcing it by name makes avformat_open_input() fail with
 * AVERROR(ENOSYS).
 *
 * The "async" protocol is a real one until zuqav_register_async_protocol()
 * replaces it.
 *
 * Registration is for process start-up, before any input is opened: the
 * copy takes no lock and is not atomic. It may be repeated; each call copies
 * again, the name included, so a record with another name moves the list
 * entry to that scheme or format name.
 */

/** The record size the caller passed is not the framework's. */
#define ZUQAV_ERROR_ABI_MISMATCH    (-1)
/** What opening a placeholder protocol that nobody registered returns. */
#define ZUQAV_ERROR_UNREGISTERED    (-1)

/* The records, as they stand in the lists. */
extern URLProtocol ff_async_protocol;
extern URLProtocol ff_zuqhttphook_protocol;
extern URLProtocol ff_zuqfilehook_protocol;
extern URLProtocol ff_zuqlongurl_protocol;
extern URLProtocol ff_zuqmediadatasource_protocol;
extern URLProtocol ff_zuqsegment_protocol;
extern URLProtocol ff_zuqtcphook_protocol;
extern URLProtocol ff_zuqio_protocol;

extern AVInputFormat ff_zuqlivehook_demuxer;
extern AVInputFormat ff_zuqswitch_demuxer;
extern AVInputFormat ff_zuqdash_demuxer;
extern AVInputFormat ff_zuqioproxy_demuxer;

/*
 * Each copies *protocol over its record when size == sizeof(URLProtocol) and
 * returns 0; any other size logs "...: ABI mismatch." and returns
 * ZUQAV_ERROR_ABI_MISMATCH with the record unchanged. A NULL protocol gives
 * AVERROR(EINVAL). zuqav_register_async_protocol() gives AVERROR(ENOSYS) in
 * a build without the "async" protocol.
 */
int zuqav_register_async_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqhttphook_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqfilehook_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqlongurl_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqmediadatasource_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqsegment_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqtcphook_protocol(const URLProtocol *protocol, int size);
int zuqav_register_zuqio_protocol(const URLProtocol *protocol, int size);

/* The same for demuxers, with size == sizeof(AVInputFormat). */
int zuqav_register_zuqlivehook_demuxer(const AVInputFormat *demuxer, int size);
int zuqav_register_zuqswitch_demuxer(const AVInputFormat *demuxer, int size);
int zuqav_register_zuqdash_demuxer(const AVInputFormat *demuxer, int size);
int zuqav_register_zuqioproxy_demuxer(const AVInputFormat *demuxer, int size);

#endif /* AVFORMAT_REGISTRATION_H */
