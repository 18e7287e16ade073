/*
 * Helpers of the hook and URL protocol tests: an application that records
 * every IO control and answers it as the test says, an interrupt the test
 * raises, files of known bytes, and an owner of opened URLs.
 */
#pragma once

extern "C" {
#include "libavformat/url.h"
#include "libavutil/application.h"
#include "libavutil/dict.h"
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hooktest {

// What the application saw of one control.
struct Control {
    int code;
    size_t size;
    std::string url;
    int segment_index;
    int retry_counter;
};

// An application context whose callback records every control and answers
// it through a policy. The callback may run on any thread.
class ControlRecorder {
public:
    // Called with the number of the control (0 for the first) and its record;
    // may set is_handled and rewrite url; its result is the answer.
    using Policy = std::function<int(size_t index, AVApplicationIoControl *ctl)>;

    ControlRecorder();
    ~ControlRecorder();
    ControlRecorder(const ControlRecorder &) = delete;
    ControlRecorder &operator=(const ControlRecorder &) = delete;

    // The value of the "zuqapplication" option.
    int64_t option() const { return int64_t(intptr_t(app_)); }
    void set_policy(Policy policy);
    // Every control answered 0, with is_handled as given.
    void set_handled(bool handled);

    std::vector<Control> controls() const;
    size_t count() const;
    // Waits (bounded) until at least n controls arrived.
    bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    static int callback(AVApplicationContext *h, int event, void *data, size_t size);
    AVApplicationContext *app_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    Policy policy_;
    std::vector<Control> controls_;
};

// An interrupt callback that fires once raised.
class Interrupt {
public:
    void raise() { raised_.store(true); }
    bool raised() const { return raised_.load(); }
    const AVIOInterruptCB *callback() const { return &cb_; }

private:
    static int check(void *opaque) { return static_cast<Interrupt *>(opaque)->raised_.load() ? 1 : 0; }
    std::atomic<bool> raised_{false};
    AVIOInterruptCB cb_{&Interrupt::check, this};
};

struct UrlCloser {
    void operator()(URLContext *h) const { ffurl_closep(&h); }
};
using UrlPtr = std::unique_ptr<URLContext, UrlCloser>;

// Opens url for reading with the options (copied), the interrupt (may be
// NULL) and the framework's default whitelists; the result of the open.
int open_url(UrlPtr *out, const std::string &url, const AVDictionary *options = nullptr,
             const Interrupt *interrupt = nullptr, int flags = 1 /* AVIO_FLAG_READ */);

// Options with "zuqapplication" set to the recorder's context, plus one more
// integer option when key is given.
AVDictionary *app_options(const ControlRecorder &app, const char *key = nullptr, int64_t value = 0);

// Reads in chunks of chunk bytes until a read returns <= 0; the bytes read,
// and that last result in *last. With complete, each chunk is read whole
// (ffurl_read_complete), so that every read of the protocol begins at a
// multiple of chunk, however the bytes arrive.
std::string read_to_end(URLContext *h, int chunk, int *last, bool complete = false);

// Writes size bytes of a position-dependent pattern to dir/name; the bytes.
std::string write_pattern_file(const std::string &dir, const std::string &name, size_t size);

// Base of the suites that open URLs through the framework: the player's
// protocols registered and the network up once per suite.
class FrameworkUrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // A fresh folder named prefix and the running test's name.
    static std::string test_dir(const std::string &prefix);
};

}  // namespace hooktest
