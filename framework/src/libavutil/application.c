/*
 * Application events: senders and the context's lifetime.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#include <stddef.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "application.h"
#include "avstring.h"
#include "error.h"
#include "mem.h"

/*
 * The records are read by position in another library, so their layout is
 * checked here once: the offsets below are the ones the receivers use.
 * Where a record holds a pointer, the 32-bit layout (the Android ARM target)
 * and the 64-bit one differ and both are pinned.
 */
#define CHECK_OFFSET(rec, field, off) \
    _Static_assert(offsetof(rec, field) == (off), #rec "." #field " moved")
/* An offset check says nothing about what follows the last field it names. The size check catches
   a field appended there or a change in tail padding. */
#define CHECK_SIZE(rec, size) \
    _Static_assert(sizeof(rec) == (size), #rec " changed size")

#if UINTPTR_MAX == UINT32_MAX
CHECK_OFFSET(AVApplicationHttpEvent, url,           4);
CHECK_OFFSET(AVApplicationTrafficEvent, bytes,      4);
/* One pointer and four ints: 4 + 4 * 4 = 20 here, and 8 + 4 * 4 = 24 in the 64-bit branch below. */
CHECK_SIZE(AVApplicationTrafficEvent,               20);
#else
CHECK_OFFSET(AVApplicationHttpEvent, url,           8);
CHECK_OFFSET(AVApplicationTrafficEvent, bytes,      8);
CHECK_SIZE(AVApplicationTrafficEvent,               24);
#endif
/* From here on one set of figures serves both word sizes: padding before the 8-byte offset field
   absorbs the four bytes by which the leading pointer differs. */
CHECK_OFFSET(AVApplicationHttpEvent, offset,        4104);
CHECK_OFFSET(AVApplicationHttpEvent, error,         4112);
CHECK_OFFSET(AVApplicationHttpEvent, http_code,     4116);
CHECK_OFFSET(AVApplicationHttpEvent, file_size,     4120);
CHECK_OFFSET(AVApplicationHttpEvent, start_time,    4128);
CHECK_OFFSET(AVApplicationHttpEvent, end_time,      4136);
CHECK_SIZE(AVApplicationHttpEvent,                  4152);

/* No pointer in this record or the ones below, so a single layout holds for both targets. */
CHECK_OFFSET(AVApplicationTcpEvent, ip,             8);
CHECK_OFFSET(AVApplicationTcpEvent, port,           204);
CHECK_OFFSET(AVApplicationTcpEvent, fd,             208);
CHECK_OFFSET(AVApplicationTcpEvent, is_audio,       212);
CHECK_OFFSET(AVApplicationTcpEvent, duration_ms,    216);
CHECK_SIZE(AVApplicationTcpEvent,                   224);

CHECK_OFFSET(AVApplicationDnsEvent, ip,             1024);
CHECK_OFFSET(AVApplicationDnsEvent, dns_time_ms,    1232);
CHECK_OFFSET(AVApplicationDnsEvent, dns_type,       1240);
CHECK_OFFSET(AVApplicationDnsEvent, is_audio,       1244);
CHECK_OFFSET(AVApplicationDnsEvent, error,          1248);
CHECK_SIZE(AVApplicationDnsEvent,                   1256);

CHECK_OFFSET(AVApplicationIoControl, url,           4);
CHECK_OFFSET(AVApplicationIoControl, segment_index, 4100);
CHECK_OFFSET(AVApplicationIoControl, retry_counter, 4104);
CHECK_OFFSET(AVApplicationIoControl, is_handled,    4108);
CHECK_OFFSET(AVApplicationIoControl, is_url_changed, 4112);
/* The offsets above stop at is_url_changed; only the size covers the rest of the record, up to
   byte 4128. */
CHECK_SIZE(AVApplicationIoControl,                  4128);

CHECK_OFFSET(AVApplicationAsyncStatistic, buf_backwards, 8);
CHECK_OFFSET(AVApplicationAsyncStatistic, buf_forwards,  16);
CHECK_OFFSET(AVApplicationAsyncStatistic, buf_capacity,  24);
CHECK_SIZE(AVApplicationAsyncStatistic,             32);

CHECK_OFFSET(AVApplicationAsyncReadSpeed, is_continuous, 4);
CHECK_OFFSET(AVApplicationAsyncReadSpeed, io_bytes,      8);
CHECK_OFFSET(AVApplicationAsyncReadSpeed, elapsed_ms,    16);
CHECK_SIZE(AVApplicationAsyncReadSpeed,             24);

/* b lies before a in the record, the reverse of the parameter order of
   av_application_on_url_changed(). Both are set by name there, so only these checks notice a swap. */
CHECK_OFFSET(AVApplicationUrlChangedEvent, b,       8);
CHECK_OFFSET(AVApplicationUrlChangedEvent, a,       12);
CHECK_SIZE(AVApplicationUrlChangedEvent,            16);

CHECK_OFFSET(AVApplicationFindStreamInfoEvent, value, 8);
CHECK_OFFSET(AVApplicationFindStreamInfoEvent, count, 16);
CHECK_SIZE(AVApplicationFindStreamInfoEvent,        24);

/* *ph is written on success only and its old value is not freed, so a context already held there
   must be closed first. */
int av_application_alloc(AVApplicationContext **ph, void *opaque)
{
    AVApplicationContext *h;

    if (!ph)
        return AVERROR(EINVAL);
    /* Zeroed memory leaves event_callback NULL, so deliver() drops events until the owner sets a
       callback. */
    h = av_mallocz(sizeof(*h));
    if (!h)
        return AVERROR(ENOMEM);
    h->opaque = opaque;
    *ph = h;
    return 0;
}

int av_application_open(AVApplicationContext **ph, void *opaque)
{
    return av_application_alloc(ph, opaque);
}

/* Frees the context alone; opaque stays the caller's to release. The caller's pointer dangles
   afterwards, which av_application_closep() avoids. */
void av_application_close(AVApplicationContext *h)
{
    av_free(h);
}

void av_application_closep(AVApplicationContext **ph)
{
    /* Accepts NULL at both levels, and since the pointer is cleared below, a second call does
       nothing. */
    if (!ph || !*ph)
        return;
    av_application_close(*ph);
    *ph = NULL;
}

/* The one place that calls the owner. */
static int deliver(AVApplicationContext *h, int code, void *data, size_t size)
{
    /* The senders rely on this test for a NULL context or record. The 0 returned here cannot be
       told from a callback that itself returned 0. */
    if (!h || !h->event_callback || !data)
        return 0;
    /* A direct call on the sender's thread, with the callback's result passed back unchanged. Many
       records live on the sender's stack, so the owner must copy whatever it wants to keep after
       returning. */
    return h->event_callback(h, code, data, size);
}

int av_application_on_http_event(AVApplicationContext *h, int event,
                                 AVApplicationHttpEvent *event_data)
{
    /* sizeof does not evaluate its operand, so a NULL event_data is not dereferenced here and
       deliver() then rejects it. The other pass-through senders work the same way. */
    return deliver(h, event, event_data, sizeof(*event_data));
}

/* Common path of the four HTTP senders below: each passes 0 for the values its event does not
   have, and the record goes out through av_application_on_http_event(). */
static int send_http_event(AVApplicationContext *h, int event, void *obj, const char *url,
                           int64_t offset, int error, int http_code, int64_t file_size,
                           int64_t start_time, int64_t end_time)
{
    AVApplicationHttpEvent rec;

    if (!h || !obj || !url)
        return 0;
    /* The record crosses into another library as raw bytes, so padding and fields not set below
       must be zero rather than leftover stack contents. */
    memset(&rec, 0, sizeof(rec));
    rec.obj        = obj;
    /* Cuts a URL that is too long for the field and always terminates it, so the owner may receive
       a shortened URL. */
    av_strlcpy(rec.url, url, sizeof(rec.url));
    rec.offset     = offset;
    rec.error      = error;
    rec.http_code  = http_code;
    rec.file_size  = file_size;
    rec.start_time = start_time;
    rec.end_time   = end_time;
    return av_application_on_http_event(h, event, &rec);
}

int av_application_will_http_open(AVApplicationContext *h, void *obj, const char *url,
                                  int64_t start_time, int64_t end_time)
{
    /* The request has no outcome yet, so offset, error, http_code and file_size all go out as 0. */
    return send_http_event(h, AVAPP_EVENT_WILL_HTTP_OPEN, obj, url,
                           0, 0, 0, 0, start_time, end_time);
}

int av_application_did_http_open(AVApplicationContext *h, void *obj, const char *url,
                                 int error, int http_code, int64_t file_size,
                                 int64_t start_time, int64_t end_time)
{
    return send_http_event(h, AVAPP_EVENT_DID_HTTP_OPEN, obj, url,
                           0, error, http_code, file_size, start_time, end_time);
}

int av_application_will_http_seek(AVApplicationContext *h, void *obj, const char *url,
                                  int64_t offset, int64_t start_time, int64_t end_time)
{
    return send_http_event(h, AVAPP_EVENT_WILL_HTTP_SEEK, obj, url,
                           offset, 0, 0, 0, start_time, end_time);
}

int av_application_did_http_seek(AVApplicationContext *h, void *obj, const char *url,
                                 int64_t offset, int error, int http_code,
                                 int64_t start_time, int64_t end_time)
{
    /* file_size is 0 because this sender is given none; the owner must not take it for an empty
       file. */
    return send_http_event(h, AVAPP_EVENT_DID_HTTP_SEEK, obj, url,
                           offset, error, http_code, 0, start_time, end_time);
}

int av_application_on_io_traffic(AVApplicationContext *h, AVApplicationTrafficEvent *event)
{
    return deliver(h, AVAPP_EVENT_IO_TRAFFIC, event, sizeof(*event));
}

int av_application_did_io_tcp_read(AVApplicationContext *h, void *obj,
                                   int bytes, int queued, int kind)
{
    AVApplicationTrafficEvent rec;

    /* A read that returned 0 or a negative error code moved no data and is not reported as
       traffic. */
    if (!h || !obj || bytes <= 0)
        return 0;
    memset(&rec, 0, sizeof(rec));
    rec.obj          = obj;
    rec.bytes        = bytes;
    /* -1 marks the kinds this read does not concern, since 0 is a possible value of queued. An
       audio read of 1400 bytes with queued 3 gives bytes 1400, queued_audio 3 and -1 in the other
       two. */
    rec.queued_audio = -1;
    rec.queued_video = -1;
    rec.queued_other = -1;
    switch (kind) {
    case AVAPP_TRAFFIC_KIND_AUDIO: rec.queued_audio = queued; break;
    case AVAPP_TRAFFIC_KIND_VIDEO: rec.queued_video = queued; break;
    default:                       rec.queued_other = queued; break;
    }
    return av_application_on_io_traffic(h, &rec);
}

int av_application_on_io_control(AVApplicationContext *h, int what,
                                 AVApplicationIoControl *control)
{
    /* The owner receives the caller's own record, not a copy, so whatever it writes there is
       visible to the caller once this returns. */
    return deliver(h, what, control, sizeof(*control));
}

int av_application_on_tcp_will_open(AVApplicationContext *h)
{
    AVApplicationTcpEvent rec;

    /* Nothing is known before the connect, so the whole record is zero; its fd of 0 is not a
       descriptor. */
    memset(&rec, 0, sizeof(rec));
    return deliver(h, AVAPP_CTRL_WILL_TCP_OPEN, &rec, sizeof(rec));
}

/*
 * Fills ip, family and port from the socket's peer. Returns 0 and leaves the
 * record alone when the socket has no peer (a connect that failed) or the
 * peer is neither IPv4 nor IPv6.
 */
static int fill_peer(AVApplicationTcpEvent *rec, int fd)
{
    /* Large enough and suitably aligned for either address family, which is not known until
       getpeername() has filled it. */
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    /* The text goes into a local buffer first, so a failing inet_ntop() cannot leave a
       half-changed record. */
    char ip[AVAPP_TCP_IP_SIZE];
    int port;

    memset(&addr, 0, sizeof(addr));
    if (getpeername(fd, (struct sockaddr *)&addr, &len) < 0)
        return 0;
    if (addr.ss_family == AF_INET) {
        const struct sockaddr_in *in4 = (const struct sockaddr_in *)&addr;
        if (!inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof(ip)))
            return 0;
        /* The port is in network byte order. Port 443 is stored as bytes 0x01 0xBB, which a
           little-endian CPU would read as 47873 without the conversion. */
        port = ntohs(in4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&addr;
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof(ip)))
            return 0;
        port = ntohs(in6->sin6_port);
    } else {
        return 0;
    }
    /* Every failure has returned by now, so the three fields change together or not at all. */
    av_strlcpy(rec->ip, ip, sizeof(rec->ip));
    rec->family = addr.ss_family;
    rec->port   = port;
    return 1;
}

/*
 * A failed connect leaves the socket without a peer, and it is exactly the
 * case the owner most wants to hear about (error carries -1001 for a
 * time-out). So the record goes out for every valid socket, and the address
 * the caller tried stays in it when the peer cannot be read.
 */
int av_application_on_tcp_did_open(AVApplicationContext *h, int error, int fd,
                                   AVApplicationTcpEvent *event,
                                   int is_audio, int64_t duration_ms)
{
    /* Descriptor 0 is valid, only negative ones are refused. On this early return the caller's
       record is untouched; past it, the fields below are overwritten in place. */
    if (!h || !h->event_callback || !event || fd < 0)
        return 0;
    event->error       = error;
    event->fd          = fd;
    event->is_audio    = is_audio;
    event->duration_ms = duration_ms;
    /* Must precede the delivery: a peer that can be read replaces the address and port the caller
       filled in. */
    fill_peer(event, fd);
    return deliver(h, AVAPP_CTRL_DID_TCP_OPEN, event, sizeof(*event));
}

int av_application_on_async_statistic(AVApplicationContext *h,
                                      AVApplicationAsyncStatistic *statistic)
{
    return deliver(h, AVAPP_EVENT_ASYNC_STATISTIC, statistic, sizeof(*statistic));
}

int av_application_on_async_read_speed(AVApplicationContext *h,
                                       AVApplicationAsyncReadSpeed *speed)
{
    return deliver(h, AVAPP_EVENT_ASYNC_READ_SPEED, speed, sizeof(*speed));
}

int av_application_on_dns_will_open(AVApplicationContext *h, const char *hostname)
{
    AVApplicationDnsEvent rec;

    /* Tested ahead of deliver() so that without a listener the record of over a kilobyte is
       neither cleared nor filled. */
    if (!h || !h->event_callback)
        return 0;
    memset(&rec, 0, sizeof(rec));
    /* Without a hostname the event still goes out, with an empty host. */
    if (hostname)
        av_strlcpy(rec.host, hostname, sizeof(rec.host));
    return deliver(h, AVAPP_EVENT_DNS_WILL_OPEN, &rec, sizeof(rec));
}

int av_application_on_dns_did_open(AVApplicationContext *h, const char *hostname,
                                   const char *ip, int dns_type, int64_t dns_time_ms,
                                   int is_audio, int error)
{
    AVApplicationDnsEvent rec;

    if (!h || !h->event_callback)
        return 0;
    memset(&rec, 0, sizeof(rec));
    /* The result counts only when both strings are present. With a NULL ip, host, dns_type,
       dns_time_ms and is_audio all stay zero or empty, and error is the only value the owner gets. */
    if (hostname && ip) {
        av_strlcpy(rec.host, hostname, sizeof(rec.host));
        av_strlcpy(rec.ip, ip, sizeof(rec.ip));
        rec.dns_type    = dns_type;
        rec.dns_time_ms = dns_time_ms;
        rec.is_audio    = is_audio;
    }
    rec.error = error;
    return deliver(h, AVAPP_EVENT_DNS_DID_OPEN, &rec, sizeof(rec));
}

int av_application_on_url_changed(AVApplicationContext *h, int a, int b)
{
    AVApplicationUrlChangedEvent rec;

    /* Built without looking at h, since deliver() does the NULL test. */
    memset(&rec, 0, sizeof(rec));
    rec.a = a;
    rec.b = b;
    return deliver(h, AVAPP_EVENT_URL_CHANGED, &rec, sizeof(rec));
}

/* The second argument has no effect and does not reach the owner; only value and count do. */
int av_application_on_zuq_find_stream_info(AVApplicationContext *h, int ignored,
                                           int64_t value, int count)
{
    AVApplicationFindStreamInfoEvent rec;

    (void)ignored;
    memset(&rec, 0, sizeof(rec));
    rec.value = value;
    rec.count = count;
    return deliver(h, AVAPP_EVENT_FIND_STREAM_INFO, &rec, sizeof(rec));
}

int av_application_on_io_status(AVApplicationContext *h, void *status)
{
    /* status is untyped, so its size comes from a constant instead of sizeof. The caller must pass
       a block of at least AVAPP_IO_STATUS_SIZE bytes, as the callback is told it may read that
       many. */
    return deliver(h, AVAPP_EVENT_IO_STATUS, status, AVAPP_IO_STATUS_SIZE);
}
