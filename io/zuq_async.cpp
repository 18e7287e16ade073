/*
 * The read-ahead protocol "async": "async:" followed by an inner URL opens
 * the inner URL and reads it ahead on a thread of its own into a ring, so
 * that the reader rarely waits for the network. Seeks that land inside the
 * ring (backwards up to the bytes kept behind the reader, forwards up to the
 * bytes ahead plus a margin that is read and discarded) never touch the
 * inner connection; other seeks are handed to the filler thread.
 *
 * Threads: the framework's reading thread calls open, read, seek and close;
 * the filler thread (a plain POSIX thread) lives from open to close and is
 * the only one that reads or seeks the inner connection after open.
 *
 * Lock: one mutex per instance guards the ring and the handover fields. The
 * filler reads the inner connection without it but holds it across an inner
 * seek, so the abort flag lives outside the lock: close raises it before
 * taking the lock, and the inner seek's interrupt check sees it at once.
 * Events go out after the lock is released, with figures taken under it.
 */
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

extern "C" {
#include "libavformat/url.h"
#include "libavutil/application.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/fifo.h"
#include "libavutil/log.h"
#include "libavutil/opt.h"
#include "libavutil/time.h"
}

#include "io/zuq_protocols.h"

namespace {

// Bytes asked of the inner connection per read: small, so readers are woken
// often.
constexpr int kFillChunk = 4096;
// How far beyond the buffered data a forward seek may reach and still be
// served by reading and discarding, in bytes.
constexpr int64_t kShortSeekMargin = 262144;
// A read-speed sample closes after more than min(forwards capacity, this)
// bytes.
constexpr int64_t kSpeedSampleMaxBytes = 1048576;
// The reader's waits end on the filler's signal; this bound only makes it
// look at the caller's interrupt callback again should an inner protocol
// ignore its own.
constexpr int64_t kReaderWaitNs = 100 * 1000 * 1000;

struct AsyncContext {
    const AVClass *av_class;            // written by the framework

    // Options: applied by the framework before open, read-only after.
    int64_t forwards_capacity;
    int64_t backwards_capacity;
    int64_t application_option;         // "zuqapplication": an AVApplicationContext address

    // Written by open, read-only until close.
    URLContext *inner;
    int64_t source_size;                // the inner size at open, negative when unknown
    AVIOInterruptCB interrupt;          // the caller's interrupt callback
    AVApplicationContext *application;  // NULL: no events
    int capacity;                       // forwards + backwards capacity, bytes
    int back_capacity;                  // most bytes kept behind the read position
    pthread_t filler_thread;

    // Any thread, no lock: set once to stop everything.
    std::atomic<int> abort_requested;

    pthread_mutex_t lock;
    pthread_cond_t reader_wakeup;       // after each fill, seek or stop
    pthread_cond_t filler_wakeup;       // after each read, a seek request, close

    // Guarded by lock.
    AVFifo *buffer;                     // bytes behind the reader, then bytes ahead
    int ring_read_offset;               // bytes of the FIFO behind the read position
    int seek_requested;
    int64_t seek_target;
    int seek_whence;
    int seek_done;
    int64_t seek_result;
    int io_error;                       // what ended filling; 0 at the end of the input
    int eof_reached;                    // filling has stopped

    // The reading thread only.
    int64_t read_position;              // the reader's position in the source

    // The filler thread only.
    int inner_read_error;               // the last inner read's error, else 0
};

AsyncContext *context_of(URLContext *h)
{
    return static_cast<AsyncContext *>(h->priv_data);
}

/* The ring, all under lock. */

int ring_ahead(const AsyncContext *c)
{
    return int(av_fifo_can_read(c->buffer)) - c->ring_read_offset;
}

// Moves n bytes (n <= ring_ahead) from ahead of the reader to behind it,
// copying them to dest unless it is NULL, and drops what then lies more than
// back_capacity behind.
void ring_consume(AsyncContext *c, uint8_t *dest, int n)
{
    if (dest)
        av_fifo_peek(c->buffer, dest, size_t(n), size_t(c->ring_read_offset));
    c->ring_read_offset += n;
    if (c->ring_read_offset > c->back_capacity) {
        av_fifo_drain2(c->buffer, size_t(c->ring_read_offset - c->back_capacity));
        c->ring_read_offset = c->back_capacity;
    }
}

void ring_reset(AsyncContext *c)
{
    av_fifo_reset2(c->buffer);
    c->ring_read_offset = 0;
}

AVApplicationAsyncStatistic statistic_locked(const AsyncContext *c)
{
    AVApplicationAsyncStatistic s;
    memset(&s, 0, sizeof(s));
    s.size = int32_t(sizeof(s));
    s.buf_backwards = c->ring_read_offset;
    s.buf_forwards = ring_ahead(c);
    s.buf_capacity = c->capacity;
    return s;
}

void send_statistic(AsyncContext *c, AVApplicationAsyncStatistic *s)
{
    if (c->application)
        av_application_on_async_statistic(c->application, s);
}

// Waits for the filler with lock held; returns on its signal or after the
// safety bound.
void wait_for_filler(AsyncContext *c)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ns = int64_t(ts.tv_nsec) + kReaderWaitNs;
    ts.tv_sec += time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    pthread_cond_timedwait(&c->reader_wakeup, &c->lock, &ts);
}

const char *error_text(int err, char *buf, size_t size)
{
    av_strerror(err, buf, size);
    return buf;
}

// The inner connection's interrupt callback, also checked by the reader and
// the filler: 1 once close or the caller's own callback asked to stop.
int async_check_interrupt(void *arg)
{
    AsyncContext *c = context_of(static_cast<URLContext *>(arg));
    if (c->abort_requested.load())
        return 1;
    if (ff_check_interrupt(&c->interrupt)) {
        c->abort_requested.store(1);
        return 1;
    }
    return 0;
}

void *filler_main(void *arg)
{
    auto *h = static_cast<URLContext *>(arg);
    AsyncContext *c = context_of(h);
    int64_t bytes_since_sample = 0;
    int is_continuous = 1;
    int64_t sample_start = av_gettime_relative();
    uint8_t chunk[kFillChunk];

    for (;;) {
        pthread_mutex_lock(&c->lock);
        if (async_check_interrupt(h)) {
            c->eof_reached = 1;
            c->io_error = AVERROR_EXIT;
            pthread_cond_signal(&c->reader_wakeup);
            pthread_mutex_unlock(&c->lock);
            return nullptr;
        }

        if (c->seek_requested) {
            // Under the lock: the reader waits for the result anyway, and
            // nothing may fill the ring meanwhile.
            is_continuous = 0;
            int64_t result = ffurl_seek(c->inner, c->seek_target, c->seek_whence);
            c->seek_requested = 0;
            c->seek_done = 1;
            c->seek_result = result;
            c->io_error = result < 0 ? int(result) : 0;
            c->eof_reached = result < 0;
            ring_reset(c);
            pthread_cond_signal(&c->reader_wakeup);
            pthread_mutex_unlock(&c->lock);
            continue;
        }

        int space = int(av_fifo_can_write(c->buffer));
        if (c->eof_reached || space <= 0) {
            is_continuous = 0;
            pthread_cond_signal(&c->reader_wakeup);
            pthread_cond_wait(&c->filler_wakeup, &c->lock);
            pthread_mutex_unlock(&c->lock);
            continue;
        }
        pthread_mutex_unlock(&c->lock);

        // Only this thread writes the ring, so the space can only have grown
        // when the bytes go in.
        int ret = ffurl_read(c->inner, chunk, space < kFillChunk ? space : kFillChunk);
        c->inner_read_error = ret < 0 ? ret : 0;

        AVApplicationAsyncReadSpeed speed;
        bool send_speed = false;
        pthread_mutex_lock(&c->lock);
        if (ret <= 0) {
            c->eof_reached = 1;
            if (c->inner_read_error < 0)
                c->io_error = c->inner_read_error;
        } else {
            av_fifo_write(c->buffer, chunk, size_t(ret));
            bytes_since_sample += ret;
            int64_t sample_limit = c->forwards_capacity < kSpeedSampleMaxBytes ? c->forwards_capacity
                                                                               : kSpeedSampleMaxBytes;
            if (bytes_since_sample > sample_limit) {
                int64_t now = av_gettime_relative();
                int64_t elapsed_ms = (now - sample_start) / 1000;
                if (c->application && elapsed_ms >= 1) {
                    memset(&speed, 0, sizeof(speed));
                    speed.size = int32_t(sizeof(speed));
                    speed.is_continuous = is_continuous;
                    speed.io_bytes = bytes_since_sample;
                    speed.elapsed_ms = elapsed_ms;
                    send_speed = true;
                }
                sample_start = now;
                bytes_since_sample = 0;
                is_continuous = 1;
            }
        }
        AVApplicationAsyncStatistic statistic = statistic_locked(c);
        pthread_cond_signal(&c->reader_wakeup);
        pthread_mutex_unlock(&c->lock);

        if (send_speed)
            av_application_on_async_read_speed(c->application, &speed);
        send_statistic(c, &statistic);
    }
}

// Moves size bytes from the ring to dest (or nowhere, when dest is NULL).
// With complete off it returns as soon as some bytes were copied; with it on
// it waits for all of them. Returns the count copied; when nothing could be
// copied, the error that stopped it (AVERROR_EOF at the end of the input,
// AVERROR_EXIT on abort). *stop, when given, receives the reason it stopped
// short (0 when it did not).
int read_into(URLContext *h, uint8_t *dest, int size, bool complete, int *stop)
{
    AsyncContext *c = context_of(h);
    int remaining = size;
    int result = 0;
    int stopped = 0;

    pthread_mutex_lock(&c->lock);
    while (remaining > 0) {
        if (async_check_interrupt(h)) {
            result = stopped = AVERROR_EXIT;
            break;
        }
        int ahead = ring_ahead(c);
        int n = remaining < ahead ? remaining : ahead;
        if (n > 0) {
            ring_consume(c, dest ? dest + (size - remaining) : nullptr, n);
            c->read_position += n;
            remaining -= n;
            result = size - remaining;
            if (!complete)
                break;
            continue;
        }
        if (c->eof_reached) {
            stopped = c->io_error ? c->io_error : AVERROR_EOF;
            if (result == 0)
                result = stopped;
            break;
        }
        pthread_cond_signal(&c->filler_wakeup);
        wait_for_filler(c);
    }
    pthread_cond_signal(&c->filler_wakeup);
    AVApplicationAsyncStatistic statistic = statistic_locked(c);
    pthread_mutex_unlock(&c->lock);

    send_statistic(c, &statistic);
    if (stop)
        *stop = stopped;
    return result;
}

// Hands a seek to target to the filler and waits for its result.
int64_t handover_seek(URLContext *h, int64_t target)
{
    AsyncContext *c = context_of(h);
    int64_t result;

    pthread_mutex_lock(&c->lock);
    c->seek_target = target;
    c->seek_whence = SEEK_SET;
    c->seek_done = 0;
    c->seek_result = 0;
    c->seek_requested = 1;
    for (;;) {
        if (async_check_interrupt(h)) {
            result = AVERROR_EXIT;
            break;
        }
        if (c->seek_done) {
            result = c->seek_result;
            if (result >= 0)
                c->read_position = result;
            break;
        }
        pthread_cond_signal(&c->filler_wakeup);
        wait_for_filler(c);
    }
    AVApplicationAsyncStatistic statistic = statistic_locked(c);
    pthread_mutex_unlock(&c->lock);

    send_statistic(c, &statistic);
    return result;
}

// A forward seek inside the margin: reads distance bytes and drops them.
// When that stops short the position goes back to where it was (from the
// ring while the bytes are still there, else through the filler when the
// source can seek), so the caller's failed seek leaves reading where it
// was, and the error comes back: AVERROR_EOF when the input ended inside
// the margin. The framework's avio_seek() would otherwise take any position
// as success and credit the bytes that follow to the target.
int64_t discard_forward(URLContext *h, int64_t distance)
{
    AsyncContext *c = context_of(h);
    int64_t origin = c->read_position;
    int stop = 0;
    int ret = read_into(h, nullptr, int(distance), true, &stop);
    if (ret == distance)
        return c->read_position;

    int error = ret < 0 ? ret : stop;
    if (error == AVERROR_EXIT)
        return error;
    int64_t moved = c->read_position - origin;
    bool rewound = false;
    pthread_mutex_lock(&c->lock);
    if (moved <= c->ring_read_offset) {
        c->ring_read_offset -= int(moved);
        c->read_position = origin;
        rewound = true;
    }
    AVApplicationAsyncStatistic statistic = statistic_locked(c);
    pthread_mutex_unlock(&c->lock);
    if (rewound)
        send_statistic(c, &statistic);
    else if (c->source_size > 0)
        handover_seek(h, origin);
    return error;
}

int async_open(URLContext *h, const char *arg, int flags, AVDictionary **options)
{
    AsyncContext *c = context_of(h);
    AVIOInterruptCB inner_interrupt = {async_check_interrupt, h};
    char err[AV_ERROR_MAX_STRING_SIZE];
    int ret;

    av_strstart(arg, "async:", &arg);

    c->capacity = int(c->forwards_capacity + c->backwards_capacity);
    c->back_capacity = int(c->backwards_capacity);
    c->ring_read_offset = 0;
    c->buffer = av_fifo_alloc2(size_t(c->capacity), 1, 0);
    if (!c->buffer)
        return AVERROR(ENOMEM);

    if (c->application_option) {
        c->application = av_application_from_option(c->application_option);
        // The inner protocol reports to the same context.
        if (options)
            av_dict_set_int(options, "zuqapplication", c->application_option, 0);
    }

    c->interrupt = h->interrupt_callback;
    ret = ffurl_open_whitelist(&c->inner, arg, flags, &inner_interrupt, options, h->protocol_whitelist,
                               h->protocol_blacklist, h);
    if (ret != 0) {
        av_log(h, AV_LOG_ERROR, "ffurl_open_whitelist failed : %s, %s\n", error_text(ret, err, sizeof(err)), arg);
        av_fifo_freep2(&c->buffer);
        return ret;
    }

    c->source_size = ffurl_size(c->inner);
    h->is_streamed = c->inner->is_streamed;

    pthread_condattr_t monotonic;
    bool attr_made = !pthread_condattr_init(&monotonic);
    if (attr_made)
        pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);

    const char *failed = nullptr;
    int made = 0;
    if ((ret = pthread_mutex_init(&c->lock, nullptr))) {
        failed = "pthread_mutex_init failed : %s\n";
    } else if (made = 1, (ret = pthread_cond_init(&c->reader_wakeup, attr_made ? &monotonic : nullptr))) {
        failed = "pthread_cond_init failed : %s\n";
    } else if (made = 2, (ret = pthread_cond_init(&c->filler_wakeup, nullptr))) {
        failed = "pthread_cond_init failed : %s\n";
    } else if (made = 3, (ret = pthread_create(&c->filler_thread, nullptr, filler_main, h))) {
        failed = "pthread_create failed : %s\n";
    }
    if (attr_made)
        pthread_condattr_destroy(&monotonic);
    if (!failed)
        return 0;

    ret = AVERROR(ret);
    av_log(h, AV_LOG_ERROR, failed, error_text(ret, err, sizeof(err)));
    if (made >= 3)
        pthread_cond_destroy(&c->filler_wakeup);
    if (made >= 2)
        pthread_cond_destroy(&c->reader_wakeup);
    if (made >= 1)
        pthread_mutex_destroy(&c->lock);
    ffurl_closep(&c->inner);
    av_fifo_freep2(&c->buffer);
    return ret;
}

int async_read(URLContext *h, unsigned char *buf, int size)
{
    return read_into(h, buf, size, false, nullptr);
}

int64_t async_seek(URLContext *h, int64_t pos, int whence)
{
    AsyncContext *c = context_of(h);
    int64_t target;

    if (whence == AVSEEK_SIZE) {
        av_log(h, AV_LOG_TRACE, "async_seek: AVSEEK_SIZE: %lld\n", (long long)c->source_size);
        return c->source_size;
    } else if (whence == SEEK_CUR) {
        av_log(h, AV_LOG_TRACE, "async_seek: %lld\n", (long long)pos);
        if (pos > INT64_MAX - c->read_position)
            return AVERROR(EINVAL);
        target = c->read_position + pos;
    } else if (whence == SEEK_SET) {
        av_log(h, AV_LOG_TRACE, "async_seek: %lld\n", (long long)pos);
        target = pos;
    } else {
        return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    if (target == c->read_position)
        return target;

    pthread_mutex_lock(&c->lock);
    int behind = c->ring_read_offset;
    int ahead = ring_ahead(c);
    pthread_mutex_unlock(&c->lock);

    if (target >= c->read_position - behind && target < c->read_position + ahead + kShortSeekMargin) {
        int64_t distance = target - c->read_position;
        av_log(h, AV_LOG_TRACE, "async_seek: fask_seek %lld from %d dist:%d/%d\n", (long long)target,
               int(c->read_position), int(distance), ahead);
        if (distance > 0)
            return discard_forward(h, distance);

        // Backwards: the bytes move from behind the reader to ahead of it.
        pthread_mutex_lock(&c->lock);
        c->ring_read_offset += int(distance);
        c->read_position = target;
        AVApplicationAsyncStatistic statistic = statistic_locked(c);
        pthread_mutex_unlock(&c->lock);
        send_statistic(c, &statistic);
        return target;
    }

    if (c->source_size <= 0 || target > c->source_size)
        return AVERROR(EINVAL);
    return handover_seek(h, target);
}

int async_close(URLContext *h)
{
    AsyncContext *c = context_of(h);
    char err[AV_ERROR_MAX_STRING_SIZE];

    // Before the lock: the filler may hold it across a slow inner seek,
    // which this flag interrupts.
    c->abort_requested.store(1);
    pthread_mutex_lock(&c->lock);
    pthread_cond_signal(&c->filler_wakeup);
    pthread_mutex_unlock(&c->lock);

    int ret = pthread_join(c->filler_thread, nullptr);
    if (ret)
        av_log(h, AV_LOG_ERROR, "pthread_join(): %s\n", error_text(AVERROR(ret), err, sizeof(err)));

    pthread_cond_destroy(&c->filler_wakeup);
    pthread_cond_destroy(&c->reader_wakeup);
    pthread_mutex_destroy(&c->lock);
    ffurl_closep(&c->inner);
    av_fifo_freep2(&c->buffer);
    return 0;
}

#define OFFSET(x) offsetof(AsyncContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM

const AVOption async_options[] = {
    {"async-forwards-capacity", "max bytes that may be read forward in background", OFFSET(forwards_capacity),
     AV_OPT_TYPE_INT64, {.i64 = 128 * 1024}, 128 * 1024, 128 * 1024 * 1024, D},
    {"async-backwards-capacity", "max bytes that may be seek backward without seeking in inner protocol",
     OFFSET(backwards_capacity), AV_OPT_TYPE_INT64, {.i64 = 128 * 1024}, 128 * 1024, 128 * 1024 * 1024, D},
    {"zuqapplication", "AVApplicationContext", OFFSET(application_option), AV_OPT_TYPE_INT64, {.i64 = 0},
     double(INT64_MIN), double(INT64_MAX), D},
    {nullptr},
};

#undef D
#undef OFFSET

const AVClass async_context_class = {
    .class_name = "Async",
    .item_name = av_default_item_name,
    .option = async_options,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const URLProtocol zuqimp_ff_async_protocol = {
    .name = "async",
    .url_open2 = async_open,
    .url_read = async_read,
    .url_seek = async_seek,
    .url_close = async_close,
    .priv_data_class = &async_context_class,
    .priv_data_size = sizeof(AsyncContext),
};
