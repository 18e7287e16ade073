/*
 * Application events: the channel through which network code inside the
 * framework, and protocols plugged into it, report to the player and ask it.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#ifndef AVUTIL_APPLICATION_H
#define AVUTIL_APPLICATION_H

#include <stddef.h>
#include <stdint.h>

/**
 * @file
 * The owner (the player) allocates one context, stores its own pointer and
 * one callback in it, and hands the context's address to the framework as
 * the integer format option "zuqapplication". Protocols that declare that
 * option read the address back and call the senders below; each sender packs
 * its arguments into a fixed record and calls the callback synchronously on
 * its own thread with the code, the record and sizeof(the record).
 *
 * The records cross library boundaries and are read by position, so their
 * layouts are fixed. Receivers must compare the size they are given with
 * sizeof() of the record they expect before reading it.
 *
 * Events (codes below 0x20000) are fire and forget: nobody uses the answer.
 * Controls (0x20000 and up) ask the owner; a non-zero answer stops the sender.
 *
 * The senders take no lock and keep no state. One context may see its
 * callback run on several threads at once; the callback must be safe for that.
 */

/* Events: the answer is ignored. */
#define AVAPP_EVENT_WILL_HTTP_OPEN              1       ///< AVApplicationHttpEvent
#define AVAPP_EVENT_DID_HTTP_OPEN               2       ///< AVApplicationHttpEvent
#define AVAPP_EVENT_WILL_HTTP_SEEK              3       ///< AVApplicationHttpEvent
#define AVAPP_EVENT_DID_HTTP_SEEK               4       ///< AVApplicationHttpEvent
#define AVAPP_EVENT_DNS_WILL_OPEN               5       ///< AVApplicationDnsEvent
#define AVAPP_EVENT_DNS_DID_OPEN                6       ///< AVApplicationDnsEvent
#define AVAPP_EVENT_URL_CHANGED                 7       ///< AVApplicationUrlChangedEvent
#define AVAPP_EVENT_FIND_STREAM_INFO            8       ///< AVApplicationFindStreamInfoEvent
#define AVAPP_EVENT_IO_STATUS                   10      ///< the caller's record, AVAPP_IO_STATUS_SIZE bytes
#define AVAPP_EVENT_ASYNC_STATISTIC             0x11000 ///< AVApplicationAsyncStatistic
#define AVAPP_EVENT_ASYNC_READ_SPEED            0x11001 ///< AVApplicationAsyncReadSpeed
#define AVAPP_EVENT_IO_TRAFFIC                  0x12204 ///< AVApplicationTrafficEvent

/* Controls: the answer decides whether the sender goes on. */
#define AVAPP_CTRL_WILL_TCP_OPEN                0x20001 ///< AVApplicationTcpEvent, all zero
#define AVAPP_CTRL_DID_TCP_OPEN                 0x20002 ///< AVApplicationTcpEvent
#define AVAPP_CTRL_WILL_HTTP_OPEN               0x20003 ///< AVApplicationIoControl
#define AVAPP_CTRL_WILL_LIVE_OPEN               0x20005 ///< AVApplicationIoControl
#define AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN     0x20007 ///< AVApplicationIoControl

/* Text field sizes in bytes, terminator included. */
#define AVAPP_URL_SIZE                          4096
#define AVAPP_TCP_IP_SIZE                       196
#define AVAPP_DNS_HOST_SIZE                     1024
#define AVAPP_DNS_IP_SIZE                       208

/** Size in bytes of the caller's record that AVAPP_EVENT_IO_STATUS carries. */
#define AVAPP_IO_STATUS_SIZE                    16

/* Kinds of connection for av_application_did_io_tcp_read(). */
#define AVAPP_TRAFFIC_KIND_AUDIO                1
#define AVAPP_TRAFFIC_KIND_VIDEO                2

/* AVApplicationDnsEvent.dns_type */
#define AVAPP_DNS_TYPE_LITERAL                  0   ///< the host is an address literal
#define AVAPP_DNS_TYPE_RESOLVED                 1   ///< resolved now
#define AVAPP_DNS_TYPE_CACHED                   2   ///< taken from the DNS cache

typedef struct AVApplicationContext AVApplicationContext;

/**
 * The owner's callback.
 *
 * @param h     the context the sender was given
 * @param event one of the AVAPP_EVENT_* or AVAPP_CTRL_* codes
 * @param data  the event's record, owned by the sender and valid only during
 *              the call; control records may be written into
 * @param size  sizeof() of the record
 * @return 0 to let the sender go on; only controls read the answer
 *
 * Called on the sender's thread (read thread, read-ahead thread, IO workers),
 * possibly on several at once, with no lock held. It may block, and the
 * sender's open or read waits for it.
 */
typedef int (*AVApplicationEventCallback)(AVApplicationContext *h, int event,
                                          void *data, size_t size);

struct AVApplicationContext {
    /* Set by av_application_alloc(), never changed by the framework. */
    void *opaque;                       ///< the owner's pointer

    /* Receive-buffer sizes in bytes for tcp connections marked as dash audio
     * or dash video; 0 means none. Written by the owner before the context
     * is handed out, read by the tcp protocol at open. */
    int dash_audio_recv_buffer_size;
    int dash_video_recv_buffer_size;

    /* Written by the owner right after allocation, before the context is
     * handed out; read by every sender. NULL drops every event and makes
     * every control answer 0. */
    AVApplicationEventCallback event_callback;
};

/**
 * Events 1 to 4. Zero-filled by its sender.
 */
typedef struct AVApplicationHttpEvent {
    void    *obj;                       ///< the sending http protocol instance
    char     url[AVAPP_URL_SIZE];       ///< truncated to 4095 characters, NUL-terminated
#if UINTPTR_MAX == UINT32_MAX
    /* Keeps 'offset' at byte 4104 on every 32-bit ABI, also those that
     * align int64_t to 4 bytes. */
    int32_t  reserved0;
#endif
    int64_t  offset;                    ///< seek events: the offset sought; open events: 0
    int32_t  error;                     ///< events 2, 4: 0 or a negative error code
    int32_t  http_code;                 ///< events 2, 4: status code of the last response
    int64_t  file_size;                 ///< event 2: resource size after the open, -1 unknown
    int64_t  start_time;                ///< wall-clock microseconds when the operation began
    int64_t  end_time;                  ///< events 2, 4: wall-clock microseconds when it ended
    int64_t  reserved;
} AVApplicationHttpEvent;

/**
 * Controls 0x20001 (all zero) and 0x20002.
 */
typedef struct AVApplicationTcpEvent {
    int32_t error;                      ///< 0 after a successful connect, else the connect error
    int32_t family;                     ///< peer address family: 2 IPv4, 10 IPv6
    char    ip[AVAPP_TCP_IP_SIZE];      ///< peer address as text
    int32_t port;                       ///< peer port, host byte order
    int32_t fd;                         ///< the socket
    int32_t is_audio;                   ///< the connection's "dash_audio_tcp" option
    int64_t duration_ms;                ///< time the connect took
} AVApplicationTcpEvent;

/**
 * Events 5 and 6. Zero-filled by its sender.
 */
typedef struct AVApplicationDnsEvent {
    char    host[AVAPP_DNS_HOST_SIZE];  ///< the host name, at most 1023 characters
    char    ip[AVAPP_DNS_IP_SIZE];      ///< event 6: the chosen address as text
    int64_t dns_time_ms;                ///< event 6: time the resolution took
    int32_t dns_type;                   ///< event 6: AVAPP_DNS_TYPE_*
    int32_t is_audio;                   ///< event 6: the connection's "dash_audio_tcp" option
    int32_t error;                      ///< event 6: 0, or -2004 when the resolution failed
    int32_t reserved;
} AVApplicationDnsEvent;

/**
 * Event 0x12204: one successful tcp read.
 */
typedef struct AVApplicationTrafficEvent {
    void    *obj;                       ///< the tcp protocol instance
    int32_t  bytes;                     ///< bytes returned by the read, > 0
    /* The slot of the connection's kind holds the bytes still waiting in the
     * socket's receive queue after the read; the other two hold -1. */
    int32_t  queued_audio;
    int32_t  queued_video;
    int32_t  queued_other;
} AVApplicationTrafficEvent;

/**
 * Controls 0x20003, 0x20005 and 0x20007. Filled by the sending protocol.
 */
typedef struct AVApplicationIoControl {
    int32_t size;                       ///< sizeof(AVApplicationIoControl)
    char    url[AVAPP_URL_SIZE];        ///< in: the URL about to be opened; out: the URL to open
    int32_t segment_index;              ///< control 0x20007: the segment number
    int32_t retry_counter;              ///< how often the sender has retried
    int32_t is_handled;                 ///< out: set by the callback
    int32_t is_url_changed;             ///< set by the sender after the call when url changed
    int32_t reserved[3];
} AVApplicationIoControl;

/**
 * Event 0x11000: fill state of a read-ahead buffer.
 */
typedef struct AVApplicationAsyncStatistic {
    int32_t size;                       ///< sizeof(AVApplicationAsyncStatistic)
    int32_t reserved;
    int64_t buf_backwards;              ///< bytes held behind the read position
    int64_t buf_forwards;               ///< bytes held ahead of it
    int64_t buf_capacity;               ///< total capacity of the buffer
} AVApplicationAsyncStatistic;

/**
 * Event 0x11001: read-ahead speed over one interval.
 */
typedef struct AVApplicationAsyncReadSpeed {
    int32_t size;                       ///< sizeof(AVApplicationAsyncReadSpeed)
    int32_t is_continuous;              ///< 1 when no seek or wait happened in the interval
    int64_t io_bytes;                   ///< bytes read in the interval
    int64_t elapsed_ms;                 ///< length of the interval
} AVApplicationAsyncReadSpeed;

/**
 * Event 7, from av_application_on_url_changed(h, a, b).
 */
typedef struct AVApplicationUrlChangedEvent {
    int64_t reserved;
    int32_t b;
    int32_t a;
} AVApplicationUrlChangedEvent;

/**
 * Event 8, from av_application_on_zuq_find_stream_info().
 */
typedef struct AVApplicationFindStreamInfoEvent {
    int64_t reserved;
    int64_t value;
    int32_t count;
    int32_t reserved2;
} AVApplicationFindStreamInfoEvent;

/**
 * Allocate a zero-filled context holding opaque.
 *
 * @return 0 and the context in *ph, or AVERROR(ENOMEM) with *ph untouched
 *         (AVERROR(EINVAL) when ph is NULL)
 */
int  av_application_alloc(AVApplicationContext **ph, void *opaque);

/** The same as av_application_alloc(). */
int  av_application_open(AVApplicationContext **ph, void *opaque);

/** Free a context; NULL is accepted. */
void av_application_close(AVApplicationContext *h);

/** Free *ph and set it to NULL; ph and *ph may be NULL. */
void av_application_closep(AVApplicationContext **ph);

/**
 * The context whose address an integer option ("zuqapplication") carries:
 * NULL for 0, and for a value that holds no address of this word size (one
 * needing more than 32 bits on a 32-bit build), which a cast would cut to a
 * wild pointer. Writers store the address sign-extended (through intptr_t);
 * the zero-extended form is taken too.
 */
static inline AVApplicationContext *av_application_from_option(int64_t value)
{
#if INTPTR_MAX < INT64_MAX
    if (value < INTPTR_MIN || value > (int64_t)UINTPTR_MAX)
        return NULL;
    return (AVApplicationContext *)(uintptr_t)value;
#else
    return (AVApplicationContext *)(intptr_t)value;
#endif
}

/*
 * Senders. Each returns the callback's answer, or 0 without calling anything
 * when h, its callback or a required argument is missing. A NULL record
 * pointer sends nothing.
 */

/** Deliver a filled http record under event (1 to 4). */
int av_application_on_http_event(AVApplicationContext *h, int event,
                                 AVApplicationHttpEvent *event_data);

/** Event 1; sends nothing unless obj and url are set. */
int av_application_will_http_open(AVApplicationContext *h, void *obj, const char *url,
                                  int64_t start_time, int64_t end_time);

/** Event 2; sends nothing unless obj and url are set. */
int av_application_did_http_open(AVApplicationContext *h, void *obj, const char *url,
                                 int error, int http_code, int64_t file_size,
                                 int64_t start_time, int64_t end_time);

/** Event 3; sends nothing unless obj and url are set. */
int av_application_will_http_seek(AVApplicationContext *h, void *obj, const char *url,
                                  int64_t offset, int64_t start_time, int64_t end_time);

/** Event 4 (file_size stays 0); sends nothing unless obj and url are set. */
int av_application_did_http_seek(AVApplicationContext *h, void *obj, const char *url,
                                 int64_t offset, int error, int http_code,
                                 int64_t start_time, int64_t end_time);

/** Deliver a filled traffic record as event 0x12204. */
int av_application_on_io_traffic(AVApplicationContext *h, AVApplicationTrafficEvent *event);

/**
 * Report one tcp read of bytes (> 0, else nothing is sent) as event 0x12204,
 * with queued in the slot of kind (AVAPP_TRAFFIC_KIND_*, any other value:
 * the "other" slot).
 */
int av_application_did_io_tcp_read(AVApplicationContext *h, void *obj,
                                   int bytes, int queued, int kind);

/**
 * Ask the owner before an IO open (what: one of the IO controls). The sender
 * treats a non-zero answer, or an empty url afterwards, as a refusal.
 */
int av_application_on_io_control(AVApplicationContext *h, int what,
                                 AVApplicationIoControl *control);

/** Control 0x20001 with a zero-filled record; non-zero ends the tcp open. */
int av_application_on_tcp_will_open(AVApplicationContext *h);

/**
 * Control 0x20002 after a connect, successful or not.
 *
 * Sends nothing when fd is negative. Writes error, fd, is_audio and
 * duration_ms into the caller's record; when the socket's peer is an IPv4 or
 * IPv6 address, also ip, family and port. When the peer cannot be read (a
 * failed connect) the address fields keep what the caller left in them, so
 * the caller should fill them with the address it tried.
 */
int av_application_on_tcp_did_open(AVApplicationContext *h, int error, int fd,
                                   AVApplicationTcpEvent *event,
                                   int is_audio, int64_t duration_ms);

/** Deliver a filled read-ahead statistic as event 0x11000. */
int av_application_on_async_statistic(AVApplicationContext *h,
                                      AVApplicationAsyncStatistic *statistic);

/** Deliver a filled read-ahead speed as event 0x11001. */
int av_application_on_async_read_speed(AVApplicationContext *h,
                                       AVApplicationAsyncReadSpeed *speed);

/** Event 5; hostname may be NULL (the host field stays empty). */
int av_application_on_dns_will_open(AVApplicationContext *h, const char *hostname);

/**
 * Event 6. host, ip, dns_type, dns_time_ms and is_audio are filled only when
 * both hostname and ip are set; error is always filled, so a failed
 * resolution arrives with error alone.
 */
int av_application_on_dns_did_open(AVApplicationContext *h, const char *hostname,
                                   const char *ip, int dns_type, int64_t dns_time_ms,
                                   int is_audio, int error);

/** Event 7. */
int av_application_on_url_changed(AVApplicationContext *h, int a, int b);

/** Event 8; the second argument is not used. */
int av_application_on_zuq_find_stream_info(AVApplicationContext *h, int ignored,
                                           int64_t value, int count);

/** Deliver the caller's AVAPP_IO_STATUS_SIZE-byte record as event 10. */
int av_application_on_io_status(AVApplicationContext *h, void *status);

#endif /* AVUTIL_APPLICATION_H */
