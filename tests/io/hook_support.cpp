/*
 * Lets a test watch and answer the IO controls raised while URLs open, then read the opened URLs
 * back. app_options() carries the recorder's context into the open as an integer option,
 * open_url() opens with it, and callback() logs each control under mutex_ before the policy
 * answers. The option holds the context's raw address, so the recorder must outlive the URLs
 * opened with it.
 */
#include "hook_support.h"

#include <cstdio>
#include <cstring>

#include "io_support.h"
#include "io/zuqav_register.h"
#include "kxtest.h"

extern "C" {
#include "libavformat/avformat.h"
}

namespace hooktest {

ControlRecorder::ControlRecorder()
{
    av_application_alloc(&app_, this);
    if (app_)
        app_->event_callback = &ControlRecorder::callback;
}

ControlRecorder::~ControlRecorder()
{
    av_application_closep(&app_);
}

void ControlRecorder::set_policy(Policy policy)
{
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = std::move(policy);
}

void ControlRecorder::set_handled(bool handled)
{
    set_policy([handled](size_t, AVApplicationIoControl *ctl) {
        ctl->is_handled = handled;
        return 0;
    });
}

int ControlRecorder::callback(AVApplicationContext *h, int event, void *data, size_t size)
{
    // The inner tcp and http connections report to the same context: only
    // the IO controls are this recorder's.
    if (event != AVAPP_CTRL_WILL_HTTP_OPEN && event != AVAPP_CTRL_WILL_LIVE_OPEN &&
        event != AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN)
        return 0;
    auto *self = static_cast<ControlRecorder *>(h->opaque);
    auto *ctl = static_cast<AVApplicationIoControl *>(data);
    size_t index;
    Policy policy;
    {
        // The control is logged and the policy copied under the lock, but the policy runs after
        // its release, so it may itself call count(), controls() or set_policy() without deadlock.
        // The logged url is the one before any rewrite by the policy.
        std::lock_guard<std::mutex> lock(self->mutex_);
        index = self->controls_.size();
        self->controls_.push_back({event, size, std::string(ctl->url, strnlen(ctl->url, sizeof(ctl->url))),
                                   ctl->segment_index, ctl->retry_counter});
        policy = self->policy_;
    }
    // Waiters wake before the policy has answered, so a return from wait_count() does not mean
    // that the answer was given.
    self->cond_.notify_all();
    return policy ? policy(index, ctl) : 0;
}

std::vector<Control> ControlRecorder::controls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
}

size_t ControlRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_.size();
}

bool ControlRecorder::wait_count(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return controls_.size() >= n; });
}

// The open takes the entries it uses out of the dictionary, so it gets a copy and the caller's
// stays whole. A failed open leaves *out empty. The callback points at the Interrupt, which must
// outlive the connection.
int open_url(UrlPtr *out, const std::string &url, const AVDictionary *options, const Interrupt *interrupt, int flags)
{
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options, 0);
    URLContext *h = nullptr;
    int ret = ffurl_open_whitelist(&h, url.c_str(), flags, interrupt ? interrupt->callback() : nullptr, &opts,
                                   nullptr, nullptr, nullptr);
    av_dict_free(&opts);
    out->reset(ret < 0 ? nullptr : h);
    return ret;
}

// The caller frees the returned dictionary.
AVDictionary *app_options(const ControlRecorder &app, const char *key, int64_t value)
{
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "zuqapplication", app.option(), 0);
    if (key)
        av_dict_set_int(&opts, key, value, 0);
    return opts;
}

std::string read_to_end(URLContext *h, int chunk, int *last, bool complete)
{
    std::string out;
    std::vector<unsigned char> buf(static_cast<size_t>(chunk));
    // Bounded: far more reads than any test file needs.
    for (int i = 0; i < 1000000; i++) {
        int n = complete ? ffurl_read_complete(h, buf.data(), chunk) : ffurl_read(h, buf.data(), chunk);
        if (n <= 0) {
            *last = n;
            return out;
        }
        out.append(reinterpret_cast<const char *>(buf.data()), size_t(n));
        // A short count hides the result that ended the reading, so one more read fetches it: 10
        // bytes in chunks of 4 give 4, 4 and 2, then this read fills *last.
        if (complete && n < chunk) {
            // The end came inside the chunk.
            *last = ffurl_read(h, buf.data(), chunk);
            return out;
        }
    }
    *last = 1;
    return out;
}

// The folder must exist. An empty result means that the file could not be opened, or that size was
// 0.
std::string write_pattern_file(const std::string &dir, const std::string &name, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = char(iotest::pattern_byte(int64_t(i)));
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f)
        return "";
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return bytes;
}

void FrameworkUrlTest::SetUpTestSuite()
{
    zuqav_register_all();
    avformat_network_init();
}

void FrameworkUrlTest::TearDownTestSuite()
{
    avformat_network_deinit();
}

// Callable only while a test runs: in suite set-up there is no current test to take the name from.
std::string FrameworkUrlTest::test_dir(const std::string &prefix)
{
    return kxtest::scratch_dir(prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

}  // namespace hooktest
