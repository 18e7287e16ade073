/*
 * Process-wide state of the engine: the once-only initialisation, the log
 * callback and level, the inject callback slot and the flush packet.
 *
 * Registration of the framework's codecs and formats is static in this
 * framework version (there is no register-all call and libavcodec needs no
 * lock manager), so initialisation registers only the player's own modules,
 * starts networking and installs the log callback.
 */
#include <mutex>

#include <string.h>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/log.h"
}

#include "engine/ff_log.h"
#include "engine/ff_player.h"
#include "engine/zuqplayer.h"
#include "io/zuqav_register.h"

AVPacket ffp_flush_packet;

namespace {

std::mutex g_init_mutex;  // guards g_initialized
bool g_initialized = false;

// The slot is written once by the load hook and read by event handlers on
// any thread: an atomic keeps that read well defined.
std::atomic<InjectCallback> g_inject_callback{nullptr};

// A zeroed packet without payload whose data points at itself: consumers
// compare addresses, so no allocation or reference is ever involved.
void init_flush_packet()
{
    memset(&ffp_flush_packet, 0, sizeof(ffp_flush_packet));
    ffp_flush_packet.pts = AV_NOPTS_VALUE;
    ffp_flush_packet.dts = AV_NOPTS_VALUE;
    ffp_flush_packet.pos = -1;
    ffp_flush_packet.data = reinterpret_cast<uint8_t *>(&ffp_flush_packet);
}

// The packet is usable as soon as the library is loaded, also by code that
// runs before ffp_global_init.
const bool g_flush_packet_ready = (init_flush_packet(), true);

}  // namespace

extern "C" void ffp_global_init(void)
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_initialized)
        return;
    ALOGD("zuqmediaplayer version : %s", zuqmp_version());
    zuqav_register_all();
    avformat_network_init();
    av_log_set_callback(ffp_log_callback_brief);
    init_flush_packet();
    g_initialized = true;
}

extern "C" void ffp_global_uninit(void)
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (!g_initialized)
        return;
    avformat_network_deinit();
    g_initialized = false;
}

extern "C" void ffp_global_set_log_report(int use_report)
{
    av_log_set_callback(use_report ? ffp_log_callback_report : ffp_log_callback_brief);
}

extern "C" void ffp_global_set_log_level(int android_priority)
{
    av_log_set_level(ffp_log_level_from_android(android_priority));
}

extern "C" void ffp_global_set_inject_callback(InjectCallback cb)
{
    g_inject_callback.store(cb);
}

extern "C" int inject_callback(void *opaque, int what, void *data, size_t size)
{
    InjectCallback cb = g_inject_callback.load();
    return cb ? cb(opaque, what, data, size) : 0;
}

extern "C" void ffp_io_stat_register(void (*cb)(void))
{
    (void)cb;
}

extern "C" void ffp_io_stat_complete_register(void (*cb)(void))
{
    (void)cb;
}
