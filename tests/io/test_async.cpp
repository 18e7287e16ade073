// The read-ahead protocol over a scripted inner source: in-ring seeks and
// handed-over seeks, short reads, errors and the end, close during a stalled
// read or seek, and the events it sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/zuqav_register.h"
#include "kxtest.h"
#include "io_support.h"

using namespace iotest;

namespace {

constexpr int kCapacity = 131072;   // the default of either capacity
constexpr int kChunk = 4096;

struct UrlCloser {
    void operator()(URLContext *h) const { ffurl_closep(&h); }
};
using UrlPtr = std::unique_ptr<URLContext, UrlCloser>;

class Async : public ::testing::Test {
protected:
    void SetUp() override { zuqav_register_all(); }

    // Opens "async:" over the scripted source, reporting to events_.
    UrlPtr open(Inner &, AVDictionary *extra = nullptr)
    {
        AVDictionary *opts = nullptr;
        av_dict_copy(&opts, extra, 0);
        av_dict_set_int(&opts, "zuqapplication", events_.option(), 0);
        URLContext *h = nullptr;
        int ret = open_async(&h, opts);
        av_dict_free(&opts);
        EXPECT_EQ(ret, 0);
        return UrlPtr(h);
    }

    // Opens "async:" over the scripted source, without events, with an
    // interrupt callback that fires once *flag is set.
    static UrlPtr open_interruptible(std::atomic<int> *flag)
    {
        AVIOInterruptCB cb = {[](void *p) { return static_cast<std::atomic<int> *>(p)->load(); }, flag};
        std::string url = std::string("async:") + Inner::url();
        URLContext *h = nullptr;
        EXPECT_EQ(ffurl_open_whitelist(&h, url.c_str(), AVIO_FLAG_READ, &cb, nullptr, nullptr, nullptr, nullptr), 0);
        return UrlPtr(h);
    }

    // Waits until the ring holds exactly these figures.
    bool wait_ring(int64_t behind, int64_t ahead)
    {
        return events_.wait_for([&](const EventRecorder::Event &e) {
            if (e.code != AVAPP_EVENT_ASYNC_STATISTIC)
                return false;
            AVApplicationAsyncStatistic s = EventRecorder::statistic(e);
            return s.buf_backwards == behind && s.buf_forwards == ahead;
        });
    }

    EventRecorder events_;
};

TEST_F(Async, TheReplacementServesTheInnerBytes)
{
    InnerScript script;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->prot->name, "async");
    EXPECT_STREQ((*static_cast<const AVClass **>(h->priv_data))->class_name, "Async");
    EXPECT_EQ(ffurl_size(h.get()), script.size);
    EXPECT_EQ(inner.application(), events_.option()) << "the inner reports to the same context";
    std::vector<uint8_t> buf(300000);
    ASSERT_EQ(read_exactly(h.get(), buf.data(), int(buf.size())), int(buf.size()));
    EXPECT_TRUE(matches_source(buf.data(), int(buf.size()), 0));
}

// One seek after 150000 bytes were read and the ring has filled (131072
// behind the reader, min(131072, rest) ahead); then the next 4 KiB.
struct SeekCase {
    const char *name;
    int64_t size;
    bool hide_size;
    int64_t pos;                // relative to kRead when whence is SEEK_CUR
    int whence;
    int64_t result;
    int inner_seeks;
    int64_t next;               // where the next 4 KiB come from
};

constexpr int64_t kRead = 150000;
constexpr int64_t kBig = 1 << 20;
constexpr int64_t kRingEnd = kRead + kCapacity;   // the last byte ahead + 1

const SeekCase kSeekCases[] = {
    {"ForwardsBy200000BeyondTheRingDiscards", kBig, false, kRingEnd + 200000, SEEK_SET, kRingEnd + 200000, 0,
     kRingEnd + 200000},
    {"ForwardsBy300000BeyondTheRingGoesInner", kBig, false, kRingEnd + 300000, SEEK_SET, kRingEnd + 300000, 1,
     kRingEnd + 300000},
    {"ForwardsInsideTheRing", kBig, false, 1000, SEEK_CUR, kRead + 1000, 0, kRead + 1000},
    {"BackwardsByExactlyTheBytesBehind", kBig, false, kRead - kCapacity, SEEK_SET, kRead - kCapacity, 0,
     kRead - kCapacity},
    {"BackwardsByOneByteMoreGoesInner", kBig, false, kRead - kCapacity - 1, SEEK_SET, kRead - kCapacity - 1, 1,
     kRead - kCapacity - 1},
    {"ToTheCurrentPosition", kBig, false, 0, SEEK_CUR, kRead, 0, kRead},
    {"UnknownSizeOutsideTheRing", kBig, true, kRingEnd + 300000, SEEK_SET, AVERROR(EINVAL), 0, kRead},
    {"UnknownSizeInsideTheRing", kBig, true, 20000, SEEK_SET, 20000, 0, 20000},
    {"BeyondAKnownSize", kBig, false, kBig + 300000, SEEK_SET, AVERROR(EINVAL), 0, kRead},
    {"ToTheKnownEndGoesInner", kBig, false, kBig, SEEK_SET, kBig, 1, -1},
    {"Negative", kBig, false, -kRead - 1, SEEK_CUR, AVERROR(EINVAL), 0, kRead},
    // The input ends inside the margin: the seek fails with the end, and
    // reading goes on where it was, from the ring...
    {"DiscardMeetsTheEndInsideTheRing", 200000, false, 210000, SEEK_SET, AVERROR_EOF, 0, kRead},
    // ...or, when the discarded bytes have left the ring, through the inner.
    {"DiscardMeetsTheEndBeyondTheRing", 400000, false, 401072, SEEK_SET, AVERROR_EOF, 1, kRead},
};

class AsyncSeek : public Async, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(AsyncSeek, LandsWhereAskedWithTheExpectedInnerSeeks)
{
    const SeekCase &c = GetParam();
    InnerScript script;
    script.size = c.size;
    script.hide_size = c.hide_size;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);

    std::vector<uint8_t> buf(kRead);
    ASSERT_EQ(read_exactly(h.get(), buf.data(), int(kRead)), int(kRead));
    ASSERT_TRUE(wait_ring(kCapacity, std::min<int64_t>(kCapacity, c.size - kRead)));
    int seeks_before = inner.seeks();

    EXPECT_EQ(ffurl_seek(h.get(), c.pos, c.whence), c.result);
    EXPECT_EQ(inner.seeks() - seeks_before, c.inner_seeks);

    uint8_t next[kChunk];
    if (c.next >= 0) {
        ASSERT_EQ(read_exactly(h.get(), next, kChunk), kChunk);
        EXPECT_TRUE(matches_source(next, kChunk, c.next));
    } else {
        EXPECT_EQ(ffurl_read(h.get(), next, kChunk), AVERROR_EOF);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AsyncSeek, ::testing::ValuesIn(kSeekCases),
                         [](const ::testing::TestParamInfo<SeekCase> &info) { return std::string(info.param.name); });

TEST_F(Async, AnUnknownWhenceIsRefused)
{
    InnerScript script;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);
    EXPECT_EQ(ffurl_seek(h.get(), 0, SEEK_END), AVERROR(EINVAL));
    EXPECT_EQ(ffurl_seek(h.get(), 0, 7), AVERROR(EINVAL));
}

TEST_F(Async, AReadReturnsWhatIsBufferedAtOnce)
{
    InnerScript script;
    script.stall_at = 10;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);
    uint8_t buf[100];
    ASSERT_EQ(ffurl_read(h.get(), buf, sizeof(buf)), 10);
    EXPECT_TRUE(matches_source(buf, 10, 0));
}

// Reads the whole source in odd-sized reads: the bytes, then the end code,
// and never a read of 0.
struct EndCase {
    const char *name;
    int64_t size;
    int64_t fail_at;
    int end_code;
};

class AsyncEnd : public Async, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AsyncEnd, EveryByteThenTheStoredEnd)
{
    const EndCase &c = GetParam();
    InnerScript script;
    script.size = c.size;
    script.fail_at = c.fail_at;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);

    std::vector<uint8_t> got;
    uint8_t buf[1000];
    int last = 0;
    for (int i = 0; i < 10000; i++) {
        last = ffurl_read(h.get(), buf, sizeof(buf));
        ASSERT_NE(last, 0) << "a read of 0 at " << got.size();
        if (last < 0)
            break;
        got.insert(got.end(), buf, buf + last);
    }
    int64_t expected = c.fail_at >= 0 ? c.fail_at : c.size;
    ASSERT_EQ(int64_t(got.size()), expected);
    EXPECT_TRUE(matches_source(got.data(), int(got.size()), 0));
    EXPECT_EQ(last, c.end_code);
    EXPECT_EQ(ffurl_read(h.get(), buf, sizeof(buf)), c.end_code) << "the end stays";
}

INSTANTIATE_TEST_SUITE_P(Table, AsyncEnd,
                         ::testing::Values(EndCase{"CleanEnd", 100003, -1, AVERROR_EOF},
                                           EndCase{"FailureAtByteN", 1 << 20, 100003, AVERROR(EIO)},
                                           EndCase{"FailureAtTheFirstByte", 1 << 20, 0, AVERROR(EIO)}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

TEST_F(Async, AHandedSeekClearsAnEarlierEnd)
{
    InnerScript script;
    script.size = 50000;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);
    std::vector<uint8_t> buf(50000);
    ASSERT_EQ(read_exactly(h.get(), buf.data(), 50000), 50000);
    uint8_t one[16];
    ASSERT_EQ(ffurl_read(h.get(), one, sizeof(one)), AVERROR_EOF);
    // 0 lies inside the ring (50000 behind), so this one needs no inner seek.
    ASSERT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), 0);
    ASSERT_EQ(read_exactly(h.get(), buf.data(), 50000), 50000);
    EXPECT_TRUE(matches_source(buf.data(), 50000, 0));
    EXPECT_EQ(inner.seeks(), 0);
}

TEST_F(Async, CloseEndsAStalledInnerRead)
{
    InnerScript script;
    script.stall_at = 0;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);
    ASSERT_TRUE(inner.wait_stalling());
    auto start = std::chrono::steady_clock::now();
    h.reset();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(inner.stall_interrupted());
    // The stalled read would otherwise give up only after 30 s.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// A seek beyond the ring goes to the filler, which makes the inner seek
// with the lock held; here it stalls. The player stops: its interrupt ends
// the stalled inner seek and the reader's wait, and the close that follows
// joins the filler at once, not when the inner protocol gives up.
TEST_F(Async, CloseAfterAStalledInnerSeekEndsAtOnce)
{
    InnerScript script;
    script.size = 4 << 20;
    script.stall_seek_at = 2 << 20;
    Inner inner(script);
    std::atomic<int> interrupt{0};
    UrlPtr h = open_interruptible(&interrupt);
    ASSERT_TRUE(h);
    std::vector<uint8_t> buf(kChunk);
    ASSERT_EQ(read_exactly(h.get(), buf.data(), kChunk), kChunk);
    std::thread stop([&] {
        if (inner.wait_stalling())
            interrupt.store(1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ffurl_seek(h.get(), 3 << 20, SEEK_SET), AVERROR_EXIT);
    stop.join();
    h.reset();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(inner.stall_interrupted());
    // The stalled seek would otherwise give up only after 30 s.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Async, TheCallersInterruptEndsAWaitingRead)
{
    InnerScript script;
    script.stall_at = 0;
    Inner inner(script);
    std::atomic<int> interrupt{0};
    UrlPtr h = open_interruptible(&interrupt);
    ASSERT_TRUE(h);
    ASSERT_TRUE(inner.wait_stalling());
    interrupt.store(1);
    uint8_t buf[16];
    EXPECT_EQ(ffurl_read(h.get(), buf, sizeof(buf)), AVERROR_EXIT);
    // The filler's stalled read sees the same interrupt.
    EXPECT_TRUE(kxtest::wait_until([&] { return inner.stall_interrupted(); }, std::chrono::seconds(10)));
}

TEST_F(Async, StatisticsStayWithinTheCapacity)
{
    InnerScript script;
    script.size = 2 << 20;
    Inner inner(script);
    UrlPtr h = open(inner);
    ASSERT_TRUE(h);
    std::vector<uint8_t> buf(kChunk * 7);
    // Reads, in-ring seeks both ways and a handed seek, up to the end.
    for (int round = 0; round < 400; round++) {
        int n = read_exactly(h.get(), buf.data(), int(buf.size()));
        if (n == AVERROR_EOF)
            break;
        ASSERT_GT(n, 0);
        if (round == 10) {
            ASSERT_GE(ffurl_seek(h.get(), -50000, SEEK_CUR), 0);
        }
        if (round == 20) {
            ASSERT_GE(ffurl_seek(h.get(), 100000, SEEK_CUR), 0);
        }
        if (round == 30) {
            ASSERT_EQ(ffurl_seek(h.get(), 10, SEEK_SET), 10);
        }
    }
    h.reset();

    size_t statistics = 0;
    for (const auto &e : events_.events()) {
        if (e.code != AVAPP_EVENT_ASYNC_STATISTIC)
            continue;
        statistics++;
        ASSERT_EQ(e.size, 32u);
        AVApplicationAsyncStatistic s = EventRecorder::statistic(e);
        EXPECT_EQ(s.size, 32);
        EXPECT_EQ(s.buf_capacity, 2 * kCapacity);
        EXPECT_GE(s.buf_backwards, 0);
        EXPECT_GE(s.buf_forwards, 0);
        EXPECT_LE(s.buf_backwards, kCapacity);
        EXPECT_LE(s.buf_backwards + s.buf_forwards, s.buf_capacity);
    }
    EXPECT_GT(statistics, 0u);
}

TEST_F(Async, TheFirstSpeedSampleAfterASeekIsNotContinuous)
{
    // A ring larger than the source, so the filler never waits for room;
    // it reads continuously up to the stall at 2 MiB.
    InnerScript script;
    script.size = 3 << 20;
    script.stall_at = (2 << 20) - 8192;
    script.read_delay_us = 20;      // a sample of 1 MiB lasts at least 5 ms
    Inner inner(script);
    AVDictionary *extra = nullptr;
    av_dict_set_int(&extra, "async-forwards-capacity", 4 << 20, 0);
    UrlPtr h = open(inner, extra);
    av_dict_free(&extra);
    ASSERT_TRUE(h);

    auto is_speed = [](const EventRecorder::Event &e) { return e.code == AVAPP_EVENT_ASYNC_READ_SPEED; };
    ASSERT_TRUE(events_.wait_for(is_speed));
    std::vector<uint8_t> buf(200000);
    ASSERT_EQ(read_exactly(h.get(), buf.data(), int(buf.size())), int(buf.size()));

    std::atomic<size_t> mark{0};
    inner.on_seek([&] { mark.store(events_.count()); });
    inner.release_stall();
    ASSERT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), 0);   // behind the ring: handed to the filler
    ASSERT_EQ(inner.seeks(), 1);

    auto speeds_after_mark = [&](const std::vector<EventRecorder::Event> &all) {
        std::vector<AVApplicationAsyncReadSpeed> out;
        for (size_t i = mark.load(); i < all.size(); i++)
            if (is_speed(all[i]))
                out.push_back(EventRecorder::speed(all[i]));
        return out;
    };
    ASSERT_TRUE(events_.wait_all([&](const std::vector<EventRecorder::Event> &all) {
        return speeds_after_mark(all).size() >= 2;
    }));

    std::vector<AVApplicationAsyncReadSpeed> all;
    for (const auto &e : events_.events())
        if (is_speed(e))
            all.push_back(EventRecorder::speed(e));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].size, 24);
    EXPECT_EQ(all[0].is_continuous, 1);
    EXPECT_GT(all[0].io_bytes, 1 << 20);
    EXPECT_GE(all[0].elapsed_ms, 1);

    std::vector<AVApplicationAsyncReadSpeed> after = speeds_after_mark(events_.events());
    EXPECT_EQ(after[0].is_continuous, 0) << "the sample holding the seek";
    EXPECT_EQ(after[1].is_continuous, 1) << "the next sample starts afresh";
}

}  // namespace
