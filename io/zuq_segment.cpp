/*
 * The segment protocol "zuqsegment": "zuqsegment:" followed by a segment
 * number n (decimal, or with the prefixes 0x and 0) asks the application for
 * the URL of segment n with control 0x20007 and opens the URL it answers.
 * The inner open learns the application and the segment number through the
 * options "zuqapplication" and "zuqinject-segment-index", so that a hook
 * under it reports the same segment. Read, seek and close go to the inner
 * connection.
 *
 * Without an application there is nobody to name the segment: the open
 * fails rather than take the number for a file name.
 *
 * Threads: one framework thread at a time calls the slots of an instance;
 * the application's callback runs on that thread.
 */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "libavformat/url.h"
#include "libavutil/application.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
#include "libavutil/opt.h"
}

#include "io/zuq_protocols.h"

namespace {

struct SegmentContext {
    const AVClass *av_class;     // written by the framework
    int64_t application_option;  // "zuqapplication": applied before open
    URLContext *inner;           // from open to close
};

SegmentContext *context_of(URLContext *h)
{
    return static_cast<SegmentContext *>(h->priv_data);
}

int segment_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    SegmentContext *c = context_of(h);
    auto *application = av_application_from_option(c->application_option);
    AVApplicationIoControl ctl;
    memset(&ctl, 0, sizeof(ctl));

    av_strstart(url, "zuqsegment:", &url);
    if (!url[0])
        return AVERROR_EXTERNAL;
    // A cut number or URL names another segment: refuse it.
    if (strlen(url) >= sizeof(ctl.url)) {
        av_log(h, AV_LOG_ERROR, "zuqsegment: url of %zu characters, at most %d are taken\n", strlen(url),
               int(sizeof(ctl.url)) - 1);
        return AVERROR(EINVAL);
    }
    if (!application) {
        av_log(h, AV_LOG_ERROR, "zuqsegment: no application to ask for segment %s\n", url);
        return AVERROR_EXTERNAL;
    }
    errno = 0;
    long long n = strtoll(url, nullptr, 0);
    if (n < 0 || n > INT_MAX || errno == ERANGE)
        return AVERROR_EXTERNAL;

    ctl.size = int32_t(sizeof(ctl));
    ctl.segment_index = int(n);
    av_strlcpy(ctl.url, url, sizeof(ctl.url));
    int answer = av_application_on_io_control(application, AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN, &ctl);
    if (!memchr(ctl.url, 0, sizeof(ctl.url))) {
        av_log(h, AV_LOG_ERROR, "zuqsegment: the application's url does not fit %d bytes\n", int(sizeof(ctl.url)));
        return AVERROR(EINVAL);
    }
    if (answer || !ctl.url[0])
        return AVERROR_EXIT;

    if (options) {
        int ret = av_dict_set_int(options, "zuqapplication", c->application_option, 0);
        if (ret >= 0)
            ret = av_dict_set_int(options, "zuqinject-segment-index", n, 0);
        if (ret < 0)
            return ret;
    }
    int ret = ffurl_open_whitelist(&c->inner, ctl.url, flags, &h->interrupt_callback, options,
                                   h->protocol_whitelist, h->protocol_blacklist, h);
    if (ret < 0)
        return ret;
    h->is_streamed = c->inner->is_streamed;
    return 0;
}

int segment_read(URLContext *h, unsigned char *buf, int size)
{
    return ffurl_read(context_of(h)->inner, buf, size);
}

int64_t segment_seek(URLContext *h, int64_t pos, int whence)
{
    return ffurl_seek(context_of(h)->inner, pos, whence);
}

int segment_close(URLContext *h)
{
    return ffurl_closep(&context_of(h)->inner);
}

#define OFFSET(x) offsetof(SegmentContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM

const AVOption segment_options[] = {
    {"zuqapplication", "AVApplicationContext", OFFSET(application_option), AV_OPT_TYPE_INT64, {.i64 = 0},
     double(INT64_MIN), double(INT64_MAX), D},
    {nullptr},
};

#undef D
#undef OFFSET

const AVClass segment_context_class = {
    .class_name = "Inject",
    .item_name = av_default_item_name,
    .option = segment_options,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const URLProtocol zuqimp_ff_zuqsegment_protocol = {
    .name = "zuqsegment",
    .url_open2 = segment_open,
    .url_read = segment_read,
    .url_seek = segment_seek,
    .url_close = segment_close,
    .priv_data_class = &segment_context_class,
    .priv_data_size = sizeof(SegmentContext),
};
