/*
 * The engine's handlers of application events: the framework's tcp, http
 * and read-ahead code and the IO manager report here, on their own threads
 * and possibly several at once. The handlers keep traffic, read-ahead and IO
 * cache statistics (atomics, see PlaybackStatistics) and pass every
 * application event on to the host's inject callback.
 */
#include <string.h>

#include "engine/ff_player.h"
#include "io/zuq_io.h"

namespace {

// Record of the IO manager's cache statistic event: five int64 figures read
// by position.
constexpr int kIoEventCacheStatistic = 4099;
constexpr int kIoCacheStatisticSize = 5 * sizeof(int64_t);

}  // namespace

extern "C" int ffp_on_app_event(AVApplicationContext *h, int event, void *data, size_t size)
{
    if (!h || !data)
        return 0;
    FFPlayer *ffp = static_cast<FFPlayer *>(h->opaque);
    if (!ffp)
        return 0;
    // One read per event: the host may replace the opaque meanwhile.
    void *opaque = ffp->inject_opaque.load();
    if (!opaque)
        return 0;

    PlaybackStatistics &stat = ffp->stat;
    if (event == AVAPP_EVENT_IO_TRAFFIC && size == sizeof(AVApplicationTrafficEvent)) {
        const auto *traffic = static_cast<const AVApplicationTrafficEvent *>(data);
        if (traffic->bytes > 0) {
            stat.traffic_bytes.fetch_add(traffic->bytes, std::memory_order_relaxed);
            stat.add_tcp_read(traffic->bytes);
        }
    } else if (event == AVAPP_EVENT_ASYNC_STATISTIC && size == sizeof(AVApplicationAsyncStatistic)) {
        const auto *async = static_cast<const AVApplicationAsyncStatistic *>(data);
        stat.buf_backwards.store(async->buf_backwards, std::memory_order_relaxed);
        stat.buf_forwards.store(async->buf_forwards, std::memory_order_relaxed);
        stat.buf_capacity.store(async->buf_capacity, std::memory_order_relaxed);
    }
    return inject_callback(opaque, event, data, size);
}

extern "C" void ffp_on_io_cache_statistic(FFPlayer *ffp, int event, const void *data, int size)
{
    if (!ffp || !data || !ffp->zuqio_inject_opaque)
        return;
    if (event != kIoEventCacheStatistic || size != kIoCacheStatisticSize)
        return;
    int64_t figures[5];
    memcpy(figures, data, sizeof(figures));
    IoCacheStatistic &io = ffp->stat.io_cache;
    io.physical_pos.store(figures[0], std::memory_order_relaxed);
    io.cached_ahead.store(figures[1], std::memory_order_relaxed);
    io.writer_pos.store(figures[2], std::memory_order_relaxed);
    io.cached_total.store(figures[3], std::memory_order_relaxed);
    io.source_size.store(figures[4], std::memory_order_relaxed);
}

extern "C" int ffp_on_zuqio_app_event(ZuqIOApplicationContext *h, int event, void *data, int size)
{
    if (h)
        ffp_on_io_cache_statistic(static_cast<FFPlayer *>(h->opaque), event, data, size);
    return 0;
}
