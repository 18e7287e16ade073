/*
 * Puts a scripted source in place of the "zuqfilehook" protocol, so that tests can see how a layer
 * above it, such as "async:", reads, seeks and copes with stalls and errors. The framework calls
 * the InnerProtocol functions, which find the script, the log and the stall flags through
 * Inner::current, so an Inner must exist before the open and outlive all reads and seeks.
 * EventRecorder collects the application events meanwhile. The functions may run on a reader's
 * thread, hence the mutex around the logs and the atomic flags.
 */
#include "io_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace iotest {

Inner *Inner::current = nullptr;

// A stalled call gives up on its own after this long, so that a read-ahead
// that never interrupts it shows as a slow test, not a hung one.
constexpr auto kStallLimit = std::chrono::seconds(30);

// State of one connection, allocated by the framework from priv_data_size. The position is kept
// per connection, while the script and the log are shared by all connections to the current Inner.
struct InnerContext {
    const AVClass *cls;
    int64_t position;
};

struct InnerProtocol {
    static int open(URLContext *h, const char *, int, AVDictionary **options)
    {
        static_cast<InnerContext *>(h->priv_data)->position = 0;
        if (!Inner::current)
            return AVERROR(ENOENT);
        // The option holds the context's address as a decimal number. Storing it, or 0 when it is
        // absent, lets a test check that the outer layer passed it down.
        AVDictionaryEntry *app = options ? av_dict_get(*options, "zuqapplication", nullptr, 0) : nullptr;
        Inner::current->application_.store(app ? strtoll(app->value, nullptr, 10) : 0);
        return 0;
    }

    // Serves pattern bytes up to the nearest scripted limit; a negative stall_at or fail_at
    // switches that limit off. With size 1000, stall_at 400 and fail_at 600, a read of 256 at 300
    // returns 100 bytes, the next one stalls at 400, and once released it returns 200; the one at
    // 600 fails with EIO.
    static int read(URLContext *h, unsigned char *buf, int size)
    {
        Inner *in = Inner::current;
        auto *c = static_cast<InnerContext *>(h->priv_data);
        const InnerScript &s = in->script_;
        if (s.read_delay_us)
            std::this_thread::sleep_for(std::chrono::microseconds(s.read_delay_us));

        if (s.stall_at >= 0 && c->position >= s.stall_at) {
            int ret = stall(h, in, false, c->position);
            if (ret)
                return ret;
        }

        int64_t end = s.size;
        if (s.fail_at >= 0)
            end = std::min(end, s.fail_at);
        // Ends the read right at the stall point, so that the bytes before it are delivered first
        // and the next call stalls. Once released, the limit no longer applies.
        if (s.stall_at >= 0 && !in->release_.load() && c->position < s.stall_at)
            end = std::min(end, s.stall_at);
        if (c->position >= end) {
            // The failure wins when fail_at equals size; a fail_at beyond size is not reached by
            // plain reading, which ends with AVERROR_EOF.
            int err = (s.fail_at >= 0 && c->position >= s.fail_at) ? AVERROR(EIO) : AVERROR_EOF;
            in->record({false, c->position, err});
            return err;
        }
        int n = int(std::min<int64_t>(size, end - c->position));
        for (int i = 0; i < n; i++)
            buf[i] = pattern_byte(c->position + i);
        in->record({false, c->position, n});
        c->position += n;
        return n;
    }

    // A stalled call: waits until interrupted (AVERROR_EXIT), released (0)
    // or kStallLimit passed.
    static int stall(URLContext *h, Inner *in, bool seek, int64_t position)
    {
        // A release that came earlier lets the call through without raising stalling_, so
        // wait_stalling() does not report a stall that never happened.
        if (in->release_.load())
            return 0;
        auto until = std::chrono::steady_clock::now() + kStallLimit;
        in->stalling_.store(true);
        for (;;) {
            // The interrupt is checked before the release, so it wins when both are set during the
            // wait. It is logged here because the caller returns at once; after a release the
            // caller logs its own result.
            if (ff_check_interrupt(&h->interrupt_callback)) {
                in->stall_interrupted_.store(true);
                in->record({seek, position, AVERROR_EXIT});
                return AVERROR_EXIT;
            }
            if (in->release_.load())
                return 0;
            if (std::chrono::steady_clock::now() > until)
                return AVERROR(ETIMEDOUT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Size queries return before the hook and the log, so seeks() does not count them. For real
    // seeks the hook runs first, then the scripted stall, and the position moves last, so an
    // interrupted seek leaves it unchanged.
    static int64_t seek(URLContext *h, int64_t pos, int whence)
    {
        Inner *in = Inner::current;
        auto *c = static_cast<InnerContext *>(h->priv_data);
        // A hidden size hides the end too, which ffurl_size() would try.
        if (whence == AVSEEK_SIZE)
            return in->script_.hide_size ? AVERROR(ENOSYS) : in->script_.size;
        if (whence == SEEK_END && in->script_.hide_size)
            return AVERROR(ENOSYS);
        int64_t target;
        switch (whence) {
        case SEEK_SET: target = pos; break;
        case SEEK_CUR: target = c->position + pos; break;
        // With size 1000, a pos of -10 gives 990.
        case SEEK_END: target = in->script_.size + pos; break;
        default: return AVERROR(EINVAL);
        }
        std::function<void()> hook;
        {
            // The hook is copied and then run without the lock, so it may call ops(), seeks() or
            // on_seek() itself.
            std::lock_guard<std::mutex> lock(in->mutex_);
            hook = in->on_seek_;
        }
        if (hook)
            hook();
        if (in->script_.stall_seek_at >= 0 && target >= in->script_.stall_seek_at) {
            int ret = stall(h, in, true, target);
            if (ret)
                return ret;
        }
        // Logged before the range check, so a rejected negative target still counts as a seek. A
        // target past the end is accepted, and the next read there reports the end.
        in->record({true, target, 0});
        if (target < 0)
            return AVERROR(EINVAL);
        c->position = target;
        return target;
    }

    static int close(URLContext *) { return 0; }
};

void Inner::record(const InnerOp &op)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ops_.push_back(op);
}

// guard_ is initialised from the protocol slot before the body overwrites it. The slot is changed
// in place, so lookups by name find the scripted functions. One Inner may live at a time, since
// current holds a single pointer and any destructor clears it.
Inner::Inner(const InnerScript &script)
    : script_(script), guard_(fwtest::find_protocol("zuqfilehook"))
{
    URLProtocol *slot = fwtest::find_protocol("zuqfilehook");
    URLProtocol p{};
    p.name = "zuqfilehook";
    p.url_open2 = InnerProtocol::open;
    p.url_read = InnerProtocol::read;
    p.url_seek = InnerProtocol::seek;
    p.url_close = InnerProtocol::close;
    p.priv_data_size = sizeof(InnerContext);
    if (slot)
        *slot = p;
    current = this;
}

Inner::~Inner()
{
    current = nullptr;
}

std::vector<InnerOp> Inner::ops() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_;
}

int Inner::seeks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count_if(ops_.begin(), ops_.end(), [](const InnerOp &op) { return op.seek; }));
}

// Failed reads carry a negative error code as their size, so they are left out of the sum.
int64_t Inner::bytes_served() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t n = 0;
    for (const auto &op : ops_)
        if (!op.seek && op.size > 0)
            n += op.size;
    return n;
}

// Polls the atomic flag that stall() raises, so it also returns true for a stall that began before
// the call.
bool Inner::wait_stalling(std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!stalling_.load()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Inner::on_seek(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    on_seek_ = std::move(fn);
}

EventRecorder::EventRecorder()
{
    av_application_alloc(&app_, this);
    if (app_)
        app_->event_callback = &EventRecorder::callback;
}

EventRecorder::~EventRecorder()
{
    av_application_closep(&app_);
}

// The payload is copied as bytes because it belongs to the sender and may be gone once the
// callback returns.
int EventRecorder::callback(AVApplicationContext *h, int event, void *data, size_t size)
{
    auto *self = static_cast<EventRecorder *>(h->opaque);
    const auto *p = static_cast<const uint8_t *>(data);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back({event, size, std::vector<uint8_t>(p, p + size)});
    }
    self->cond_.notify_all();
    return 0;
}

std::vector<EventRecorder::Event> EventRecorder::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t EventRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

// Events that arrived before the call count too, since the whole log is searched.
bool EventRecorder::wait_for(const std::function<bool(const Event &)> &pred, std::chrono::milliseconds timeout)
{
    return wait_all([&](const std::vector<Event> &all) { return std::any_of(all.begin(), all.end(), pred); },
                    timeout);
}

// pred runs with mutex_ held, so it must not call events() or count(), which would deadlock.
bool EventRecorder::wait_all(const std::function<bool(const std::vector<Event> &)> &pred,
                             std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return pred(events_); });
}

// Copying gives an aligned struct whatever the buffer; a shorter payload leaves the remaining
// fields zero, and a longer one is cut.
AVApplicationAsyncStatistic EventRecorder::statistic(const Event &e)
{
    AVApplicationAsyncStatistic s{};
    memcpy(&s, e.data.data(), std::min(e.data.size(), sizeof(s)));
    return s;
}

AVApplicationAsyncReadSpeed EventRecorder::speed(const Event &e)
{
    AVApplicationAsyncReadSpeed s{};
    memcpy(&s, e.data.data(), std::min(e.data.size(), sizeof(s)));
    return s;
}

int open_async(URLContext **h, AVDictionary *options)
{
    std::string url = std::string("async:") + Inner::url();
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options, 0);
    int ret = ffurl_open_whitelist(h, url.c_str(), AVIO_FLAG_READ, nullptr, &opts, nullptr, nullptr, nullptr);
    av_dict_free(&opts);
    return ret;
}

// An end or error after some bytes gives the short count; the error itself is returned only when
// nothing was read.
int read_exactly(URLContext *h, uint8_t *buf, int size)
{
    int done = 0;
    // Each read brings at least one byte or an error, so this ends.
    while (done < size) {
        int n = ffurl_read(h, buf + done, size - done);
        if (n < 0)
            return done ? done : n;
        if (n == 0)
            return done ? done : AVERROR_BUG;
        done += n;
    }
    return done;
}

// position is the offset of buf[0] in the source, so data read after a seek is checked against the
// seek target.
bool matches_source(const uint8_t *buf, int size, int64_t position)
{
    for (int i = 0; i < size; i++)
        if (buf[i] != pattern_byte(position + i))
            return false;
    return true;
}

}  // namespace iotest
