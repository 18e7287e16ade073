// The live-hook demuxer over a loopback server whose reply breaks off
// mid-stream, with an application that records and answers control
// 0x20005: reopens, the discontinuity mark, retries that need the
// application, and reopened inputs whose streams changed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/registration.h"
#include "libavutil/application.h"
#include "libavutil/error.h"
}

#include "../framework/fw_support.h"
#include "../support/range_http_server.h"
#include "hook_support.h"
#include "io/zuq_protocols.h"
#include "kxtest.h"

using namespace hooktest;

namespace {

constexpr int kDiscontinuity = 0x100;
constexpr const char *kLive = "live.ts";        // video and audio, 20 s
constexpr const char *kOther = "other.m4a";     // audio only

struct Packet {
    int stream;
    int64_t pts;
    int size;
    int flags;
    bool operator==(const Packet &o) const
    {
        return std::tie(stream, pts, size) == std::tie(o.stream, o.pts, o.size);
    }
};

// An interrupt callback that fires after its limit of checks: a bound on
// any loop that would otherwise not end.
struct CheckLimit {
    static int check(void *opaque)
    {
        auto *self = static_cast<CheckLimit *>(opaque);
        return ++self->checks > self->limit ? 1 : 0;
    }
    std::atomic<int> checks{0};
    int limit = 20000;
};

class LiveHook : public FrameworkUrlTest {
protected:
    void SetUp() override
    {
        dir_ = test_dir("io_livehook_");
        std::filesystem::copy_file(kxtest::media("rtsp_h264_aac_20s.ts"), dir_ + "/" + kLive);
        std::filesystem::copy_file(kxtest::media("read_audio_only_aac_3s.m4a"), dir_ + "/" + kOther);
        live_size_ = int64_t(std::filesystem::file_size(dir_ + "/" + kLive));
        server_ = std::make_unique<kxtest::RangeHttpServer>(dir_);
        ASSERT_NE(server_->port(), 0);
    }

    // The probes read the first second at most, far from the cut in the
    // middle: what breaks is the reading, not the probing.
    static void probe_options(AVDictionary **opts)
    {
        av_dict_set(opts, "probesize", "65536", 0);
        av_dict_set(opts, "formatprobesize", "65536", 0);
        av_dict_set(opts, "analyzeduration", "1000000", 0);
    }

    void drop_mid_stream()
    {
        kxtest::RangeHttpServer::Faults faults;
        faults.drop_at = {live_size_ / 2};
        server_->set_faults(faults);
    }

    // Opens "zuqlivehook:" + url with the demuxer forced, the application
    // (may be NULL) and the bounded interrupt.
    int open(fwtest::FormatPtr *out, const std::string &url, const ControlRecorder *app,
             const char *extra_key = nullptr, const char *extra_value = nullptr)
    {
        AVFormatContext *s = avformat_alloc_context();
        s->interrupt_callback = {&CheckLimit::check, &limit_};
        AVDictionary *opts = app ? app_options(*app) : nullptr;
        probe_options(&opts);
        // A live source: http cannot seek it, so each open is one request
        // (no look at its end for the duration).
        av_dict_set(&opts, "seekable", "0", 0);
        if (extra_key)
            av_dict_set(&opts, extra_key, extra_value, 0);
        int ret = avformat_open_input(&s, ("zuqlivehook:" + url).c_str(), &zuqff_zuqlivehook_demuxer, &opts);
        av_dict_free(&opts);
        if (ret == 0)
            out->reset(s);
        return ret;
    }

    // Every packet to the first failure, which lands in *last.
    static std::vector<Packet> read_all(AVFormatContext *s, int *last)
    {
        std::vector<Packet> out;
        fwtest::PacketPtr pkt = fwtest::make_packet();
        int ret = 0;
        for (int i = 0; i < 20000 && (ret = av_read_frame(s, pkt.get())) >= 0; i++) {
            out.push_back({pkt->stream_index, pkt->pts, pkt->size, pkt->flags});
            av_packet_unref(pkt.get());
        }
        *last = ret;
        return out;
    }

    // The packets of the file itself, probed as the hook probes its input.
    std::vector<Packet> direct(const std::string &name)
    {
        AVFormatContext *s = nullptr;
        AVDictionary *opts = nullptr;
        probe_options(&opts);
        EXPECT_EQ(avformat_open_input(&s, (dir_ + "/" + name).c_str(), nullptr, &opts), 0);
        av_dict_free(&opts);
        fwtest::FormatPtr owner(s);
        EXPECT_GE(avformat_find_stream_info(s, nullptr), 0);
        int last = 0;
        return read_all(s, &last);
    }

    std::string dir_;
    int64_t live_size_ = 0;
    std::unique_ptr<kxtest::RangeHttpServer> server_;
    CheckLimit limit_;
};

TEST_F(LiveHook, ABrokenInputIsReopenedAndTheNextPacketMarked)
{
    const std::vector<Packet> file = direct(kLive);
    ASSERT_GT(file.size(), 50u);
    drop_mid_stream();
    ControlRecorder app;
    // Go on after the drop; at the real end, stop.
    app.set_policy([](size_t index, AVApplicationIoControl *ctl) {
        ctl->is_handled = index < 2;
        return 0;
    });

    fwtest::FormatPtr s;
    ASSERT_EQ(open(&s, server_->url(kLive), &app), 0);
    ASSERT_EQ(s->nb_streams, 2u);
    int last = 0;
    std::vector<Packet> got = read_all(s.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF);

    // One mark, on the first packet of the reopened input, which then
    // delivers the whole file again.
    size_t marked = 0, at = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i].flags & kDiscontinuity)
            marked++, at = i;
    ASSERT_EQ(marked, 1u);
    ASSERT_GT(at, 0u);
    EXPECT_EQ(std::vector<Packet>(got.begin() + long(at), got.end()), file);
    // Before it, the file up to the cut in its middle (the packet of each
    // stream under way at the cut comes out short).
    ASSERT_GT(at, file.size() / 3);
    ASSERT_LT(at, file.size() * 2 / 3);
    EXPECT_EQ(std::vector<Packet>(got.begin(), got.begin() + long(at) - 2),
              std::vector<Packet>(file.begin(), file.begin() + long(at) - 2));

    // Asked before each of the two opens, and once more at the end.
    std::vector<Control> controls = app.controls();
    ASSERT_EQ(controls.size(), 3u);
    for (size_t i = 0; i < controls.size(); i++) {
        EXPECT_EQ(controls[i].code, AVAPP_CTRL_WILL_LIVE_OPEN);
        EXPECT_EQ(controls[i].size, sizeof(AVApplicationIoControl));
        EXPECT_EQ(controls[i].url, server_->url(kLive));
        EXPECT_EQ(controls[i].retry_counter, i == 0 ? 0 : 1);
    }
    EXPECT_EQ(server_->requests(), 2);
}

// Without an application nothing asks for a retry: the break is the end.
TEST_F(LiveHook, WithoutAnApplicationTheFirstFailureEndsIt)
{
    const std::vector<Packet> file = direct(kLive);
    drop_mid_stream();
    fwtest::FormatPtr s;
    ASSERT_EQ(open(&s, server_->url(kLive), nullptr), 0);
    int last = 0;
    std::vector<Packet> got = read_all(s.get(), &last);
    EXPECT_LT(last, 0);
    EXPECT_NE(last, AVERROR_EXIT) << "ended by the failure, not by the bound";
    EXPECT_LT(got.size(), file.size()) << "nothing was read again";
    for (const Packet &p : got)
        EXPECT_FALSE(p.flags & kDiscontinuity);
    fwtest::PacketPtr pkt = fwtest::make_packet();
    EXPECT_LT(av_read_frame(s.get(), pkt.get()), 0);
    EXPECT_EQ(server_->requests(), 1);
}

// The header's opens of a URL that does not answer, by what the application
// says; none may end by the bound on interrupt checks.
TEST_F(LiveHook, TheHeaderRetriesOnlyWhileTheApplicationHandlesIt)
{
    const std::string dead = "http://127.0.0.1:1/live.ts";
    struct Case {
        const char *name;
        bool with_app;
        int handled_asks;       // the first asks answered is_handled 1
        int answer;             // the application's answer
        bool empty_url;
        bool rewrite;           // the application names the live URL
        int expected;           // 1: any failure but AVERROR_EXIT
        size_t controls;
    } cases[] = {
        {"no application", false, 0, 0, false, false, 1, 0},
        {"not handled", true, 0, 0, false, false, 1, 2},
        {"two retries", true, 3, 0, false, false, 1, 4},
        {"refused", true, 0, 7, false, false, AVERROR_EXIT, 1},
        {"url emptied", true, 0, 0, true, false, AVERROR_EXIT, 1},
        {"url rewritten", true, 0, 0, false, true, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        limit_.checks = 0;
        ControlRecorder app;
        const std::string live = server_->url(kLive);
        app.set_policy([&](size_t index, AVApplicationIoControl *ctl) {
            ctl->is_handled = int(index) < c.handled_asks;
            if (c.empty_url)
                ctl->url[0] = 0;
            if (c.rewrite)
                snprintf(ctl->url, sizeof(ctl->url), "%s", live.c_str());
            return c.answer;
        });
        fwtest::FormatPtr s;
        int ret = open(&s, dead, c.with_app ? &app : nullptr);
        if (c.expected == 1) {
            EXPECT_LT(ret, 0);
            EXPECT_NE(ret, AVERROR_EXIT);
        } else {
            EXPECT_EQ(ret, c.expected);
        }
        EXPECT_EQ(app.count(), c.controls);
        std::vector<Control> controls = app.controls();
        for (size_t i = 0; i < controls.size(); i++)
            EXPECT_EQ(controls[i].retry_counter, int(i));
    }
}

// A reopened input must show the streams of the first: one that does not
// ends the demuxer instead of feeding packets to the wrong streams.
TEST_F(LiveHook, AReopenedInputWithOtherStreamsEndsIt)
{
    drop_mid_stream();
    ControlRecorder app;
    const std::string other = server_->url(kOther);
    app.set_policy([&](size_t index, AVApplicationIoControl *ctl) {
        ctl->is_handled = 1;
        if (index == 1)
            snprintf(ctl->url, sizeof(ctl->url), "%s", other.c_str());
        return 0;
    });
    fwtest::FormatPtr s;
    ASSERT_EQ(open(&s, server_->url(kLive), &app), 0);
    int last = 0;
    read_all(s.get(), &last);
    EXPECT_EQ(last, AVERROR_INVALIDDATA);
    fwtest::PacketPtr pkt = fwtest::make_packet();
    EXPECT_EQ(av_read_frame(s.get(), pkt.get()), AVERROR_INVALIDDATA);
    EXPECT_EQ(app.count(), 2u) << "no more asks once it ended";
    EXPECT_EQ(s->nb_streams, 2u);
}

// An input of the test's own in the framework's spare "zuqswitch" demuxer
// slot, for "kxagain:" URLs: one data stream, whose reads answer EAGAIN
// (nothing now, ask again) a given number of times, then give one packet,
// then end. The time of each read is kept.
class AgainInput {
public:
    explicit AgainInput(int agains) : guard_(fwtest::find_demuxer("zuqswitch"))
    {
        current_ = this;
        agains_ = agains;
        AVInputFormat fmt{};
        fmt.name = "kxtest_again";
        fmt.long_name = "an input that asks to be read again";
        fmt.flags = AVFMT_NOFILE;
        fmt.read_probe = [](const AVProbeData *p) {
            return p->filename && !strncmp(p->filename, "kxagain:", 8) ? AVPROBE_SCORE_MAX : 0;
        };
        fmt.read_header = [](AVFormatContext *s) {
            AVStream *st = avformat_new_stream(s, nullptr);
            if (!st)
                return AVERROR(ENOMEM);
            st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
            st->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
            return 0;
        };
        fmt.read_packet = [](AVFormatContext *, AVPacket *pkt) {
            AgainInput *in = current_;
            std::lock_guard<std::mutex> lock(in->mutex_);
            in->reads_.push_back(std::chrono::steady_clock::now());
            if (in->reads_.size() <= size_t(in->agains_))
                return AVERROR(EAGAIN);
            if (in->reads_.size() > size_t(in->agains_) + 1)
                return AVERROR_EOF;
            int ret = av_new_packet(pkt, 16);
            if (ret < 0)
                return ret;
            memset(pkt->data, 7, 16);
            return 0;
        };
        EXPECT_EQ(zuqav_register_zuqswitch_demuxer(&fmt, sizeof(fmt)), 0);
    }
    ~AgainInput() { current_ = nullptr; }

    std::vector<std::chrono::steady_clock::time_point> reads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

private:
    static AgainInput *current_;
    int agains_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> reads_;
    fwtest::RecordGuard<AVInputFormat> guard_;
};
AgainInput *AgainInput::current_ = nullptr;

// An input that has nothing now is asked again after a pause, not in a
// loop that spins; what it then gives comes through.
TEST_F(LiveHook, AnInputThatSaysAgainIsAskedAgainAfterAPause)
{
    constexpr int kAgains = 4;
    AgainInput input(kAgains);
    fwtest::FormatPtr s;
    ASSERT_EQ(open(&s, "kxagain:live", nullptr), 0);
    fwtest::PacketPtr pkt = fwtest::make_packet();
    ASSERT_EQ(av_read_frame(s.get(), pkt.get()), 0);
    EXPECT_EQ(pkt->size, 16);
    const auto reads = input.reads();
    ASSERT_EQ(reads.size(), size_t(kAgains) + 1);
    // A lower bound, which load only lengthens: the pause is 10 ms.
    for (size_t i = 1; i < reads.size(); i++)
        EXPECT_GE(reads[i] - reads[i - 1], std::chrono::milliseconds(5)) << "read " << i;
}

// The application's address travels as a 64-bit option; on a 32-bit build
// a value that no address of that width has names no application (a cut
// would turn it into the address in its low half, here a live one).
TEST_F(LiveHook, AnApplicationOptionWiderThanAnAddressNamesNoApplication)
{
    if (sizeof(void *) == 8)
        GTEST_SKIP() << "every 64-bit value is an address of this build's width";
    AgainInput input(0);
    ControlRecorder app;
    const int64_t wide = int64_t(uint64_t(1) << 32 | uint32_t(uintptr_t(app.option())));
    fwtest::FormatPtr s;
    AVFormatContext *ctx = avformat_alloc_context();
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "zuqapplication", wide, 0);
    int ret = avformat_open_input(&ctx, "zuqlivehook:kxagain:live", &zuqff_zuqlivehook_demuxer, &opts);
    av_dict_free(&opts);
    ASSERT_EQ(ret, 0);
    s.reset(ctx);
    EXPECT_EQ(app.count(), 0u) << "the option's low half was taken as the application";
}

TEST_F(LiveHook, RecordProbeAndRtmpTimeout)
{
    EXPECT_STREQ(zuqff_zuqlivehook_demuxer.name, "zuqlivehook");
    EXPECT_STREQ(zuqff_zuqlivehook_demuxer.long_name, "Live Hook Controller");
    EXPECT_EQ(zuqff_zuqlivehook_demuxer.flags, 0x201);
    EXPECT_EQ(zuqff_zuqlivehook_demuxer.read_header, nullptr);
    AVProbeData live = {const_cast<char *>("zuqlivehook:http://127.0.0.1/x.ts"), nullptr, 0, nullptr};
    AVProbeData other = {const_cast<char *>("http://127.0.0.1/zuqlivehook:x.ts"), nullptr, 0, nullptr};
    EXPECT_EQ(zuqff_zuqlivehook_demuxer.read_probe(&live), AVPROBE_SCORE_MAX);
    EXPECT_EQ(zuqff_zuqlivehook_demuxer.read_probe(&other), 0);

    // rtmp's "timeout" is its listen wait: it goes. rtsp keeps its own.
    for (const char *url : {"RTMP://127.0.0.1:1/live", "rtsp://127.0.0.1:1/live"}) {
        SCOPED_TRACE(url);
        fwtest::AvLogCapture log;
        fwtest::FormatPtr s;
        EXPECT_LT(open(&s, url, nullptr, "timeout", "1000000"), 0);
        EXPECT_EQ(log.count("remove 'timeout' option for rtmp.\n", AV_LOG_WARNING), url[1] == 'T' ? 1u : 0u);
    }
}

}  // namespace
