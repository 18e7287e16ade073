/*
 * Module registration. The framework's protocol list is a fixed table with
 * named placeholder records; each registration stub copies one of our
 * records over its placeholder. Demuxers cannot be added at run time at all:
 * ours is only looked for, and found as the placeholder of its name.
 */
#include "io/zuqav_register.h"

#include <string.h>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/registration.h"
#include "libavutil/log.h"
}

#include "io/zuq_protocols.h"

namespace {

// Registration runs on one thread only (the engine's once-only global
// init), so a plain flag is enough.
bool g_registered = false;

struct ProtocolRegistration {
    int (*stub)(const URLProtocol *protocol, int size);
    const URLProtocol *record;
};

// In the order the framework expects them: "zuqmediadatasource", "zuqio",
// "async", "zuqlongurl", "zuqtcphook", "zuqhttphook", "zuqsegment".
const ProtocolRegistration kProtocols[] = {
    {zuqav_register_zuqmediadatasource_protocol, &zuqimp_ff_zuqmediadatasource_protocol},
    {zuqav_register_zuqio_protocol, &zuqimp_ff_zuqio_protocol},
    {zuqav_register_async_protocol, &zuqimp_ff_async_protocol},
    {zuqav_register_zuqlongurl_protocol, &zuqimp_ff_zuqlongurl_protocol},
    {zuqav_register_zuqtcphook_protocol, &zuqimp_ff_zuqtcphook_protocol},
    {zuqav_register_zuqhttphook_protocol, &zuqimp_ff_zuqhttphook_protocol},
    {zuqav_register_zuqsegment_protocol, &zuqimp_ff_zuqsegment_protocol},
};

// Demuxers of this library, by name: the live-hook demuxer, whose name the
// list holds already as a placeholder, so it is skipped (its record,
// zuqff_zuqlivehook_demuxer, can be forced by address all the same).
const char *const kDemuxers[] = {
    "zuqlivehook",
};

bool demuxer_listed(const char *name)
{
    void *opaque = nullptr;
    const AVInputFormat *fmt;
    while ((fmt = av_demuxer_iterate(&opaque)))
        if (fmt->name && !strcmp(fmt->name, name))
            return true;
    return false;
}

void register_demuxer(const char *name)
{
    if (name && demuxer_listed(name)) {
        av_log(nullptr, AV_LOG_WARNING, "skip     demuxer : %s (duplicated)\n", name);
        return;
    }
    // The framework's demuxer list is fixed at build time: a demuxer
    // without a placeholder cannot be added.
    av_log(nullptr, AV_LOG_INFO, "register demuxer : %s\n", name ? name : "(null)");
    av_log(nullptr, AV_LOG_WARNING, "demuxer %s not registered: no run-time registration\n",
           name ? name : "(null)");
}

}  // namespace

extern "C" void zuqav_register_all(void)
{
    if (g_registered)
        return;
    g_registered = true;

    av_log(nullptr, AV_LOG_INFO, "===== custom modules begin =====\n");
    for (const auto &p : kProtocols)
        p.stub(p.record, int(sizeof(URLProtocol)));
    for (const char *name : kDemuxers)
        register_demuxer(name);
    av_log(nullptr, AV_LOG_INFO, "===== custom modules end =====\n");
}
