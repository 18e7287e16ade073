/*
 * The long-URL protocol "zuqlongurl": opens the URL held in its option
 * "zuqlongurl-url" and ignores the one it was opened with. The engine hands
 * URLs longer than the framework's file-name buffers to it as "zuqlongurl:",
 * whose name fits everywhere. Read, seek and close go to the inner
 * connection.
 *
 * Threads: one framework thread at a time calls the slots of an instance.
 */
#include <stdint.h>

extern "C" {
#include "libavformat/url.h"
#include "libavutil/error.h"
#include "libavutil/opt.h"
}

#include "io/zuq_protocols.h"

namespace {

struct LongUrlContext {
    const AVClass *av_class;  // written by the framework
    char *url;                // "zuqlongurl-url": applied before open, freed by the framework
    URLContext *inner;        // from open to close
};

LongUrlContext *context_of(URLContext *h)
{
    return static_cast<LongUrlContext *>(h->priv_data);
}

int longurl_open(URLContext *h, const char *, int flags, AVDictionary **options)
{
    LongUrlContext *c = context_of(h);
    if (!c->url || !c->url[0])
        return AVERROR_EXTERNAL;
    int ret = ffurl_open_whitelist(&c->inner, c->url, flags, &h->interrupt_callback, options, h->protocol_whitelist,
                                   h->protocol_blacklist, h);
    if (ret < 0)
        return ret;
    h->is_streamed = c->inner->is_streamed;
    return 0;
}

int longurl_read(URLContext *h, unsigned char *buf, int size)
{
    return ffurl_read(context_of(h)->inner, buf, size);
}

int64_t longurl_seek(URLContext *h, int64_t pos, int whence)
{
    return ffurl_seek(context_of(h)->inner, pos, whence);
}

int longurl_close(URLContext *h)
{
    return ffurl_closep(&context_of(h)->inner);
}

#define OFFSET(x) offsetof(LongUrlContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM

const AVOption longurl_options[] = {
    {"zuqlongurl-url", "real url to access", OFFSET(url), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D},
    {nullptr},
};

#undef D
#undef OFFSET

const AVClass longurl_context_class = {
    .class_name = "LongUrl",
    .item_name = av_default_item_name,
    .option = longurl_options,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const URLProtocol zuqimp_ff_zuqlongurl_protocol = {
    .name = "zuqlongurl",
    .url_open2 = longurl_open,
    .url_read = longurl_read,
    .url_seek = longurl_seek,
    .url_close = longurl_close,
    .priv_data_class = &longurl_context_class,
    .priv_data_size = sizeof(LongUrlContext),
};
