// A playback session fed by hand for the video path's tests: an FFPlayer
// with its message queue, a session whose video (and subtitle) queues are
// started, a recording video output, pictures that carry a number, and the
// refresh thread when a test asks for it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "libavutil/frame.h"
#include "libavutil/pixfmt.h"
}

#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "headless_pipeline.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_vout.h"

namespace kxvideo {

using Clock = std::chrono::steady_clock;

struct Msg {
    int what;
    int param1;
    int param2;
    bool has_text;
    std::string text;  // the object of a subtitle message
    double clock;      // master clock when the message was taken, s (NaN: none)
};

// Takes one message out of ffp's queue without waiting, with the text of a
// subtitle message and the master clock of the moment; false when empty.
bool take_message(FFPlayer *ffp, Msg *out);

// One display call of the recording output.
struct Shown {
    Clock::time_point when;
    int width;
    int height;
    uint32_t format;
    int number;  // the picture's number (see make_picture), -1 unreadable
};

// A video output whose overlays are the platform's framework-frame
// overlays (or what `create` gives) and whose display records each call.
class RecordingVout {
public:
    RecordingVout();
    ~RecordingVout();
    SDL_Vout *vout() const { return vout_; }

    std::vector<Shown> shown() const;
    size_t shown_count() const;
    int creations() const { return creations_; }

    // Replaces overlay creation (empty: the framework-frame overlay).
    std::function<SDL_VoutOverlay *(int width, int height, int frame_format, SDL_Vout *vout)> create;
    // Each display takes at least this long.
    std::atomic<int> display_delay_ms{0};

private:
    static SDL_VoutOverlay *create_overlay(int width, int height, int frame_format, SDL_Vout *vout);
    static int display(SDL_Vout *vout, SDL_VoutOverlay *overlay);

    SDL_Vout *vout_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::atomic<int> creations_{0};
};

// A yuv420p (or other 8-bit planar) picture whose first luma bytes hold
// number (low byte, high byte), readable from an I420 overlay.
AVFrame *make_picture(int width, int height, int format, int number);
// The number make_picture wrote, from an I420/YV12 overlay's first plane.
int picture_number(const SDL_VoutOverlay *overlay);

class VideoRig {
public:
    // A session with pictq_size picture slots, a video stream (index 0), the
    // video clock as master, and "overlay-format" I420.
    explicit VideoRig(int pictq_size = 3);
    ~VideoRig();
    VideoRig(const VideoRig &) = delete;
    VideoRig &operator=(const VideoRig &) = delete;

    FFPlayer *ffp() const { return ffp_; }
    PlaybackSession *is() const { return is_; }
    RecordingVout &out() { return *out_; }

    // Also opens a subtitle stream (index 1) with started packets.
    void open_subtitles();
    void start_refresh();
    // Ends the refresh thread and releases a blocked queue_picture.
    void stop();

    // queue_picture of a make_picture frame; serial -1 is the video queue's.
    int queue(int number, double pts, double duration = 0.04, int serial = -1, int width = 64, int height = 48,
              int format = AV_PIX_FMT_YUV420P);
    // A subtitle of one rectangle (plain text or ASS event) into the ring,
    // of the subtitle queue's serial.
    void queue_subtitle(double pts, uint32_t start_ms, uint32_t end_ms, const char *text, const char *ass);
    // Raises the video queue's serial as a seek does.
    void flush_video();

    // Every message posted so far (this thread takes them out).
    const std::vector<Msg> &messages();
    std::vector<Msg> messages_of(int what);
    int count(int what);

private:
    FFPlayer *ffp_ = nullptr;
    PlaybackSession *is_ = nullptr;
    RecordingVout *out_ = nullptr;
    SDL_Thread *refresh_ = nullptr;
    std::vector<Msg> messages_;
};

// A displayed picture of a generated file whose pictures carry their
// number in two flat luma blocks (see media.list: video_frameno_*).
struct Displayed {
    Clock::time_point when;
    int width;
    int height;
    int number;           // -1 when the overlay holds no 8-bit luma
    double master_clock;  // s, at display
};

// The number of a picture made by the video_frameno_* lines: the upper half
// holds (n % 16) * 16 + 8, the lower half (n / 16 % 16) * 16 + 8.
int frameno_of(const uint8_t *luma, int pitch, int width, int height);

// A player engine over the headless pipeline: it takes the messages the
// message thread would, starts on the read thread's request and records
// every displayed picture with its number.
class Player {
public:
    explicit Player(kxtest::HeadlessOptions options = {});
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    FFPlayer *ffp() const { return ffp_; }
    void option(const char *name, int64_t value);
    int prepare(const std::string &url);
    // Takes messages until stop holds for one or timeout passes.
    bool pump_until(const std::function<bool(const Msg &)> &stop, std::chrono::milliseconds timeout);
    bool pump_until_what(int what, std::chrono::milliseconds timeout);
    const std::vector<Msg> &messages() const { return messages_; }
    std::vector<Msg> messages_of(int what) const;
    std::vector<Displayed> displayed() const;
    void stop();

    // Each display takes at least this long (from the refresh thread).
    std::atomic<int> display_delay_ms{0};
    std::shared_ptr<kxtest::HeadlessRecord> record = std::make_shared<kxtest::HeadlessRecord>();

private:
    void on_display(const kxtest::DisplayedPicture &picture, const SDL_VoutOverlay *overlay);

    FFPlayer *ffp_ = nullptr;
    std::vector<Msg> messages_;
    mutable std::mutex mutex_;
    std::vector<Displayed> displayed_;
};

// Polls pred until it holds or timeout passes; pred().
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

}  // namespace kxvideo
