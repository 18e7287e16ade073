/*
 * The IO manager's inner protocol "zuqffio" ("ffio:"): the rest of the URL
 * opened with the framework, under the interrupt callback and the protocol
 * lists of the "zuqio" instance that opened it, so a URL under a playlist's
 * whitelist reaches no other protocol through "ffio:".
 */
extern "C" {
#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
}

#include "io/zuq_av.h"
#include "io/zuq_io.h"

namespace {

struct FfioContext {
    URLContext *inner;              // the framework connection; NULL until open succeeds
};

URLContext *inner_of(ZuqURLContext *h)
{
    auto *c = h ? static_cast<FfioContext *>(h->priv_data) : nullptr;
    return c ? c->inner : nullptr;
}

int ffio_open(ZuqURLContext *h, const char *url, int flags, AVDictionary **options)
{
    auto *c = h ? static_cast<FfioContext *>(h->priv_data) : nullptr;
    if (!c)
        return -1;
    AVDictionary *fw = nullptr;
    const AVDictionaryEntry *e = nullptr;
    while (options && (e = zuq_av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (av_dict_set(&fw, e->key, e->value, 0) < 0)
            break;
    av_strstart(url, "ffio:", &url);
    int ret = -1;
    if (h->application)
        ret = ffurl_open_whitelist(&c->inner, url, flags, &h->interrupt_callback, &fw, h->protocol_whitelist,
                                   h->protocol_blacklist, nullptr);
    av_dict_free(&fw);
    return ret;
}

int ffio_read(ZuqURLContext *h, unsigned char *buf, int size)
{
    URLContext *inner = inner_of(h);
    return inner ? ffurl_read(inner, buf, size) : -1;
}

int64_t ffio_seek(ZuqURLContext *h, int64_t pos, int whence)
{
    URLContext *inner = inner_of(h);
    return inner ? ffurl_seek(inner, pos, whence) : -1;
}

int ffio_close(ZuqURLContext *h)
{
    auto *c = h ? static_cast<FfioContext *>(h->priv_data) : nullptr;
    if (!c || !c->inner)
        return -1;
    return ffurl_closep(&c->inner);
}

}  // namespace

extern "C" const ZuqURLProtocol zuqio_ffio_protocol = {
    .name = "zuqffio",
    .url_open2 = ffio_open,
    .url_read = ffio_read,
    .url_seek = ffio_seek,
    .url_close = ffio_close,
    .url_pause = nullptr,
    .url_resume = nullptr,
    .priv_data_size = sizeof(FfioContext),
    .reserved = 0,
};
