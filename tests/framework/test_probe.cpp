// Stream probing: the shortened probe on "nb-streams", the frame-rate
// shortcut on "skip-calc-frame-rate", av_try_read_frame, the codec contexts
// made from stream parameters, and av_try_find_stream_info with its fast
// path and its fallbacks. Each short path is checked against the full probe
// of a fresh open of the same input.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavutil/adler32.h"
#include "libavutil/channel_layout.h"
#include "libavutil/time.h"
}

#include "fw_support.h"
#include "kxtest.h"

using namespace fwtest;
using namespace std::chrono_literals;

namespace {

const char kMp4Name[] = "mov,mp4,m4a,3gp,3g2,mj2";

FormatPtr open_file(const std::string &path, AVDictionary *options = nullptr)
{
    AVFormatContext *ic = nullptr;
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options, 0);
    const int ret = avformat_open_input(&ic, path.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    EXPECT_EQ(ret, 0) << path;
    return FormatPtr(ret == 0 ? ic : nullptr);
}

const char *meta(const AVFormatContext *ic, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(ic->metadata, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? e->value : nullptr;
}

// ---- packets as the player reads them ----

struct PacketRecord {
    int stream;
    int64_t pts;
    int64_t dts;
    int size;
    int flags;
    uint32_t checksum;
    bool operator==(const PacketRecord &o) const
    {
        return stream == o.stream && pts == o.pts && dts == o.dts && size == o.size && flags == o.flags &&
               checksum == o.checksum;
    }
};

std::ostream &operator<<(std::ostream &os, const PacketRecord &p)
{
    return os << "{stream " << p.stream << " pts " << p.pts << " dts " << p.dts << " size " << p.size << " flags "
              << p.flags << " sum " << p.checksum << "}";
}

std::vector<PacketRecord> read_all(AVFormatContext *ic)
{
    std::vector<PacketRecord> out;
    PacketPtr pkt = make_packet();
    for (int i = 0; i < 100000 && av_read_frame(ic, pkt.get()) >= 0; i++) {
        out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size, pkt->flags,
                       static_cast<uint32_t>(av_adler32_update(1, pkt->data, pkt->size))});
        av_packet_unref(pkt.get());
    }
    return out;
}

// The input read on a fresh open, after a full probe or none.
std::vector<PacketRecord> reference_packets(const std::string &path, bool probe)
{
    FormatPtr ic = open_file(path);
    if (!ic)
        return {};
    if (probe) {
        EXPECT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
    }
    return read_all(ic.get());
}

void expect_same_packets(const std::vector<PacketRecord> &got, const std::vector<PacketRecord> &want)
{
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << "packet " << i;
}

// Packets the probe left for av_read_frame, and their bytes.
size_t buffered_packets(AVFormatContext *ic, int64_t *bytes = nullptr)
{
    size_t n = 0;
    int64_t sum = 0;
    for (const PacketListEntry *e = ffformatcontext(ic)->packet_buffer.head; e; e = e->next) {
        n++;
        sum += e->pkt.size;
    }
    if (bytes)
        *bytes = sum;
    return n;
}

// ---- "nb-streams" ----

// The shortened probe hands the player exactly the packets that reading
// without a probe gives: nothing is parsed or timestamped twice. For MP4,
// whose timestamps come from its index, those are also the packets after the
// full probe. In MPEG-TS the AAC parser times the later frames of a PES from
// the sample rate, which only a decoder finds, and this probe opens none.
TEST(ShortenedProbe, PacketsEqualThoseWithoutProbe)
{
    struct Case {
        const char *file;
        bool same_as_full_probe;
    } cases[] = {{"probe_h264_aac_2s.ts", false}, {"probe_h264_aac_2s.mp4", true}};
    for (const Case &c : cases) {
        const char *file = c.file;
        SCOPED_TRACE(file);
        const std::string path = kxtest::media(file);
        const std::vector<PacketRecord> want = reference_packets(path, true);
        const std::vector<PacketRecord> raw = reference_packets(path, false);

        FormatPtr ic = open_file(path);
        ASSERT_TRUE(ic);
        av_dict_set(&ic->metadata, "nb-streams", "2", 0);
        AvLogCapture log;
        EXPECT_EQ(avformat_find_stream_info(ic.get(), nullptr), 2);
        EXPECT_EQ(log.count("probe pass\n", AV_LOG_INFO), 1u);
        EXPECT_STREQ(meta(ic.get(), "nb-streams"), "0");
        EXPECT_NE(ic->start_time, AV_NOPTS_VALUE);
        EXPECT_GT(buffered_packets(ic.get()), 0u);
        const std::vector<PacketRecord> got = read_all(ic.get());
        expect_same_packets(got, raw);
        if (c.same_as_full_probe) {
            expect_same_packets(got, want);
        }
    }
}

// "3" on two streams reads up to probesize and keeps the key; "0" and "abc"
// leave the probe to the full one, which decodes (the audio sample format is
// known only from a decoder).
TEST(ShortenedProbe, KeyValues)
{
    const std::string path = kxtest::media("probe_h264_aac_2s.ts");
    {
        FormatPtr ic = open_file(path);
        ASSERT_TRUE(ic);
        ic->probesize = 20000;
        av_dict_set(&ic->metadata, "nb-streams", "3", 0);
        AvLogCapture log;
        EXPECT_EQ(avformat_find_stream_info(ic.get(), nullptr), 2);
        EXPECT_EQ(log.count("probe fail\n", AV_LOG_INFO), 1u);
        EXPECT_EQ(log.count("probe pass\n", AV_LOG_INFO), 0u);
        EXPECT_STREQ(meta(ic.get(), "nb-streams"), "3");
        int64_t bytes = 0;
        buffered_packets(ic.get(), &bytes);
        EXPECT_GE(bytes, 20000);
        const PacketListEntry *last = ffformatcontext(ic.get())->packet_buffer.tail;
        ASSERT_NE(last, nullptr);
        EXPECT_LT(bytes - last->pkt.size, 20000);
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                EXPECT_EQ(ic->streams[i]->codecpar->format, AV_SAMPLE_FMT_NONE);
            }
    }
    for (const char *value : {"0", "abc", "-2"}) {
        SCOPED_TRACE(value);
        FormatPtr ic = open_file(path);
        ASSERT_TRUE(ic);
        av_dict_set(&ic->metadata, "nb-streams", value, 0);
        AvLogCapture log;
        EXPECT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
        EXPECT_EQ(log.count_containing("probe pass"), 0u);
        EXPECT_EQ(log.count_containing("probe fail"), 0u);
        EXPECT_STREQ(meta(ic.get(), "nb-streams"), value);
        bool audio_decoded = false;
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                audio_decoded = ic->streams[i]->codecpar->format != AV_SAMPLE_FMT_NONE;
        EXPECT_TRUE(audio_decoded);
    }
}

// ---- a demuxer of the test's own, in a registration placeholder ----

// What the test demuxer does; one case at a time.
struct FakeInput {
    AVRational avg_frame_rate{0, 1};
    int64_t frame_step_ms = 50;          // dts step of the packets, time base 1/1000
    int packets = 100;                   // then EOF
    bool eagain = false;                 // reads answer AVERROR(EAGAIN), then EOF
    int eagain_cap = 1000;               // EOF after this many: a reader that
                                         // ignores the interrupt still ends
    int64_t duration_ms = 4000;
    std::atomic<int> reads{0};
    int sent = 0;
};
FakeInput *g_input = nullptr;

int fake_read_header(AVFormatContext *s)
{
    AVStream *st = avformat_new_stream(s, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    st->codecpar->width = 16;
    st->codecpar->height = 16;
    st->codecpar->format = AV_PIX_FMT_GRAY8;
    st->avg_frame_rate = g_input->avg_frame_rate;
    st->duration = g_input->duration_ms;
    st->start_time = 0;
    avpriv_set_pts_info(st, 64, 1, 1000);
    return 0;
}

int fake_read_header_with_options(AVFormatContext *s, AVDictionary **)
{
    return fake_read_header(s);
}

int fake_read_packet(AVFormatContext *, AVPacket *pkt)
{
    g_input->reads++;
    if (g_input->eagain)
        return g_input->reads <= g_input->eagain_cap ? AVERROR(EAGAIN) : AVERROR_EOF;
    if (g_input->sent >= g_input->packets)
        return AVERROR_EOF;
    int ret = av_new_packet(pkt, 16 * 16);
    if (ret < 0)
        return ret;
    memset(pkt->data, g_input->sent & 0xff, pkt->size);
    pkt->pts = pkt->dts = g_input->sent * g_input->frame_step_ms;
    pkt->flags = AV_PKT_FLAG_KEY;
    g_input->sent++;
    return 0;
}

// Puts the test demuxer into a placeholder of the list for the test's
// length, named name.
class FakeDemuxer {
public:
    FakeDemuxer(const char *slot_name, const char *name, bool with_options)
        : slot_(find_demuxer(slot_name)), guard_(slot_)
    {
        g_input = &input;
        AVInputFormat fmt;
        memset(&fmt, 0, sizeof(fmt));
        fmt.name = name;
        fmt.long_name = "probe test input";
        fmt.flags = AVFMT_NOFILE;
        if (with_options)
            fmt.read_header_with_options = fake_read_header_with_options;
        else
            fmt.read_header = fake_read_header;
        fmt.read_packet = fake_read_packet;
        int ret = -1;
        if (!strcmp(slot_name, "zuqswitch"))
            ret = zuqav_register_zuqswitch_demuxer(&fmt, sizeof(fmt));
        else if (!strcmp(slot_name, "zuqlivehook"))
            ret = zuqav_register_zuqlivehook_demuxer(&fmt, sizeof(fmt));
        EXPECT_EQ(ret, 0);
    }
    ~FakeDemuxer() { g_input = nullptr; }

    FormatPtr open(const AVIOInterruptCB *cb = nullptr)
    {
        AVFormatContext *ic = avformat_alloc_context();
        if (cb)
            ic->interrupt_callback = *cb;
        const int ret = avformat_open_input(&ic, "fake", slot_, nullptr);
        EXPECT_EQ(ret, 0);
        return FormatPtr(ret == 0 ? ic : nullptr);
    }

    FakeInput input;

private:
    AVInputFormat *slot_;
    RecordGuard<AVInputFormat> guard_;
};

// An interrupt callback that asks to stop once its deadline has passed.
// Interrupts 100 ms after the first read it sees once armed: the span is
// the reader's own, however late a busy machine lets it start.
struct Deadline {
    const std::atomic<int> *reads = nullptr;
    bool armed = false;
    int64_t at_us = -1;
    void arm() { armed = true, at_us = -1; }
    static int callback(void *opaque)
    {
        Deadline *d = static_cast<Deadline *>(opaque);
        if (!d->armed)
            return 0;
        if (d->at_us < 0) {
            if (d->reads->load() == 0)
                return 0;
            d->at_us = av_gettime_relative() + 100000;
        }
        return av_gettime_relative() >= d->at_us;
    }
};

// An input that only ever answers EAGAIN ends the shortened probe and a
// blocking av_try_read_frame at the interrupt callback, and they wait
// between reads instead of spinning.
TEST(ShortenedProbe, EagainInputEndsAtTheInterrupt)
{
    FakeDemuxer demuxer("zuqswitch", "zuqswitch", false);
    demuxer.input.eagain = true;
    Deadline deadline;
    deadline.reads = &demuxer.input.reads;
    const AVIOInterruptCB cb = {Deadline::callback, &deadline};
    FormatPtr ic = demuxer.open(&cb);
    ASSERT_TRUE(ic);

    // 100 ms at one read each few milliseconds: well under 100 reads.
    demuxer.input.reads = 0;
    deadline.arm();
    av_dict_set(&ic->metadata, "nb-streams", "1", 0);
    EXPECT_EQ(avformat_find_stream_info(ic.get(), nullptr), AVERROR_EXIT);
    EXPECT_STREQ(meta(ic.get(), "nb-streams"), "0");
    EXPECT_GT(demuxer.input.reads.load(), 0);
    EXPECT_LT(demuxer.input.reads.load(), 100);

    int nb_packets = 0;
    demuxer.input.reads = 0;
    deadline.arm();
    EXPECT_EQ(av_try_read_frame(ic.get(), &nb_packets, nullptr, 1), AVERROR_EXIT);
    EXPECT_GT(demuxer.input.reads.load(), 0);
    EXPECT_LT(demuxer.input.reads.load(), 100);
    EXPECT_EQ(nb_packets, 0);

    // Not blocking: one read, EAGAIN at once, nothing counted.
    demuxer.input.reads = 0;
    deadline.armed = false;
    EXPECT_EQ(av_try_read_frame(ic.get(), &nb_packets, nullptr, 0), AVERROR(EAGAIN));
    EXPECT_EQ(demuxer.input.reads.load(), 1);
    EXPECT_EQ(nb_packets, 0);
    EXPECT_EQ(buffered_packets(ic.get()), 0u);
}

// av_try_read_frame keeps each packet for av_read_frame, counts it and
// gives its dts in microseconds; the end of the input comes back unchanged.
TEST(TryReadFrame, KeepsCountsAndTimesPackets)
{
    FakeDemuxer demuxer("zuqswitch", "zuqswitch", false);
    demuxer.input.packets = 3;
    demuxer.input.frame_step_ms = 40;
    FormatPtr ic = demuxer.open();
    ASSERT_TRUE(ic);
    int nb_packets = 0;
    int64_t ts = -1;
    for (int64_t want : {0, 40000, 80000}) {
        ASSERT_EQ(av_try_read_frame(ic.get(), &nb_packets, &ts, 1), 0);
        EXPECT_EQ(ts, want);
    }
    EXPECT_EQ(nb_packets, 3);
    EXPECT_EQ(av_try_read_frame(ic.get(), &nb_packets, &ts, 1), AVERROR_EOF);
    EXPECT_EQ(nb_packets, 3);
    EXPECT_EQ(buffered_packets(ic.get()), 3u);
    const std::vector<PacketRecord> got = read_all(ic.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].dts, 80);
}

// A stalled network input: the server sends the start of a stream and then
// nothing. Raising the interrupt callback ends the shortened probe and a
// blocking av_try_read_frame.
class StallingServer {
public:
    explicit StallingServer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) < 0 || listen(fd_, 4) < 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
            ADD_FAILURE() << "no loopback socket";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingServer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Waits until a connection has been given all the bytes.
    bool wait_sent(int connections)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, 10s, [&] { return sent_ >= connections; });
    }

private:
    void serve()
    {
        std::vector<int> clients;
        for (int i = 0; i < 4; i++) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                break;
            clients.push_back(c);
            size_t off = 0;
            while (off < bytes_.size()) {
                const ssize_t n = send(c, bytes_.data() + off, bytes_.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            sent_++;
            cond_.notify_all();
            if (done_)
                break;
        }
        // Stall: keep the connections open, send nothing, until the end.
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, 60s, [&] { return done_; });
        for (int c : clients)
            close(c);
    }

    std::vector<uint8_t> bytes_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int sent_ = 0;
    bool done_ = false;
};

std::vector<uint8_t> file_head(const std::string &path, size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > n)
        bytes.resize(n);
    return bytes;
}

struct Flag {
    std::atomic<bool> raised{false};
    static int callback(void *opaque) { return static_cast<Flag *>(opaque)->raised.load(); }
};

FormatPtr open_stalled(const std::string &url, Flag *flag)
{
    AVFormatContext *ic = avformat_alloc_context();
    ic->interrupt_callback = {Flag::callback, flag};
    const int ret = avformat_open_input(&ic, url.c_str(), av_find_input_format("mpegts"), nullptr);
    EXPECT_EQ(ret, 0);
    return FormatPtr(ret == 0 ? ic : nullptr);
}

// How long call takes to return once flag is raised; the call runs on its
// own thread and gets a bounded time to end.
template <typename Call>
std::chrono::milliseconds time_to_stop(Flag *flag, Call call, int *result)
{
    std::future<int> done = std::async(std::launch::async, call);
    // Give the call the bytes already sent; it then waits for more.
    done.wait_for(100ms);
    const auto raised = std::chrono::steady_clock::now();
    flag->raised = true;
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end at the interrupt";
        std::abort();  // the thread would outlive the context
    }
    *result = done.get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - raised);
}

TEST(ShortenedProbe, StalledServerStopsAtTheInterrupt)
{
    StallingServer server(file_head(kxtest::media("probe_h264_aac_2s.ts"), 188 * 200));
    {
        Flag flag;
        FormatPtr ic = open_stalled(server.url(), &flag);
        ASSERT_TRUE(ic);
        ASSERT_TRUE(server.wait_sent(1));
        av_dict_set(&ic->metadata, "nb-streams", "3", 0);
        int result = 0;
        const auto took = time_to_stop(
            &flag, [&] { return avformat_find_stream_info(ic.get(), nullptr); }, &result);
        EXPECT_EQ(result, AVERROR_EXIT);
        EXPECT_LT(took, 2000ms) << "the probe took " << took.count() << " ms to stop";
    }
    {
        Flag flag;
        FormatPtr ic = open_stalled(server.url(), &flag);
        ASSERT_TRUE(ic);
        ASSERT_TRUE(server.wait_sent(2));
        int nb_packets = 0;
        int result = 0;
        const auto took = time_to_stop(
            &flag,
            [&] {
                int ret = 0;
                for (int i = 0; i < 100000 && (ret = av_try_read_frame(ic.get(), &nb_packets, nullptr, 1)) == 0; i++) {
                }
                return ret;
            },
            &result);
        EXPECT_EQ(result, AVERROR_EXIT);
        EXPECT_GT(nb_packets, 0);
        EXPECT_LT(took, 2000ms) << "the read took " << took.count() << " ms to stop";
    }
}

// ---- "skip-calc-frame-rate" ----

// The test input announces an average rate; its packets come at 20 per
// second. With the shortcut the average becomes the real rate at once, the
// probe ends after the first packet; without it the rate is measured.
TEST(FrameRateShortcut, AverageRateTable)
{
    struct Case {
        const char *key;   // nullptr: not set
        AVRational avg;
        bool taken;
    } cases[] = {
        {"1", {25, 1}, true},
        {"1", {120, 1}, true},
        {"1", {121, 1}, false},
        {"1", {1, 2}, false},
        {"1", {0, 1}, false},
        {"0", {25, 1}, false},
        {nullptr, {25, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key ? c.key : "(unset)") + " " + std::to_string(c.avg.num) + "/" +
                     std::to_string(c.avg.den));
        FakeDemuxer demuxer("zuqswitch", "zuqswitch", false);
        demuxer.input.avg_frame_rate = c.avg;
        FormatPtr ic = demuxer.open();
        ASSERT_TRUE(ic);
        if (c.key)
            av_dict_set(&ic->metadata, "skip-calc-frame-rate", c.key, 0);
        EXPECT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
        const AVRational r = ic->streams[0]->r_frame_rate;
        if (c.taken) {
            EXPECT_EQ(av_cmp_q(r, c.avg), 0) << r.num << "/" << r.den;
            EXPECT_LE(buffered_packets(ic.get()), 2u);
        } else {
            EXPECT_EQ(av_cmp_q(r, AVRational{20, 1}), 0) << r.num << "/" << r.den;
            EXPECT_GT(buffered_packets(ic.get()), 2u);
        }
    }
}

// ---- codec contexts from stream parameters ----

struct CodecContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct ParametersFree {
    void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;

ParametersPtr parameters(AVMediaType type, AVCodecID id, const std::vector<uint8_t> &extradata)
{
    ParametersPtr par(avcodec_parameters_alloc());
    par->codec_type = type;
    par->codec_id = id;
    if (!extradata.empty()) {
        par->extradata = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(par->extradata, extradata.data(), extradata.size());
        par->extradata_size = static_cast<int>(extradata.size());
    }
    return par;
}

// Writes an H.264 NAL unit bit by bit, with emulation prevention.
class NalWriter {
public:
    explicit NalWriter(uint8_t header) { bytes_.push_back(header); }
    void bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bit((value >> i) & 1);
    }
    void ue(uint32_t v)
    {
        const uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        bits(0, len);
        bits(x, len + 1);
    }
    void se(int32_t v) { ue(v <= 0 ? static_cast<uint32_t>(-2 * v) : static_cast<uint32_t>(2 * v - 1)); }
    std::vector<uint8_t> finish()
    {
        bit(1);
        while (nbits_)
            bit(0);
        std::vector<uint8_t> out;
        int zeros = 0;
        for (uint8_t b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b ? 0 : zeros + 1;
        }
        return out;
    }

private:
    void bit(int b)
    {
        cur_ = static_cast<uint8_t>((cur_ << 1) | b);
        if (++nbits_ == 8) {
            bytes_.push_back(cur_);
            cur_ = 0;
            nbits_ = 0;
        }
    }
    std::vector<uint8_t> bytes_;
    uint8_t cur_ = 0;
    int nbits_ = 0;
};

// A baseline SPS of 160x120 (128 coded rows, 8 cropped) without VUI, and
// its PPS, in an avcC record.
std::vector<uint8_t> avcc_without_vui()
{
    NalWriter sps(0x67);
    sps.bits(66, 8);    // profile_idc
    sps.bits(0xc0, 8);  // constraint flags
    sps.bits(30, 8);    // level_idc
    sps.ue(0);          // sps id
    sps.ue(0);          // log2_max_frame_num - 4
    sps.ue(2);          // poc type
    sps.ue(1);          // reference frames
    sps.bits(0, 1);     // gaps
    sps.ue(9);          // width in macroblocks - 1
    sps.ue(7);          // height in map units - 1
    sps.bits(1, 1);     // frame_mbs_only
    sps.bits(1, 1);     // direct_8x8_inference
    sps.bits(1, 1);     // frame cropping
    sps.ue(0);
    sps.ue(0);
    sps.ue(0);
    sps.ue(4);          // bottom: 4 x 2 rows
    sps.bits(0, 1);     // no VUI
    NalWriter pps(0x68);
    pps.ue(0);
    pps.ue(0);
    pps.bits(0, 1);
    pps.bits(0, 1);
    pps.ue(0);
    pps.ue(0);
    pps.ue(0);
    pps.bits(0, 1);
    pps.bits(0, 2);
    pps.se(0);
    pps.se(0);
    pps.se(0);
    pps.bits(1, 1);
    pps.bits(0, 1);
    pps.bits(0, 1);
    const std::vector<uint8_t> s = sps.finish(), p = pps.finish();
    std::vector<uint8_t> out = {1, 66, 0xc0, 30, 0xff, 0xe1, static_cast<uint8_t>(s.size() >> 8),
                                static_cast<uint8_t>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(p.size() >> 8));
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DecoderFromCodecpar, H264WithoutTiming)
{
    const std::vector<uint8_t> avcc = avcc_without_vui();
    ParametersPtr par = parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, avcc);
    AvLogCapture log;
    CodecContextPtr avctx(create_video_decoder_from_codecpar(par.get()));
    ASSERT_TRUE(avctx);
    EXPECT_EQ(log.count("timing_info_present_flag not set , use default timing\n", AV_LOG_ERROR), 1u);
    EXPECT_EQ(log.count("width = 160, height = 120\n", AV_LOG_DEBUG), 1u);
    EXPECT_EQ(avctx->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(avctx->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(avctx->width, 160);
    EXPECT_EQ(avctx->height, 120);
    EXPECT_EQ(avctx->profile, 66);
    EXPECT_EQ(avctx->level, 30);
    EXPECT_EQ(avctx->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(avctx->framerate.num, 0);
    EXPECT_EQ(avctx->ticks_per_frame, 1);
    EXPECT_FALSE(avcodec_is_open(avctx.get()));
    // A private copy with its zero padding.
    ASSERT_EQ(avctx->extradata_size, static_cast<int>(avcc.size()));
    EXPECT_NE(avctx->extradata, par->extradata);
    EXPECT_EQ(0, memcmp(avctx->extradata, avcc.data(), avcc.size()));
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(avctx->extradata[avcc.size() + i], 0) << i;
}

std::string unsupported(const char *function, AVCodecID id)
{
    return std::string(function) + ": unsupport codec id = " + std::to_string(id) + "\n";
}

std::string unsupported_audio(AVCodecID id)
{
    return unsupported("create_audio_decoder_from_codecpar", id);
}

// Parameters neither function can describe: NULL, with the line that says
// why where there is one.
TEST(DecoderFromCodecpar, Refusals)
{
    struct Case {
        const char *what;
        AVMediaType type;
        AVCodecID id;
        std::vector<uint8_t> extradata;
        std::string line;  // logged at error level, or empty
    } cases[] = {
        {"6 bytes", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 66, 0, 30, 0xff, 0xe1}, "Wrong video extradata length\n"},
        {"7 bytes that do not parse", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 66, 0, 30, 0xff, 0xe1, 0}, ""},
        {"HEVC garbage", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
        {"no video extradata", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {}, ""},
        {"MPEG-4 part 2", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, {0, 0, 1, 0xb0, 1, 0, 0, 1},
         unsupported("create_video_decoder_from_codecpar", AV_CODEC_ID_MPEG4)},
        {"1 byte", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x12}, "Wrong audio extradata length\n"},
        {"channels in a PCE", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x12, 0x00},
         "create_audio_decoder_from_codecpar: channel configuration in a PCE\n"},
        {"Opus", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS,
         {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xbb, 0, 0, 0, 0, 0},
         unsupported_audio(AV_CODEC_ID_OPUS)},
        {"AC-3", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3, {0x12, 0x10}, unsupported_audio(AV_CODEC_ID_AC3)},
        {"no audio extradata", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ParametersPtr par = parameters(c.type, c.id, c.extradata);
        AvLogCapture log;
        AVCodecContext *avctx = c.type == AVMEDIA_TYPE_VIDEO ? create_video_decoder_from_codecpar(par.get())
                                                             : create_audio_decoder_from_codecpar(par.get());
        EXPECT_EQ(avctx, nullptr);
        avcodec_free_context(&avctx);
        if (!c.line.empty()) {
            EXPECT_EQ(log.count(c.line, AV_LOG_ERROR), 1u);
        }
    }
    EXPECT_EQ(create_video_decoder_from_codecpar(nullptr), nullptr);
    EXPECT_EQ(create_audio_decoder_from_codecpar(nullptr), nullptr);
}

TEST(DecoderFromCodecpar, AacConfigTable)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> config;
        int sample_rate;
        int channels;
        int frame_size;
    } cases[] = {
        {"LC 44100 stereo", {0x12, 0x10}, 44100, 2, 1024},
        {"LC 960-sample frames", {0x12, 0x14}, 44100, 2, 960},
        {"explicit SBR 24000 -> 48000", {0x2b, 0x11, 0x88}, 24000, 2, 2048},
        {"LC 48000 mono", {0x11, 0x88}, 48000, 1, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ParametersPtr par = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, c.config);
        AvLogCapture log;
        CodecContextPtr avctx(create_audio_decoder_from_codecpar(par.get()));
        ASSERT_TRUE(avctx);
        EXPECT_EQ(log.count("sample_rate = " + std::to_string(c.sample_rate) + ", channels = " +
                                std::to_string(c.channels) + "\n",
                            AV_LOG_DEBUG),
                  1u);
        EXPECT_EQ(avctx->codec_type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(avctx->sample_rate, c.sample_rate);
        EXPECT_EQ(avctx->ch_layout.nb_channels, c.channels);
        AVChannelLayout want{};
        av_channel_layout_default(&want, c.channels);
        EXPECT_EQ(av_channel_layout_compare(&avctx->ch_layout, &want), 0);
        EXPECT_EQ(avctx->frame_size, c.frame_size);
        EXPECT_EQ(avctx->sample_fmt, AV_SAMPLE_FMT_FLTP);
        EXPECT_EQ(avctx->bits_per_coded_sample, 16);
        EXPECT_EQ(av_cmp_q(avctx->time_base, AVRational{1, c.sample_rate}), 0);
        EXPECT_EQ(avctx->extradata_size, static_cast<int>(c.config.size()));
        EXPECT_FALSE(avcodec_is_open(avctx.get()));
    }
}

// ---- av_try_find_stream_info ----

void expect_same_parameters(const AVFormatContext *got, const AVFormatContext *want)
{
    ASSERT_EQ(got->nb_streams, want->nb_streams);
    for (unsigned i = 0; i < got->nb_streams; i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const AVStream *gs = got->streams[i], *ws = want->streams[i];
        const AVCodecParameters *g = gs->codecpar, *w = ws->codecpar;
        EXPECT_EQ(g->codec_type, w->codec_type);
        EXPECT_EQ(g->codec_id, w->codec_id);
        EXPECT_EQ(g->codec_tag, w->codec_tag);
        EXPECT_EQ(g->format, w->format);
        EXPECT_EQ(g->profile, w->profile);
        EXPECT_EQ(g->level, w->level);
        EXPECT_EQ(g->bit_rate, w->bit_rate);
        EXPECT_EQ(g->extradata_size, w->extradata_size);
        if (g->codec_type == AVMEDIA_TYPE_VIDEO) {
            EXPECT_EQ(g->width, w->width);
            EXPECT_EQ(g->height, w->height);
            EXPECT_EQ(av_cmp_q(g->sample_aspect_ratio, w->sample_aspect_ratio), 0);
            EXPECT_EQ(av_cmp_q(gs->r_frame_rate, ws->r_frame_rate), 0)
                << gs->r_frame_rate.num << "/" << gs->r_frame_rate.den;
            EXPECT_EQ(av_cmp_q(gs->avg_frame_rate, ws->avg_frame_rate), 0);
            EXPECT_EQ(g->color_range, w->color_range);
            EXPECT_EQ(g->color_primaries, w->color_primaries);
            EXPECT_EQ(g->color_trc, w->color_trc);
            EXPECT_EQ(g->color_space, w->color_space);
        } else {
            EXPECT_EQ(g->sample_rate, w->sample_rate);
            EXPECT_EQ(av_channel_layout_compare(&g->ch_layout, &w->ch_layout), 0);
            EXPECT_EQ(g->frame_size, w->frame_size);
        }
    }
    EXPECT_EQ(got->duration, want->duration);
}

// Which inputs the fast path describes, with the same parameters as the
// full probe and the same packets afterwards, and which go to the full
// probe, with the line that says why.
TEST(TryFindStreamInfo, FastPathTable)
{
    struct Case {
        const char *file;
        bool fast;
        std::vector<std::string> lines;  // substrings logged
    } cases[] = {
        {"probe_h264_aac_2s.mp4", true, {}},
        {"probe_h264_10bit_1s.mp4", true, {}},
        {"probe_hevc_10bit_aac_1s.mp4", true, {}},
        {"probe_h264_aac_2s.flv", true,
         {"av_try_find_stream_info: use missing_streams = ", "av_try_find_stream_info: probe streams done , nb_streams = 2"}},
        {"probe_six_streams_1s.mp4", false, {}},
        {"probe_mov_text_2s.mp4", false,
         {"av_try_find_stream_info: stream 1 ignore unsupported type 3!\n", "av_try_find_stream_info: stream 1 avctx fail!\n"}},
        {"probe_h264_opus_2s.mp4", false,
         {unsupported_audio(AV_CODEC_ID_OPUS), "av_try_find_stream_info: stream 1 avctx fail!\n"}},
        {"probe_h264_aac_2s.ts", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kxtest::media(c.file);
        FormatPtr full = open_file(path);
        FormatPtr fast = open_file(path);
        ASSERT_TRUE(full && fast);
        ASSERT_GE(avformat_find_stream_info(full.get(), nullptr), 0);
        const size_t probe_packets = buffered_packets(full.get());

        AvLogCapture log;
        const int ret = av_try_find_stream_info(fast.get(), nullptr);
        EXPECT_EQ(log.count_containing("avctx fail") + log.count_containing("extradata fail") > 0, !c.fast && !c.lines.empty());
        for (const std::string &line : c.lines)
            EXPECT_EQ(log.count_containing(line), 1u) << line;
        if (c.fast) {
            EXPECT_EQ(ret, 0);
            // MP4 needs no packet; FLV only those that made its streams.
            const size_t read = buffered_packets(fast.get());
            if (!strcmp(fast->iformat->name, kMp4Name)) {
                EXPECT_EQ(read, 0u);
            }
            EXPECT_LT(read, probe_packets);
        } else {
            EXPECT_GE(ret, 0);
            EXPECT_EQ(buffered_packets(fast.get()), probe_packets);
        }
        expect_same_parameters(fast.get(), full.get());
        // FLV streams get their start times from the packets read, and the
        // fast path reads only until the streams exist.
        if (strcmp(fast->iformat->name, "flv")) {
            EXPECT_EQ(fast->start_time, full->start_time);
        } else {
            EXPECT_NE(fast->start_time, AV_NOPTS_VALUE);
        }
        expect_same_packets(read_all(fast.get()), read_all(full.get()));
    }
}

// The FLV tags of a file: the 13 bytes of header and first tag size, then
// each tag with its trailing size.
struct FlvFile {
    std::string head;
    std::vector<std::string> tags;
};

FlvFile split_flv(const std::string &bytes)
{
    FlvFile f;
    if (bytes.size() < 13)
        return f;
    f.head = bytes.substr(0, 13);
    for (size_t at = 13; at + 11 <= bytes.size();) {
        const auto b = [&](size_t i) { return size_t(uint8_t(bytes[at + i])); };
        const size_t whole = 11 + (b(1) << 16 | b(2) << 8 | b(3)) + 4;
        if (at + whole > bytes.size())
            break;
        f.tags.push_back(bytes.substr(at, whole));
        at += whole;
    }
    return f;
}

size_t count_packets(const std::string &path)
{
    FormatPtr ic = open_file(path);
    if (!ic)
        return 0;
    PacketPtr pkt = make_packet();
    size_t n = 0;
    for (int i = 0; i < 1000 && av_read_frame(ic.get(), pkt.get()) >= 0; i++, n++)
        av_packet_unref(pkt.get());
    return n;
}

// An FLV whose header announces sound that never comes: the fast path waits
// for the missing stream through at most 40 packets, then probes in full.
// The file cut to 39 packets ends first; cut to 40 it meets the limit.
TEST(TryFindStreamInfo, FlvMissingStreamGivesUpAfterFortyPackets)
{
    std::ifstream in(kxtest::media("probe_h264_only_2s.flv"), std::ios::binary);
    const FlvFile flv = split_flv(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ASSERT_EQ(flv.head.substr(0, 3), "FLV");
    std::string head = flv.head;
    head[4] = 0x05;  // audio and video
    const std::string dir = kxtest::scratch_dir("fw_probe_flv_limit");
    // The shortest cuts that give 39 and 40 packets.
    std::map<size_t, std::string> cut;
    for (size_t k = 1; k <= flv.tags.size() && cut.size() < 2; k++) {
        const std::string path = dir + "/cut_" + std::to_string(k) + ".flv";
        std::string body = head;
        for (size_t i = 0; i < k; i++)
            body += flv.tags[i];
        std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
        const size_t n = count_packets(path);
        if ((n == 39 || n == 40) && !cut.count(n))
            cut[n] = path;
    }
    ASSERT_EQ(cut.size(), 2u) << "the fixture has fewer than 40 packets";

    const struct {
        size_t packets;
        const char *line;
        const char *not_line;
    } cases[] = {
        {39, "av_try_find_stream_info: av_try_read_frame fail!\n", "nb_packets fail"},
        {40, "av_try_find_stream_info: nb_packets fail!\n", "av_try_read_frame fail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.packets) + " packets");
        FormatPtr ic = open_file(cut[c.packets]);
        ASSERT_TRUE(ic);
        AvLogCapture log;
        EXPECT_GE(av_try_find_stream_info(ic.get(), nullptr), 0);
        EXPECT_EQ(log.count_containing("av_try_find_stream_info: use missing_streams = "), 1u);
        EXPECT_EQ(log.count(c.line, AV_LOG_ERROR), 1u);
        EXPECT_EQ(log.count_containing(c.not_line), 0u);
        EXPECT_EQ(log.count_containing("probe streams done"), 0u);
        // The full probe goes on with the one stream there is.
        ASSERT_EQ(ic->nb_streams, 1u);
        EXPECT_EQ(ic->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
    }
}

// Demuxers that describe their own streams skip the probe; the timings
// come from their streams and no packet is read.
TEST(TryFindStreamInfo, SelfDescribingDemuxersSkip)
{
    for (const char *name : {"concat", "dash", "zuqdash", "zuqlivehook"}) {
        SCOPED_TRACE(name);
        FakeDemuxer demuxer("zuqlivehook", name, true);
        FormatPtr ic = demuxer.open();
        ASSERT_TRUE(ic);
        AvLogCapture log;
        EXPECT_EQ(av_try_find_stream_info(ic.get(), nullptr), 0);
        EXPECT_EQ(log.count("av_try_find_stream_info: skip\n", AV_LOG_INFO), 1u);
        EXPECT_EQ(demuxer.input.reads.load(), 0);
        EXPECT_EQ(ic->duration, 4000000);
        EXPECT_EQ(ic->start_time, 0);
    }
    // Another name, or the same names without the option-taking header
    // reader, go to the full probe, which reads.
    struct Case {
        const char *name;
        bool with_options;
    } others[] = {{"zuqother", true}, {"concat", false}, {"zuqlivehook", false}};
    for (const Case &c : others) {
        SCOPED_TRACE(std::string(c.name) + (c.with_options ? " with options" : ""));
        FakeDemuxer demuxer("zuqlivehook", c.name, c.with_options);
        FormatPtr ic = demuxer.open();
        ASSERT_TRUE(ic);
        AvLogCapture log;
        EXPECT_GE(av_try_find_stream_info(ic.get(), nullptr), 0);
        EXPECT_EQ(log.count_containing("skip"), 0u);
        EXPECT_GT(demuxer.input.reads.load(), 0);
    }
}

}  // namespace
