/*
 * The hook protocols "zuqhttphook" and "zuqtcphook": an http (or https) or a
 * tcp connection under a URL of their own, with a test fail point that makes
 * a read fail every N bytes.
 *
 * "zuqhttphook" also keeps the application in the loop: before every open,
 * reconnect and reseek it sends control 0x20003 with its AVApplicationIoControl
 * record. The application may rewrite the URL there (every later (re)open
 * uses the record's URL) and, by setting is_handled, asks for a failed open,
 * read or seek to be retried. A retry reopens the resource at the current
 * position with the inner options "offset" and "dns_cache_clear" = 1; the old
 * connection is kept until the new one stands. There is no limit on the
 * retries: the application ends them by not asking for one, or by refusing
 * (a non-zero answer or an emptied URL), and the caller by its interrupt
 * callback, which every retry looks at before and after asking.
 *
 * "zuqtcphook" has the fail point only: no application loop, no seek.
 *
 * Threads: one framework thread at a time calls the slots of an instance;
 * the application's callback runs on that thread.
 */
#include <stdint.h>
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

#include "io/zuq_hook_util.h"
#include "io/zuq_protocols.h"

namespace {

constexpr const char *kHttpHookScheme = "zuqhttphook:";
constexpr const char *kTcpHookScheme = "zuqtcphook:";

struct HookContext {
    const AVClass *av_class;            // written by the framework

    // Options: applied by the framework before open, read-only after.
    int segment_index;                  // "zuqinject-segment-index" (the http hook only)
    int test_fail_point;                // bytes between simulated read errors; 0: none
    int64_t application_option;         // "zuqapplication": an AVApplicationContext address

    // Written by open, read-only until close (close frees them).
    const char *scheme;                 // "zuqhttphook:" or "zuqtcphook:"
    const char *inner_scheme;           // "http:", "https:" or "tcp:"
    int open_flags;
    AVDictionary *inner_options;        // the open options plus "zuqapplication" and the segment index
    AVApplicationContext *application;  // NULL: nobody to ask, no retries

    // The calling thread's.
    URLContext *inner;                  // the current inner connection, replaced by every reopen
    int64_t logical_pos;                // bytes from the start of the resource to the read position
    int64_t logical_size;               // -1 when streamed or unknown
    int io_error;                       // the last read's error (<= 0); negative: sticky
    int64_t test_fail_point_next;       // where the next simulated error happens; 0: none
    AVApplicationIoControl io_control;  // sent with 0x20003; its url is the one every open uses
};

HookContext *context_of(URLContext *h)
{
    return static_cast<HookContext *>(h->priv_data);
}

// What a read hands on: an inner read that delivers nothing reports the end
// of the input as AVERROR_EOF, never as 0.
int end_as_error(int ret, int size)
{
    return ret == 0 && size > 0 ? AVERROR_EOF : ret;
}

// Sends control 0x20003 when there is an application and takes its answer:
// 0 to go on, AVERROR_EXIT when the application refused or the caller's
// interrupt callback fired, AVERROR(EINVAL) when the answered URL does not
// fit the record (the URL sent stays in place).
int ask_application(URLContext *h)
{
    HookContext *c = context_of(h);
    AVApplicationIoControl *ctl = &c->io_control;

    if (ff_check_interrupt(&h->interrupt_callback))
        return AVERROR_EXIT;
    if (c->application) {
        char sent[sizeof(ctl->url)];
        memcpy(sent, ctl->url, sizeof(sent));
        ctl->is_handled = 0;
        ctl->is_url_changed = 0;
        int answer = av_application_on_io_control(c->application, AVAPP_CTRL_WILL_HTTP_OPEN, ctl);
        if (!memchr(ctl->url, 0, sizeof(ctl->url))) {
            memcpy(ctl->url, sent, sizeof(sent));
            av_log(h, AV_LOG_ERROR, "%s: the application's url does not fit %d bytes\n", h->prot->name,
                   int(sizeof(ctl->url)));
            return AVERROR(EINVAL);
        }
        if (answer || !ctl->url[0])
            return AVERROR_EXIT;
        if (strcmp(sent, ctl->url))
            ctl->is_url_changed = 1;
        av_log(h, AV_LOG_INFO, "%s %s (%s)\n", h->prot->name, ctl->url,
               ctl->is_url_changed ? "changed" : "remain");
    }
    if (ff_check_interrupt(&h->interrupt_callback)) {
        av_log(h, AV_LOG_ERROR, "%s %s (%s)\n", h->prot->name, ctl->url,
               ctl->is_url_changed ? "changed" : "remain");
        return AVERROR_EXIT;
    }
    return 0;
}

// Opens the record's URL with the inner options and extra on top; on success
// the new connection replaces the old one and the position and size are
// taken from it. On failure the old connection stays.
int reopen(URLContext *h, const AVDictionary *extra)
{
    HookContext *c = context_of(h);
    AVDictionary *options = nullptr;
    URLContext *inner = nullptr;

    c->test_fail_point_next += c->test_fail_point;
    int ret = av_dict_copy(&options, c->inner_options, 0);
    if (ret >= 0 && extra)
        ret = av_dict_copy(&options, extra, 0);
    if (ret >= 0)
        ret = ffurl_open_whitelist(&inner, c->io_control.url, c->open_flags, &h->interrupt_callback, &options,
                                   h->protocol_whitelist, h->protocol_blacklist, h);
    av_dict_free(&options);
    if (ret < 0)
        return ret;

    ffurl_closep(&c->inner);
    c->inner = inner;
    h->is_streamed = inner->is_streamed;
    // A connection that cannot tell its position (tcp) starts at 0.
    int64_t pos = ffurl_seek(inner, 0, SEEK_CUR);
    c->logical_pos = pos < 0 ? 0 : pos;
    c->logical_size = inner->is_streamed ? -1 : ffurl_seek(inner, 0, AVSEEK_SIZE);
    if (c->logical_size < 0)
        c->logical_size = -1;
    c->io_error = 0;
    return 0;
}

// The options of a reopen at offset: a new connection there, with fresh
// name resolution.
int reopen_at(URLContext *h, int64_t offset)
{
    AVDictionary *extra = nullptr;
    int ret = zuqhook::reopen_options(&extra, offset);
    if (ret >= 0)
        ret = reopen(h, extra);
    av_dict_free(&extra);
    return ret;
}

void release(HookContext *c)
{
    av_dict_free(&c->inner_options);
    ffurl_closep(&c->inner);
}

// Open steps shared by both hooks: the inner options and the record with
// the URL to open. AVERROR(EINVAL) when that URL would not fit the record.
int prepare(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    HookContext *c = context_of(h);
    AVApplicationIoControl *ctl = &c->io_control;

    c->application = av_application_from_option(c->application_option);
    av_strstart(url, c->scheme, &url);
    c->open_flags = flags;
    int ret = 0;
    if (options)
        ret = av_dict_copy(&c->inner_options, *options, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&c->inner_options, "zuqapplication", c->application_option, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&c->inner_options, "zuqinject-segment-index", c->segment_index, 0);
    if (ret < 0)
        return ret;

    memset(ctl, 0, sizeof(*ctl));
    ctl->size = int32_t(sizeof(*ctl));
    ctl->segment_index = c->segment_index;
    ctl->retry_counter = 0;
    const char *prefix = av_strstart(url, c->inner_scheme, nullptr) ? "" : c->inner_scheme;
    size_t length = strlen(prefix) + strlen(url);
    // A cut URL names another resource: refuse it rather than open that.
    if (length >= sizeof(ctl->url)) {
        av_log(h, AV_LOG_ERROR, "%s: url of %zu characters, at most %d are taken\n", h->prot->name, length,
               int(sizeof(ctl->url)) - 1);
        return AVERROR(EINVAL);
    }
    snprintf(ctl->url, sizeof(ctl->url), "%s%s", prefix, url);
    return 0;
}

int http_open_attempts(URLContext *h)
{
    HookContext *c = context_of(h);
    AVApplicationIoControl *ctl = &c->io_control;

    int ret = ask_application(h);
    if (ret)
        return ret;
    ret = reopen(h, nullptr);
    while (ret && ret != AVERROR_EXIT) {
        ctl->retry_counter++;
        int asked = ask_application(h);
        if (asked)
            return asked;
        if (!ctl->is_handled)
            return ret;
        av_log(h, AV_LOG_INFO, "%s: will reconnect at start\n", "zuqhttphook_open");
        ret = reopen_at(h, 0);
        av_log(h, AV_LOG_INFO, "%s: did reconnect at start: %d\n", "zuqhttphook_open", ret);
    }
    return ret;
}

int httphook_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    HookContext *c = context_of(h);
    c->scheme = kHttpHookScheme;
    c->inner_scheme = av_strncasecmp(url, "zuqhttphook:https:", strlen("zuqhttphook:https:")) ? "http:" : "https:";
    int ret = prepare(h, url, flags, options);
    if (!ret)
        ret = http_open_attempts(h);
    // The framework calls close only after a successful open.
    if (ret)
        release(c);
    return ret;
}

int tcphook_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    HookContext *c = context_of(h);
    c->scheme = kTcpHookScheme;
    c->inner_scheme = "tcp:";
    int ret = prepare(h, url, flags, options);
    if (!ret)
        ret = reopen(h, nullptr);
    if (ret)
        release(c);
    return ret;
}

// One read without retries: the sticky error, the fail point, or the inner
// read. Errors are kept in io_error.
int read_once(URLContext *h, unsigned char *buf, int size)
{
    HookContext *c = context_of(h);
    if (c->io_error < 0)
        return c->io_error;
    // Past the end of a resource of known size there is no byte left to fail.
    bool before_end = c->logical_size < 0 || c->logical_pos < c->logical_size;
    if (c->test_fail_point_next > 0 && c->logical_pos >= c->test_fail_point_next && before_end) {
        av_log(h, AV_LOG_ERROR, "test fail point:%lld\n", (long long)c->test_fail_point_next);
        return c->io_error = AVERROR(EIO);
    }
    int ret = end_as_error(ffurl_read(c->inner, buf, size), size);
    if (ret > 0)
        c->logical_pos += ret;
    else
        c->io_error = ret;
    return ret;
}

int httphook_read(URLContext *h, unsigned char *buf, int size)
{
    HookContext *c = context_of(h);
    AVApplicationIoControl *ctl = &c->io_control;

    ctl->retry_counter = 0;
    int ret = read_once(h, buf, size);
    // Only a resource of known size is resumed, and only short of its end.
    while (ret < 0 && !h->is_streamed && c->logical_pos < c->logical_size && ret != AVERROR_EXIT) {
        ctl->retry_counter++;
        int asked = ask_application(h);
        if (asked) {
            ret = asked;
            break;
        }
        if (!ctl->is_handled)
            break;
        av_log(h, AV_LOG_INFO, "%s: will reconnect(%d) at %lld\n", "zuqhttphook_read", ctl->retry_counter,
               (long long)c->logical_pos);
        ret = reopen_at(h, c->logical_pos);
        av_log(h, AV_LOG_INFO, "%s: did reconnect(%d) at %lld: %d\n", "zuqhttphook_read", ctl->retry_counter,
               (long long)c->logical_pos, ret);
        if (!ret)
            ret = read_once(h, buf, size);
    }
    if (ret <= 0)
        c->io_error = ret;
    return ret;
}

int tcphook_read(URLContext *h, unsigned char *buf, int size)
{
    return read_once(h, buf, size);
}

int hook_write(URLContext *h, const unsigned char *buf, int size)
{
    return ffurl_write(context_of(h)->inner, buf, size);
}

// One seek: on the inner connection, or, once the application changed the
// URL, a reopen of the new URL at the absolute target.
int64_t seek_once(URLContext *h, int64_t pos, int whence)
{
    HookContext *c = context_of(h);
    if (!c->io_control.is_url_changed) {
        int64_t ret = ffurl_seek(c->inner, pos, whence);
        if (ret < 0)
            c->io_error = int(ret);
        else
            c->logical_pos = ret;
        return ret;
    }

    int64_t target;
    int ret = zuqhook::seek_target(pos, whence, c->logical_pos, c->logical_size, &target);
    if (ret < 0)
        return ret;
    ret = reopen_at(h, target);
    c->io_error = ret;
    return ret < 0 ? ret : c->logical_pos;
}

int64_t httphook_seek(URLContext *h, int64_t pos, int whence)
{
    HookContext *c = context_of(h);
    AVApplicationIoControl *ctl = &c->io_control;

    if (whence == AVSEEK_SIZE)
        return c->logical_size;
    if ((whence == SEEK_CUR && pos == 0) || (whence == SEEK_SET && pos == c->logical_pos))
        return c->logical_pos;
    if ((whence == SEEK_END && c->logical_size < 0) || h->is_streamed)
        return AVERROR(ENOSYS);

    ctl->retry_counter = 0;
    int asked = ask_application(h);
    if (asked)
        return asked;
    int64_t ret = seek_once(h, pos, whence);
    while (ret < 0) {
        if (ret == AVERROR_EXIT || ret == AVERROR_EOF)
            return ret;
        ctl->retry_counter++;
        asked = ask_application(h);
        if (asked)
            return asked;
        if (!ctl->is_handled)
            return ret;
        av_log(h, AV_LOG_INFO, "%s: will reseek(%d) at pos=%lld, whence=%d\n", "zuqhttphook_seek",
               ctl->retry_counter, (long long)pos, whence);
        ret = seek_once(h, pos, whence);
        av_log(h, AV_LOG_INFO, "%s: did reseek(%d) at pos=%lld, whence=%d: %lld\n", "zuqhttphook_seek",
               ctl->retry_counter, (long long)pos, whence, (long long)ret);
    }
    if (c->test_fail_point)
        c->test_fail_point_next = c->logical_pos + c->test_fail_point;
    c->io_error = 0;
    return c->logical_pos;
}

int hook_close(URLContext *h)
{
    HookContext *c = context_of(h);
    av_dict_free(&c->inner_options);
    return ffurl_closep(&c->inner);
}

#define OFFSET(x) offsetof(HookContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM

const AVOption httphook_options[] = {
    {"zuqinject-segment-index", "segment index of current url", OFFSET(segment_index), AV_OPT_TYPE_INT,
     {.i64 = 0}, 0, INT32_MAX, D},
    {"zuqhttphook-test-fail-point", "test fail point, in bytes", OFFSET(test_fail_point), AV_OPT_TYPE_INT,
     {.i64 = 0}, 0, INT32_MAX, D},
    {"zuqapplication", "AVApplicationContext", OFFSET(application_option), AV_OPT_TYPE_INT64, {.i64 = 0},
     double(INT64_MIN), double(INT64_MAX), D},
    {nullptr},
};

const AVOption tcphook_options[] = {
    {"zuqtcphook-test-fail-point", "test fail point, in bytes", OFFSET(test_fail_point), AV_OPT_TYPE_INT,
     {.i64 = 0}, 0, INT32_MAX, D},
    {"zuqapplication", "AVApplicationContext", OFFSET(application_option), AV_OPT_TYPE_INT64, {.i64 = 0},
     double(INT64_MIN), double(INT64_MAX), D},
    {nullptr},
};

#undef D
#undef OFFSET

const AVClass httphook_context_class = {
    .class_name = "HttpHook",
    .item_name = av_default_item_name,
    .option = httphook_options,
    .version = LIBAVUTIL_VERSION_INT,
};

const AVClass tcphook_context_class = {
    .class_name = "TcpHook",
    .item_name = av_default_item_name,
    .option = tcphook_options,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const URLProtocol zuqimp_ff_zuqhttphook_protocol = {
    .name = "zuqhttphook",
    .url_open2 = httphook_open,
    .url_read = httphook_read,
    .url_write = hook_write,
    .url_seek = httphook_seek,
    .url_close = hook_close,
    .priv_data_class = &httphook_context_class,
    .priv_data_size = sizeof(HookContext),
};

extern "C" const URLProtocol zuqimp_ff_zuqtcphook_protocol = {
    .name = "zuqtcphook",
    .url_open2 = tcphook_open,
    .url_read = tcphook_read,
    .url_write = hook_write,
    .url_close = hook_close,
    .priv_data_class = &tcphook_context_class,
    .priv_data_size = sizeof(HookContext),
};
