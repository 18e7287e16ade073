/*
 * The driver: plays one source through the player API exactly as a host
 * does (create, options by category, set data source, prepare, start,
 * pause, seek, stop, release, and a message loop on "ff_msg_loop" that
 * takes every message), on the headless outputs.
 *
 * Threads: the main thread runs run() and is the only one that calls the
 * player API after creation, except for the release: that runs on a thread
 * of its own while the main thread waits for it, a bounded time (see
 * release_player). The message loop ("ff_msg_loop"), the audio writer and
 * the refresh thread ("ff_vout") only post Events into the driver's queue
 * (its mutex is a leaf lock); the main thread reports them.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "engine/zuqplayer.h"
#include "headless_pipeline.h"
#include "kxplay_args.h"
#include "kxplay_files.h"
#include "kxplay_report.h"

namespace kxplay {

// Exit codes of kxplay.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the source did not play
constexpr int kExitUsage = 2;    // bad command line or option

class Driver {
public:
    Driver(const PlayOptions &options, Reporter &reporter);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Plays until completion, an error, the time limit or *interrupted;
    // releases the player before it returns. The exit code.
    int run(const std::atomic<bool> &interrupted);

private:
    using Clock = std::chrono::steady_clock;

    // A player message or one of the driver's own (negative codes).
    struct Event {
        Clock::time_point when;
        int what = 0;
        int param1 = 0;
        int param2 = 0;
        std::string text;
    };

    static int message_loop(void *mp);
    int pump(ZuqPlayer *mp);
    static void log_sink(void *opaque, int prio, const char *tag, const char *text);

    void post(Event event);
    bool next_event(Event *event, Clock::time_point until);
    int64_t since_start(Clock::time_point t) const;

    int configure();
    void on_pcm(const uint8_t *data, size_t size, Clock::time_point sounds_at, double speed);
    void on_display(const kxtest::DisplayedPicture &picture, const SDL_VoutOverlay *overlay);
    void handle(const Event &event);
    void tick(Clock::time_point now);
    void request_seek(int64_t to_ms, Clock::time_point now);
    void report_status(Clock::time_point now);
    void stop_with(const char *reason, int exit_code);
    std::string failure_reason();
    void teardown();
    bool release_player(ZuqPlayer *mp);
    [[noreturn]] void abandon_player();

    const PlayOptions options_;
    Reporter &reporter_;

    /* Main thread. */
    ZuqPlayer *mp_ = nullptr;
    std::shared_ptr<kxtest::HeadlessRecord> record_;
    Clock::time_point start_;
    Clock::time_point prepared_at_;
    bool prepare_called_ = false;
    bool input_opened_ = false;     // the engine opened the source
    bool streams_opened_ = false;   // ... and opened its streams
    bool prepared_ = false;
    bool done_ = false;
    int exit_code_ = kExitOk;
    std::string stop_reason_;
    std::string pending_error_;   // reported once the player is released
    size_t next_timed_seek_ = 0;
    size_t next_snapshot_ = 0;
    bool paused_by_schedule_ = false;
    bool pause_done_ = false;
    Clock::time_point resume_at_;
    Clock::time_point next_status_;
    long last_position_ = -1;
    int loops_seen_ = 0;
    Clock::time_point last_seek_call_;
    int shown_width_ = 0;
    int shown_height_ = 0;
    WavWriter wav_;
    int wav_error_ = 0;

    /* Event queue: mutex_ guards these. */
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    bool loop_ended_ = false;
    std::deque<std::string> error_lines_;   // last engine error log lines
    std::string read_error_line_;           // the read thread's last "av_read_frame error: " line
    PictureCopy snapshot_;                  // the last captured picture

    /* Audio writer and refresh threads. */
    std::atomic<int> snapshot_armed_{-1};   // index into options_.snapshots
    std::atomic<int64_t> displayed_{0};
    std::atomic<int64_t> pcm_bytes_{0};
    bool beep_on_ = false;                  // audio writer only
    bool sounded_ = false;                  // audio writer only
    int64_t quiet_samples_ = 0;             // audio writer only
    bool flash_on_ = false;                 // refresh thread only
    SDL_AudioSpec pcm_spec_{};              // audio writer only
};

}  // namespace kxplay
