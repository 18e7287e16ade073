// "zuqhttphook:" against the loopback range server: cut bodies resumed by
// the inner http first and by the application's retries after it, reconnects
// at the fail point under the application's control, the errors when nobody
// asks for a retry, seeks with and without a URL change, and the interrupt
// that ends every retry loop.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavutil/error.h"
}

#include "../framework/fw_support.h"
#include "../support/range_http_server.h"
#include "hook_support.h"
#include "io/zuqav_register.h"
#include "kxtest.h"

using namespace hooktest;

namespace {

// A port on loopback where nothing listens: every connect is refused at once.
const char *const kDeadUrl = "http://127.0.0.1:1/gone.bin";
const char *const kNoSchemeUrl = "nosuchscheme://127.0.0.1/gone.bin";
const char *const kOtherNoSchemeUrl = "nosuchscheme://127.0.0.1/moved.bin";

class HttpHook : public FrameworkUrlTest {
protected:
    void make(size_t size)
    {
        dir_ = test_dir("io_http_hook_");
        content_ = write_pattern_file(dir_, "data.bin", size);
        ASSERT_EQ(content_.size(), size);
        ASSERT_EQ(write_pattern_file(dir_, "copy.bin", size), content_);
        server_ = std::make_unique<kxtest::RangeHttpServer>(dir_);
        ASSERT_NE(server_->port(), 0);
    }
    std::string url(const std::string &name = "data.bin") const { return server_->url(name); }
    std::string hook_url(const std::string &name = "data.bin") const { return "zuqhttphook:" + url(name); }
    // The request line of the n-th request.
    std::string request_line(size_t n) const
    {
        std::vector<std::string> heads = server_->heads();
        return n < heads.size() ? heads[n].substr(0, heads[n].find("\r\n")) : "";
    }

    std::string dir_;
    std::string content_;
    std::unique_ptr<kxtest::RangeHttpServer> server_;
};

// With "reconnect" 0 the inner http leaves a cut to the hook, which asks
// the application.
AVDictionary *without_inner_reconnect(AVDictionary *opts)
{
    av_dict_set(&opts, "reconnect", "0", 0);
    return opts;
}

// The inner http resumes a cut body itself, at the offset it had read to,
// and the application hears only of the open; the hook reads on.
TEST_F(HttpHook, CutBodiesResumeInTheInnerHttpFirst)
{
    make(300000);
    const std::vector<int64_t> drops = {40000, 123457, 299999};
    server_->set_faults({drops});
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts(app_options(app));
    fwtest::AvLogCapture log;
    UrlPtr h;
    ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
    int last = 0;
    std::string got = read_to_end(h.get(), 4096, &last);
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_TRUE(got == content_) << "the copy differs";
    std::vector<std::string> expected_ranges = {"bytes=0-"};
    for (int64_t at : drops)
        expected_ranges.push_back("bytes=" + std::to_string(at) + "-");
    EXPECT_EQ(server_->ranges(), expected_ranges);
    EXPECT_EQ(app.count(), 1u);
    EXPECT_EQ(log.count_containing("zuqhttphook_read: will reconnect"), 0u);
}

// When the inner http's own tries fail (here it may make one, and the
// server refuses it), the application's retry comes next and reopens at
// the cut.
TEST_F(HttpHook, TheApplicationsRetryComesAfterTheInnerHttpsTries)
{
    make(50000);
    server_->set_faults({{10000}});
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts(app_options(app, "reconnect_delay_max", 0));
    fwtest::AvLogCapture log;
    UrlPtr h;
    ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
    kxtest::RangeHttpServer::Faults refuse_one;
    refuse_one.refuse_count = 1;
    server_->set_faults(refuse_one);
    int last = 0;
    std::string got = read_to_end(h.get(), 4096, &last);
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_TRUE(got == content_) << "the copy differs";
    EXPECT_EQ(server_->ranges(), (std::vector<std::string>{"bytes=0-", "bytes=10000-", "bytes=10000-"}));
    EXPECT_EQ(server_->refused(), 1);
    EXPECT_EQ(log.count_containing("Cannot resume at 10000 of 50000: "), 1u);
    EXPECT_EQ(log.count("zuqhttphook_read: will reconnect(1) at 10000\n", AV_LOG_INFO), 1u);
    std::vector<Control> controls = app.controls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[1].retry_counter, 1);
}

TEST_F(HttpHook, CutBodiesResumeWhereTheyWereCutWhenTheApplicationAsks)
{
    make(300000);
    const std::vector<int64_t> drops = {40000, 123457, 299999};
    server_->set_faults({drops});
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts(without_inner_reconnect(app_options(app)));
    fwtest::AvLogCapture log;
    UrlPtr h;
    ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
    EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(content_.size()));

    int last = 0;
    std::string got = read_to_end(h.get(), 4096, &last);
    EXPECT_EQ(last, AVERROR_EOF);
    ASSERT_EQ(got.size(), content_.size());
    EXPECT_TRUE(got == content_) << "the copy differs";

    std::vector<std::string> expected_ranges = {"bytes=0-"};
    for (int64_t at : drops)
        expected_ranges.push_back("bytes=" + std::to_string(at) + "-");
    EXPECT_EQ(server_->ranges(), expected_ranges);
    std::vector<Control> controls = app.controls();
    ASSERT_EQ(controls.size(), 1 + drops.size());
    for (size_t i = 0; i < controls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(controls[i].code, AVAPP_CTRL_WILL_HTTP_OPEN);
        EXPECT_EQ(controls[i].size, sizeof(AVApplicationIoControl));
        EXPECT_EQ(controls[i].url, url());
        EXPECT_EQ(controls[i].retry_counter, i == 0 ? 0 : 1);
    }
    for (int64_t at : drops) {
        std::string at_text = std::to_string(at);
        EXPECT_EQ(log.count("zuqhttphook_read: will reconnect(1) at " + at_text + "\n", AV_LOG_INFO), 1u) << at;
        EXPECT_EQ(log.count("zuqhttphook_read: did reconnect(1) at " + at_text + ": 0\n", AV_LOG_INFO), 1u) << at;
    }
    EXPECT_EQ(log.count("zuqhttphook " + url() + " (remain)\n", AV_LOG_INFO), 1 + drops.size());
}

// A cut body when nobody asks for a retry: the bytes before the cut, then
// the error, and the same error again on the next read.
TEST_F(HttpHook, WithoutARetryTheCutEndsTheReadWithTheError)
{
    make(50000);
    struct Case {
        const char *name;
        bool application;
        ControlRecorder::Policy later;  // for the controls after the open's
        int error;
        size_t controls;
    };
    const Case cases[] = {
        {"no application", false, nullptr, AVERROR(EIO), 0},
        {"retry declined", true, [](size_t, AVApplicationIoControl *) { return 0; }, AVERROR(EIO), 2},
        {"refused", true,
         [](size_t, AVApplicationIoControl *ctl) {
             ctl->is_handled = 1;
             return 1;
         },
         AVERROR_EXIT, 2},
        {"url emptied", true,
         [](size_t, AVApplicationIoControl *ctl) {
             ctl->is_handled = 1;
             ctl->url[0] = 0;
             return 0;
         },
         AVERROR_EXIT, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_faults({{10000}});
        int requests = server_->requests();
        ControlRecorder app;
        app.set_policy([&](size_t i, AVApplicationIoControl *ctl) { return i == 0 ? 0 : c.later(i, ctl); });
        fwtest::DictPtr opts(without_inner_reconnect(c.application ? app_options(app) : nullptr));
        UrlPtr h;
        ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
        int last = 0;
        std::string got = read_to_end(h.get(), 4096, &last);
        EXPECT_EQ(last, c.error);
        ASSERT_EQ(got.size(), 10000u);
        EXPECT_TRUE(got == content_.substr(0, 10000));
        EXPECT_EQ(app.count(), c.controls);
        // The error stays; the application is asked again (declining again).
        unsigned char byte;
        EXPECT_EQ(ffurl_read(h.get(), &byte, 1), c.error) << "the error stays";
        EXPECT_EQ(server_->requests(), requests + 1) << "no reconnect";
    }
}

// A fail point of 1000 on 5000 bytes read 100 at a time: an error at 1000,
// 2000, 3000 and 4000, each followed by a reconnect there; without an
// application the first one ends the read.
TEST_F(HttpHook, FailPointFailsEveryThousandBytesAndReconnectsThere)
{
    make(5000);
    for (bool with_app : {true, false}) {
        SCOPED_TRACE(with_app ? "application" : "no application");
        int first_request = server_->requests();
        ControlRecorder app;
        app.set_handled(true);
        AVDictionary *raw = with_app ? app_options(app) : nullptr;
        av_dict_set_int(&raw, "zuqhttphook-test-fail-point", 1000, 0);
        fwtest::DictPtr opts(raw);
        fwtest::AvLogCapture log;
        UrlPtr h;
        ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
        int last = 0;
        std::string got = read_to_end(h.get(), 100, &last, true);
        std::vector<std::string> ranges = server_->ranges();
        ranges.erase(ranges.begin(), ranges.begin() + first_request);
        if (with_app) {
            EXPECT_EQ(last, AVERROR_EOF);
            EXPECT_TRUE(got == content_);
            EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-", "bytes=1000-", "bytes=2000-", "bytes=3000-",
                                                        "bytes=4000-"}));
            for (int at : {1000, 2000, 3000, 4000})
                EXPECT_EQ(log.count("test fail point:" + std::to_string(at) + "\n", AV_LOG_ERROR), 1u) << at;
            EXPECT_EQ(log.count_containing("test fail point:"), 4u) << "none at the end";
            EXPECT_EQ(app.count(), 5u);
        } else {
            EXPECT_EQ(last, AVERROR(EIO));
            EXPECT_TRUE(got == content_.substr(0, 1000));
            EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-"});
            EXPECT_EQ(log.count("test fail point:1000\n", AV_LOG_ERROR), 1u);
        }
    }
}

// A resource of unknown size is never resumed: its cut ends the read, and
// it cannot be sought from its end.
TEST_F(HttpHook, UnknownSizeIsNotResumed)
{
    make(50000);
    kxtest::RangeHttpServer::Faults faults;
    faults.drop_at = {10000};
    faults.no_content_length = true;
    faults.no_content_range = true;
    server_->set_faults(faults);
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts(app_options(app));
    UrlPtr h;
    ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
    EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), -1);
    EXPECT_EQ(ffurl_seek(h.get(), -10, SEEK_END), AVERROR(ENOSYS));
    int last = 0;
    std::string got = read_to_end(h.get(), 4096, &last);
    EXPECT_LT(last, 0);
    EXPECT_TRUE(got == content_.substr(0, 10000));
    EXPECT_EQ(app.count(), 1u) << "only the open asked";
    EXPECT_EQ(server_->requests(), 1);
}

TEST_F(HttpHook, SeeksToWhereItStandsAskNothing)
{
    make(50000);
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts(app_options(app));
    UrlPtr h;
    ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
    std::vector<unsigned char> buf(1000);
    ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 1000), 1000);
    EXPECT_EQ(ffurl_seek(h.get(), 0, SEEK_CUR), 1000);
    EXPECT_EQ(ffurl_seek(h.get(), 1000, SEEK_SET), 1000);
    EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), 50000);
    EXPECT_EQ(app.count(), 1u);
    EXPECT_EQ(server_->requests(), 1);

    // A real seek asks once and moves the same URL's connection.
    EXPECT_EQ(ffurl_seek(h.get(), 20000, SEEK_SET), 20000);
    ASSERT_EQ(app.count(), 2u);
    EXPECT_EQ(app.controls()[1].retry_counter, 0);
    EXPECT_EQ(server_->ranges().back(), "bytes=20000-");
    EXPECT_EQ(request_line(size_t(server_->requests() - 1)), "GET /data.bin HTTP/1.1");
    ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 1000), 1000);
    EXPECT_TRUE(std::string(buf.begin(), buf.end()) == content_.substr(20000, 1000));
}

// The application moves the resource while a seek asks: the new URL is
// opened at the absolute target with "offset" instead of seeking the old
// connection.
TEST_F(HttpHook, SeekAfterAUrlChangeReopensTheNewUrlAtTheTarget)
{
    make(50000);
    struct Case {
        int64_t pos;
        int whence;
        int64_t target;
    };
    const Case cases[] = {
        {20000, SEEK_SET, 20000},
        {5000, SEEK_CUR, 6000},
        {-100, SEEK_END, 49900},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.whence);
        ControlRecorder app;
        const std::string moved = url("copy.bin");
        app.set_policy([&](size_t i, AVApplicationIoControl *ctl) {
            if (i >= 1)
                snprintf(ctl->url, sizeof(ctl->url), "%s", moved.c_str());
            ctl->is_handled = 1;
            return 0;
        });
        fwtest::DictPtr opts(app_options(app));
        UrlPtr h;
        ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
        std::vector<unsigned char> buf(1000);
        ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 1000), 1000);
        int before = server_->requests();
        EXPECT_EQ(ffurl_seek(h.get(), c.pos, c.whence), c.target);
        ASSERT_EQ(server_->requests(), before + 1);
        EXPECT_EQ(request_line(size_t(before)), "GET /copy.bin HTTP/1.1");
        EXPECT_EQ(server_->ranges().back(), "bytes=" + std::to_string(c.target) + "-");
        int n = ffurl_read_complete(h.get(), buf.data(), 100);
        ASSERT_EQ(n, 100);
        EXPECT_TRUE(std::string(buf.begin(), buf.begin() + n) == content_.substr(size_t(c.target), 100));

        // The URL stays; the next seek moves the new connection.
        EXPECT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(request_line(size_t(server_->requests() - 1)), "GET /copy.bin HTTP/1.1");
        EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), 50000);
    }
}

// A seek whose reopen fails is retried when the application asks, and ends
// with the error when it does not.
TEST_F(HttpHook, FailedSeekIsRetriedOnlyWhenTheApplicationAsks)
{
    make(50000);
    for (bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "retried" : "declined");
        ControlRecorder app;
        const std::string good = url();
        app.set_policy([&](size_t i, AVApplicationIoControl *ctl) {
            // The seek's first question moves the resource to a dead port,
            // the second moves it back (or declines).
            if (i == 1)
                snprintf(ctl->url, sizeof(ctl->url), "%s", kDeadUrl);
            if (i == 2)
                snprintf(ctl->url, sizeof(ctl->url), "%s", good.c_str());
            ctl->is_handled = i != 2 || retry;
            return 0;
        });
        fwtest::DictPtr opts(app_options(app));
        fwtest::AvLogCapture log;
        UrlPtr h;
        ASSERT_EQ(open_url(&h, hook_url(), opts.get()), 0);
        int64_t ret = ffurl_seek(h.get(), 30000, SEEK_SET);
        ASSERT_EQ(app.count(), 3u);
        EXPECT_EQ(app.controls()[2].retry_counter, 1);
        EXPECT_EQ(app.controls()[2].url, kDeadUrl);
        if (retry) {
            EXPECT_EQ(ret, 30000);
            EXPECT_EQ(log.count("zuqhttphook_seek: will reseek(1) at pos=30000, whence=0\n", AV_LOG_INFO), 1u);
            EXPECT_EQ(log.count("zuqhttphook_seek: did reseek(1) at pos=30000, whence=0: 30000\n", AV_LOG_INFO), 1u);
            std::vector<unsigned char> buf(100);
            ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 100), 100);
            EXPECT_TRUE(std::string(buf.begin(), buf.end()) == content_.substr(30000, 100));
        } else {
            EXPECT_EQ(ret, AVERROR(ECONNREFUSED));
            EXPECT_EQ(log.count_containing("will reseek"), 0u);
        }
    }
}

// Open: a failed first connect is retried at the start when the application
// asks (here with a URL that works), and fails with its error otherwise.
TEST_F(HttpHook, FailedOpenReconnectsAtStartOnlyWhenTheApplicationAsks)
{
    make(5000);
    struct Case {
        const char *name;
        bool application;
        bool handled;
        int result;
    };
    const Case cases[] = {
        {"retried", true, true, 0},
        {"declined", true, false, AVERROR(ECONNREFUSED)},
        {"no application", false, false, AVERROR(ECONNREFUSED)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = server_->requests();
        ControlRecorder app;
        const std::string good = url();
        app.set_policy([&](size_t i, AVApplicationIoControl *ctl) {
            if (i == 1)
                snprintf(ctl->url, sizeof(ctl->url), "%s", good.c_str());
            ctl->is_handled = c.handled;
            return 0;
        });
        fwtest::DictPtr opts(c.application ? app_options(app) : nullptr);
        fwtest::AvLogCapture log;
        UrlPtr h;
        EXPECT_EQ(open_url(&h, std::string("zuqhttphook:") + kDeadUrl, opts.get()), c.result);
        EXPECT_EQ(app.count(), c.application ? 2u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(app.controls()[1].retry_counter, 1);
            EXPECT_EQ(log.count("zuqhttphook_open: will reconnect at start\n", AV_LOG_INFO), 1u);
            EXPECT_EQ(log.count("zuqhttphook_open: did reconnect at start: 0\n", AV_LOG_INFO), 1u);
            EXPECT_EQ(server_->ranges().back(), "bytes=0-");
            int last = 0;
            EXPECT_TRUE(read_to_end(h.get(), 4096, &last) == content_);
        } else {
            EXPECT_EQ(server_->requests(), before);
        }
    }
}

// The host keeps asking for retries that keep failing: the caller's
// interrupt ends each loop (open, read, seek) with AVERROR_EXIT, whether it
// is raised inside the application's answer or by another thread meanwhile.
TEST_F(HttpHook, InterruptEndsEveryRetryLoop)
{
    make(50000);
    enum Loop { kOpen, kRead, kSeek };
    for (Loop loop : {kOpen, kRead, kSeek}) {
        for (bool from_thread : {false, true}) {
            SCOPED_TRACE(std::to_string(int(loop)) + (from_thread ? " from a thread" : " in the answer"));
            server_->set_faults({{10000}});
            ControlRecorder app;
            Interrupt interrupt;
            constexpr size_t kRaiseAt = 4;
            app.set_policy([&](size_t i, AVApplicationIoControl *ctl) {
                // Every retry goes to a scheme that does not exist, which
                // fails before anything could look at the interrupt, under a
                // new URL each time, so that a seek always reopens.
                if (i >= 1 || loop == kOpen)
                    snprintf(ctl->url, sizeof(ctl->url), "%s", i % 2 ? kNoSchemeUrl : kOtherNoSchemeUrl);
                ctl->is_handled = 1;
                if (!from_thread && i == kRaiseAt)
                    interrupt.raise();
                return 0;
            });
            fwtest::DictPtr opts(without_inner_reconnect(app_options(app)));
            UrlPtr h;
            std::string target = loop == kOpen ? std::string("zuqhttphook:") + kDeadUrl : hook_url();
            auto call = [&]() -> int64_t {
                int ret = open_url(&h, target, opts.get(), &interrupt);
                if (loop == kOpen || ret < 0)
                    return ret;
                if (loop == kSeek)
                    return ffurl_seek(h.get(), 20000, SEEK_SET);
                int last = 0;
                read_to_end(h.get(), 4096, &last);
                return last;
            };
            std::future<int64_t> result = std::async(std::launch::async, call);
            if (from_thread) {
                EXPECT_TRUE(app.wait_count(kRaiseAt + 3)) << "the loop goes on";
                interrupt.raise();
            }
            // Should the loop not end, the interrupt stops it before the
            // future is dropped.
            if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                interrupt.raise();
                FAIL() << "the loop did not end";
            }
            EXPECT_EQ(result.get(), AVERROR_EXIT);
            size_t asked = app.count();
            if (!from_thread) {
                EXPECT_EQ(asked, kRaiseAt + 1) << "nothing asked after the interrupt";
            }
            h.reset();
            EXPECT_EQ(app.count(), asked);
        }
    }
}

}  // namespace
