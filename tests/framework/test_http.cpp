// The http protocol against a loopback file server: the application events
// around its opens and reconnecting seeks, the outcome written back into the
// caller's options, the protocol and the application context of every lower
// connection, its default whitelist, the repair of a range reply that lacks
// Content-Range, and the resume of a body whose connection ends short of its
// end, with the bounds of its tries.

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/range_http_server.h"
#include "fw_support.h"
#include "kxtest.h"

extern "C" {
#include "libavformat/http.h"
#include "libavutil/avstring.h"
#include "libavutil/time.h"
}

namespace {

using fwtest::AvLogCapture;
using kxtest::RangeHttpServer;

constexpr int64_t kSize = 5000;
const char *const kRepairLine = "try to fix missing 'Content-Range' at server side (0,4000) => (1000,5000)\n";

using fwtest::ContextPtr;
using fwtest::UrlPtr;

uint8_t byte_at(int64_t i)
{
    return uint8_t((i * 7 + i / 251) % 253);
}

std::string dict_value(AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? e->value : "<none>";
}

std::string address_text(const void *p)
{
    return std::to_string(int64_t(intptr_t(p)));
}

// What one application context received: its http events in order and the
// number of tcp connects reported to it.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<int, AVApplicationHttpEvent>> http;
    int tcp_connects = 0;

    static int callback(AVApplicationContext *h, int code, void *data, size_t size)
    {
        auto *self = static_cast<Received *>(h->opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (code >= AVAPP_EVENT_WILL_HTTP_OPEN && code <= AVAPP_EVENT_DID_HTTP_SEEK) {
            EXPECT_EQ(size, sizeof(AVApplicationHttpEvent));
            self->http.push_back({code, *static_cast<const AVApplicationHttpEvent *>(data)});
        } else if (code == AVAPP_CTRL_DID_TCP_OPEN) {
            self->tcp_connects++;
        }
        return 0;
    }
};

// A file of kSize bytes under a fresh folder, served by the range server.
class HttpFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        avformat_network_init();
        dir_ = kxtest::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::ofstream out(dir_ + "/r5000.bin", std::ios::binary);
        for (int64_t i = 0; i < kSize; i++)
            out.put(char(byte_at(i)));
        out.close();
        server_ = std::make_unique<RangeHttpServer>(dir_);
        ASSERT_NE(server_->port(), 0);
        AVApplicationContext *h = nullptr;
        ASSERT_EQ(av_application_alloc(&h, &received_), 0);
        h->event_callback = &Received::callback;
        ctx_.reset(h);
    }

    // Opens url for reading with the given options; the options keep what
    // the open wrote back.
    int open(const std::string &url, AVDictionary **opts, UrlPtr *out)
    {
        URLContext *raw = nullptr;
        int ret = ffurl_open_whitelist(&raw, url.c_str(), AVIO_FLAG_READ, nullptr, opts, nullptr, nullptr, nullptr);
        out->reset(raw);
        return ret;
    }

    // r5000.bin on a fresh server with faults, opened with options (a null
    // value leaves its option out).
    int open_file_with(const RangeHttpServer::Faults &faults,
                       std::initializer_list<std::pair<const char *, const char *>> options, UrlPtr *out)
    {
        server_ = std::make_unique<RangeHttpServer>(dir_);
        server_->set_faults(faults);
        AVDictionary *opts = nullptr;
        for (const auto &option : options)
            if (option.second)
                av_dict_set(&opts, option.first, option.second, 0);
        const int ret = open(server_->url("r5000.bin"), &opts, out);
        av_dict_free(&opts);
        return ret;
    }

    // Reads n bytes and checks that they are the file's from offset on.
    void expect_bytes_at(URLContext *uc, int64_t offset, int n)
    {
        std::vector<uint8_t> buf(static_cast<size_t>(n));
        ASSERT_EQ(ffurl_read_complete(uc, buf.data(), n), n);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(buf[size_t(i)], byte_at(offset + i)) << "at " << offset + i;
    }

    std::string dir_;
    std::unique_ptr<RangeHttpServer> server_;
    Received received_;
    ContextPtr ctx_;
};

// Every event of an open and of its seeks: order, kind and every field.
TEST_F(HttpFixture, EventTable)
{
    struct Want {
        int code;
        int64_t offset;
        int error;
        int http_code;
        int64_t file_size;
    };
    using Run = std::function<void(HttpFixture &, URLContext *)>;
    struct Case {
        const char *name;
        const char *path;
        RangeHttpServer::Faults faults;  // from the open on
        int open_result;
        Run run;                         // after a successful open
        std::vector<Want> want;
    };
    const Want open_ok[] = {{1, 0, 0, 0, 0}, {2, 0, 0, 206, kSize}};
    auto with_open = [&](std::vector<Want> rest) {
        std::vector<Want> all(std::begin(open_ok), std::end(open_ok));
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    RangeHttpServer::Faults redirect;
    redirect.redirects = {{"/moved", "/r5000.bin"}};
    RangeHttpServer::Faults drop;
    drop.drop_at = {2000};
    const Case cases[] = {
        {"seek", "r5000.bin", {}, 0,
         [](HttpFixture &f, URLContext *uc) {
             ASSERT_EQ(ffurl_seek(uc, 1000, SEEK_SET), 1000);
             f.expect_bytes_at(uc, 1000, 100);
         },
         with_open({{3, 1000, 0, 0, 0}, {4, 1000, 0, 206, 0}})},
        {"seek after a redirect asks the original URL", "moved", redirect, 0,
         [](HttpFixture &f, URLContext *uc) {
             ASSERT_EQ(ffurl_seek(uc, 1000, SEEK_SET), 1000);
             f.expect_bytes_at(uc, 1000, 100);
         },
         with_open({{3, 1000, 0, 0, 0}, {4, 1000, 0, 206, 0}})},
        {"404", "missing.bin", {}, AVERROR_HTTP_NOT_FOUND, nullptr,
         {{1, 0, 0, 0, 0}, {2, 0, AVERROR_HTTP_NOT_FOUND, 404, -1}}},
        {"size query, no move and a seek to the known end connect not", "r5000.bin", {}, 0,
         [](HttpFixture &, URLContext *uc) {
             EXPECT_EQ(ffurl_seek(uc, 0, AVSEEK_SIZE), kSize);
             EXPECT_EQ(ffurl_seek(uc, 0, SEEK_SET), 0);
             EXPECT_EQ(ffurl_seek(uc, 0, SEEK_CUR), 0);
             EXPECT_EQ(ffurl_seek(uc, kSize, SEEK_SET), kSize);
         },
         with_open({})},
        {"a body cut mid-way reconnects at the cut", "r5000.bin", drop, 0,
         [](HttpFixture &f, URLContext *uc) { f.expect_bytes_at(uc, 0, int(kSize)); },
         with_open({{3, 2000, 0, 0, 0}, {4, 2000, 0, 206, 0}})},
        {"range answered with 200 and the remaining length is repaired", "r5000.bin", {}, 0,
         [](HttpFixture &f, URLContext *uc) {
             RangeHttpServer::Faults as_200;
             as_200.range_as_200 = true;
             f.server_->set_faults(as_200);
             AvLogCapture log;
             ASSERT_EQ(ffurl_seek(uc, 1000, SEEK_SET), 1000);
             EXPECT_EQ(log.count(kRepairLine, AV_LOG_WARNING), 1u);
             EXPECT_EQ(ffurl_seek(uc, 0, AVSEEK_SIZE), kSize);
             f.expect_bytes_at(uc, 1000, 100);
         },
         with_open({{3, 1000, 0, 0, 0}, {4, 1000, 0, 200, 0}})},
        {"range answered with 200 and one byte less fails on the old connection", "r5000.bin", {}, 0,
         [](HttpFixture &f, URLContext *uc) {
             RangeHttpServer::Faults short_200;
             short_200.range_as_200 = true;
             short_200.range_as_200_length_delta = -1;
             f.server_->set_faults(short_200);
             AvLogCapture log;
             EXPECT_LT(ffurl_seek(uc, 1000, SEEK_SET), 0);
             EXPECT_EQ(log.count_containing("try to fix missing"), 0u);
             f.expect_bytes_at(uc, 0, 100);
         },
         with_open({{3, 1000, 0, 0, 0}, {4, 1000, -1, 200, 0}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<RangeHttpServer>(dir_);
        server_->set_faults(c.faults);
        {
            std::lock_guard<std::mutex> lock(received_.mutex);
            received_.http.clear();
            received_.tcp_connects = 0;
        }
        const std::string url = server_->url(c.path);
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "zuqapplication", int64_t(intptr_t(ctx_.get())), 0);
        fwtest::DictPtr opts_owner;
        UrlPtr uc;
        const int64_t before = av_gettime();
        const int ret = open(url, &opts, &uc);
        opts_owner.reset(opts);
        ASSERT_EQ(ret, c.open_result);
        EXPECT_EQ(dict_value(opts, "zuq-http-code"), std::to_string(c.want[1].http_code));
        EXPECT_EQ(dict_value(opts, "zuq-http-error"), std::to_string(c.open_result));
        if (c.run)
            c.run(*this, uc.get());
        const void *obj = uc.get();
        uc.reset();

        std::lock_guard<std::mutex> lock(received_.mutex);
        const auto &got = received_.http;
        ASSERT_EQ(got.size(), c.want.size());
        int64_t started = before;
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            const Want &w = c.want[i];
            const AVApplicationHttpEvent &e = got[i].second;
            EXPECT_EQ(got[i].first, w.code);
            if (c.open_result == 0) {
                EXPECT_EQ(e.obj, obj);
            }
            EXPECT_EQ(std::string(e.url), url);
            EXPECT_EQ(e.offset, w.offset);
            EXPECT_EQ(e.error, w.error);
            EXPECT_EQ(e.http_code, w.http_code);
            EXPECT_EQ(e.file_size, w.file_size);
            if (w.code % 2) {  // will: a new start, no end
                EXPECT_GE(e.start_time, started);
                started = e.start_time;
                EXPECT_EQ(e.end_time, 0);
            } else {           // did: the will's start, then its end
                EXPECT_EQ(e.start_time, started);
                EXPECT_GE(e.end_time, e.start_time);
                EXPECT_LE(e.end_time, av_gettime());
            }
        }
        // The tcp connections under http report to the same context.
        EXPECT_EQ(received_.tcp_connects, server_->requests());
    }
}

// The recording lower protocol: every open's URL and options, then the same
// connection through tcp.
struct LowerOpen {
    std::string url;
    std::map<std::string, std::string> options;
};
std::mutex g_lower_mutex;
std::vector<LowerOpen> g_lower_opens;

struct RecordingContext {
    URLContext *inner;
};

int recording_open(URLContext *h, const char *url, int flags, AVDictionary **options)
{
    LowerOpen seen{url, {}};
    const AVDictionaryEntry *e = nullptr;
    while (options && (e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX)))
        seen.options[e->key] = e->value;
    {
        std::lock_guard<std::mutex> lock(g_lower_mutex);
        g_lower_opens.push_back(seen);
    }
    const char *rest = strstr(url, "://");
    if (!rest)
        return AVERROR(EINVAL);
    auto *c = static_cast<RecordingContext *>(h->priv_data);
    return ffurl_open_whitelist(&c->inner, (std::string("tcp") + rest).c_str(), flags, &h->interrupt_callback,
                                options, h->protocol_whitelist, h->protocol_blacklist, h);
}

int recording_read(URLContext *h, unsigned char *buf, int size)
{
    return ffurl_read(static_cast<RecordingContext *>(h->priv_data)->inner, buf, size);
}

int recording_write(URLContext *h, const unsigned char *buf, int size)
{
    return ffurl_write(static_cast<RecordingContext *>(h->priv_data)->inner, buf, size);
}

int recording_close(URLContext *h)
{
    return ffurl_closep(&static_cast<RecordingContext *>(h->priv_data)->inner);
}

int recording_file_handle(URLContext *h)
{
    return ffurl_get_file_handle(static_cast<RecordingContext *>(h->priv_data)->inner);
}

// The recording protocol under the name of a list slot.
URLProtocol recording_protocol(const char *name)
{
    URLProtocol p{};
    p.name = name;
    p.url_open2 = recording_open;
    p.url_read = recording_read;
    p.url_write = recording_write;
    p.url_close = recording_close;
    p.url_get_file_handle = recording_file_handle;
    p.priv_data_size = sizeof(RecordingContext);
    p.flags = URL_PROTOCOL_FLAG_NETWORK;
    return p;
}

// Every lower connection, also those of a redirect and of the reconnects of
// a seek and of a cut body, goes through "http-tcp-hook" and carries the
// application context (0 without one).
TEST_F(HttpFixture, LowerConnectionsUseTheHookAndCarryTheContext)
{
    URLProtocol *slot = fwtest::find_protocol("zuqfilehook");
    ASSERT_NE(slot, nullptr);
    fwtest::RecordGuard<URLProtocol> guard(slot);
    const URLProtocol recording = recording_protocol("zuqfilehook");
    ASSERT_EQ(zuqav_register_zuqfilehook_protocol(&recording, sizeof(recording)), 0);

    for (bool with_context : {true, false}) {
        SCOPED_TRACE(with_context ? "with a context" : "without a context");
        server_ = std::make_unique<RangeHttpServer>(dir_);
        RangeHttpServer::Faults faults;
        faults.redirects = {{"/moved", "/r5000.bin"}};
        faults.drop_at = {2000};
        server_->set_faults(faults);
        {
            std::lock_guard<std::mutex> lock(g_lower_mutex);
            g_lower_opens.clear();
        }
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "http,tcp,zuqfilehook", 0);
        av_dict_set(&opts, "http-tcp-hook", "zuqfilehook", 0);
        av_dict_set(&opts, "reconnect", "1", 0);
        if (with_context)
            av_dict_set_int(&opts, "zuqapplication", int64_t(intptr_t(ctx_.get())), 0);
        fwtest::DictPtr opts_owner;
        UrlPtr uc;
        const int ret = open(server_->url("moved"), &opts, &uc);
        opts_owner.reset(opts);
        ASSERT_EQ(ret, 0);
        expect_bytes_at(uc.get(), 0, int(kSize));       // reconnects at the cut
        ASSERT_EQ(ffurl_seek(uc.get(), 100, SEEK_SET), 100);
        expect_bytes_at(uc.get(), 100, 10);
        uc.reset();

        // Open, cut and seek each ask "/moved" first, then its target.
        const int connections = server_->requests();
        EXPECT_EQ(connections, 6);
        std::lock_guard<std::mutex> lock(g_lower_mutex);
        ASSERT_EQ(int(g_lower_opens.size()), connections);
        const std::string lower_url = "zuqfilehook://127.0.0.1:" + std::to_string(server_->port());
        for (const LowerOpen &o : g_lower_opens) {
            EXPECT_EQ(o.url, lower_url);
            auto app = o.options.find("zuqapplication");
            ASSERT_NE(app, o.options.end());
            EXPECT_EQ(app->second, with_context ? address_text(ctx_.get()) : "0");
        }
    }
}

// Without a caller's whitelist the connection takes http's own, which names
// the player library's wrapping protocols: a lower hook among them opens, any
// other is refused. (The recording protocol stands in for each in its list
// slot; the placeholders could not show it, as they refuse the read-write
// open that http asks of its lower protocol before the whitelist is looked
// at.)
TEST_F(HttpFixture, DefaultWhitelistNamesTheWrappingProtocols)
{
    struct Case {
        const char *hook;
        bool listed;
    } cases[] = {
        {"zuqtcphook", true}, {"zuqhttphook", true}, {"zuqio", true}, {"zuqlongurl", false}, {"zuqsegment", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hook);
        URLProtocol *slot = fwtest::find_protocol(c.hook);
        ASSERT_NE(slot, nullptr);
        fwtest::RecordGuard<URLProtocol> guard(slot);
        *slot = recording_protocol(c.hook);
        {
            std::lock_guard<std::mutex> lock(g_lower_mutex);
            g_lower_opens.clear();
        }
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "http-tcp-hook", c.hook, 0);
        fwtest::DictPtr opts_owner;
        UrlPtr uc;
        AvLogCapture log;
        const int ret = open(server_->url("r5000.bin"), &opts, &uc);
        opts_owner.reset(opts);
        const std::string refusal = std::string("Protocol '") + c.hook + "' not on whitelist";
        EXPECT_EQ(log.count_containing(refusal), c.listed ? 0u : 1u);
        ASSERT_EQ(ret, c.listed ? 0 : AVERROR(EINVAL));
        if (c.listed)
            expect_bytes_at(uc.get(), 0, 100);
        uc.reset();
        std::lock_guard<std::mutex> lock(g_lower_mutex);
        EXPECT_EQ(g_lower_opens.size(), c.listed ? 1u : 0u);
    }

    // A plain open keeps the list as the connection's whitelist; "async"
    // serves the segment prefixes (it cannot be a lower protocol, as it
    // does not write).
    UrlPtr uc;
    ASSERT_EQ(open(server_->url("r5000.bin"), nullptr, &uc), 0);
    ASSERT_NE(uc->protocol_whitelist, nullptr);
    for (const char *name : {"zuqtcphook", "zuqhttphook", "async", "zuqio"})
        EXPECT_GT(av_match_list(name, uc->protocol_whitelist, ','), 0) << name;
}

// Reads uc until it fails or ends: the bytes, and the last result (0 read as
// AVERROR_EOF).
std::string read_until_end(URLContext *uc, int *last)
{
    std::string got;
    uint8_t buf[1024];
    for (int i = 0; i < 100000; i++) {
        const int n = ffurl_read(uc, buf, sizeof(buf));
        if (n <= 0) {
            *last = n == 0 ? AVERROR_EOF : n;
            return got;
        }
        got.append(reinterpret_cast<const char *>(buf), size_t(n));
    }
    *last = 0;
    return got;
}

bool is_file_prefix(const std::string &got)
{
    for (size_t i = 0; i < got.size(); i++)
        if (uint8_t(got[i]) != byte_at(int64_t(i)))
            return false;
    return true;
}

// A body of known size whose connection ends short of its end, closed,
// reset, or again and again, reconnects at the offset read to, by default
// and with the caller's "reconnect" 1: every byte once, then the end. With
// "reconnect" 0 the cut ends the read with its error, and so it does a body
// of unknown size (a live stream), which is not asked for again. One
// request for each piece.
TEST_F(HttpFixture, ACutBodyOfKnownSizeResumesWhereItWasCut)
{
    struct Case {
        const char *name;
        const char *reconnect;          // nullptr: the default
        RangeHttpServer::Faults faults;
        int64_t bytes;                  // read before the last result
        int last;
        std::vector<std::string> ranges;
    };
    RangeHttpServer::Faults closed;
    closed.drop_at = {2000};
    RangeHttpServer::Faults reset = closed;
    reset.cuts_reset = true;
    RangeHttpServer::Faults every;
    every.cut_every = 1500;
    RangeHttpServer::Faults every_reset = every;
    every_reset.cuts_reset = true;
    RangeHttpServer::Faults unsized = closed;
    unsized.no_content_length = true;
    unsized.no_content_range = true;
    const std::vector<std::string> once = {"bytes=0-", "bytes=2000-"};
    const std::vector<std::string> pieces = {"bytes=0-", "bytes=1500-", "bytes=3000-", "bytes=4500-"};
    const Case cases[] = {
        {"closed", nullptr, closed, kSize, AVERROR_EOF, once},
        {"reset", nullptr, reset, kSize, AVERROR_EOF, once},
        {"closed after every 1500 bytes", nullptr, every, kSize, AVERROR_EOF, pieces},
        {"reset after every 1500 bytes", nullptr, every_reset, kSize, AVERROR_EOF, pieces},
        {"the caller's reconnect 1", "1", closed, kSize, AVERROR_EOF, once},
        {"the caller's reconnect 0", "0", closed, 2000, AVERROR(EIO), {"bytes=0-"}},
        {"unknown size", nullptr, unsized, 2000, AVERROR(EIO), {"bytes=0-"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlPtr uc;
        ASSERT_EQ(open_file_with(c.faults, {{"reconnect", c.reconnect}}, &uc), 0);
        int last = 0;
        const std::string got = read_until_end(uc.get(), &last);
        EXPECT_EQ(int64_t(got.size()), c.bytes);
        EXPECT_TRUE(is_file_prefix(got));
        EXPECT_EQ(last, c.last) << fwtest::error_text(last);
        EXPECT_EQ(server_->ranges(), c.ranges);
    }
}

// A reader that comes back long after the server ended its connection (a
// pause longer than the server's idle time-out and the tries' bound after
// the last byte) still gets its reconnect, at once.
TEST_F(HttpFixture, AReaderThatComesBackLateStillResumes)
{
    RangeHttpServer::Faults faults;
    faults.drop_at = {2000};
    UrlPtr uc;
    ASSERT_EQ(open_file_with(faults, {{"timeout", "100000"}}, &uc), 0);
    // Every byte the connection brought, so that its last came before the
    // pause.
    expect_bytes_at(uc.get(), 0, 2000);
    ASSERT_TRUE(server_->wait_idle(kxtest::scaled(std::chrono::milliseconds(10000))));
    // The time-out (0.1 s) and the 3 s of tries after the last byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    expect_bytes_at(uc.get(), 2000, int(kSize) - 2000);
    EXPECT_EQ(server_->ranges(), (std::vector<std::string>{"bytes=0-", "bytes=2000-"}));
}

// A resume that cannot be made ends the read in an error, once, within its
// bound from the server's last byte: one read time-out ("timeout") of the
// connection, then 3 s of tries, each pause 1, 3, 7 s... as long as it
// fits. A server whose port refuses is tried at the cut and after a second
// (the next try, 3 s later, would pass the bound); one that takes the
// connection and never answers times the first try out after "timeout" and
// has the second cut at the bound, where it would have waited as long
// again, and so has one that answers and sends nothing. A reply that
// ignores the range (200 and the whole body) ends the tries at once. The
// error stays, with no new request, until a seek.
TEST_F(HttpFixture, AResumeThatCannotBeMadeEndsInItsErrorWithinItsBound)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char *name;
        const char *reconnect;
        RangeHttpServer::Faults faults;
        const char *timeout;            // µs
        int error;
        int requests;                   // the first and the tries
        size_t tries;                   // "Will reconnect" lines
        std::chrono::milliseconds low, high;   // of the error after the cut
    };
    RangeHttpServer::Faults refused;
    refused.gone_at = 2000;
    RangeHttpServer::Faults silent = refused;
    silent.gone_as = RangeHttpServer::Faults::Gone::kSilent;
    RangeHttpServer::Faults mute = refused;
    mute.gone_as = RangeHttpServer::Faults::Gone::kMute;
    RangeHttpServer::Faults ignored;
    ignored.drop_at = {2000};
    ignored.ignore_range = true;
    using ms = std::chrono::milliseconds;
    const ms slack = kxtest::scaled(ms(1500));
    const Case cases[] = {
        {"refused", nullptr, refused, "500000", AVERROR(ECONNREFUSED), 1, 2, ms(1000), ms(1000) + slack},
        // The caller's 1 once paused 0, 1, 3, 7 ... 63 s: two minutes.
        {"refused, the caller's reconnect 1", "1", refused, "500000", AVERROR(ECONNREFUSED), 1, 2, ms(1000),
         ms(1000) + slack},
        // Tries at 0 (timed out at 5 s) and at 6 s, cut at 8 s (not 11 s).
        {"silent", nullptr, silent, "5000000", ZUQ_TCP_ERROR_READ_TIMEOUT, 3, 2, ms(8000) - ms(300),
         ms(8000) + slack},
        {"answered with no body", nullptr, mute, "5000000", ZUQ_TCP_ERROR_READ_TIMEOUT, 3, 2, ms(8000) - ms(300),
         ms(8000) + slack},
        {"range ignored", nullptr, ignored, "500000", AVERROR(EPROTO), 2, 1, ms(0), slack},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AvLogCapture log;
        UrlPtr uc;
        ASSERT_EQ(open_file_with(c.faults, {{"timeout", c.timeout}, {"reconnect", c.reconnect}}, &uc), 0);
        int last = 0;
        const std::string got = read_until_end(uc.get(), &last);
        const Clock::time_point failed = Clock::now();
        EXPECT_EQ(got.size(), 2000u);
        EXPECT_TRUE(is_file_prefix(got));
        EXPECT_EQ(last, c.error) << fwtest::error_text(last);
        EXPECT_EQ(server_->requests(), c.requests);
        EXPECT_EQ(log.count_containing("Will reconnect at 2000 in "), c.tries);
        EXPECT_EQ(log.count_containing("Cannot resume at 2000 of 5000: "), 1u);
        if (server_->gone()) {
            const ms after = std::chrono::duration_cast<ms>(failed - server_->gone_since());
            EXPECT_GE(after, c.low);
            EXPECT_LE(after, c.high);
        } else {
            EXPECT_EQ(log.count_containing("The reply starts at 0, not at the offset 2000 asked for"), 1u);
        }

        // Every read again: the error at once, nothing asked.
        uint8_t byte;
        const Clock::time_point again = Clock::now();
        EXPECT_EQ(ffurl_read(uc.get(), &byte, 1), c.error);
        EXPECT_LT(Clock::now() - again, ms(500));
        EXPECT_EQ(server_->requests(), c.requests);
        // A seek to where the server still answers ends it.
        if (c.faults.ignore_range) {
            ASSERT_EQ(ffurl_seek(uc.get(), 0, SEEK_SET), 0);
            expect_bytes_at(uc.get(), 0, 100);
        }
    }
}

// A seek to the offset where the tries failed, once the server answers
// again, asks for it anew and reads on (a layer above may seek to where it
// is: that too is the caller asking again).
TEST_F(HttpFixture, ASeekWhereTheTriesFailedAsksAgain)
{
    RangeHttpServer::Faults faults;
    faults.drop_at = {2000};
    UrlPtr uc;
    ASSERT_EQ(open_file_with(faults, {{"timeout", "100000"}}, &uc), 0);
    // Both tries (at the cut and a second later) are refused.
    RangeHttpServer::Faults refusing;
    refusing.refuse_count = 2;
    server_->set_faults(refusing);
    int last = 0;
    EXPECT_EQ(read_until_end(uc.get(), &last).size(), 2000u);
    EXPECT_LT(last, 0);
    EXPECT_NE(last, AVERROR_EOF);
    EXPECT_EQ(server_->refused(), 2);
    ASSERT_EQ(ffurl_seek(uc.get(), 2000, SEEK_SET), 2000);
    expect_bytes_at(uc.get(), 2000, int(kSize) - 2000);
    EXPECT_EQ(server_->ranges(), (std::vector<std::string>{"bytes=0-", "bytes=2000-", "bytes=2000-", "bytes=2000-"}));
}

// A connection kept for the next request (as HLS keeps one for its
// segments) whose resume failed takes that request as a new body: its own
// bytes, on a connection of its own, not the failure of the last body nor
// the rest of the reply that failed.
TEST_F(HttpFixture, ANewRequestAfterFailedTriesReadsItsOwnBody)
{
    RangeHttpServer::Faults faults;
    faults.keep_alive = true;
    faults.drop_at = {2000};
    faults.ignore_range = true;
    UrlPtr uc;
    ASSERT_EQ(open_file_with(faults, {{"multiple_requests", "1"}}, &uc), 0);
    int last = 0;
    EXPECT_EQ(read_until_end(uc.get(), &last).size(), 2000u);
    EXPECT_EQ(last, AVERROR(EPROTO)) << fwtest::error_text(last);
    ASSERT_EQ(ff_http_do_new_request(uc.get(), server_->url("r5000.bin").c_str()), 0);
    const std::string got = read_until_end(uc.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << fwtest::error_text(last);
    EXPECT_EQ(int64_t(got.size()), kSize);
    EXPECT_TRUE(is_file_prefix(got));
    EXPECT_EQ(server_->requests(), 3);
}

}  // namespace
