/*
 * Helpers of the segment-list and HLS tests: a recording protocol installed
 * in the framework's spare "zuqfilehook" placeholder, which serves local
 * files ("zuqfilehook:/path") or passes an http URL on to the framework's
 * http ("zuqfilehook:http://..."), and records every open with the options
 * it was given and every close, in order.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"

namespace fwtest {

class RecordingProtocol {
public:
    struct Event {
        bool open;                                  // false: a close
        std::string url;                            // without the scheme
        std::map<std::string, std::string> options; // opens only
    };

    RecordingProtocol() : guard_(find_protocol("zuqfilehook"))
    {
        URLProtocol *slot = find_protocol("zuqfilehook");
        URLProtocol p{};
        p.name = "zuqfilehook";
        p.url_open2 = &RecordingProtocol::open;
        p.url_read = &RecordingProtocol::read;
        p.url_seek = &RecordingProtocol::seek;
        p.url_close = &RecordingProtocol::close;
        p.priv_data_size = sizeof(Context);
        if (slot)
            *slot = p;
        std::lock_guard<std::mutex> lock(mutex());
        current() = this;
    }
    ~RecordingProtocol()
    {
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
    }
    RecordingProtocol(const RecordingProtocol &) = delete;
    RecordingProtocol &operator=(const RecordingProtocol &) = delete;

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return events_;
    }
    std::vector<Event> opens() const
    {
        std::vector<Event> out;
        for (const auto &e : events())
            if (e.open)
                out.push_back(e);
        return out;
    }
    // Reads of a local file at or past this offset fail with AVERROR(EIO).
    void fail_reads_at(int64_t offset)
    {
        std::lock_guard<std::mutex> lock(mutex());
        fail_at_ = offset;
    }

private:
    struct Context {
        int fd;
        URLContext *inner;
        int64_t pos;
    };

    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static RecordingProtocol *&current()
    {
        static RecordingProtocol *c = nullptr;
        return c;
    }
    static void record(Event e)
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (current())
            current()->events_.push_back(std::move(e));
    }

    static int open(URLContext *h, const char *url, int flags, AVDictionary **options)
    {
        Context *c = static_cast<Context *>(h->priv_data);
        c->fd = -1;
        c->inner = nullptr;
        c->pos = 0;
        const char *rest = url + strlen("zuqfilehook:");
        Event e{true, rest, {}};
        const AVDictionaryEntry *t = nullptr;
        while (options && (t = av_dict_get(*options, "", t, AV_DICT_IGNORE_SUFFIX)))
            e.options[t->key] = t->value;
        record(e);
        if (!strncmp(rest, "http", 4))
            return ffurl_open_whitelist(&c->inner, rest, flags, &h->interrupt_callback, options,
                                        h->protocol_whitelist, h->protocol_blacklist, h);
        c->fd = ::open(rest, O_RDONLY);
        return c->fd < 0 ? AVERROR(errno) : 0;
    }
    static int read(URLContext *h, unsigned char *buf, int size)
    {
        Context *c = static_cast<Context *>(h->priv_data);
        if (c->inner)
            return ffurl_read(c->inner, buf, size);
        int64_t fail_at = -1;
        {
            std::lock_guard<std::mutex> lock(mutex());
            if (current())
                fail_at = current()->fail_at_;
        }
        if (fail_at >= 0) {
            if (c->pos >= fail_at)
                return AVERROR(EIO);
            size = int(std::min<int64_t>(size, fail_at - c->pos));
        }
        ssize_t n = ::pread(c->fd, buf, size_t(size), c->pos);
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        c->pos += n;
        return int(n);
    }
    static int64_t seek(URLContext *h, int64_t pos, int whence)
    {
        Context *c = static_cast<Context *>(h->priv_data);
        if (c->inner)
            return ffurl_seek(c->inner, pos, whence);
        const int64_t size = lseek(c->fd, 0, SEEK_END);
        if (whence == AVSEEK_SIZE)
            return size;
        int64_t target = whence == SEEK_SET ? pos : whence == SEEK_CUR ? c->pos + pos : size + pos;
        if (target < 0)
            return AVERROR(EINVAL);
        c->pos = target;
        return target;
    }
    static int close(URLContext *h)
    {
        Context *c = static_cast<Context *>(h->priv_data);
        record({false, h->filename + strlen("zuqfilehook:"), {}});
        if (c->inner)
            ffurl_closep(&c->inner);
        if (c->fd >= 0)
            ::close(c->fd);
        return 0;
    }

    std::vector<Event> events_;   // guarded by mutex()
    int64_t fail_at_ = -1;        // guarded by mutex()
    RecordGuard<URLProtocol> guard_;
};

// Ends every framework call that looks at it (as an interrupt callback)
// once the time is up: a bound on a hang, not on what a test measures.
struct Deadline {
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = Clock::now() + kxtest::scaled(std::chrono::seconds(60));
    static int check(void *opaque) { return Clock::now() > static_cast<Deadline *>(opaque)->until; }
};

using Options = std::vector<std::pair<std::string, std::string>>;

// avformat_open_input of url with options; its result. With interrupt, the
// open and every later call on the input look at that callback.
inline int open_with_options(const std::string &url, const Options &options, FormatPtr *out,
                             const AVIOInterruptCB *interrupt = nullptr)
{
    AVDictionary *d = nullptr;
    for (const auto &o : options)
        av_dict_set(&d, o.first.c_str(), o.second.c_str(), 0);
    AVFormatContext *ic = avformat_alloc_context();
    if (ic && interrupt)
        ic->interrupt_callback = *interrupt;
    const int ret = ic ? avformat_open_input(&ic, url.c_str(), nullptr, &d) : AVERROR(ENOMEM);
    av_dict_free(&d);
    if (ret >= 0)
        out->reset(ic);
    return ret;
}

}  // namespace fwtest
