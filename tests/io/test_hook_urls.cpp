// URL rules of the hook, segment and long-URL protocols: which URL each
// opens, the URLs they refuse, the segment number and the application's
// answer, "zuqtcphook:" against a loopback server and as http's lower
// protocol.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/avio.h"
#include "libavformat/url.h"
#include "libavutil/adler32.h"
#include "libavutil/error.h"
#include "libavutil/opt.h"
}

#include "../framework/fw_support.h"
#include "../support/range_http_server.h"
#include "hook_support.h"
#include "io/zuqav_register.h"
#include "kxtest.h"

using namespace hooktest;

namespace {

// Serves a 20000-byte pattern file from a scratch directory over a loopback HTTP server. The tests
// open it through one hook protocol or a chain of them and compare what they read with content_. A
// ControlRecorder stands in for the application: it notes each question it is asked and answers by
// a policy, so a test can tell which URL was asked about, in what order, and whether the server
// was reached at all.
class HookUrls : public FrameworkUrlTest {
protected:
    void SetUp() override
    {
        dir_ = test_dir("io_hook_urls_");
        content_ = write_pattern_file(dir_, "data.bin", 20000);
        // A short or failed write stops the test here; otherwise later comparisons would run
        // against the wrong content.
        ASSERT_EQ(content_.size(), 20000u);
        server_ = std::make_unique<kxtest::RangeHttpServer>(dir_);
        ASSERT_NE(server_->port(), 0);
    }
    std::string url(const std::string &name = "data.bin") const { return server_->url(name); }
    // For the tcp URLs, which need the bare address without a scheme or file name.
    std::string host_port() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    std::string dir_;
    std::string content_;
    std::unique_ptr<kxtest::RangeHttpServer> server_;
};

// "http://127.0.0.1:1/" followed by as many characters as make length.
std::string dead_url_of_length(size_t length, const std::string &head = "http://127.0.0.1:1/")
{
    std::string u = head;
    // length must be at least the size of head: the subtraction is unsigned, and a smaller length
    // would wrap round to a huge count.
    u.append(length - u.size(), 'a');
    return u;
}

// The URL the http hook asks about (and would open) for each remainder; an
// application that refuses every open keeps the network out of it.
TEST_F(HookUrls, HttpHookOpensTheRemainderWithItsScheme)
{
    struct Case {
        std::string remainder;
        std::string asked;  // "" when refused before asking
        int result;
    };
    // The limit applies to the URL after its scheme is added. A full URL passes at 4095 characters
    // and fails at 4096. One starting with "//" gains the five characters of "http:", so 4090
    // becomes 4095 and passes, while 4091 becomes 4096 and is refused before the application is
    // asked.
    const Case cases[] = {
        {"http://127.0.0.1:1/a.bin", "http://127.0.0.1:1/a.bin", AVERROR_EXIT},
        {"//127.0.0.1:1/a.bin", "http://127.0.0.1:1/a.bin", AVERROR_EXIT},
        {"https://127.0.0.1:1/a.bin", "https://127.0.0.1:1/a.bin", AVERROR_EXIT},
        {dead_url_of_length(4095), dead_url_of_length(4095), AVERROR_EXIT},
        {dead_url_of_length(4096), "", AVERROR(EINVAL)},
        {dead_url_of_length(4090, "//127.0.0.1:1/"), "http:" + dead_url_of_length(4090, "//127.0.0.1:1/"),
         AVERROR_EXIT},
        {dead_url_of_length(4091, "//127.0.0.1:1/"), "", AVERROR(EINVAL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remainder.substr(0, 40) + " (" + std::to_string(c.remainder.size()) + ")");
        ControlRecorder app;
        // Any non-zero answer refuses the open, so the accepted cases end in AVERROR_EXIT and not
        // in a connection error.
        app.set_policy([](size_t, AVApplicationIoControl *) { return 1; });
        fwtest::DictPtr opts(app_options(app));
        // Declared after the recorder and the options, so the handle is closed before either of
        // them is destroyed.
        UrlPtr h;
        EXPECT_EQ(open_url(&h, "zuqhttphook:" + c.remainder, opts.get()), c.result);
        std::vector<Control> controls = app.controls();
        if (c.asked.empty()) {
            EXPECT_TRUE(controls.empty());
        } else {
            ASSERT_EQ(controls.size(), 1u);
            EXPECT_EQ(controls[0].url, c.asked);
            EXPECT_EQ(controls[0].retry_counter, 0);
        }
    }
}

// The application's answer at the open: its URL is the one opened; one that
// does not fit the record is refused, not cut.
TEST_F(HookUrls, HttpHookOpensTheUrlTheApplicationAnswers)
{
    const std::string good = url();
    struct Case {
        const char *name;
        ControlRecorder::Policy policy;
        int result;
    };
    // The three ways to answer have different results: a usable URL is opened, one that fills the
    // record is an invalid argument, and an empty one counts as the application calling the open
    // off.
    const Case cases[] = {
        {"rewritten",
         [&](size_t, AVApplicationIoControl *ctl) {
             snprintf(ctl->url, sizeof(ctl->url), "%s", good.c_str());
             return 0;
         },
         0},
        {"too long",
         [](size_t, AVApplicationIoControl *ctl) {
             // Fills the whole array and leaves no terminating zero, so the hook has to find the
             // end of the record by its size.
             memset(ctl->url, 'a', sizeof(ctl->url));
             return 0;
         },
         AVERROR(EINVAL)},
        {"emptied",
         [](size_t, AVApplicationIoControl *ctl) {
             ctl->url[0] = 0;
             return 0;
         },
         AVERROR_EXIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's count runs on across the cases, so each one compares with the count at its
        // start.
        int before = server_->requests();
        ControlRecorder app;
        app.set_policy(c.policy);
        // The index given as an option has to come back in the control record, which is checked
        // below.
        fwtest::DictPtr opts(app_options(app, "zuqinject-segment-index", 3));
        fwtest::AvLogCapture log;
        UrlPtr h;
        // The requested URL points at port 1 and not at the test server, so a successful read of
        // content_ shows that the answered URL was opened in its place.
        ASSERT_EQ(open_url(&h, "zuqhttphook:http://127.0.0.1:1/elsewhere.bin", opts.get()), c.result);
        ASSERT_EQ(app.count(), 1u);
        EXPECT_EQ(app.controls()[0].segment_index, 3);
        if (c.result == 0) {
            EXPECT_EQ(log.count("zuqhttphook " + good + " (changed)\n", AV_LOG_INFO), 1u);
            int last = 0;
            EXPECT_TRUE(read_to_end(h.get(), 4096, &last) == content_);
            // Exactly one more request: asking the application must not cost an extra connection.
            EXPECT_EQ(server_->requests(), before + 1);
        } else {
            // A refused answer must not reach the server.
            EXPECT_EQ(server_->requests(), before);
        }
    }
}

// "zuqsegment:" + n asks for segment n and opens the answer, here a hook URL
// that learns the segment number from the options and asks about it too.
TEST_F(HookUrls, SegmentAsksForItsNumberAndOpensTheAnswer)
{
    // The answer is itself a hook URL, so one open passes through two protocols and produces two
    // questions.
    const std::string answer = "zuqhttphook:" + url();
    struct Case {
        std::string remainder;
        int index;      // the segment asked for; -1: nothing asked
        int result;
        int answer = 0;
        bool empty_answer = false;
    };
    // The number follows C's prefixes: "0x10" is 16 and "010" is octal 8. A negative, empty or too
    // large number fails before anything is asked, and 4096 digits fail on length with a different
    // error. "5" is refused by a non-zero answer and "6" by an emptied URL, both after the one
    // question.
    const Case cases[] = {
        {"0x10", 16, 0},
        {"010", 8, 0},
        {"7", 7, 0},
        {"-1", -1, AVERROR_EXTERNAL},
        {"", -1, AVERROR_EXTERNAL},
        {"99999999999", -1, AVERROR_EXTERNAL},
        {std::string(4096, '1'), -1, AVERROR(EINVAL)},
        {"5", 5, AVERROR_EXIT, 1},
        {"6", 6, AVERROR_EXIT, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remainder.substr(0, 20));
        ControlRecorder app;
        // The first control is the segment's; the hook's follows.
        app.set_policy([&](size_t i, AVApplicationIoControl *ctl) {
            // The second question comes from the http hook; returning 0 without touching the
            // record lets its URL stand.
            if (i > 0)
                return 0;
            if (c.empty_answer)
                ctl->url[0] = 0;
            else
                snprintf(ctl->url, sizeof(ctl->url), "%s", answer.c_str());
            return c.answer;
        });
        fwtest::DictPtr opts(app_options(app));
        UrlPtr h;
        ASSERT_EQ(open_url(&h, "zuqsegment:" + c.remainder, opts.get()), c.result);
        std::vector<Control> controls = app.controls();
        if (c.index < 0) {
            EXPECT_TRUE(controls.empty());
            continue;
        }
        ASSERT_GE(controls.size(), 1u);
        EXPECT_EQ(controls[0].code, AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN);
        EXPECT_EQ(controls[0].size, sizeof(AVApplicationIoControl));
        EXPECT_EQ(controls[0].segment_index, c.index);
        // The application sees the remainder as it was written, such as "0x10", beside the parsed
        // number.
        EXPECT_EQ(controls[0].url, c.remainder);
        if (c.result != 0) {
            // After a refusal the inner hook must never have been opened, so its question is
            // missing.
            EXPECT_EQ(controls.size(), 1u);
            continue;
        }
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[1].code, AVAPP_CTRL_WILL_HTTP_OPEN);
        EXPECT_EQ(controls[1].segment_index, c.index) << "the hook learnt the segment";
        EXPECT_EQ(controls[1].url, url());
        int last = 0;
        EXPECT_TRUE(read_to_end(h.get(), 4096, &last) == content_);
        // AVSEEK_SIZE asks for the size without moving, and the answer has to come up through both
        // protocols.
        EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(content_.size()));
    }
}

// Without an application nobody names the segment: the number is never
// taken for a file name, even when such a file exists.
TEST_F(HookUrls, SegmentWithoutApplicationFails)
{
    // The file makes the test meaningful: with "16" present in the working directory, falling back
    // to a file name would succeed.
    ASSERT_EQ(write_pattern_file(dir_, "16", 100).size(), 100u);
    std::filesystem::path cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    UrlPtr h;
    int ret = open_url(&h, "zuqsegment:16");
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked. The result is kept in ret for that reason.
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(ret, AVERROR_EXTERNAL);
}

TEST_F(HookUrls, LongUrlOpensItsOption)
{
    struct Case {
        const char *name;
        const char *value;  // nullptr: no option
        int result;
    };
    const std::string good = url();
    const Case cases[] = {
        {"no option", nullptr, AVERROR_EXTERNAL},
        {"empty option", "", AVERROR_EXTERNAL},
        {"http", good.c_str(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays null in the "no option" case, which keeps a missing option apart from one that is
        // present but empty.
        AVDictionary *raw = nullptr;
        if (c.value)
            av_dict_set(&raw, "zuqlongurl-url", c.value, 0);
        fwtest::DictPtr opts(raw);
        UrlPtr h;
        ASSERT_EQ(open_url(&h, "zuqlongurl:", opts.get()), c.result);
        if (c.result)
            continue;
        EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(content_.size()));
        // From 15000 the remaining 5000 bytes must match, which shows that the seek reached the
        // inner protocol and not only the returned position.
        EXPECT_EQ(ffurl_seek(h.get(), 15000, SEEK_SET), 15000);
        int last = 0;
        EXPECT_TRUE(read_to_end(h.get(), 4096, &last) == content_.substr(15000));
        EXPECT_EQ(last, AVERROR_EOF);
    }
}

// A media file under a 3000-character path demuxes the same through
// "zuqlongurl:" as opened directly.
TEST_F(HookUrls, LongUrlAndDirectLongPathDemuxTheSame)
{
    std::string file = kxtest::media("e2e_h264_aac_2s.mp4");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    std::string dir = std::filesystem::path(file).parent_path().string();
    std::string long_path = dir + "/";
    // Each "./" adds two characters without changing which file is meant. The file name has 19, so
    // the loop ends once the prefix reaches 2981 or 2982, making a path of 3000 or 3001
    // characters, unless the directory is already longer.
    while (long_path.size() < 3000 - std::string("e2e_h264_aac_2s.mp4").size())
        long_path += "./";
    long_path += "e2e_h264_aac_2s.mp4";
    ASSERT_GE(long_path.size(), 2999u);

    // Takes over the dictionary: avformat_open_input leaves the entries it did not use in it, and
    // the rest is freed here, so the caller must not use its own pointer again.
    auto packets = [](const char *target, AVDictionary *opts) {
        std::vector<std::string> lines;
        AVFormatContext *raw = nullptr;
        int ret = avformat_open_input(&raw, target, nullptr, &opts);
        av_dict_free(&opts);
        EXPECT_EQ(ret, 0);
        if (ret < 0)
            return lines;
        fwtest::FormatPtr fmt(raw);
        fwtest::PacketPtr pkt = fwtest::make_packet();
        // The bound ends the loop even if a demuxer never reports the end.
        for (int i = 0; i < 100000 && av_read_frame(fmt.get(), pkt.get()) >= 0; i++) {
            // One line per packet with stream, timestamp and a checksum of the data, so that a
            // difference in order, timing or content shows when the lists are compared.
            lines.push_back(std::to_string(pkt->stream_index) + " " + std::to_string(pkt->pts) + " " +
                            std::to_string(av_adler32_update(1, pkt->data, size_t(pkt->size))));
            av_packet_unref(pkt.get());
        }
        return lines;
    };
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "zuqlongurl-url", long_path.c_str(), 0);
    std::vector<std::string> through = packets("zuqlongurl:", opts);
    std::vector<std::string> direct = packets(long_path.c_str(), nullptr);
    // Two empty lists would be equal too, so the direct run must first yield a fair number of
    // packets.
    ASSERT_GT(direct.size(), 50u);
    EXPECT_EQ(through, direct);
}

// "zuqtcphook:" over the range server: a request written and its reply read
// whole, the end sticky, no seek, the fail point, and no application asked.
TEST_F(HookUrls, TcpHookCarriesAConnection)
{
    const std::string request = "GET /data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string url;
        int fail_point;
    };
    const Case cases[] = {
        {"zuqtcphook:tcp://" + host_port(), 0},
        {"zuqtcphook://" + host_port(), 0},
        {"zuqtcphook:tcp://" + host_port(), 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url + " fail point " + std::to_string(c.fail_point));
        ControlRecorder app;
        app.set_handled(true);
        fwtest::DictPtr opts(app_options(app, "zuqtcphook-test-fail-point", c.fail_point));
        fwtest::AvLogCapture log;
        UrlPtr h;
        // The connection has to be opened for both directions, as the request is written through
        // the same handle from which the reply is read.
        ASSERT_EQ(open_url(&h, c.url, opts.get(), nullptr, AVIO_FLAG_READ_WRITE), 0);
        EXPECT_EQ(h->is_streamed, 1);
        EXPECT_EQ(ffurl_write(h.get(), reinterpret_cast<const unsigned char *>(request.data()), int(request.size())),
                  int(request.size()));
        EXPECT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), AVERROR(ENOSYS));
        int last = 0;
        std::string got = read_to_end(h.get(), 100, &last, true);
        unsigned char byte;
        // Exactly 1000 bytes arrive before the error, and one more read gives EIO again: the
        // failure lasts and is not a single event.
        if (c.fail_point) {
            EXPECT_EQ(last, AVERROR(EIO));
            EXPECT_EQ(got.size(), size_t(c.fail_point));
            EXPECT_EQ(log.count("test fail point:1000\n", AV_LOG_ERROR), 1u);
            EXPECT_EQ(ffurl_read(h.get(), &byte, 1), AVERROR(EIO));
        } else {
            EXPECT_EQ(last, AVERROR_EOF);
            // The hook passes raw bytes, so the reply still has its headers. The body starts four
            // characters after the position found, past the blank line.
            size_t body = got.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos);
            EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
            EXPECT_TRUE(got.substr(body + 4) == content_);
            EXPECT_EQ(ffurl_read(h.get(), &byte, 1), AVERROR_EOF);
        }
        EXPECT_EQ(app.count(), 0u) << "the tcp hook asks nobody";
    }

    UrlPtr h;
    // Too long a URL is refused for its length, before a connection is tried; the next one is well
    // formed and fails only because the connection is refused.
    EXPECT_EQ(open_url(&h, "zuqtcphook:" + dead_url_of_length(4096, "tcp://127.0.0.1:1/")), AVERROR(EINVAL));
    EXPECT_EQ(open_url(&h, "zuqtcphook:tcp://127.0.0.1:1"), AVERROR(ECONNREFUSED));
}

// As http's lower protocol under http's own default whitelist: the tcp hook
// carries the request (its fail point shows it is there), and http resumes
// the body after each simulated failure on a new one.
TEST_F(HookUrls, TcpHookUnderHttp)
{
    const AVClass *http_class = avio_protocol_get_class("http");
    ASSERT_NE(http_class, nullptr);
    // The fake-object flag makes the lookup work on a pointer to the class alone, so no http
    // connection has to be opened to learn whether the option exists.
    if (!av_opt_find(&http_class, "http-tcp-hook", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        GTEST_SKIP() << "http has no \"http-tcp-hook\" option in this build";

    // The run with 0 shows that the plain path works through the hook, and the run with 3000 that
    // http recovers when the connection breaks.
    for (int fail_point : {0, 3000}) {
        SCOPED_TRACE(fail_point);
        AVDictionary *raw = nullptr;
        av_dict_set(&raw, "http-tcp-hook", "zuqtcphook", 0);
        if (fail_point)
            av_dict_set_int(&raw, "zuqtcphook-test-fail-point", fail_point, 0);
        fwtest::DictPtr opts(raw);
        fwtest::AvLogCapture log;
        UrlPtr h;
        ASSERT_EQ(open_url(&h, url(), opts.get()), 0);
        int last = 0;
        std::string got = read_to_end(h.get(), 1000, &last);
        EXPECT_EQ(last, AVERROR_EOF);
        // In the second run no single connection can carry the 20000-byte body, as each fails at
        // 3000 bytes. A whole match means that http joined the pieces without a gap or repeat.
        EXPECT_TRUE(got == content_);
        if (fail_point) {
            const size_t failures = log.count("test fail point:3000\n", AV_LOG_ERROR);
            EXPECT_GE(failures, 1u);
            // One reconnect for each failure: none is passed over, and http does not reconnect
            // without cause.
            EXPECT_EQ(log.count_containing("Will reconnect at "), failures);
        } else {
            EXPECT_EQ(log.count_containing("test fail point"), 0u);
        }
    }
}

}  // namespace
