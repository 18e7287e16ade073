/*
 * The IO manager's http hook "zuqiohttphook" ("httphook:"): the application
 * loop of "zuqhttphook" (control 0x20003 before every open, reconnect and
 * reseek; a retry when the application sets is_handled) over an inner
 * "ffio:" context, which every successful reopen replaces. Only the
 * application's answers gain the "ffio:" prefix, so without an application
 * the URL after "httphook:" must carry it already.
 *
 * A pause (another "zuqio" instance opened) raises abort_requested, which
 * ends every retry loop at once; the manager resumes the hook before its
 * next read or seek. The host's immediate reconnect (set on a host thread,
 * taken here) makes the next read reopen at the current position first.
 *
 * Threads: the manager's thread calls every slot.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "libavformat/avio.h"
#include "libavutil/application.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
}

#include "io/zuq_av.h"
#include "io/zuq_hook_util.h"
#include "io/zuq_io.h"
#include "io/zuq_io_internal.h"

namespace {

constexpr const char *kPrefix = "httphook:";
constexpr const char *kInnerPrefix = "ffio:";

struct IoHttpHookContext {
    // Written by open, read-only after (close frees them).
    ZuqIOApplicationContext *io_application;
    int open_flags;
    AVDictionary *inner_options;        // the open options plus "zuqapplication" and the segment index
    int segment_index;                  // "zuqinject-segment-index"
    int64_t test_fail_point;            // "zuqhttphook-test-fail-point": bytes between simulated errors
    int64_t application_option;         // "zuqapplication"
    AVApplicationContext *application;  // NULL: nobody to ask, no retries

    // The manager's thread's.
    ZuqURLContext *inner;               // the "ffio:" context, replaced by every reopen
    int64_t logical_pos;
    int64_t logical_size;               // negative when unknown
    int io_error;                       // the last read's error (<= 0); negative: sticky
    int64_t test_fail_point_next;       // 0: none
    AVApplicationIoControl io_control;  // its url is the one every (re)open uses
    int abort_requested;                // set by pause and by a fired interrupt, cleared by resume
};

IoHttpHookContext *context_of(ZuqURLContext *h)
{
    return h ? static_cast<IoHttpHookContext *>(h->priv_data) : nullptr;
}

bool interrupted(ZuqURLContext *h)
{
    IoHttpHookContext *c = context_of(h);
    if (c->abort_requested)
        return true;
    if (zuqio_url_interrupted(h)) {
        c->abort_requested = 1;
        return true;
    }
    return false;
}

// Control 0x20003 when there is an application: 0 to go on, AVERROR_EXIT
// when it refused or the hook is aborted, AVERROR(EINVAL) when the answered
// URL (with its prefix) does not fit the record (the sent URL stays).
int ask_application(ZuqURLContext *h)
{
    IoHttpHookContext *c = context_of(h);
    AVApplicationIoControl *ctl = &c->io_control;

    if (interrupted(h))
        return AVERROR_EXIT;
    if (c->application) {
        char sent[sizeof(ctl->url)];
        memcpy(sent, ctl->url, sizeof(sent));
        ctl->is_handled = 0;
        ctl->is_url_changed = 0;
        int answer = av_application_on_io_control(c->application, AVAPP_CTRL_WILL_HTTP_OPEN, ctl);
        size_t length = strnlen(ctl->url, sizeof(ctl->url));
        bool prefixed = av_strstart(ctl->url, kInnerPrefix, nullptr);
        // A cut URL names another resource: refuse it rather than open that.
        if (length == sizeof(ctl->url) || (!prefixed && length + strlen(kInnerPrefix) >= sizeof(ctl->url))) {
            memcpy(ctl->url, sent, sizeof(sent));
            av_log(nullptr, AV_LOG_ERROR, "%s: the application's url does not fit %d bytes\n", h->prot->name,
                   int(sizeof(ctl->url)));
            return AVERROR(EINVAL);
        }
        if (answer || !ctl->url[0])
            return AVERROR_EXIT;
        if (!prefixed) {
            memmove(ctl->url + strlen(kInnerPrefix), ctl->url, length + 1);
            memcpy(ctl->url, kInnerPrefix, strlen(kInnerPrefix));
        }
        if (strcmp(sent, ctl->url))
            ctl->is_url_changed = 1;
        av_log(nullptr, AV_LOG_INFO, "%s %s (%s)\n", h->prot->name, ctl->url,
               ctl->is_url_changed ? "changed" : "remain");
    }
    if (interrupted(h)) {
        av_log(nullptr, AV_LOG_ERROR, "%s %s (%s)\n", h->prot->name, ctl->url,
               ctl->is_url_changed ? "changed" : "remain");
        return AVERROR_EXIT;
    }
    return 0;
}

void close_inner(ZuqURLContext **inner)
{
    if (*inner && (*inner)->prot->url_close)
        (*inner)->prot->url_close(*inner);
    zuqio_free_url(inner);
}

// Opens the record's URL with the inner options and extra on top; on success
// the new context replaces the old one and the position and size come from
// it. On failure the old one stays.
int reopen(ZuqURLContext *h, const AVDictionary *extra)
{
    IoHttpHookContext *c = context_of(h);
    c->test_fail_point_next += c->test_fail_point;

    AVDictionary *options = nullptr;
    ZuqURLContext *inner = nullptr;
    int ret = zuq_av_dict_copy(&options, c->inner_options, 0);
    if (ret >= 0 && extra)
        ret = zuq_av_dict_copy(&options, extra, 0);
    if (ret >= 0 && zuqio_alloc_url_under(&inner, c->io_control.url, h))
        ret = -1;
    if (ret >= 0)
        ret = inner->prot->url_open2(inner, c->io_control.url, c->open_flags, &options);
    zuq_av_dict_free(&options);
    if (ret < 0 || !inner) {
        close_inner(&inner);
        return ret < 0 ? ret : -1;
    }

    close_inner(&c->inner);
    c->inner = inner;
    int64_t pos = inner->prot->url_seek ? inner->prot->url_seek(inner, 0, SEEK_CUR) : -1;
    // A connection that cannot tell its position starts at 0.
    c->logical_pos = pos < 0 ? 0 : pos;
    c->logical_size = inner->prot->url_seek ? inner->prot->url_seek(inner, 0, AVSEEK_SIZE) : -1;
    c->io_error = 0;
    return 0;
}

int reopen_at(ZuqURLContext *h, int64_t offset)
{
    AVDictionary *extra = nullptr;
    int ret = zuqhook::reopen_options(&extra, offset);
    if (ret >= 0)
        ret = reopen(h, extra);
    zuq_av_dict_free(&extra);
    return ret;
}

int64_t option_int(AVDictionary *options, const char *key, int64_t dflt)
{
    AVDictionaryEntry *e = zuq_av_dict_get(options, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? strtoll(e->value, nullptr, 10) : dflt;
}

int httphook_open(ZuqURLContext *h, const char *url, int flags, AVDictionary **options)
{
    IoHttpHookContext *c = context_of(h);
    if (!c)
        return -1;
    AVApplicationIoControl *ctl = &c->io_control;
    AVDictionary *given = options ? *options : nullptr;

    c->io_application = h->application;
    // Without "zuqapplication" the hook goes on without an application: no
    // questions and no retries.
    c->application_option = option_int(given, "zuqapplication", 0);
    c->application = av_application_from_option(c->application_option);
    c->segment_index = int(option_int(given, "zuqinject-segment-index", 0));
    c->test_fail_point = option_int(given, "zuqhttphook-test-fail-point", 0);
    if (c->test_fail_point < 0)
        c->test_fail_point = 0;

    av_strstart(url, kPrefix, &url);
    c->open_flags = flags;
    int ret = given ? zuq_av_dict_copy(&c->inner_options, given, 0) : 0;
    if (ret >= 0)
        ret = zuq_av_dict_set_int(&c->inner_options, "zuqapplication", c->application_option, 0);
    if (ret >= 0)
        ret = zuq_av_dict_set_int(&c->inner_options, "zuqinject-segment-index", c->segment_index, 0);
    if (ret < 0)
        return ret;
    memset(ctl, 0, sizeof(*ctl));
    ctl->size = int32_t(sizeof(*ctl));
    ctl->segment_index = c->segment_index;
    ctl->retry_counter = 0;
    if (strlen(url) >= sizeof(ctl->url)) {
        av_log(nullptr, AV_LOG_ERROR, "%s: url of %zu characters, at most %d are taken\n", "zuqio_httphook_open",
               strlen(url), int(sizeof(ctl->url)) - 1);
        return AVERROR(EINVAL);
    }
    snprintf(ctl->url, sizeof(ctl->url), "%s", url);

    ret = ask_application(h);
    if (ret)
        return ret;
    ret = reopen(h, nullptr);
    if (!ret || c->abort_requested)
        return ret;
    while (ret != AVERROR_EXIT) {
        ctl->retry_counter++;
        if (ask_application(h))
            return AVERROR_EXIT;
        if (!ctl->is_handled)
            return ret;
        av_log(nullptr, AV_LOG_INFO, "%s: will reconnect at start\n", "zuqio_httphook_open");
        ret = reopen_at(h, 0);
        av_log(nullptr, AV_LOG_INFO, "%s: did reconnect at start: %d\n", "zuqio_httphook_open", ret);
        if (!ret || c->abort_requested)
            return ret;
    }
    return ret;
}

// One read without retries: the sticky error, the fail point, or the inner
// read. Errors are kept in io_error; the end is AVERROR_EOF, never 0.
int read_once(ZuqURLContext *h, unsigned char *buf, int size)
{
    IoHttpHookContext *c = context_of(h);
    if (c->io_error < 0)
        return c->io_error;
    // Past the end of a resource of known size there is no byte left to fail.
    bool before_end = c->logical_size < 0 || c->logical_pos < c->logical_size;
    if (c->test_fail_point_next > 0 && c->logical_pos >= c->test_fail_point_next && before_end) {
        av_log(nullptr, AV_LOG_ERROR, "test fail point:%lld\n", (long long)c->test_fail_point_next);
        return c->io_error = AVERROR(EIO);
    }
    int ret = c->inner->prot->url_read(c->inner, buf, size);
    if (ret == 0 && size > 0)
        ret = AVERROR_EOF;
    if (ret > 0)
        c->logical_pos += ret;
    else
        c->io_error = ret;
    return ret;
}

int httphook_read(ZuqURLContext *h, unsigned char *buf, int size)
{
    IoHttpHookContext *c = context_of(h);
    if (!c || !c->inner)
        return AVERROR(ENOSYS);
    AVApplicationIoControl *ctl = &c->io_control;

    ctl->retry_counter = 0;
    // Taken at once, so a request the host makes during this read waits for
    // the next one rather than being lost.
    bool immediate = c->io_application && c->io_application->immediate_reconnect.exchange(0);
    bool did_read = !immediate;
    int ret = immediate ? 0 : read_once(h, buf, size);
    for (bool first = immediate; first || ret < 0; first = false) {
        if (c->logical_pos >= c->logical_size || c->abort_requested || ret == AVERROR_EXIT)
            break;
        ctl->retry_counter++;
        if (ask_application(h)) {
            ret = AVERROR_EXIT;
            break;
        }
        if (!ctl->is_handled)
            break;
        av_log(nullptr, AV_LOG_INFO, "%s: will reconnect(%d) at %lld\n", "zuqio_httphook_read", ctl->retry_counter,
               (long long)c->logical_pos);
        ret = reopen_at(h, c->logical_pos);
        av_log(nullptr, AV_LOG_INFO, "%s: did reconnect(%d) at %lld: %d\n", "zuqio_httphook_read",
               ctl->retry_counter, (long long)c->logical_pos, ret);
        if (!ret) {
            ret = read_once(h, buf, size);
            did_read = true;
        }
    }
    // A declined or impossible immediate reconnect reads where it is.
    if (!did_read && ret == 0)
        ret = read_once(h, buf, size);
    if (ret <= 0)
        c->io_error = ret;
    return ret;
}

// One seek: on the inner context, or, once the application changed the URL,
// a reopen of the new URL at the absolute target.
int64_t seek_once(ZuqURLContext *h, int64_t pos, int whence)
{
    IoHttpHookContext *c = context_of(h);
    if (!c->io_control.is_url_changed) {
        int64_t ret = c->inner->prot->url_seek ? c->inner->prot->url_seek(c->inner, pos, whence) : AVERROR(ENOSYS);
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

int64_t httphook_seek(ZuqURLContext *h, int64_t pos, int whence)
{
    IoHttpHookContext *c = context_of(h);
    if (!c || !c->inner)
        return AVERROR(ENOSYS);
    AVApplicationIoControl *ctl = &c->io_control;

    if (whence == AVSEEK_SIZE)
        return c->logical_size;
    if ((whence == SEEK_CUR && pos == 0) || (whence == SEEK_SET && pos == c->logical_pos))
        return c->logical_pos;
    if (whence == SEEK_END && c->logical_size < 0)
        return AVERROR(ENOSYS);

    ctl->retry_counter = 0;
    if (ask_application(h))
        return AVERROR_EXIT;
    int64_t ret = seek_once(h, pos, whence);
    while (ret < 0) {
        if (c->abort_requested) {
            if (c->test_fail_point)
                c->test_fail_point_next = c->logical_pos + c->test_fail_point;
            c->io_error = 0;
            return ret;
        }
        if (ret == AVERROR_EXIT || ret == AVERROR_EOF)
            return ret;
        ctl->retry_counter++;
        if (ask_application(h))
            return AVERROR_EXIT;
        if (!ctl->is_handled)
            return ret;
        av_log(nullptr, AV_LOG_INFO, "%s: will reseek(%d) at pos=%lld, whence=%d\n", "zuqio_httphook_seek",
               ctl->retry_counter, (long long)pos, whence);
        ret = seek_once(h, pos, whence);
        av_log(nullptr, AV_LOG_INFO, "%s: did reseek(%d) at pos=%lld, whence=%d: %lld\n", "zuqio_httphook_seek",
               ctl->retry_counter, (long long)pos, whence, (long long)ret);
    }
    if (c->test_fail_point)
        c->test_fail_point_next = c->logical_pos + c->test_fail_point;
    c->io_error = 0;
    return c->logical_pos;
}

int httphook_pause(ZuqURLContext *h)
{
    IoHttpHookContext *c = context_of(h);
    if (!c || !c->inner || !c->inner->prot)
        return AVERROR(ENOSYS);
    c->abort_requested = 1;
    return c->inner->prot->url_pause ? c->inner->prot->url_pause(c->inner) : 0;
}

int httphook_resume(ZuqURLContext *h)
{
    IoHttpHookContext *c = context_of(h);
    if (!c || !c->inner || !c->inner->prot)
        return AVERROR(ENOSYS);
    if (c->inner->prot->url_resume) {
        int ret = c->inner->prot->url_resume(c->inner);
        if (ret)
            return ret;
    }
    c->abort_requested = 0;
    return 0;
}

// Also after a failed open: frees whatever the open made.
int httphook_close(ZuqURLContext *h)
{
    IoHttpHookContext *c = context_of(h);
    if (!c)
        return AVERROR(ENOSYS);
    zuq_av_dict_free(&c->inner_options);
    if (!c->inner)
        return AVERROR(ENOSYS);
    int ret = c->inner->prot->url_close ? c->inner->prot->url_close(c->inner) : 0;
    zuqio_free_url(&c->inner);
    return ret;
}

}  // namespace

extern "C" const ZuqURLProtocol zuqio_httphook_protocol = {
    .name = "zuqiohttphook",
    .url_open2 = httphook_open,
    .url_read = httphook_read,
    .url_seek = httphook_seek,
    .url_close = httphook_close,
    .url_pause = httphook_pause,
    .url_resume = httphook_resume,
    .priv_data_size = sizeof(IoHttpHookContext),
    .reserved = 0,
};
