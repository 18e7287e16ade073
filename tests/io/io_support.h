/*
 * Helpers of the IO tests: a scripted inner protocol installed in the
 * framework's spare "zuqfilehook" placeholder, and a recorder of the
 * application events the read-ahead protocol sends.
 */
#pragma once

extern "C" {
#include "libavformat/url.h"
#include "libavutil/application.h"
#include "libavutil/dict.h"
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../framework/fw_support.h"

namespace iotest {

// Byte i of the scripted source: position dependent, so a byte served from
// the wrong offset shows.
inline uint8_t pattern_byte(int64_t i)
{
    uint64_t x = uint64_t(i) * 0x9E3779B97F4A7C15ull;
    return uint8_t((x >> 29) ^ (x >> 47) ^ uint64_t(i));
}

// How the scripted source behaves; set before the open, read by the
// protocol on the filler thread.
struct InnerScript {
    int64_t size = 1 << 20;     // bytes served in all
    int64_t fail_at = -1;       // reads at or past this byte fail with AVERROR(EIO)
    int64_t stall_at = -1;      // reads at or past this byte wait until interrupted
    int64_t stall_seek_at = -1; // seeks to or past this byte wait until interrupted
    bool hide_size = false;     // AVSEEK_SIZE answers AVERROR(ENOSYS)
    int read_delay_us = 0;      // each read takes at least this long
};

struct InnerOp {
    bool seek;
    int64_t position;           // read: where it began; seek: the target
    int size;                   // read: bytes served or the error
};

// The scripted protocol's state, shared between the test and the filler.
class Inner {
public:
    // Installs the protocol in place of the placeholder; the guard puts the
    // placeholder back.
    explicit Inner(const InnerScript &script);
    ~Inner();
    Inner(const Inner &) = delete;
    Inner &operator=(const Inner &) = delete;

    static const char *url() { return "zuqfilehook:scripted"; }

    std::vector<InnerOp> ops() const;
    int seeks() const;
    int64_t bytes_served() const;
    // Whether a stalled read ended because its interrupt callback fired.
    bool stall_interrupted() const { return stall_interrupted_.load(); }
    // The "zuqapplication" option the open was given (0 without).
    int64_t application() const { return application_.load(); }
    // Waits (bounded) until a read or a seek has begun to stall.
    bool wait_stalling(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Lets stalled reads and seeks go on (stall_at and stall_seek_at no
    // longer apply).
    void release_stall() { release_.store(true); }
    // Called on the filler thread right before each inner seek is served.
    void on_seek(std::function<void()> fn);

private:
    friend struct InnerProtocol;
    void record(const InnerOp &op);
    static Inner *current;
    InnerScript script_;
    mutable std::mutex mutex_;
    std::vector<InnerOp> ops_;
    std::function<void()> on_seek_;
    std::atomic<int64_t> application_{0};
    std::atomic<bool> stalling_{false};
    std::atomic<bool> stall_interrupted_{false};
    std::atomic<bool> release_{false};
    fwtest::RecordGuard<URLProtocol> guard_;
};

// Records every event sent to one application context.
class EventRecorder {
public:
    struct Event {
        int code;
        size_t size;
        std::vector<uint8_t> data;
    };

    EventRecorder();
    ~EventRecorder();
    EventRecorder(const EventRecorder &) = delete;
    EventRecorder &operator=(const EventRecorder &) = delete;

    AVApplicationContext *context() const { return app_; }
    // The value of the "zuqapplication" option.
    int64_t option() const { return int64_t(intptr_t(app_)); }

    std::vector<Event> events() const;
    size_t count() const;
    // Waits (bounded) until an event satisfies pred; true when one did.
    bool wait_for(const std::function<bool(const Event &)> &pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits (bounded) until the events so far satisfy pred (called with the
    // recorder's lock held: it must not call back into the recorder).
    bool wait_all(const std::function<bool(const std::vector<Event> &)> &pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

    static AVApplicationAsyncStatistic statistic(const Event &e);
    static AVApplicationAsyncReadSpeed speed(const Event &e);

private:
    static int callback(AVApplicationContext *h, int event, void *data, size_t size);
    AVApplicationContext *app_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Event> events_;
};

// Opens "async:" + the scripted source for reading, with extra options.
int open_async(URLContext **h, AVDictionary *options = nullptr);

// Reads exactly size bytes (or up to an error); the count, or the first error
// when nothing was read.
int read_exactly(URLContext *h, uint8_t *buf, int size);

// True when buf holds the scripted source's bytes from position on.
bool matches_source(const uint8_t *buf, int size, int64_t position);

}  // namespace iotest
