/*
 * A codec object for the output's tests: its slots record every output
 * buffer given back (index and render flag) and answer with a result the
 * test sets; its serial is the test's to change. Made with one reference;
 * the last reference frees it, and the test can see that it went.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform-android/android_amediacodec.h"

namespace kxvout {

class RecordingCodec {
public:
    struct Release {
        size_t index;
        bool render;
        bool operator==(const Release &o) const { return index == o.index && render == o.render; }
    };

    // destroyed (may be NULL) becomes true when the last reference goes.
    explicit RecordingCodec(int serial, std::atomic<bool> *destroyed = nullptr);
    SDL_AMediaCodec *get() { return &codec_; }

    void set_serial(int serial) { __atomic_store_n(&codec_.object_serial, serial, __ATOMIC_SEQ_CST); }
    void set_release_result(int result) { release_result_ = result; }
    int refs() const { return __atomic_load_n(&codec_.ref_count, __ATOMIC_SEQ_CST); }
    std::vector<Release> releases();

    // The record behind a codec pointer this class made.
    static RecordingCodec *of(SDL_AMediaCodec *codec);

private:
    static int destroy(SDL_AMediaCodec *codec);
    static int release_output_buffer(SDL_AMediaCodec *codec, size_t index, bool render);

    SDL_AMediaCodec codec_{};  // first, so a codec pointer is the record's
    std::atomic<bool> *destroyed_;
    std::atomic<int> release_result_{0};
    std::mutex mutex_;
    std::vector<Release> releases_;
};

}  // namespace kxvout
