/*
 * The front protocol "zuqio": "zuqio:" followed by an inner URL of the IO
 * manager named by the option "zuqiomanager". Each instance is a key of the
 * manager (its private record's address), set before every call.
 *
 * The option is a number from text: it is called through only while it
 * names a manager that exists (AVERROR(EINVAL) otherwise). Every failure of
 * the manager itself is -1.
 *
 * Threads: one framework thread at a time calls an instance, and all
 * instances of one manager are called from one thread.
 */
#include <stdint.h>

extern "C" {
#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
#include "libavutil/opt.h"
}

#include "io/zuq_av.h"
#include "io/zuq_io.h"
#include "io/zuq_io_internal.h"
#include "io/zuq_protocols.h"

namespace {

struct ZuqIoContext {
    const AVClass *av_class;
    int64_t manager;                // "zuqiomanager": a ZuqIOManagerContext address
};

// The instance's manager, or NULL with the error in *err.
ZuqIOManagerContext *manager_of(URLContext *h, int *err)
{
    auto *c = static_cast<ZuqIoContext *>(h->priv_data);
    if (!c || !c->manager) {
        *err = -1;
        return nullptr;
    }
    // A value wider than an address here (a 32-bit build) names nothing:
    // cut to its low bits it could name another manager.
#if INTPTR_MAX < INT64_MAX
    const bool fits = c->manager >= int64_t(INTPTR_MIN) && c->manager <= int64_t(UINTPTR_MAX);
#else
    const bool fits = true;
#endif
    auto *mgr = fits ? reinterpret_cast<ZuqIOManagerContext *>(uintptr_t(c->manager)) : nullptr;
    if (!mgr || !zuqio_manager_is_live(mgr)) {
        av_log(h, AV_LOG_ERROR, "zuqiomanager %lld names no IO manager\n", (long long)c->manager);
        *err = AVERROR(EINVAL);
        return nullptr;
    }
    mgr->current_key = int64_t(intptr_t(c));
    return mgr;
}

int zuqio_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    int err = 0;
    ZuqIOManagerContext *mgr = manager_of(h, &err);
    if (!mgr)
        return err;
    av_strstart(url, "zuqio:", &url);

    AVDictionary *inner = nullptr;
    const AVDictionaryEntry *e = nullptr;
    while (options && (e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (zuq_av_dict_set(&inner, e->key, e->value, 0) < 0)
            break;
    int ret = zuqio_manager_io_open_from(mgr, url, flags, &inner, &h->interrupt_callback, h->protocol_whitelist,
                                         h->protocol_blacklist);
    zuq_av_dict_free(&inner);
    if (ret)
        zuqio_manager_io_close(mgr);
    return ret;
}

int zuqio_read(URLContext *h, unsigned char *buf, int size)
{
    int err = 0;
    ZuqIOManagerContext *mgr = manager_of(h, &err);
    if (!mgr)
        return err;
    int ret = zuqio_manager_io_read(mgr, buf, size);
    // The framework takes 0 for "try again": the end is AVERROR_EOF.
    return ret == 0 && size > 0 ? AVERROR_EOF : ret;
}

int64_t zuqio_seek(URLContext *h, int64_t pos, int whence)
{
    int err = 0;
    ZuqIOManagerContext *mgr = manager_of(h, &err);
    if (!mgr)
        return err;
    return zuqio_manager_io_seek(mgr, pos, whence);
}

int zuqio_close(URLContext *h)
{
    int err = 0;
    ZuqIOManagerContext *mgr = manager_of(h, &err);
    if (!mgr)
        return err;
    return zuqio_manager_io_close(mgr);
}

#define OFFSET(x) offsetof(ZuqIoContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM

const AVOption zuqio_options[] = {
    {"zuqiomanager", "ZuqIOManagerContext", OFFSET(manager), AV_OPT_TYPE_INT64, {.i64 = 0}, double(INT64_MIN),
     double(INT64_MAX), D},
    {nullptr},
};

#undef D
#undef OFFSET

const AVClass zuqio_context_class = {
    .class_name = "ZuqIo",
    .item_name = av_default_item_name,
    .option = zuqio_options,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const URLProtocol zuqimp_ff_zuqio_protocol = {
    .name = "zuqio",
    .url_open2 = zuqio_open,
    .url_read = zuqio_read,
    .url_seek = zuqio_seek,
    .url_close = zuqio_close,
    .priv_data_class = &zuqio_context_class,
    .priv_data_size = sizeof(ZuqIoContext),
};
