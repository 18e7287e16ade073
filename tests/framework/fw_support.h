/*
 * Helpers of the framework tests: owning wrappers for framework objects, a
 * capture of the framework's log, lookups of list entries and demuxer
 * options, the text of an error code, and the packets read from an input.
 *
 * The framework's records are looked up through its own lists, never through
 * their exported names: a test executable that names a data symbol of
 * libkxffmpeg gets its own copy of it (a copy relocation), which the library,
 * linked with -Bsymbolic, never sees.
 */
#pragma once

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavformat/internal.h"
#include "libavformat/registration.h"
#include "libavformat/url.h"
#include "libavutil/application.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/opt.h"
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fwtest {

struct FormatCloser {
    void operator()(AVFormatContext *s) const { avformat_close_input(&s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct DictFree {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
using DictPtr = std::unique_ptr<AVDictionary, DictFree>;

struct AvioCloser {
    void operator()(AVIOContext *pb) const { avio_closep(&pb); }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioCloser>;

struct UrlCloser {
    void operator()(URLContext *uc) const { ffurl_closep(&uc); }
};
using UrlPtr = std::unique_ptr<URLContext, UrlCloser>;

struct ContextCloser {
    void operator()(AVApplicationContext *h) const { av_application_closep(&h); }
};
using ContextPtr = std::unique_ptr<AVApplicationContext, ContextCloser>;

inline PacketPtr make_packet()
{
    return PacketPtr(av_packet_alloc());
}

// Every framework log line written while it lives, with its level.
class AvLogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };

    AvLogCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        current() = this;
        av_log_set_callback(&AvLogCapture::callback);
    }
    ~AvLogCapture()
    {
        av_log_set_callback(av_log_default_callback);
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
    }
    AvLogCapture(const AvLogCapture &) = delete;
    AvLogCapture &operator=(const AvLogCapture &) = delete;

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines_;
    }
    size_t count(const std::string &text, int level) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        size_t n = 0;
        for (const auto &line : lines_)
            if (line.level == level && line.text == text)
                n++;
        return n;
    }
    size_t count_containing(const std::string &needle) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        size_t n = 0;
        for (const auto &line : lines_)
            if (line.text.find(needle) != std::string::npos)
                n++;
        return n;
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static AvLogCapture *&current()
    {
        static AvLogCapture *c = nullptr;
        return c;
    }
    static void callback(void *, int level, const char *fmt, va_list vl)
    {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> lock(mutex());
        if (current())
            current()->lines_.push_back({level, buf});
    }

    std::vector<Line> lines_;
};

// The protocol list entry now named name, or nullptr.
inline URLProtocol *find_protocol(const char *name)
{
    const URLProtocol **list = ffurl_get_protocols(nullptr, nullptr);
    URLProtocol *found = nullptr;
    for (int i = 0; list && list[i]; i++)
        if (!strcmp(list[i]->name, name))
            found = const_cast<URLProtocol *>(list[i]);
    av_freep(&list);
    return found;
}

// The demuxer list entry now named exactly name, or nullptr.
inline AVInputFormat *find_demuxer(const char *name)
{
    void *opaque = nullptr;
    const AVInputFormat *fmt;
    while ((fmt = av_demuxer_iterate(&opaque)))
        if (!strcmp(fmt->name, name))
            return const_cast<AVInputFormat *>(fmt);
    return nullptr;
}

// The option called name of the demuxer called demuxer, from its class, as
// its defaults are read (nullptr: no such demuxer or option).
inline const AVOption *demuxer_option(const char *demuxer, const char *name)
{
    const AVInputFormat *fmt = av_find_input_format(demuxer);
    const AVClass *cls = fmt ? fmt->priv_class : nullptr;
    return cls ? av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) : nullptr;
}

// The framework's text for an error code.
inline std::string error_text(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

// Every packet of an input, as the tests look at them.
struct PacketInfo {
    int stream;
    int64_t pts;
    int64_t dts;
    int64_t pos;
    int flags;
};

// The packets read until the first error (*last gets it) or limit, of the
// streams of type only (AVMEDIA_TYPE_UNKNOWN: all).
inline std::vector<PacketInfo> read_packets(AVFormatContext *ic, int *last, size_t limit = 100000,
                                            AVMediaType only = AVMEDIA_TYPE_UNKNOWN)
{
    std::vector<PacketInfo> out;
    PacketPtr pkt = make_packet();
    *last = 0;
    while (out.size() < limit) {
        *last = av_read_frame(ic, pkt.get());
        if (*last < 0)
            break;
        if (only == AVMEDIA_TYPE_UNKNOWN || ic->streams[pkt->stream_index]->codecpar->codec_type == only)
            out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->pos, pkt->flags});
        av_packet_unref(pkt.get());
    }
    return out;
}

// Puts a list record back as it was when the guard was made.
template <typename Record>
class RecordGuard {
public:
    explicit RecordGuard(Record *record) : record_(record)
    {
        if (record_)
            saved_ = *record_;
    }
    ~RecordGuard()
    {
        if (record_)
            *record_ = saved_;
    }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;
    const Record &saved() const { return saved_; }

private:
    Record *record_;
    Record saved_{};
};

}  // namespace fwtest
