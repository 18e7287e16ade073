/*
 * Runs a player over a headless pipeline and output, with the test's own thread as the message
 * pump. Messages leave the player's queue only inside pump_until, which also answers the read
 * thread's start request, so playback that depends on that request waits until a test pumps. What
 * was taken stays in messages_, where whats() and count() look it up. ShownPlayback adds a display
 * hook that logs each picture from another thread, under a mutex.
 */
#include "read_support.h"

#include <thread>

#include "engine/ff_clock.h"
#include "engine/ff_session.h"
#include "engine/ff_stream.h"

namespace kxread {

Engine::Engine(kxtest::HeadlessOptions options, kxtest::DisplayHook on_display)
{
    ffp_global_init();
    ffp_ = ffp_create();
    ffp_->pipeline = kxtest::headless_pipeline_create(ffp_, record, options);
    // Pictures need a video output to reach the picture ring; without one
    // a decoder never waits for a free slot.
    ffp_->vout = kxtest::headless_vout_create(record, options, std::move(on_display));
    ffp_msg_queue_start(&ffp_->msg_queue);
}

Engine::~Engine()
{
    ffp_wait_stop_l(ffp_);
    ffp_destroy(ffp_);
}

void Engine::player_option(const char *name, int64_t value)
{
    ffp_set_option_int(ffp_, FFP_OPT_CATEGORY_PLAYER, name, value);
}

int Engine::prepare(const std::string &url)
{
    return ffp_prepare_async_l(ffp_, url.c_str());
}

bool Engine::pump_until(const std::function<bool(const Msg &)> &stop, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between messages, so a zero timeout takes none, even if some
    // are queued.
    while (std::chrono::steady_clock::now() < end) {
        PlayerMessage m{};
        if (ffp_msg_queue_get(&ffp_->msg_queue, &m, 0) <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        Msg msg{m.what, m.param1, m.param2};
        ffp_msg_release_obj(&m);
        if (msg.what == FFP_REQ_START) {
            // What the message pump does with the read thread's request.
            ffp_start_l(ffp_);
        }
        // Kept across calls, while stop sees only messages taken in this call: for one that may
        // have come earlier, check count() first.
        messages_.push_back(msg);
        if (stop(msg))
            return true;
    }
    return false;
}

bool Engine::pump_until_what(int what, std::chrono::milliseconds timeout)
{
    return pump_until([what](const Msg &m) { return m.what == what; }, timeout);
}

std::vector<int> Engine::whats() const
{
    std::vector<int> out;
    for (const Msg &m : messages_)
        out.push_back(m.what);
    return out;
}

int Engine::count(int what) const
{
    int n = 0;
    for (const Msg &m : messages_)
        n += m.what == what;
    return n;
}

void Engine::stop()
{
    ffp_wait_stop_l(ffp_);
}

int frame_number(const SDL_VoutOverlay *overlay)
{
    constexpr int kBits = 10;
    constexpr int kBlock = 16;
    if (!overlay || !overlay->pixels[0] || overlay->w < kBits * kBlock || overlay->h < kBlock)
        return -1;
    // Each block is sampled at its centre (x = 8, 24, ... 152), away from edges blurred by
    // compression. White blocks 0 and 2 alone give 1 + 4 = 5; ten bits reach 1023.
    const uint8_t *row = overlay->pixels[0] + (overlay->h / 2) * overlay->pitches[0];
    int n = 0;
    for (int i = 0; i < kBits; i++)
        n |= (row[i * kBlock + kBlock / 2] > 128 ? 1 : 0) << i;
    return n;
}

ShownPlayback::ShownPlayback(kxtest::HeadlessOptions options)
    : engine_(options, [this](const kxtest::DisplayedPicture &, const SDL_VoutOverlay *o) { record(o); })
{
}

kxtest::HeadlessOptions ShownPlayback::pictures_not_kept()
{
    kxtest::HeadlessOptions o;
    o.keep_pictures = false;
    return o;
}

void ShownPlayback::record(const SDL_VoutOverlay *overlay)
{
    PlaybackSession *s = engine_.ffp()->is;
    const QueuedFrame &slot = s->picture_frames.slots[s->picture_frames.read_index];
    const Shown shown{frame_number(overlay), slot.serial, slot.pts, slot.width, ffp::clock_get(&s->audio_clk)};
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(shown);
}

std::vector<Shown> ShownPlayback::shown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

std::vector<Shown> ShownPlayback::shown(int serial) const
{
    std::vector<Shown> out;
    // Filters a copy: shown() takes the mutex itself, so holding it here would deadlock.
    for (const Shown &s : shown())
        if (s.serial == serial)
            out.push_back(s);
    return out;
}

}  // namespace kxread
