// The application-event context: what each sender delivers, byte by byte,
// at the offsets the receivers in the other libraries read.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fw_support.h"

namespace {

// Offsets of the fields behind the leading pointer of the http and traffic
// records: 4 on the 32-bit target, 8 here.
constexpr size_t kPtr = sizeof(void *);

// One call of the callback. data is kept for comparing addresses only; the contents are read from
// bytes, a copy that stays valid after the sender has returned.
struct Delivery {
    AVApplicationContext *h;
    int code;
    const void *data;
    size_t size;
    std::vector<uint8_t> bytes;
};

// Records every delivery and answers with a set value.
struct Recorder {
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    int answer = 0;

    // Finds its Recorder through the opaque pointer, so the context must have been allocated with
    // one. The lock allows several threads to send at once.
    static int callback(AVApplicationContext *h, int code, void *data, size_t size)
    {
        auto *self = static_cast<Recorder *>(h->opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        const auto *p = static_cast<const uint8_t *>(data);
        self->deliveries.push_back({h, code, data, size, std::vector<uint8_t>(p, p + size)});
        return self->answer;
    }
};

using fwtest::ContextPtr;

// The returned pointer owns the context, while the recorder stays with the caller and must outlive
// every send. Without the callback the context is as av_application_alloc() left it.
ContextPtr make_context(Recorder *recorder, bool with_callback = true)
{
    AVApplicationContext *h = nullptr;
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void;
    // the null check below covers a failed allocation.
    EXPECT_EQ(0, av_application_alloc(&h, recorder));
    if (h && with_callback)
        h->event_callback = &Recorder::callback;
    return ContextPtr(h);
}

// Reads a signed integer from the copied record; any width other than 4 reads 8 bytes. The caller
// checks the bounds first. A 4-byte field is sign-extended, so the bytes of -5 compare equal to an
// expected -5 in 64 bits.
int64_t read_int(const std::vector<uint8_t> &b, size_t off, int width)
{
    if (width == 4) {
        int32_t v;
        // memcpy, since the byte buffer promises no alignment or type for the value at off.
        memcpy(&v, b.data() + off, 4);
        return v;
    }
    int64_t v;
    memcpy(&v, b.data() + off, 8);
    return v;
}

// One field of a delivered record: an integer of 4 or 8 bytes, a pointer,
// or a NUL-terminated text.
struct Field {
    size_t off;
    int width;            // 4, 8, or 0 for text
    int64_t value;
    std::string text;
};

Field i32(size_t off, int64_t v) { return {off, 4, v, {}}; }
Field i64(size_t off, int64_t v) { return {off, 8, v, {}}; }
// Goes through intptr_t so that a 4-byte pointer is sign-extended just as read_int() extends it.
// Otherwise a 32-bit address with its top bit set would not compare equal.
Field ptr(size_t off, const void *p) { return {off, int(kPtr), int64_t(reinterpret_cast<intptr_t>(p)), {}}; }
Field text(size_t off, const std::string &t) { return {off, 0, 0, t}; }

int tag_a, tag_b;  // addresses that stand for protocol instances
// Two distinct objects, so that a sender delivering a fixed or wrong pointer is noticed; only
// their addresses matter.
void *const kObj = &tag_a;
void *const kObj2 = &tag_b;

// One row of the sender table: the call to make and the delivery it must cause. Rows with
// own_record are checked field by field, the others by the identity and contents of the passed
// record.
struct SenderCase {
    const char *name;
    std::function<int(AVApplicationContext *)> send;
    int code;
    size_t size;
    std::vector<Field> fields;
    // The sender builds the record itself: every byte not named in fields
    // must be zero.
    bool own_record;
    // The sender passes the caller's record through: data must point at it.
    const void *passed = nullptr;
};

// These records live at namespace scope because the table's lambdas use them and its rows hold
// their addresses, while the table itself is rebuilt for each test.
AVApplicationHttpEvent g_http;
AVApplicationIoControl g_ctl;
AVApplicationAsyncStatistic g_stat;
AVApplicationAsyncReadSpeed g_speed;
AVApplicationTrafficEvent g_traffic;
uint8_t g_status[AVAPP_IO_STATUS_SIZE];

// Sizes and offsets are written as numbers, not taken from sizeof or offsetof, so a changed layout
// fails the test. With 8-byte pointers the URL ends at 8 + 4096 = 4104; with 4-byte pointers it
// ends at 4100 and 8-byte alignment brings the next field to 4104 again. That is why only the
// URL's own offset depends on kPtr. A traffic record is a pointer and four 4-byte integers: 8 + 16
// = 24 bytes, or 4 + 16 = 20.
std::vector<SenderCase> sender_cases()
{
    // The HTTP lambdas capture this string by value, since they run after the function has
    // returned.
    const std::string url = "http://media.invalid/live/index.m3u8?token=1";
    // Some rows pin what is easy to get wrong. url_changed takes 11 and 22 but stores 22 first, at
    // offset 8. find_stream_info's 99 is not among the fields, so it must not show up in the
    // record. A tcp read fills one of three queue slots by its kind, 1, 2 or anything else, and
    // sets the other two to -1, which keeps an empty queue (0) apart from one not reported.
    return {
        {"will_http_open",
         [=](AVApplicationContext *h) { return av_application_will_http_open(h, kObj, url.c_str(), 111, 222); },
         AVAPP_EVENT_WILL_HTTP_OPEN, 4152,
         {ptr(0, kObj), text(kPtr, url), i64(4128, 111), i64(4136, 222)}, true},
        {"did_http_open",
         [=](AVApplicationContext *h) {
             // The size 123456789012 does not fit in 32 bits, so a cut on the way to offset 4120
             // would show. The error and the HTTP code sit next to each other, and their different
             // values reveal a swap.
             return av_application_did_http_open(h, kObj, url.c_str(), -5, 200, 123456789012LL, 1, 2);
         },
         AVAPP_EVENT_DID_HTTP_OPEN, 4152,
         {ptr(0, kObj), text(kPtr, url), i32(4112, -5), i32(4116, 200), i64(4120, 123456789012LL),
          i64(4128, 1), i64(4136, 2)},
         true},
        {"will_http_seek",
         [=](AVApplicationContext *h) { return av_application_will_http_seek(h, kObj2, url.c_str(), 777, 3, 0); },
         AVAPP_EVENT_WILL_HTTP_SEEK, 4152,
         {ptr(0, kObj2), text(kPtr, url), i64(4104, 777), i64(4128, 3)}, true},
        {"did_http_seek",
         [=](AVApplicationContext *h) {
             // An offset of 1 << 33 has 32 zero low bits: cut to 32 bits it would arrive as 0.
             return av_application_did_http_seek(h, kObj, url.c_str(), 1LL << 33, -110, 206, 4, 5);
         },
         AVAPP_EVENT_DID_HTTP_SEEK, 4152,
         {ptr(0, kObj), text(kPtr, url), i64(4104, 1LL << 33), i32(4112, -110), i32(4116, 206),
          i64(4128, 4), i64(4136, 5)},
         true},
        {"dns_will_open",
         [](AVApplicationContext *h) { return av_application_on_dns_will_open(h, "media.invalid"); },
         AVAPP_EVENT_DNS_WILL_OPEN, 1256, {text(0, "media.invalid")}, true},
        {"dns_will_open_no_host",
         [](AVApplicationContext *h) { return av_application_on_dns_will_open(h, nullptr); },
         AVAPP_EVENT_DNS_WILL_OPEN, 1256, {}, true},
        {"dns_did_open",
         [](AVApplicationContext *h) {
             // The 2 expected at offset 1240 is the number AVAPP_DNS_TYPE_CACHED must have in the
             // record.
             return av_application_on_dns_did_open(h, "media.invalid", "192.0.2.7", AVAPP_DNS_TYPE_CACHED, 35, 1, 0);
         },
         AVAPP_EVENT_DNS_DID_OPEN, 1256,
         {text(0, "media.invalid"), text(1024, "192.0.2.7"), i64(1232, 35), i32(1240, 2), i32(1244, 1)}, true},
        {"dns_did_open_failed",
         [](AVApplicationContext *h) {
             // On a failure only the error is delivered. The host, the type and the two other
             // values are passed in but not listed as fields, so the check for zero bytes fails if
             // one of them is copied.
             return av_application_on_dns_did_open(h, "media.invalid", nullptr, 1, 35, 1, -2004);
         },
         AVAPP_EVENT_DNS_DID_OPEN, 1256, {i32(1248, -2004)}, true},
        {"url_changed",
         [](AVApplicationContext *h) { return av_application_on_url_changed(h, 11, 22); },
         AVAPP_EVENT_URL_CHANGED, 16, {i32(8, 22), i32(12, 11)}, true},
        {"find_stream_info",
         [](AVApplicationContext *h) { return av_application_on_zuq_find_stream_info(h, 99, 1LL << 40, 7); },
         AVAPP_EVENT_FIND_STREAM_INFO, 24, {i64(8, 1LL << 40), i32(16, 7)}, true},
        {"tcp_read_audio",
         [](AVApplicationContext *h) { return av_application_did_io_tcp_read(h, kObj, 1000, 50, 1); },
         AVAPP_EVENT_IO_TRAFFIC, kPtr == 4 ? 20u : 24u,
         {ptr(0, kObj), i32(kPtr, 1000), i32(kPtr + 4, 50), i32(kPtr + 8, -1), i32(kPtr + 12, -1)}, true},
        {"tcp_read_video",
         [](AVApplicationContext *h) { return av_application_did_io_tcp_read(h, kObj, 1, 0, 2); },
         AVAPP_EVENT_IO_TRAFFIC, kPtr == 4 ? 20u : 24u,
         {ptr(0, kObj), i32(kPtr, 1), i32(kPtr + 4, -1), i32(kPtr + 8, 0), i32(kPtr + 12, -1)}, true},
        {"tcp_read_other",
         [](AVApplicationContext *h) { return av_application_did_io_tcp_read(h, kObj, 65536, 9, 7); },
         AVAPP_EVENT_IO_TRAFFIC, kPtr == 4 ? 20u : 24u,
         {ptr(0, kObj), i32(kPtr, 65536), i32(kPtr + 4, -1), i32(kPtr + 8, -1), i32(kPtr + 12, 9)}, true},
        {"tcp_will_open",
         [](AVApplicationContext *h) { return av_application_on_tcp_will_open(h); },
         AVAPP_CTRL_WILL_TCP_OPEN, 224, {}, true},
        {"http_event_passthrough",
         [](AVApplicationContext *h) { return av_application_on_http_event(h, AVAPP_EVENT_DID_HTTP_SEEK, &g_http); },
         AVAPP_EVENT_DID_HTTP_SEEK, 4152, {}, false, &g_http},
        {"io_control_http",
         [](AVApplicationContext *h) { return av_application_on_io_control(h, AVAPP_CTRL_WILL_HTTP_OPEN, &g_ctl); },
         AVAPP_CTRL_WILL_HTTP_OPEN, 4128, {}, false, &g_ctl},
        {"io_control_live",
         [](AVApplicationContext *h) { return av_application_on_io_control(h, AVAPP_CTRL_WILL_LIVE_OPEN, &g_ctl); },
         AVAPP_CTRL_WILL_LIVE_OPEN, 4128, {}, false, &g_ctl},
        {"io_control_segment",
         [](AVApplicationContext *h) {
             // The three control rows share g_ctl and differ in the code, which must come through
             // unchanged.
             return av_application_on_io_control(h, AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN, &g_ctl);
         },
         AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN, 4128, {}, false, &g_ctl},
        {"async_statistic",
         [](AVApplicationContext *h) { return av_application_on_async_statistic(h, &g_stat); },
         AVAPP_EVENT_ASYNC_STATISTIC, 32, {}, false, &g_stat},
        {"async_read_speed",
         [](AVApplicationContext *h) { return av_application_on_async_read_speed(h, &g_speed); },
         AVAPP_EVENT_ASYNC_READ_SPEED, 24, {}, false, &g_speed},
        {"io_traffic_passthrough",
         [](AVApplicationContext *h) { return av_application_on_io_traffic(h, &g_traffic); },
         AVAPP_EVENT_IO_TRAFFIC, kPtr == 4 ? 20u : 24u, {}, false, &g_traffic},
        {"io_status",
         [](AVApplicationContext *h) { return av_application_on_io_status(h, g_status); },
         AVAPP_EVENT_IO_STATUS, 16, {}, false, g_status},
    };
}

// The pass-through records carry recognisable values at the offsets the
// receivers read.
void fill_passthrough_records()
{
    // The globals keep their contents between tests, so each one is cleared before it is filled.
    // Both tests that walk the table call this first.
    memset(&g_http, 0, sizeof(g_http));
    g_http.obj = kObj;
    g_http.offset = 4242;
    memset(&g_ctl, 0, sizeof(g_ctl));
    g_ctl.size = sizeof(g_ctl);
    strcpy(g_ctl.url, "zuqsegment:3");
    g_ctl.segment_index = 3;
    g_ctl.retry_counter = 2;
    g_stat = {};
    g_stat.size = sizeof(g_stat);
    g_stat.buf_backwards = 10;
    g_stat.buf_forwards = 20;
    g_stat.buf_capacity = 30;
    g_speed = {};
    g_speed.size = sizeof(g_speed);
    g_speed.is_continuous = 1;
    g_speed.io_bytes = 5000;
    g_speed.elapsed_ms = 250;
    g_traffic = {};
    g_traffic.obj = kObj;
    g_traffic.bytes = 99;
    // Gives the bytes the values 1, 2, 3 and so on, so a shifted or shortened copy differs from
    // the original.
    for (size_t i = 0; i < sizeof(g_status); i++)
        g_status[i] = uint8_t(i + 1);
}

// Sends each row through a fresh context and checks the one delivery: first the answer, code and
// size, then the passed record or the single fields, and last that nothing else was written.
TEST(ApplicationEvents, EverySenderDeliversItsCodeSizeAndFields)
{
    fill_passthrough_records();
    for (const auto &c : sender_cases()) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        // Not 0, which is what a sender returns when no callback runs.
        rec.answer = 0x5151;
        auto h = make_context(&rec);
        EXPECT_EQ(0x5151, c.send(h.get())) << "the callback's answer is returned";
        // ASSERT, because the next line takes the first element. A failure here ends the whole
        // test, not just this row.
        ASSERT_EQ(1u, rec.deliveries.size());
        const Delivery &d = rec.deliveries[0];
        EXPECT_EQ(h.get(), d.h);
        EXPECT_EQ(c.code, d.code);
        EXPECT_EQ(c.size, d.size);
        // Pointer and contents are both compared: the sender must neither copy the caller's record
        // nor change it.
        if (c.passed) {
            EXPECT_EQ(c.passed, d.data) << "the caller's record goes through as it is";
            EXPECT_EQ(0, memcmp(c.passed, d.bytes.data(), d.size));
        }
        if (!c.own_record)
            continue;
        // Marks the bytes that a field accounts for; the rest are counted as stray below if they
        // are not zero.
        std::vector<bool> named(d.size, false);
        for (const auto &f : c.fields) {
            if (f.width == 0) {
                // Strictly less, which leaves room for the terminating NUL inside the record.
                ASSERT_LT(f.off + f.text.size(), d.size);
                // Built up to the first NUL, so text left behind the expected end makes the
                // comparison fail.
                std::string got(reinterpret_cast<const char *>(d.bytes.data() + f.off));
                EXPECT_EQ(f.text, got) << "text at " << f.off;
                // The terminator is not marked: it has to be zero anyway and passes the stray
                // check.
                for (size_t i = 0; i < f.text.size(); i++)
                    named[f.off + i] = true;
            } else {
                // A field may end exactly at the end of the record, hence not strictly less.
                ASSERT_LE(f.off + f.width, d.size);
                EXPECT_EQ(f.value, read_int(d.bytes, f.off, f.width)) << "field at " << f.off;
                for (int i = 0; i < f.width; i++)
                    named[f.off + i] = true;
            }
        }
        size_t stray = 0;
        // This also covers padding and unused fields. In the HTTP record the last named field ends
        // at 4136 + 8 = 4144, so bytes 4144 to 4151 must be zero too.
        for (size_t i = 0; i < d.size; i++)
            if (!named[i] && d.bytes[i] != 0)
                stray++;
        EXPECT_EQ(0u, stray) << "bytes outside the filled fields are zero";
    }
}

// Covers the two ways of having nobody to tell: no context at all, and a context whose callback is
// not set.
TEST(ApplicationEvents, NoContextOrNoCallbackSendsNothingAndAnswersZero)
{
    fill_passthrough_records();
    for (const auto &c : sender_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, c.send(nullptr));
        Recorder rec;
        // If the callback ran after all, 9 would come back instead of 0.
        rec.answer = 9;
        auto h = make_context(&rec, false);
        EXPECT_EQ(0, c.send(h.get()));
        EXPECT_TRUE(rec.deliveries.empty());
    }
}

// Each call leaves out one needed argument, or passes a byte count that is not positive, and keeps
// a usable context. A 0 therefore comes from the argument check and not from a missing receiver.
TEST(ApplicationEvents, MissingArgumentsSendNothing)
{
    Recorder rec;
    rec.answer = 3;
    auto h = make_context(&rec);
    AVApplicationContext *hc = h.get();
    const char *url = "http://media.invalid/a";
    // The lambdas capture by reference, which holds because they run before hc and url go out of
    // scope.
    std::vector<std::pair<const char *, std::function<int()>>> cases = {
        {"will_http_open no obj", [&] { return av_application_will_http_open(hc, nullptr, url, 1, 2); }},
        {"will_http_open no url", [&] { return av_application_will_http_open(hc, kObj, nullptr, 1, 2); }},
        {"did_http_open no obj", [&] { return av_application_did_http_open(hc, nullptr, url, 0, 200, 1, 1, 2); }},
        {"did_http_open no url", [&] { return av_application_did_http_open(hc, kObj, nullptr, 0, 200, 1, 1, 2); }},
        {"will_http_seek no obj", [&] { return av_application_will_http_seek(hc, nullptr, url, 5, 1, 2); }},
        {"will_http_seek no url", [&] { return av_application_will_http_seek(hc, kObj, nullptr, 5, 1, 2); }},
        {"did_http_seek no obj", [&] { return av_application_did_http_seek(hc, nullptr, url, 5, 0, 200, 1, 2); }},
        {"did_http_seek no url", [&] { return av_application_did_http_seek(hc, kObj, nullptr, 5, 0, 200, 1, 2); }},
        {"tcp_read zero bytes", [&] { return av_application_did_io_tcp_read(hc, kObj, 0, 10, 1); }},
        {"tcp_read negative bytes", [&] { return av_application_did_io_tcp_read(hc, kObj, -11, 10, 1); }},
        {"tcp_read no obj", [&] { return av_application_did_io_tcp_read(hc, nullptr, 100, 10, 1); }},
        {"http_event no record", [&] { return av_application_on_http_event(hc, 1, nullptr); }},
        {"io_control no record", [&] { return av_application_on_io_control(hc, AVAPP_CTRL_WILL_HTTP_OPEN, nullptr); }},
        {"io_traffic no record", [&] { return av_application_on_io_traffic(hc, nullptr); }},
        {"async_statistic no record", [&] { return av_application_on_async_statistic(hc, nullptr); }},
        {"async_read_speed no record", [&] { return av_application_on_async_read_speed(hc, nullptr); }},
        {"io_status no record", [&] { return av_application_on_io_status(hc, nullptr); }},
        {"tcp_did_open no record", [&] { return av_application_on_tcp_did_open(hc, 0, 0, nullptr, 0, 0); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(0, c.second());
    }
    // The recorder is shared by all the cases, so one check at the end covers them; the trace of
    // each case shows only a wrong return value.
    EXPECT_TRUE(rec.deliveries.empty());
}

// Texts longer than their fields must be cut and still end in a NUL. The receivers read them as C
// strings, so a missing terminator would let them run on into the next field.
TEST(ApplicationEvents, LongTextsAreCutAndStayTerminated)
{
    Recorder rec;
    auto h = make_context(&rec);
    std::string url(5000, 'u');
    // Replaces seven characters by seven, so the length stays 5000.
    url.replace(0, 7, "http://");
    std::string host(2000, 'h');
    ASSERT_EQ(0, av_application_will_http_open(h.get(), kObj, url.c_str(), 0, 0));
    ASSERT_EQ(0, av_application_on_dns_will_open(h.get(), host.c_str()));
    ASSERT_EQ(0, av_application_on_dns_did_open(h.get(), host.c_str(), std::string(300, '1').c_str(), 1, 2, 0, 0));
    // The 0 answers above do not prove a delivery, since 0 is also returned when nothing is sent;
    // this count does.
    ASSERT_EQ(3u, rec.deliveries.size());

    const auto &http = rec.deliveries[0].bytes;
    std::string got_url(reinterpret_cast<const char *>(http.data() + kPtr));
    // A field of 4096 bytes holds 4095 characters and the NUL.
    EXPECT_EQ(url.substr(0, 4095), got_url);
    EXPECT_EQ(0, http[kPtr + 4095]);

    // Delivery 1 is the start of the lookup and delivery 2 its end; both keep the host in the
    // first 1024 bytes.
    for (int i = 1; i <= 2; i++) {
        const auto &dns = rec.deliveries[i].bytes;
        std::string got_host(reinterpret_cast<const char *>(dns.data()));
        EXPECT_EQ(host.substr(0, 1023), got_host);
        EXPECT_EQ(0, dns[1023]);
    }
    const auto &dns = rec.deliveries[2].bytes;
    std::string got_ip(reinterpret_cast<const char *>(dns.data() + 1024));
    // The address field runs from 1024 to 1232, where the next field starts: 208 bytes, so 207 of
    // the 300 characters and the NUL fit.
    EXPECT_EQ(std::string(207, '1'), got_ip) << "the address text is cut to its field";
}

// A control differs from an event in that the callback may write into the record. The sender
// passes the caller's own record, so the caller finds the changes there after the call.
TEST(ApplicationEvents, ControlsReadTheAnswerAndTheRewrittenUrl)
{
    struct Owner {
        static int callback(AVApplicationContext *h, int code, void *data, size_t size)
        {
            // Answers -1 to anything but the HTTP control, which the last check of the test relies
            // on.
            if (code != AVAPP_CTRL_WILL_HTTP_OPEN || size != sizeof(AVApplicationIoControl))
                return -1;
            auto *ctl = static_cast<AVApplicationIoControl *>(data);
            ctl->is_handled = 1;
            // The new text is put together in a separate string first, because snprintf must not
            // read from the buffer it writes to.
            std::string url = std::string(ctl->url) + "&rewritten=1";
            snprintf(ctl->url, sizeof(ctl->url), "%s", url.c_str());
            return 0;
        }
    };
    AVApplicationContext *h = nullptr;
    // No opaque pointer is needed here: the callback works on the record alone.
    ASSERT_EQ(0, av_application_open(&h, nullptr));
    ContextPtr owner(h);
    h->event_callback = &Owner::callback;
    AVApplicationIoControl ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.size = sizeof(ctl);
    strcpy(ctl.url, "http://media.invalid/seg.ts?a=1");
    EXPECT_EQ(0, av_application_on_io_control(h, AVAPP_CTRL_WILL_HTTP_OPEN, &ctl));
    EXPECT_EQ(1, ctl.is_handled);
    EXPECT_STREQ("http://media.invalid/seg.ts?a=1&rewritten=1", ctl.url);
    // The same record under another code: the callback's -1 must come back as it is, not turned
    // into 0.
    EXPECT_EQ(-1, av_application_on_io_control(h, AVAPP_CTRL_WILL_LIVE_OPEN, &ctl));
}

// Eight threads send two kinds of records through one context at the same time. Each record
// carries values that depend on each other, so the callback can tell from the record alone whether
// two sends got mixed.
TEST(ApplicationEvents, EightThreadsSendAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    struct Tally {
        // Atomic, because the callback runs on all the sending threads at once and takes no lock.
        std::atomic<int> calls{0};
        std::atomic<int> torn{0};
        std::atomic<int64_t> per_thread[kThreads];
        static int callback(AVApplicationContext *h, int code, void *data, size_t size)
        {
            auto *t = static_cast<Tally *>(h->opaque);
            t->calls++;
            if (code == AVAPP_EVENT_IO_TRAFFIC && size == sizeof(AVApplicationTrafficEvent)) {
                auto *r = static_cast<AVApplicationTrafficEvent *>(data);
                // Undoes the packing of the sender: 301500 is thread 3 with i = 1500, and the
                // remainder goes into that thread's sum.
                int thread = r->bytes / 100000;
                // Each thread sends queued == bytes ^ 0x5a5a: a record mixed
                // from two senders breaks the pair.
                if (thread < 0 || thread >= kThreads || r->queued_video != (r->bytes ^ 0x5a5a) ||
                    r->queued_audio != -1 || r->queued_other != -1)
                    t->torn++;
                else
                    t->per_thread[thread] += r->bytes % 100000;
            } else if (code == AVAPP_EVENT_DID_HTTP_OPEN && size == sizeof(AVApplicationHttpEvent)) {
                // The URL is the decimal text of the same code, so a record with one sender's text
                // and another's number is caught.
                auto *r = static_cast<AVApplicationHttpEvent *>(data);
                if (std::to_string(r->http_code) != r->url)
                    t->torn++;
            } else {
                t->torn++;
            }
            return 0;
        }
    } tally;
    // Set by hand, since before C++20 a default-constructed atomic holds no defined value.
    for (auto &v : tally.per_thread)
        v = 0;
    AVApplicationContext *h = nullptr;
    ASSERT_EQ(0, av_application_alloc(&h, &tally));
    ContextPtr owner(h);
    h->event_callback = &Tally::callback;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([h, t] {
            for (int i = 1; i <= kPerThread; i++) {
                // i goes up to 2000 and stays well below 100000, so thread number and count never
                // run into each other.
                int bytes = t * 100000 + i;
                av_application_did_io_tcp_read(h, kObj, bytes, bytes ^ 0x5a5a, AVAPP_TRAFFIC_KIND_VIDEO);
                // Codes can repeat between threads, for example 1500 from thread 0 and from thread
                // 1. That does no harm, since only the text and the number within one record are
                // compared.
                int code = t * 1000 + i;
                av_application_did_http_open(h, kObj, std::to_string(code).c_str(), 0, code, 0, 0, 0);
            }
        });
    }
    // All threads must be done before the counters are read and before owner closes the context
    // they use.
    for (auto &th : threads)
        th.join();
    // 8 threads times 2000 rounds times 2 sends make 32000 calls.
    EXPECT_EQ(kThreads * kPerThread * 2, tally.calls.load());
    EXPECT_EQ(0, tally.torn.load());
    // Each thread sends 1 to 2000 once, which adds up to 2000 * 2001 / 2 = 2001000. A lost record,
    // or one counted for the wrong thread, changes the sum.
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(int64_t(kPerThread) * (kPerThread + 1) / 2, tally.per_thread[t].load()) << "thread " << t;
}

TEST(ApplicationContext, AllocStoresOpaqueAndClosepClears)
{
    // Only its address is used, so it needs no value.
    int owner;
    AVApplicationContext *h = nullptr;
    ASSERT_EQ(0, av_application_alloc(&h, &owner));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(&owner, h->opaque);
    EXPECT_EQ(nullptr, h->event_callback);
    EXPECT_EQ(0, h->dash_audio_recv_buffer_size);
    EXPECT_EQ(0, h->dash_video_recv_buffer_size);
    // Takes the address of the pointer and sets it to null, which is what makes the second call
    // below harmless.
    av_application_closep(&h);
    EXPECT_EQ(nullptr, h);
    av_application_closep(&h);   // a pointer to NULL: nothing
    av_application_closep(nullptr);
    av_application_close(nullptr);
    // Without a place to store the context, alloc must report an error instead of writing through
    // null.
    EXPECT_EQ(AVERROR(EINVAL), av_application_alloc(nullptr, &owner));
}

// "zuqapplication" carries the context's address in 64 bits: either
// extension of it gives the context back, and on a 32-bit build a value with
// bits above the address's gives none (cut, it would pass for an address).
TEST(ApplicationContext, OptionValueGivesTheContextOnlyWhenItFitsAnAddress)
{
    AVApplicationContext *h = nullptr;
    ASSERT_EQ(0, av_application_alloc(&h, nullptr));
    // The two differ only for a 32-bit address with its top bit set: 0x80001000 becomes
    // 0xffffffff80001000 by sign and 0x0000000080001000 by zero extension. With 64-bit pointers
    // they are the same number.
    const int64_t sign_extended = int64_t(intptr_t(h));
    const int64_t zero_extended = int64_t(uintptr_t(h));
    EXPECT_EQ(h, av_application_from_option(sign_extended));
    EXPECT_EQ(h, av_application_from_option(zero_extended));
    EXPECT_EQ(nullptr, av_application_from_option(0));
    // With 64-bit pointers there are no bits above the address, so the values below can only be
    // told apart on a 32-bit build.
    if (sizeof(void *) < sizeof(int64_t)) {
        // Each value is neither extension of a 32-bit address. The first and third even have the
        // context's address in their low 32 bits, so code that just cut them would return a
        // pointer that looks right. INT32_MIN - 1 lies just below the sign-extended range and
        // would be cut to 0x7fffffff.
        const int64_t wide[] = {
            int64_t(uint64_t(1) << 32) + zero_extended,
            int64_t(INT32_MIN) - 1,
            INT64_MIN + zero_extended,
            INT64_MAX,
        };
        for (int64_t v : wide) {
            SCOPED_TRACE(v);
            EXPECT_EQ(nullptr, av_application_from_option(v));
        }
    }
    av_application_closep(&h);
}

// ---- the tcp did-open control on real sockets ----

struct Fd {
    // Owns one descriptor and closes it on destruction; -1 means that it holds none. It cannot be
    // copied, as two owners would close the same number twice.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A connected loopback pair; client.fd < 0 when the family is unavailable.
struct LoopbackPair {
    Fd listener, client, server;
    int port = 0;

    // Returns early on any failure and leaves client.fd at -1, which is the one thing callers
    // test. Whatever was opened by then is closed by the Fd that holds it.
    explicit LoopbackPair(int family)
    {
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&ss);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*in4);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof(*in6);
        }
        listener.fd = socket(family, SOCK_STREAM, 0);
        // The port in ss is still 0, so bind() takes a free one. getsockname() then writes the
        // real port into ss, which serves as the address to connect to.
        if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 ||
            listen(listener.fd, 1) < 0 || getsockname(listener.fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
            return;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
        // Held in a local until accept() has succeeded too, so that client is set only for a
        // complete pair.
        Fd c(socket(family, SOCK_STREAM, 0));
        if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr *>(&ss), len) < 0)
            return;
        // One thread is enough for both ends: the kernel completes the connection through the
        // backlog before accept() is called.
        server.fd = accept(listener.fd, nullptr, nullptr);
        if (server.fd < 0)
            return;
        client.fd = c.fd;
        // Ownership has moved to client; without this the destructor of c would close the
        // descriptor that client now holds.
        c.fd = -1;
    }
};

// A record as a caller fills it before the control is sent. Its address and port differ from those
// of the loopback sockets, so a test can tell whether they were kept or replaced by the peer's.
AVApplicationTcpEvent caller_record()
{
    AVApplicationTcpEvent ev;
    memset(&ev, 0, sizeof(ev));
    strcpy(ev.ip, "192.0.2.1");
    ev.family = AF_INET;
    ev.port = 8554;
    return ev;
}

// For a connected socket the address in the record must be the real peer's, replacing what the
// caller had put there.
TEST(TcpDidOpen, ConnectedPairsReportThePeer)
{
    struct Case {
        int family;
        const char *ip;
        // family_code is the plain number expected in the record: AF_INET is 2 and, on Linux,
        // AF_INET6 is 10.
        int family_code;
    } cases[] = {{AF_INET, "127.0.0.1", 2}, {AF_INET6, "::1", 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        LoopbackPair pair(c.family);
        if (pair.client.fd < 0) {
            // A machine without IPv6 loopback skips that case, but a missing IPv4 loopback fails
            // the test, as nothing would have been checked.
            if (c.family == AF_INET6)
                continue;  // no IPv6 loopback on this machine
            FAIL() << "no IPv4 loopback connection";
        }
        Recorder rec;
        rec.answer = 7;
        auto h = make_context(&rec);
        AVApplicationTcpEvent ev = caller_record();
        EXPECT_EQ(7, av_application_on_tcp_did_open(h.get(), 0, pair.client.fd, &ev, 1, 12));
        ASSERT_EQ(1u, rec.deliveries.size());
        EXPECT_EQ(AVAPP_CTRL_DID_TCP_OPEN, rec.deliveries[0].code);
        EXPECT_EQ(224u, rec.deliveries[0].size);
        // The sender fills in the caller's record itself and passes it on, with no copy in
        // between.
        EXPECT_EQ(&ev, rec.deliveries[0].data);
        const auto &b = rec.deliveries[0].bytes;
        EXPECT_EQ(0, read_int(b, 0, 4));
        EXPECT_EQ(c.family_code, read_int(b, 4, 4));
        EXPECT_STREQ(c.ip, reinterpret_cast<const char *>(b.data() + 8));
        // pair.port went through ntohs(), so the record must hold the port in host byte order.
        EXPECT_EQ(pair.port, read_int(b, 204, 4));
        EXPECT_EQ(pair.client.fd, read_int(b, 208, 4));
        EXPECT_EQ(1, read_int(b, 212, 4));
        // The duration is an 8-byte field at offset 216, which ends the record at 224.
        EXPECT_EQ(12, read_int(b, 216, 8));
    }
}

// A connect that failed leaves a socket without a peer; the control still
// goes out, with the error and the address the caller tried.
TEST(TcpDidOpen, SocketsWithoutAnIpPeerStillReportWithTheCallersAddress)
{
    // Never connected, so asking it for a peer fails.
    Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(unconnected.fd, 0);

    // A loopback port with nobody listening: the connect is refused.
    Fd refused(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(refused.fd, 0);
    {
        // Binding to port 0 finds a port that was free a moment ago. The probe never listens and
        // is closed before the connect, so the connect has nobody to reach.
        Fd probe(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(in4);
        ASSERT_EQ(0, bind(probe.fd, reinterpret_cast<sockaddr *>(&in4), len));
        ASSERT_EQ(0, getsockname(probe.fd, reinterpret_cast<sockaddr *>(&in4), &len));
        close(probe.fd);
        // Keeps the destructor from closing the same descriptor number a second time.
        probe.fd = -1;
        ASSERT_NE(0, connect(refused.fd, reinterpret_cast<sockaddr *>(&in4), len));
    }

    int unix_pair[2];
    // This socket does have a peer, but not one with an IP address, so the caller's address must
    // survive here as well.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair));
    Fd unix_a(unix_pair[0]), unix_b(unix_pair[1]);

    // The errors are passed in and must come out unchanged, whatever the state of the socket.
    // Descriptor 0 counts as valid and is reported, unlike the negative one in the next test.
    struct Case {
        const char *name;
        int fd;
        int error;
    } cases[] = {
        {"unconnected", unconnected.fd, -1001},
        {"refused", refused.fd, AVERROR(ECONNREFUSED)},
        {"unix peer", unix_a.fd, 0},
        {"not a socket (fd 0)", 0, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        auto h = make_context(&rec);
        AVApplicationTcpEvent ev = caller_record();
        EXPECT_EQ(0, av_application_on_tcp_did_open(h.get(), c.error, c.fd, &ev, 0, 3000));
        ASSERT_EQ(1u, rec.deliveries.size());
        EXPECT_EQ(AVAPP_CTRL_DID_TCP_OPEN, rec.deliveries[0].code);
        // Read from ev and not from the recorded bytes, since the sender writes into the caller's
        // record.
        EXPECT_EQ(c.error, ev.error);
        EXPECT_EQ(c.fd, ev.fd);
        EXPECT_EQ(3000, ev.duration_ms);
        // With no IP peer to report, the address, family and port stay as caller_record() set
        // them.
        EXPECT_STREQ("192.0.2.1", ev.ip);
        EXPECT_EQ(AF_INET, ev.family);
        EXPECT_EQ(8554, ev.port);
    }
}

// A negative descriptor means there is no socket to report, so the control is dropped even though
// it carries an error.
TEST(TcpDidOpen, NegativeFdSendsNothing)
{
    Recorder rec;
    rec.answer = 4;
    auto h = make_context(&rec);
    AVApplicationTcpEvent ev = caller_record();
    // The error -1001 passed here must not reach ev either: the check of the descriptor has to
    // come before the record is filled.
    EXPECT_EQ(0, av_application_on_tcp_did_open(h.get(), -1001, -1, &ev, 0, 5));
    EXPECT_TRUE(rec.deliveries.empty());
    EXPECT_EQ(0, ev.error) << "the caller's record is left alone";
}

}  // namespace
