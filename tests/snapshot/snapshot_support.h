/*
 * Helpers of the frame-snapshot tests: a player on the headless pipeline in
 * snapshot mode whose message loop keeps the snapshot messages with their
 * file names, the completions and the accurate seeks' completions, and the
 * PNG files read back with the framework's decoder.
 */
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/zuqplayer.h"
#include "headless_pipeline.h"

namespace snaptest {

using namespace std::chrono_literals;

// Bound of every wait on the player.
constexpr std::chrono::milliseconds kWait = 30000ms;

// One FFP_MSG_FRAME_IMAGE_STATE message.
struct Note {
    int param1;
    int param2;
    bool has_name;
    std::string name;  // the message's file name
};

// A player in snapshot mode ("get-frame-mode" 1) on the headless pipeline.
// Destruction shuts it down and waits for its message loops to end.
class Player {
public:
    Player();
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    ZuqPlayer *mp() const { return mp_; }
    // Sets the data source (first time only) and prepares.
    int prepare(const std::string &url);
    void request(const std::string &dir, int64_t start_ms, int64_t end_ms, int num, int definition);
    void request_without_dir(int64_t start_ms, int64_t end_ms, int num, int definition);

    // A request, then a prepare on url, then wait_end: false when the
    // prepare fails or the end does not come.
    bool run_request(const std::string &dir, const std::string &url, int64_t start_ms, int64_t end_ms, int num,
                     int definition, Note *end);

    std::vector<Note> notes();
    // Bounded wait until pred holds for the notes so far.
    bool wait_notes(const std::function<bool(const std::vector<Note> &)> &pred);
    // Bounded wait for the note that ends a request: param2 1 (the last
    // picture) or below 0 (a failure), counting from note index `from`;
    // false on time-out.
    bool wait_end(Note *end, size_t from = 0);
    // Bounded wait for FFP_MSG_COMPLETED (the session reached its end).
    bool wait_completed();
    // Bounded wait for FFP_MSG_ACCURATE_SEEK_COMPLETE; its position (ms)
    // into *pos_ms.
    bool wait_accurate_seek(int *pos_ms);
    // Bounded wait until the message loop of the last prepare has ended
    // (after a stop).
    bool wait_loop_ended();

private:
    static int loop(void *mp);
    int run(ZuqPlayer *mp);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Note> notes_;
    int completions_ = 0;
    std::vector<int> accurate_seeks_;  // positions of the accurate-seek completions
    int loops_started_ = 0;
    int loops_ended_ = 0;
    bool data_source_set_ = false;
    std::shared_ptr<kxtest::HeadlessRecord> record_ = std::make_shared<kxtest::HeadlessRecord>();
    ZuqPlayer *mp_ = nullptr;
};

// A PNG file decoded back.
struct Png {
    bool ok = false;
    int width = 0;
    int height = 0;
    int format = -1;              // framework pixel format
    std::vector<uint8_t> rgb;     // rows of width * 3 bytes, when RGB24
    unsigned mode = 0;            // file permission bits
};
Png read_png(const std::string &path);

// Names of the files in dir, sorted.
std::vector<std::string> files_in(const std::string &dir);

}  // namespace snaptest
